// The window and tray service in this process: window options, close into the tray, the tray's
// menu and clicks, one set-up only, and "exit". Closing without a tray and the session's quit end
// the program: tst_quit takes them with real processes.
#include "app/app.h"
#include "app/window_service.h"
#include "state/download_store.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QIcon>
#include <QMainWindow>
#include <QMenu>
#include <QScreen>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

// Drives the one WindowService instance of the process through its window, tray menu and signals,
// and checks what the window does after each step. Two hooks are replaced before the service is
// initialized, so the tests decide whether a tray exists, and a quit is counted instead of ending
// the process. All tests share that instance and Qt Test runs them in the order they are declared,
// so each one relies on the window state left by those before it. The exit test must stay last, as
// afterwards the tray icon and window are hidden and closing no longer goes into the tray.
class TestWindowService : public QObject
{
    Q_OBJECT

private:
    // The answer of the trayAvailable hook, read anew each time the service asks.
    bool _trayShown = true;
    // Counts calls of the quitApplication hook. It stays 0 through every test but the last, which
    // expects exactly 1.
    int _quits = 0;

    static WindowService& service() { return WindowService::instance(); }

    static QList<QAction*> entries() { return service().trayMenu()->actions(); }

    // Looks an entry up by the key in its data, not by its shown text. It gives null when no entry
    // has the key, and the tests trigger the result directly, so they must pass a key the menu
    // holds.
    static QAction* entry(const QString& key)
    {
        for (QAction* action : entries()) {
            if (action->data().toString() == key)
                return action;
        }
        return nullptr;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Test mode must be on before the next line asks for the data folder; otherwise the
        // removal would hit the user's real data.
        QStandardPaths::setTestModeEnabled(true);
        QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).removeRecursively();
        // Offscreen has no tray: the tests say when there is one.
        service().trayAvailable = [this] { return _trayShown; };
        // Both hooks must be in place before initialize, and a real quit would end the test run
        // itself.
        service().quitApplication = [this] { ++_quits; };
        service().initialize(false);
    }

    void windowStartsShownAtItsSizeCentred()
    {
        QMainWindow* window = service().window();
        QVERIFY(window->isVisible());
        QVERIFY(!window->isMinimized());
        QCOMPARE(window->size(), QSize(1100, 720));
        QCOMPARE(window->minimumSize(), QSize(720, 480));
        QCOMPARE(window->windowTitle(), QStringLiteral("ولمورا"));
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        // Centred means half of the space left over on each axis. On an area of 1920 by 1080
        // starting at 0,0 this gives x = (1920 - 1100) / 2 = 410 and y = (1080 - 720) / 2 = 180.
        // The area's own offset is added because a panel can move its origin.
        QCOMPARE(window->frameGeometry().topLeft(),
                 QPoint(area.x() + (area.width() - 1100) / 2, area.y() + (area.height() - 720) / 2));
    }

    void windowCannotShrinkBelowItsMinimum()
    {
        QMainWindow* window = service().window();
        window->resize(300, 200);
        QCOMPARE(window->size(), QSize(720, 480));
        // Puts the starting size back, since trayClickShowsTheWindow later expects 1100 by 720.
        window->resize(1100, 720);
    }

    void trayHasTooltipIconAndMenu()
    {
        QSystemTrayIcon* tray = service().trayIcon();
        QVERIFY(tray);
        QCOMPARE(tray->toolTip(), QStringLiteral("ولمورا"));
        QVERIFY(!tray->icon().isNull());
        // An icon made from a file name that cannot be loaded is still not null in Qt, so the
        // sizes are what prove there is a picture.
        QVERIFY(!tray->icon().availableSizes().isEmpty());
        const QList<QAction*> actions = entries();
        // The separator counts as an action too: three entries and one separator make 4.
        QCOMPARE(actions.size(), 4);
        QCOMPARE(actions.at(0)->text(), QStringLiteral("نمایش ولمورا"));
        QCOMPARE(actions.at(0)->data().toString(), QStringLiteral("show"));
        QCOMPARE(actions.at(1)->text(), QStringLiteral("تنظیمات"));
        QCOMPARE(actions.at(1)->data().toString(), QStringLiteral("settings"));
        QVERIFY(actions.at(2)->isSeparator());
        QCOMPARE(actions.at(3)->text(), QStringLiteral("خروج کامل"));
        QCOMPARE(actions.at(3)->data().toString(), QStringLiteral("exit"));
        QCOMPARE(tray->contextMenu(), service().trayMenu());
    }

    void noIconCopyIsWrittenToTheDataFolder()
    {
        const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        QVERIFY(!QFile::exists(folder + QStringLiteral("/tray_icon.ico")));
    }

    void secondInitializeChangesNothing()
    {
        // The argument differs from the first call's on purpose of the check: if the set-up ran
        // again, it could change the window's visibility or add a second tray icon or more menu
        // entries.
        service().initialize(true);
        QVERIFY(service().window()->isVisible());
        QCOMPARE(service().findChildren<QSystemTrayIcon*>().size(), 1);
        QCOMPARE(entries().size(), 4);
        // Closing still goes into the tray.
        service().window()->close();
        QVERIFY(!service().window()->isVisible());
        // Brings the window back for the tests that follow.
        service().showAndFocus();
    }

    void closeHidesIntoTheTray()
    {
        _trayShown = true;
        service().showAndFocus();
        // close() returns false when the window refuses the close event. Together with the hidden
        // window and no quit, this shows that the close was turned into a hide.
        QVERIFY(!service().window()->close());
        QVERIFY(!service().window()->isVisible());
        QCOMPARE(_quits, 0);
    }

    void trayClickShowsTheWindow_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("left click") << QStringLiteral("click");
        QTest::newRow("menu entry show") << QStringLiteral("show");
    }

    void trayClickShowsTheWindow()
    {
        QFETCH(QString, how);
        service().window()->hide();
        // The signal is emitted by hand, as the offscreen platform has no tray to click; the menu
        // case goes through the real action.
        if (how == QLatin1String("click"))
            Q_EMIT service().trayIcon()->activated(QSystemTrayIcon::Trigger);
        else
            entry(QStringLiteral("show"))->trigger();
        QVERIFY(service().window()->isVisible());
        QVERIFY(!service().window()->isMinimized());
        QCOMPARE(service().window()->size(), QSize(1100, 720));
    }

    void showRestoresAMinimisedWindow()
    {
        service().window()->showMinimized();
        service().showAndFocus();
        QVERIFY(service().window()->isVisible());
        // Qt counts a minimised window as visible, so isVisible() alone would not show that it was
        // restored.
        QVERIFY(!service().window()->isMinimized());
    }

    void withTrayMinimisedCloseHidesIntoTheTray()
    {
        _trayShown = true;
        service().window()->showMinimized();
        QVERIFY(!service().window()->close());
        QVERIFY(!service().window()->isVisible());
        QCOMPARE(_quits, 0);
        service().showAndFocus();
        QVERIFY(!service().window()->isMinimized());
    }

    // The root's real folder dialog opens over the window, which takes no input meanwhile.
    void folderPickerOpensOverTheWindow()
    {
        // Qt's own dialog is an ordinary widget, which the test can find and close on any
        // platform.
        QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
        VelmoraApp root;
        root.setDialogParent(service().window());
        root.store().pickDownloadPath();
        QFileDialog* dialog = nullptr;
        // The dialog may appear only once the event loop runs, so the search is repeated, and each
        // try stores its result in dialog.
        QTRY_VERIFY((dialog = service().window()->findChild<QFileDialog*>()) != nullptr);
        QVERIFY(dialog->isModal());
        QTRY_COMPARE(QApplication::activeModalWidget(), dialog);
        // A second request while the dialog is open must not stack another one on top.
        root.store().pickDownloadPath();
        QCOMPARE(service().window()->findChildren<QFileDialog*>().size(), 1);
        dialog->reject();
        // Waits until the dialog object is gone, not just hidden, before the root is shut down.
        QTRY_VERIFY(service().window()->findChildren<QFileDialog*>().isEmpty());
        root.shutdown();
    }

    void settingsEntryAsksForTheSettings()
    {
        QSignalSpy asked(&service(), &WindowService::settingsRequested);
        entry(QStringLiteral("settings"))->trigger();
        QCOMPARE(asked.size(), 1);
        QCOMPARE(_quits, 0);
    }

    void unknownMenuKeyDoesNothing()
    {
        // The menu's keys are "show", "settings" and "exit"; a near miss such as "quit" must not
        // end the program.
        service().onTrayMenuItemClick(QStringLiteral("quit"));
        QVERIFY(service().window()->isVisible());
        QCOMPARE(_quits, 0);
    }

    // Last: it ends the service's tray and window.
    void exitEndsAtOnceWithoutAQuestion()
    {
        QSignalSpy exits(&service(), &WindowService::exitRequested);
        entry(QStringLiteral("exit"))->trigger();
        QCOMPARE(exits.size(), 1);
        QCOMPARE(_quits, 1);
        QVERIFY(!service().trayIcon()->isVisible());
        QVERIFY(!service().window()->isVisible());
        // No modal widget is open after the trigger returns, so no question was put to the user.
        QVERIFY(QApplication::activeModalWidget() == nullptr);
        // The window no longer closes into the tray.
        QVERIFY(service().window()->close());
    }
};

QTEST_MAIN(TestWindowService)
#include "tst_window_service.moc"
