// The schedule and the end-of-run action wired into the program's window: the tray's settings
// entry, the countdown brought to the front, a refusal as a notice, and quitting after a run.

#include "app/app.h"
#include "app/run_controls.h"
#include "app/window_service.h"
#include "screens/home_screen.h"
#include "platform/login_manager.h"
#include "state/download_store.h"
#include "state/run_end_controller.h"
#include "state/store_harness.h"
#include "support/fake_login_manager.h"
#include "support/manual_wall_clock.h"
#include "theme/app_theme.h"
#include "widgets/settings_dialog.h"
#include "widgets/snack_bar.h"

#include <QAction>
#include <QApplication>
#include <QMenu>

using namespace store_test;
using namespace Qt::StringLiterals;

class TestRunControls : public QObject
{
    Q_OBJECT

    ManualTimeSource _time;
    ScriptedClipboard _clipboard;
    ScriptedFolderPicker _picker;
    // Built from _time, so it has to stay declared after it.
    ManualWallClock _clock{_time, QDateTime(QDate(2026, 6, 1), QTime(22, 0), QTimeZone::utc())};
    FakeLoginManager _login;
    std::unique_ptr<VelmoraApp> _root;
    std::unique_ptr<RunControls> _controls;
    int _quits = 0;

    static WindowService& windows() { return WindowService::instance(); }
    HomeScreen* home() const { return qobject_cast<HomeScreen*>(windows().window()->centralWidget()); }

private Q_SLOTS:
    void initTestCase()
    {
        useTestDataFolder(u"run_controls"_s);
        removeQueueFile();
        AppTheme::apply(*qApp);
        // The tray answer and the quit hook are replaced before initialize(), so the tray menu
        // does not depend on the machine, and quitting only counts instead of ending the test.
        windows().trayAvailable = [] { return true; };
        windows().quitApplication = [this] { ++_quits; };
        windows().initialize(true);
        _root = std::make_unique<VelmoraApp>(_time, _clipboard, _picker);
        windows().setCentralWidget(
            new HomeScreen([this]() -> DownloadStore& { return _root->store(); }, _time));
        _controls = std::make_unique<RunControls>(*_root, windows(), _clock, _login);
        // The store is made with the controls, before any window is shown.
        QVERIFY(_root->hasStore());
        QTRY_VERIFY(_root->store().downloadRoot().has_value());
    }

    void cleanupTestCase()
    {
        // Takes things down in reverse: the controls were given _root, and the screen's store
        // function dereferences it. takeCentralWidget() passes ownership to the caller, hence the
        // delete.
        _controls.reset();
        delete windows().window()->takeCentralWidget();
        _root.reset();
        removeQueueFile();
    }

    void traySettingsShowTheWindowWithTheDialog()
    {
        QVERIFY(!windows().window()->isVisible());
        for (QAction* action : windows().trayMenu()->actions()) {
            if (action->data().toString() == u"settings"_s)
                action->trigger();
        }
        QVERIFY(windows().window()->isVisible());
        SettingsDialog* dialog = nullptr;
        // Looks the dialog up again on each try, since it may not exist yet when trigger()
        // returns.
        QTRY_VERIFY((dialog = home()->findChild<SettingsDialog*>()) && dialog->isVisible());
        dialog->reject();
        // Runs pending deleteLater() calls now, without waiting for the event loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void countdownComesToTheFrontAndARefusalIsANotice()
    {
        windows().window()->hide();
        _root->store().setSettings(AppSettings{.runEndAction = RunEndAction::shutDown});
        _login.refusal = u"Interactive authentication required."_s;
        _controls->runEnd().beginCountdown(RunEndAction::shutDown);
        QVERIFY(windows().window()->isVisible());
        QTRY_VERIFY(_controls->countdownDialog() && _controls->countdownDialog()->isVisible());
        // One jump of 60,000 ms in manual time runs the countdown out, and the refusal set above
        // is then what the shutdown request meets.
        _time.advance(60'000);
        QTRY_VERIFY(!_controls->countdownDialog());
        QVERIFY(home()->snackBarHost()->current());
        QCOMPARE(home()->snackBarHost()->current()->message(), u"سیستم درخواست خاموش کردن رایانه را نپذیرفت"_s);
        _time.advance(10'000);
    }

    void quittingAfterARunIsTheTraysExit()
    {
        QCOMPARE(_quits, 0);
        _controls->runEnd().onQuit();
        QCOMPARE(_quits, 1);
    }
};

QTEST_MAIN(TestRunControls)
#include "tst_run_controls.moc"
