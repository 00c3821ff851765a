// What follows a run: real downloads from a local server end the run, a stand-in login manager
// takes (or refuses) the power requests, and the manual clock runs the countdown.

#include "platform/login_manager.h"
#include "state/run_end_controller.h"
#include "state/store_harness.h"
#include "support/fake_login_manager.h"
#include "support/fault_http_server.h"

using namespace store_test;
using namespace Qt::StringLiterals;

namespace {

// Each row of the table plays one run to its end and compares a text log with the lines it
// expects. The controller's signals, its quit callback and the login manager's request callback
// append to that one log, so the comparison checks order and timing as well as content. Two kinds
// of time are at work: downloads go through the event loop in real time and are waited for, while
// the countdown moves only when the test advances the harness clock. The order therefore matters:
// settings, controller and callbacks first, then the start, the end of the run, and last the
// clock.
QString actionName(RunEndAction action)
{
    return runEndActionName(action);
}

} // namespace

// Lets the enum travel through the QVariant columns behind addColumn and QFETCH. It has to stand
// at global scope, ahead of the first use.
Q_DECLARE_METATYPE(RunEndAction)

class TestRunEndController : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { useTestDataFolder(u"run_end_controller"_s); }
    // Runs before each table row, so a list saved by one row cannot turn up in the next.
    void init() { removeQueueFile(); }
    void cleanupTestCase()
    {
        removeQueueFile();
        QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).removeRecursively();
    }

    void afterTheRun_data()
    {
        QTest::addColumn<RunEndAction>("action");
        // "finish": every file downloads; "stop": the user stops while one still downloads;
        // "delete": the user deletes the one that still downloads;
        // "nothing left": everything was finished before the start.
        QTest::addColumn<QString>("run");
        QTest::addColumn<int>("cancelAfterSeconds"); // 0: never
        QTest::addColumn<QString>("refusal");        // empty: the system takes the request
        // The full log in order. An empty list is a real check too, as a countdown, a quit or a
        // request would each add a line.
        QTest::addColumn<QStringList>("expected");

        QTest::newRow("does nothing follow a finished run by default?")
            << RunEndAction::nothing << u"finish"_s << 0 << QString() << QStringList{};
        // No countdown comes first, so the time is the harness clock's own reading: the quit must
        // come before that clock has moved a full second.
        QTest::newRow("does a finished run quit the program when that is chosen?")
            << RunEndAction::quit << u"finish"_s << 0 << QString() << QStringList{u"quit at 0 s"_s};
        QTest::newRow("does a finished run count down 60 s and then suspend?")
            << RunEndAction::suspend << u"finish"_s << 0 << QString()
            << QStringList{u"countdown suspend from 60"_s, u"countdown over at 60 s"_s,
                           u"request suspend at 60 s"_s};
        // The two names differ on purpose: the countdown line carries the action's name, the
        // request line the word the login manager receives.
        QTest::newRow("does a finished run count down 60 s and then shut down?")
            << RunEndAction::shutDown << u"finish"_s << 0 << QString()
            << QStringList{u"countdown shutDown from 60"_s, u"countdown over at 60 s"_s,
                           u"request powerOff at 60 s"_s};
        // The countdown ends at 30 s with no request line after it. The clock still runs on to 90
        // s, so a request sent at 60 s despite the cancel would show.
        QTest::newRow("does cancelling the countdown send no request?")
            << RunEndAction::shutDown << u"finish"_s << 30 << QString()
            << QStringList{u"countdown shutDown from 60"_s, u"countdown over at 30 s"_s};
        // The request is logged before its refusal, since the login manager reports what it was
        // asked even when it says no.
        QTest::newRow("is a refusal of the system reported?")
            << RunEndAction::suspend << u"finish"_s << 0 << u"Access denied"_s
            << QStringList{u"countdown suspend from 60"_s, u"countdown over at 60 s"_s,
                           u"request suspend at 60 s"_s, u"refused suspend: Access denied"_s};
        QTest::newRow("does a run the user stops lead to nothing?")
            << RunEndAction::shutDown << u"stop"_s << 0 << QString() << QStringList{};
        QTest::newRow("does a start with everything already finished lead to nothing?")
            << RunEndAction::shutDown << u"nothing left"_s << 0 << QString() << QStringList{};
        QTest::newRow("does a run whose unfinished file left the list lead to nothing?")
            << RunEndAction::shutDown << u"delete"_s << 0 << QString() << QStringList{};
        QTest::newRow("does a run the user stops leave the program running?")
            << RunEndAction::quit << u"stop"_s << 0 << QString() << QStringList{};
    }

    void afterTheRun()
    {
        QFETCH(RunEndAction, action);
        QFETCH(QString, run);
        QFETCH(int, cancelAfterSeconds);
        QFETCH(QString, refusal);
        QFETCH(QStringList, expected);

        // Declared before the harness, so it is destroyed after the store that downloads from it.
        FaultHttpServer server;
        QVERIFY(server.isListening());
        const QString a = t(u"/1-end-TAG/a.mp4"_s);
        const QString b = t(u"/1-end-TAG/b.mp4"_s);
        server.setRoute(a, FaultHttpServer::Route{.size = 40'000});
        // A second file that stalls half-way when the user is to stop the run.
        FaultHttpServer::Route second{.size = 60'000};
        // With 20'000 of 60'000 bytes sent, this file cannot complete, which leaves the run open
        // until the user acts.
        if (run == u"stop"_s || run == u"delete"_s)
            second.stallAfter = 20'000;
        server.setRoute(b, second);

        StoreHarness h;
        h.useTempFolder();
        // Later steps pick the files by index, 0 for the first link and 1 for the second, so both
        // must have been added.
        QCOMPARE(h.import({server.urlString(a), server.urlString(b)}).added, 2);
        AppSettings settings;
        settings.runEndAction = action;
        h.store->setSettings(settings);
        // The status is written straight into the nodes before the start, so the start below finds
        // nothing left to download.
        if (run == u"nothing left"_s) {
            for (DownloadNode* file : h.store->allFiles())
                file->status = DownloadStatus::completed;
        }

        FakeLoginManager login;
        login.refusal = refusal.isEmpty() ? std::nullopt : std::optional<QString>(refusal);
        // Built before the run starts, so it can watch the whole run. The settings are already in
        // the store by then, and the action has to be read from there.
        RunEndController controller(*h.store, h.time, login);
        QStringList log;
        qint64 countdownBegan = 0;
        // Whole seconds since the countdown began, with the fraction cut off: 60'000 ms gives 60.
        auto secondsIn = [&] { return QString::number((h.time.now() - countdownBegan) / 1000); };
        controller.onQuit = [&] { log.append(u"quit at "_s + secondsIn() + u" s"_s); };
        connect(&controller, &RunEndController::countdownStarted, this,
                [&](RunEndAction started, int seconds) {
                    // Sets the zero point for the later "at N s" entries, so they don't depend on
                    // how far the clock had moved before.
                    countdownBegan = h.time.now();
                    log.append(u"countdown "_s + actionName(started) + u" from "_s + QString::number(seconds));
                });
        connect(&controller, &RunEndController::countdownEnded, this,
                [&] { log.append(u"countdown over at "_s + secondsIn() + u" s"_s); });
        connect(&controller, &RunEndController::requestRefused, this,
                [&](RunEndAction refused, const QString& reason) {
                    log.append(u"refused "_s + actionName(refused) + u": "_s + reason);
                });
        login.onRequest = [&](const QString& what) { log.append(u"request "_s + what + u" at "_s + secondsIn() + u" s"_s); };

        h.store->togglePrimaryAction();
        if (run == u"stop"_s || run == u"delete"_s) {
            // Waits until the second file has been requested and the first is complete. Acting
            // earlier could catch the first file still downloading, and the "delete" run would
            // then not be left with only a completed file.
            QTRY_VERIFY_WITH_TIMEOUT(server.requestsFor(b).size() == 1 &&
                                         DownloadStoreTestAccess::manager(*h.store).isRunning() &&
                                         h.store->allFiles().at(0)->status == DownloadStatus::completed,
                                     10000);
            if (run == u"stop"_s) {
                h.store->togglePrimaryAction();
            } else {
                // The stalled file leaves the list; the completed one is all that is left.
                h.store->deleteNodes({h.store->allFiles().at(1)});
                // Gives work that the store may have put on the clock up to a second to happen
                // before the list is counted.
                h.time.advance(1000);
                QCOMPARE(h.store->allFiles().size(), 1);
            }
        }
        // The wait keeps the event loop turning, which the downloads need in order to finish.
        QTRY_VERIFY_WITH_TIMEOUT(!h.store->isRunning(), 10000);
        // Makes sure the run ended because its files completed; a run that ended through failed
        // downloads would test something else.
        if (run == u"finish"_s) {
            for (const DownloadNode* file : h.store->allFiles())
                QCOMPARE(file->status, DownloadStatus::completed);
        }

        // The countdown runs on the clock; the user may cancel it on the way.
        h.time.advance(0);
        // Goes 30 s past the end of the countdown, so a late or repeated request lands in the log.
        // Steps of one second let the cancel fall on an exact second.
        for (int second = 1; second <= 90; ++second) {
            h.time.advance(1000);
            // A value of 0 never matches, because the count starts at 1. With 30, the countdown
            // must still be going and show 60 - 30 = 30 s.
            if (second == cancelAfterSeconds) {
                QVERIFY(controller.isCountingDown());
                QCOMPARE(controller.secondsLeft(), 60 - cancelAfterSeconds);
                controller.cancel();
            }
        }
        QCOMPARE(log, expected);
        QVERIFY(!controller.isCountingDown());
        h.store->dispose();
    }
};

QTEST_GUILESS_MAIN(TestRunEndController)
#include "tst_run_end_controller.moc"
