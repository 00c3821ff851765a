// The settings on screen: the gear in the header, the dialog and its round trip into the store,
// the countdown before a suspend or shutdown, and the limit and next start beside the counters.

#include "screens/home_screen.h"
#include "platform/login_manager.h"
#include "state/run_end_controller.h"
#include "state/store_harness.h"
#include "support/fake_login_manager.h"
#include "theme/app_theme.h"
#include "widgets/run_end_countdown_dialog.h"
#include "widgets/settings_dialog.h"
#include "widgets/settings_summary.h"
#include "widgets/status_summary_bar.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSpinBox>
#include <QTimeEdit>
#include <QTimeZone>

using namespace store_test;
using namespace Qt::StringLiterals;

namespace {

// Berlin, Monday 2026-06-01 at 22:00.
QDateTime mondayEvening()
{
    // It lies after the 02:00 start and before the 23:00 start that the summary test uses, so the
    // same clock gives both a "tomorrow" and a "today". Naming the zone keeps the value
    // independent of the machine's own zone.
    return QDateTime(QDate(2026, 6, 1), QTime(22, 0), QTimeZone("Europe/Berlin"));
}

// Returns null when no visible dialog turns up in time, so callers check the result before using
// it. QVERIFY would not compile in here, because on failure it returns without a value. The dialog
// is found as a child of the screen and so does not outlive it.
SettingsDialog* openDialog(HomeScreen& screen)
{
    QTest::mouseClick(screen.settingsButton(), Qt::LeftButton);
    SettingsDialog* dialog = nullptr;
    // Each poll assigns `dialog` afresh, so once the wait succeeds it already holds the visible
    // dialog.
    if (!QTest::qWaitFor([&] { return (dialog = screen.findChild<SettingsDialog*>()) && dialog->isVisible(); }))
        return nullptr;
    return dialog;
}

// Draws the window with its dialog on top, as the screen shows them.
QPixmap withDialog(QWidget* window, QWidget* dialog)
{
    // The dialog is painted at the window's origin without looking up its real position, so the
    // picture is right only for a dialog that starts at the window's top left corner.
    QPixmap image = window->grab();
    QPainter painter(&image);
    painter.drawPixmap(0, 0, dialog->grab());
    return image;
}

} // namespace

// Lets a test data column carry the action, since addColumn and QFETCH need a metatype. The macro
// has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(RunEndAction)

