/*
 * Turns the end of a download run into the action chosen in the settings. Each change of the store
 * is compared with the last known running state: a start records the ids of the unfinished files,
 * a stop checks that they are all still listed and finished. Quitting then goes through a
 * zero-delay timer, while suspend and shutdown pass through a one-second tick whose remaining
 * count doubles as the "counting down" flag.
 */
#include "state/run_end_controller.h"

#include "platform/login_manager.h"
#include "state/download_store.h"

#include <algorithm>

RunEndController::RunEndController(DownloadStore& store, TimeSource& time, LoginManager& loginManager,
                                   QObject* parent)
    : QObject(parent), _store(store), _time(time), _loginManager(loginManager),
      _wasRunning(store.isRunning())
{
    // The store tells of every start and stop at once, the end of a run included.
    connect(&_store, &DownloadStore::changed, this, &RunEndController::_onStoreChanged);
}

void RunEndController::_onStoreChanged()
{
    const bool running = _store.isRunning();
    const bool ended = _wasRunning && !running;
    if (running && !_wasRunning) {
        _runWork.clear();
        for (const DownloadNode* file : _store.allFiles()) {
            if (!isFinished(file->status))
                _runWork.insert(file->id);
        }
    }
    // Updated before the early return below, so starts and stops during a countdown are tracked
    // too.
    _wasRunning = running;
    if (isCountingDown()) {
        // A new run, or another choice in the settings, overtakes the countdown.
        if (running || _store.settings().runEndAction != _pending)
            _endCountdown();
        return;
    }
    if (ended)
        _onRunEnded();
}

void RunEndController::_onRunEnded()
{
    const QList<DownloadNode*>& files = _store.allFiles();
    // `all_of` is true for an empty list, hence the separate check.
    const bool allFinished = !files.isEmpty() && std::all_of(files.cbegin(), files.cend(), [](const DownloadNode* f) {
        return isFinished(f->status);
    });
    if (!allFinished)
        return;
    QSet<QString> present;
    for (const DownloadNode* file : files)
        present.insert(file->id);
    // With a, b and c recorded at the start and b deleted on the way, a and c may both be
    // finished, yet b is missing here and no action follows.
    const bool allWorkDone = std::all_of(_runWork.cbegin(), _runWork.cend(),
                                         [&present](const QString& id) { return present.contains(id); });
    _runWork.clear();
    if (!allWorkDone)
        return;
    const RunEndAction action = _store.settings().runEndAction;
    switch (action) {
    case RunEndAction::nothing:
        return;
    case RunEndAction::quit:
        // After the store has finished with the end of the run (its save included).
        _timer = _time.after(0, this, [this] {
            TimerHandle fired = std::move(_timer);
            if (onQuit)
                onQuit();
        });
        return;
    case RunEndAction::suspend:
    case RunEndAction::shutDown:
        beginCountdown(action);
        return;
    }
}

void RunEndController::beginCountdown(RunEndAction action)
{
    if (isCountingDown() || (action != RunEndAction::suspend && action != RunEndAction::shutDown))
        return;
    _pending = action;
    _secondsLeft = countdownSeconds;
    _timer = _time.after(1000, this, [this] { _tick(); });
    // Emitted last, so a slot that calls `cancel()` finds the timer already armed.
    Q_EMIT countdownStarted(action, _secondsLeft);
}

void RunEndController::_tick()
{
    TimerHandle fired = std::move(_timer);
    if (!isCountingDown())
        return;
    // From 60, the first tick announces 59; the sixtieth reaches 0 and carries out the action.
    --_secondsLeft;
    if (_secondsLeft > 0) {
        _timer = _time.after(1000, this, [this] { _tick(); });
        Q_EMIT countdownTicked(_secondsLeft);
        return;
    }
    // Copied first, since a slot on `countdownEnded` could begin another countdown and overwrite
    // `_pending`.
    const RunEndAction action = _pending;
    _endCountdown();
    _carryOut(action);
}

void RunEndController::cancel()
{
    if (isCountingDown())
        _endCountdown();
}

void RunEndController::_endCountdown()
{
    _timer.cancel();
    // Zeroed before the signal, so slots already see `isCountingDown()` as false.
    _secondsLeft = 0;
    Q_EMIT countdownEnded();
}

void RunEndController::_carryOut(RunEndAction action)
{
    const LoginManager::Request request =
        action == RunEndAction::suspend ? LoginManager::Request::suspend : LoginManager::Request::powerOff;
    _loginManager.request(request, this, [this, action](std::optional<QString> refusal) {
        if (refusal)
            Q_EMIT requestRefused(action, *refusal);
    });
}
