#pragma once

#include "models/app_settings.h"
#include "widgets/run_end_countdown_dialog.h"

#include <QObject>
#include <QPointer>

#include <memory>

class Login1Manager;
class LoginManager;
class RunEndController;
class RunScheduler;
class SystemWallClock;
class VelmoraApp;
class WallClock;
class WindowService;

// What runs the downloads without the user: the daily schedule and the end-of-run action, and
// their ways onto the screen (the settings from the tray, the countdown, the refusal notice).
// Makes the store at once, so that a program started in the tray keeps its schedule.
class RunControls final : public QObject
{
    Q_OBJECT

public:
    // `clock` and `loginManager` must outlive this object.
    RunControls(VelmoraApp& root, WindowService& windows, WallClock& clock, LoginManager& loginManager,
                QObject* parent = nullptr);
    ~RunControls() override;

    // With the system's clock and login manager (kept by the object).
    static std::unique_ptr<RunControls> createForSystem(VelmoraApp& root, WindowService& windows);

    RunScheduler& scheduler() { return *_scheduler; }
    RunEndController& runEnd() { return *_runEnd; }
    RunEndCountdownDialog* countdownDialog() const { return _countdown; }

    // Shows the window with the settings dialog over it.
    void openSettings();

private:
    void _showCountdown();
    void _showRefusal(RunEndAction action, const QString& reason);

    VelmoraApp& _root;
    WindowService& _windows;
    // Declared before the controllers, which use them: destroyed after them.
    std::unique_ptr<SystemWallClock> _ownClock;
    std::unique_ptr<Login1Manager> _ownLogin;
    std::unique_ptr<RunScheduler> _scheduler;
    std::unique_ptr<RunEndController> _runEnd;
    QPointer<RunEndCountdownDialog> _countdown;
};