class TestSettingsDialog : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        useTestDataFolder(u"settings_dialog"_s);
        AppTheme::apply(*qApp);
    }
    // Qt Test calls this before every test function and again before every data row, so a store
    // never starts from the file that the previous one left.
    void init() { removeQueueFile(); }
    // Objects released with deleteLater go away only when their event is delivered, and no event
    // loop runs between tests. Sending those events here keeps a closed dialog from living on into
    // the next test.
    void cleanup() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

    void gearOpensOneDialogWithTheStoresSettings()
    {
        StoreHarness h;
        // The screen gets the store through a function that returns a reference into the harness.
        // The harness is declared first so that it is destroyed last, after the screen that uses
        // it.
        HomeScreen screen([&]() -> DownloadStore& { return *h.store; }, h.time);
        screen.resize(1100, 720);
        screen.show();
        QVERIFY(QTest::qWaitForWindowExposed(&screen));
        QCOMPARE(screen.settingsButton()->accessibleName(), u"تنظیمات"_s);
        QCOMPARE(screen.settingsButton()->toolTip(), u"تنظیمات"_s);
        // At the far end of the header: left of the title in the right-to-left layout.
        QVERIFY(screen.settingsButton()->mapTo(&screen, QPoint()).x() <
                screen.titleButton()->mapTo(&screen, QPoint()).x());

        SettingsDialog* dialog = openDialog(screen);
        QVERIFY(dialog);
        QCOMPARE(dialog->title(), u"تنظیمات"_s);
        // Nothing was saved before, so the dialog has to show the default settings: no rate limit,
        // no schedule and no action at the end of a run.
        QCOMPARE(dialog->settings(), AppSettings{});
        QCOMPARE(dialog->rateChoice()->currentText(), u"بدون محدودیت"_s);
        QVERIFY(!dialog->startTime()->isEnabled());
        QCOMPARE(dialog->runEndChoice()->currentText(), u"کاری انجام نشود"_s);
        // A second click brings the same dialog forward.
        QTest::mouseClick(screen.settingsButton(), Qt::LeftButton);
        QCOMPARE(screen.findChildren<SettingsDialog*>().size(), 1);
        dialog->reject();
    }

    // Both rows make the same edits and differ only in the button pressed at the end, so the
    // cancel row shows that editing alone never reaches the store.
    void savingHandsTheFieldsToTheStore_data()
    {
        QTest::addColumn<bool>("save");
        QTest::newRow("does saving take the fields?") << true;
        QTest::newRow("does cancelling leave the settings as they were?") << false;
    }

    void savingHandsTheFieldsToTheStore()
    {
        QFETCH(bool, save);
        StoreHarness h;
        HomeScreen screen([&]() -> DownloadStore& { return *h.store; }, h.time);
        screen.resize(1100, 720);
        screen.show();
        QVERIFY(QTest::qWaitForWindowExposed(&screen));
        SettingsDialog* dialog = openDialog(screen);
        QVERIFY(dialog);

        // Taken from the end of the list, so the test still finds the entry when presets are added
        // before it. Choosing it is what enables the number field.
        dialog->rateChoice()->setCurrentIndex(dialog->rateChoice()->count() - 1); // custom
        QVERIFY(dialog->rateValue()->isEnabled());
        dialog->rateValue()->setValue(300);
        dialog->rateUnit()->setCurrentIndex(0); // KB/s
        QTest::mouseClick(dialog->scheduleEnabled(), Qt::LeftButton);
        // The two times have separate switches: turning the schedule on frees the start time,
        // while the stop time waits for its own check box.
        QVERIFY(dialog->startTime()->isEnabled());
        QVERIFY(!dialog->stopTime()->isEnabled());
        dialog->startTime()->setTime(QTime(1, 0));
        QTest::mouseClick(dialog->stopEnabled(), Qt::LeftButton);
        dialog->stopTime()->setTime(QTime(6, 30));
        // Days are on by default, so this click takes Friday out, which matches setDay(Qt::Friday,
        // false) below.
        QTest::mouseClick(dialog->dayButton(Qt::Friday), Qt::LeftButton);
        // The action is picked by position, and the text compared next catches a change in the
        // order of the list.
        dialog->runEndChoice()->setCurrentIndex(3);
        QCOMPARE(dialog->runEndChoice()->currentText(), u"خاموش کردن رایانه"_s);

        AppSettings expected;
        // The store keeps bytes per second: 300 KB/s is 300 * 1024 = 307200.
        expected.maxRate = 300 * 1024;
        expected.schedule.enabled = true;
        expected.schedule.start = QTime(1, 0);
        expected.schedule.stop = QTime(6, 30);
        expected.schedule.setDay(Qt::Friday, false);
        expected.runEndAction = RunEndAction::shutDown;
        // Compared before any button is pressed, so a failure here points at reading the fields
        // and one further down at handing them to the store.
        QCOMPARE(dialog->settings(), expected);

        // The first button is the one that cancels; after it the store must still hold the
        // defaults.
        QTest::mouseClick(save ? dialog->saveButton() : dialog->buttons().first(), Qt::LeftButton);
        QCOMPARE(h.store->settings(), save ? expected : AppSettings{});
        h.store->dispose();
    }

    void connectionsPerFileControlChangesTheSetting_data()
    {
        QTest::addColumn<int>("shown");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("saved");
        QTest::newRow("does typing 6 over the default save six connections?") << 1 << u"6"_s << 6;
        QTest::newRow("does typing 1 over eight save one connection?") << 8 << u"1"_s << 1;
        // The box refuses a digit above its maximum of 8 as it is typed, so the 9 never arrives
        // and the selected 1 stays.
        QTest::newRow("does typing 9 stay within eight?") << 1 << u"9"_s << 1;
    }
    void connectionsPerFileControlChangesTheSetting()
    {
        QFETCH(int, shown);
        QFETCH(QString, typed);
        QFETCH(int, saved);
        StoreHarness h;
        AppSettings start;
        start.connectionsPerFile = shown;
        // Set before the dialog is opened, because the test then expects the box to show this
        // value from the start.
        h.store->setSettings(start);
        HomeScreen screen([&]() -> DownloadStore& { return *h.store; }, h.time);
        screen.resize(1100, 720);
        screen.show();
        QVERIFY(QTest::qWaitForWindowExposed(&screen));
        SettingsDialog* dialog = openDialog(screen);
        QVERIFY(dialog);
        QSpinBox* box = dialog->connectionsPerFile();
        QCOMPARE(box->value(), shown);
        // Found by what it says: its name is its label's text, and the label leads to it.
        QCOMPARE(box->accessibleName(), u"تعداد اتصال برای هر فایل"_s);
        // Stays null when no label carries the box's name, which the check after the loop reports
        // before the buddy is read.
        QLabel* label = nullptr;
        for (QLabel* l : dialog->findChildren<QLabel*>()) {
            if (l->text() == box->accessibleName())
                label = l;
        }
        QVERIFY(label);
        QCOMPARE(label->buddy(), box);
        QCOMPARE(box->minimum(), 1);
        QCOMPARE(box->maximum(), 8);

        box->setFocus();
        // Selecting the old digit makes the typed one replace it. Without this a 6 beside the 1
        // would make 16 or 61, both beyond the maximum.
        box->selectAll();
        QTest::keyClicks(box, typed);
        // Leaving the field makes the spin box take its text as the final value, as it does for a
        // user who tabs on.
        QTest::keyClick(box, Qt::Key_Tab);
        QTest::mouseClick(dialog->saveButton(), Qt::LeftButton);
        QCOMPARE(h.store->settings().connectionsPerFile, saved);
        h.store->dispose();
    }

    // Builds the dialog straight from a settings value, with no store behind it, and reads the
    // result back through settings().
    void presetsAndTheLastDay()
    {
        AppSettings settings;
        settings.maxRate = 5 * 1024 * 1024;
        settings.schedule.enabled = true;
        // Clears the whole day mask first, so that Saturday is the only day left.
        settings.schedule.days = 0;
        settings.schedule.setDay(Qt::Saturday, true);
        QWidget window;
        window.resize(1100, 720);
        window.show();
        SettingsDialog dialog(&window, settings);
        // The two invisible characters isolate the text as left to right, so the number and its
        // unit keep their order inside the right-to-left layout. They are part of the string and
        // must be matched too.
        QCOMPARE(dialog.rateChoice()->currentText(), u"\u20665 MB/s\u2069"_s);
        // Times read hour first, also in the right-to-left layout.
        QCOMPARE(dialog.startTime()->text(), u"02:00"_s);
        // Neither time was set above, so 02:00 and 07:00 are the defaults. The stop time has a
        // text even though no stop was asked for.
        QCOMPARE(dialog.stopTime()->text(), u"07:00"_s);
        QVERIFY(!dialog.rateValue()->isEnabled());
        // A preset fills the custom fields, so that "custom" starts from it.
        dialog.rateChoice()->setCurrentIndex(1);
        // Entry 1 of the box is the first of rateChoices(): the box has one more entry ahead of
        // the presets, so its positions are shifted by one.
        QCOMPARE(dialog.settings().maxRate, SettingsDialog::rateChoices().first());
        // The only day left cannot be taken away.
        QVERIFY(dialog.dayButton(Qt::Saturday)->isChecked());
        dialog.dayButton(Qt::Saturday)->click();
        QVERIFY(dialog.dayButton(Qt::Saturday)->isChecked());
        // Each day has the bit of its number less one. Qt::Saturday is 6, so the mask is 1 << 5 =
        // 32.
        QCOMPARE(dialog.settings().schedule.days, quint8(1 << (Qt::Saturday - 1)));
        // An unusual limit shows as a custom value.
        SettingsDialog custom(&window, AppSettings{.maxRate = 3 * 1024 * 1024});
        // 3 MB/s matches no preset. The dialog picks the unit that fits, showing 3 with MB/s
        // instead of 3072 with KB/s, and the value read back is the same number of bytes.
        QCOMPARE(custom.rateChoice()->currentText(), u"مقدار دلخواه"_s);
        QCOMPARE(custom.rateValue()->value(), 3);
        QCOMPARE(custom.rateUnit()->currentText(), u"MB/s"_s);
        QCOMPARE(custom.settings().maxRate, 3 * 1024 * 1024);
    }

    void countdownShowsTheSecondsAndCancels_data()
    {
        QTest::addColumn<RunEndAction>("action");
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("cancel");
        QTest::newRow("does the shutdown countdown cancel?")
            << RunEndAction::shutDown << u"خاموش کردن رایانه"_s << true;
        QTest::newRow("does the suspend countdown close by itself at the end?")
            << RunEndAction::suspend << u"رفتن به حالت خواب"_s << false;
    }

    void countdownShowsTheSecondsAndCancels()
    {
        QFETCH(RunEndAction, action);
        QFETCH(QString, title);
        QFETCH(bool, cancel);
        StoreHarness h;
        h.store->setSettings(AppSettings{.runEndAction = action});
        FakeLoginManager login;
        // Keeps working with the store, the clock and the login manager it is given, so it is
        // declared after all three and destroyed before them.
        RunEndController controller(*h.store, h.time, login);
        QWidget window;
        window.resize(1100, 720);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Started by hand, with no run behind it, and before the dialog is presented, since the
        // dialog shows the countdown that the controller is holding.
        controller.beginCountdown(action);
        // The guarded pointer turns null when the dialog is deleted, which lets the last check
        // wait for that without touching a dead object.
        QPointer<RunEndCountdownDialog> dialog = RunEndCountdownDialog::present(&window, controller);
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        QCOMPARE(dialog->title(), title);
        QCOMPARE(dialog->body(), RunEndCountdownDialog::bodyText(action, 60));
        // The comparison above uses the dialog's own text function on both sides, so the seconds
        // are also checked against a written-out text.
        QVERIFY(dialog->body().contains(u"60 ثانیه‌ی دیگر"_s));
        h.time.advance(15'000);
        QCOMPARE(dialog->body(), RunEndCountdownDialog::bodyText(action, 45));
        QCOMPARE(dialog->buttons().size(), 1);
        QCOMPARE(dialog->buttons().first()->text(), u"انصراف"_s);
        if (cancel) {
            QTest::mouseClick(dialog->buttons().first(), Qt::LeftButton);
            QVERIFY(!controller.isCountingDown());
            // Only 45 seconds were left. A full minute passes, so a countdown that was still
            // running would have made its request by now.
            h.time.advance(60'000);
            QVERIFY(login.requests.isEmpty());
        } else {
            // 15 and 45 seconds make up the full 60, and the action is requested exactly once.
            h.time.advance(45'000);
            QCOMPARE(login.requests, QStringList{u"suspend"_s});
        }
        QTRY_VERIFY(!dialog);
        h.store->dispose();
    }

    void summaryShowsTheLimitAndTheNextStart()
    {
        StoreHarness h;
        HomeScreen screen([&]() -> DownloadStore& { return *h.store; }, h.time);
        screen.resize(1100, 720);
        screen.show();
        QVERIFY(QTest::qWaitForWindowExposed(&screen));
        SettingsSummary* summary = screen.settingsSummary();
        QVERIFY(summary);
        // The summary reads the date from its own clock, apart from the harness's time. It is
        // replaced before a schedule is set, so that the next start is worked out from the fixed
        // evening.
        summary->setClock([] { return mondayEvening(); });
        // Untouched settings show nothing new.
        QVERIFY(!summary->rateLabel()->isVisible());
        QVERIFY(!summary->nextStartLabel()->isVisible());

        AppSettings settings;
        settings.maxRate = 2 * 1024 * 1024;
        settings.schedule.enabled = true;
        settings.schedule.start = QTime(2, 0);
        h.store->setSettings(settings);
        QVERIFY(summary->rateLabel()->isVisible());
        QCOMPARE(summary->rateLabel()->accessibleName(), u"سقف سرعت: 2 MB/s"_s);
        // At 22:00 on Monday, 02:00 has already passed for that day, so the next start falls on
        // Tuesday.
        QCOMPARE(summary->nextStartLabel()->accessibleName(), u"شروع بعدی: فردا 02:00"_s);
        // Beside the counters, in the same row.
        QCOMPARE(summary->parentWidget(), screen.statusSummaryBar());

        // 23:00 is still an hour away, so the same clock now gives today.
        settings.schedule.start = QTime(23, 0);
        h.store->setSettings(settings);
        QCOMPARE(summary->nextStartLabel()->accessibleName(), u"شروع بعدی: امروز 23:00"_s);
        // With Thursday as the only day, the start is three days off and is named by its weekday
        // instead of "today" or "tomorrow".
        settings.schedule.days = 0;
        settings.schedule.setDay(Qt::Thursday, true);
        h.store->setSettings(settings);
        QCOMPARE(summary->nextStartLabel()->accessibleName(), u"شروع بعدی: پنجشنبه 23:00"_s);
        // Going back to the defaults has to hide both labels again, not leave the last texts
        // standing.
        h.store->setSettings(AppSettings{});
        QVERIFY(!summary->rateLabel()->isVisible());
        QVERIFY(!summary->nextStartLabel()->isVisible());
        h.store->dispose();
    }

    // Saves pictures to look at and is skipped unless the folder is set. Its checks cover only
    // that the windows open and the files are written.
    void renderForReview()
    {
        const QString dir = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR");
        if (dir.isEmpty())
            QSKIP("set VELMORA_SCREENSHOT_DIR to save screenshots");
        QDir().mkpath(dir);
        StoreHarness h;
        h.useTempFolder();
        h.import({u"http://127.0.0.1:9/1-TAG/01-intro/01-welcome.mp4"_s,
                  u"http://127.0.0.1:9/1-TAG/01-intro/02-setup.mp4"_s,
                  u"http://127.0.0.1:9/1-TAG/02-hooks/03-state.mp4"_s});
        AppSettings settings;
        settings.maxRate = 2 * 1024 * 1024;
        settings.schedule.enabled = true;
        settings.schedule.start = QTime(2, 0);
        settings.schedule.stop = QTime(7, 0);
        settings.schedule.setDay(Qt::Friday, false);
        settings.runEndAction = RunEndAction::shutDown;
        h.store->setSettings(settings);

        // Each size gets its own screen and controller over the same store, and the suffix keeps
        // the second set of pictures from overwriting the first.
        for (const QSize size : {QSize(1100, 720), QSize(720, 480)}) {
            HomeScreen screen([&]() -> DownloadStore& { return *h.store; }, h.time);
            screen.resize(size);
            screen.show();
            QVERIFY(QTest::qWaitForWindowExposed(&screen));
            screen.settingsSummary()->setClock([] { return mondayEvening(); });
            const QString suffix = size.width() == 1100 ? QString() : u"-720"_s;
            QVERIFY(screen.grab().save(dir + u"/home-settings-summary"_s + suffix + u".png"_s));
            SettingsDialog* dialog = openDialog(screen);
            QVERIFY(dialog);
            QVERIFY(withDialog(&screen, dialog).save(dir + u"/dialog-settings"_s + suffix + u".png"_s));
            // Closed before the countdown starts, so that the next picture shows only the
            // countdown over the screen.
            dialog->reject();

            FakeLoginManager login;
            RunEndController controller(*h.store, h.time, login);
            controller.beginCountdown(RunEndAction::shutDown);
            RunEndCountdownDialog* countdown = RunEndCountdownDialog::present(&screen, controller);
            QVERIFY(QTest::qWaitForWindowExposed(countdown));
            // The picture shows a countdown under way, with 60 - 13 = 47 seconds left.
            h.time.advance(13'000);
            QVERIFY(withDialog(&screen, countdown).save(dir + u"/dialog-countdown"_s + suffix + u".png"_s));
            controller.cancel();
            // Delivers the pending deletions while the controller is still alive. At the end of
            // this pass it is destroyed before the screen, and a closed dialog should not outlast
            // the controller it was given.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        h.store->dispose();
    }
};

// Supplies main() with a QApplication, which widgets need. The moc file is included after it
// because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestSettingsDialog)
#include "tst_settings_dialog.moc"
