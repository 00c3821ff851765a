#pragma once

#include "models/app_settings.h"
#include "utils/time_source.h"

#include <QObject>
#include <QSet>
#include <QString>

#include <functional>

class DownloadStore;
class LoginManager;

// Carries out the store's end-of-run setting when a run ends with every file finished: nothing,
// quitting the program, or suspending or shutting the computer down after a countdown that the
// user can cancel. A run ends when the engine stops on its own (nothing left to do); a stop by the
// user or the schedule leaves files unfinished and so never leads here, and neither does a run
// whose unfinished files left the list on the way (their links expired, or they were deleted):
// what the run set out to do was not done.
class RunEndController final : public QObject
{
    Q_OBJECT

public:
    static constexpr int countdownSeconds = 60;

    // `store`, `time` and `loginManager` must outlive the controller.
    RunEndController(DownloadStore& store, TimeSource& time, LoginManager& loginManager,
                     QObject* parent = nullptr);

    // Quits the program (the same way as the tray's exit); set by the application.
    std::function<void()> onQuit;

    bool isCountingDown() const { return _secondsLeft > 0; }
    int secondsLeft() const { return _secondsLeft; }
    // The action the countdown leads to.
    RunEndAction pendingAction() const { return _pending; }

    // Stops the countdown; nothing is requested.
    void cancel();
    // Starts the countdown to `action` (suspend or shut down), as the end of a run does; a
    // countdown that is already running goes on.
    void beginCountdown(RunEndAction action);

Q_SIGNALS:
    // A countdown began (show it); it ticks once a second down to 1 and then ends.
    void countdownStarted(RunEndAction action, int secondsLeft);
    void countdownTicked(int secondsLeft);
    // The countdown is over: cancelled, overtaken by a new run, or done and the request sent.
    void countdownEnded();
    // The system refused the request; `reason` is its own words.
    void requestRefused(RunEndAction action, const QString& reason);

private:
    void _onStoreChanged();
    void _onRunEnded();
    void _tick();
    void _endCountdown();
    void _carryOut(RunEndAction action);

    DownloadStore& _store;
    TimeSource& _time;
    LoginManager& _loginManager;
    bool _wasRunning = false;
    // The files that were unfinished when the run started.
    QSet<QString> _runWork;
    int _secondsLeft = 0;
    RunEndAction _pending = RunEndAction::nothing;
    TimerHandle _timer;
};
