/*
 * Joins the scheduler and the end-of-run controller to the window: their signals and the tray's
 * settings request end in a dialog or a notice here. Both controllers work on the root's one store
 * and the root's time source. A finished run may lead to a countdown, to the program's exit or to
 * a request the system refuses, and each comes back through a callback or signal connected in the
 * constructor.
 */
#include "app/run_controls.h"

#include "app/app.h"
#include "app/login1_manager.h"
#include "app/window_service.h"
#include "screens/home_screen.h"
#include "state/download_store.h"
#include "state/run_end_controller.h"
#include "state/run_scheduler.h"
#include "utils/wall_clock.h"
#include "widgets/run_end_countdown_dialog.h"
#include "widgets/settings_dialog.h"
#include "widgets/snack_bar.h"

#include <QMainWindow>

#include <cstdio>

namespace {

constexpr qint64 kRefusalNoticeMs = 8000;

} // namespace

RunControls::RunControls(VelmoraApp& root, WindowService& windows, WallClock& clock,
                         LoginManager& loginManager, QObject* parent)
    : QObject(parent), _root(root), _windows(windows)
{
    DownloadStore& store = root.store();
    _scheduler = std::make_unique<RunScheduler>(store, root.time(), clock);
    _runEnd = std::make_unique<RunEndController>(store, root.time(), loginManager);
    // Quitting after a run is the tray's exit: the list is written and the program ends.
    _runEnd->onQuit = [&windows] { windows.exitProgram(); };
    connect(_runEnd.get(), &RunEndController::countdownStarted, this, &RunControls::_showCountdown);
    connect(_runEnd.get(), &RunEndController::requestRefused, this, &RunControls::_showRefusal);
    connect(&windows, &WindowService::settingsRequested, this, &RunControls::openSettings);
}

// Defined here because the header only forward-declares the types held by `unique_ptr`, and
// deleting them needs their full definitions.
RunControls::~RunControls() = default;

std::unique_ptr<RunControls> RunControls::createForSystem(VelmoraApp& root, WindowService& windows)
{
    auto clock = std::make_unique<SystemWallClock>();
    auto login = std::make_unique<Login1Manager>();
    // The controllers take plain references to the clock and the login manager. Moving the
    // `unique_ptr`s into the object below changes the owner but not the addresses, so those
    // references stay valid.
    auto controls = std::make_unique<RunControls>(root, windows, *clock, *login);
    // On waking, starts and stops missed while asleep are looked at at once.
    connect(login.get(), &Login1Manager::resumed, controls->_scheduler.get(), &RunScheduler::check);
    controls->_ownClock = std::move(clock);
    controls->_ownLogin = std::move(login);
    return controls;
}

void RunControls::openSettings()
{
    _windows.showAndFocus();
    QMainWindow* window = _windows.window();
    // Null once the window has been destroyed; there is then nothing to put a dialog on.
    if (!window)
        return;
    // A home screen opens the settings its own way; with any other central widget the dialog is
    // put straight over the window.
    if (auto* home = qobject_cast<HomeScreen*>(window->centralWidget()))
        home->openSettings();
    else
        SettingsDialog::present(window, _root.store());
}

void RunControls::_showCountdown()
{
    // The user may be away with the window in the tray: the countdown comes to the front.
    _windows.showAndFocus();
    // The pointer clears itself when the dialog is destroyed, so a countdown that starts while one
    // is still there keeps the existing dialog, and a later one gets a new dialog.
    if (_countdown || !_windows.window())
        return;
    _countdown = RunEndCountdownDialog::present(_windows.window(), *_runEnd);
}

void RunControls::_showRefusal(RunEndAction action, const QString& reason)
{
    const QByteArray line = "velmora: the system refused to " +
                            QByteArray(action == RunEndAction::suspend ? "suspend" : "shut down") +
                            ": " + reason.toUtf8() + '\n';
    // Written before the window is looked at, so the reason is on record even when no notice can
    // be shown; the notice itself leaves the system's reason out.
    std::fputs(line.constData(), stderr);
    const QString text = action == RunEndAction::suspend
                             ? QStringLiteral("سیستم درخواست رفتن به حالت خواب را نپذیرفت")
                             : QStringLiteral("سیستم درخواست خاموش کردن رایانه را نپذیرفت");
    QMainWindow* window = _windows.window();
    if (auto* home = window ? qobject_cast<HomeScreen*>(window->centralWidget()) : nullptr) {
        // Built first, since a window that has stayed in the tray may not have built its screen
        // yet, and the snack bar belongs to that screen.
        home->ensureBuilt();
        home->snackBarHost()->showMessage(text, kRefusalNoticeMs);
    }
}
