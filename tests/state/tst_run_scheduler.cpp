// The daily schedule on a real store, with the manual clock and a local clock in a real time
// zone: runs start and stop at the chosen local times, also across sleep and clock changes.

#include "state/run_scheduler.h"
#include "state/store_harness.h"
#include "support/manual_wall_clock.h"

#include <QNetworkProxy>
#include <QTcpServer>
#include <QTimeZone>

using namespace store_test;
using namespace Qt::StringLiterals;

namespace {

// Tests the scheduler by moving time by hand and noting when the store begins and ends a run. Two
// clocks are involved: the harness clock measures spans and drives timers, and the wall clock
// built on it gives Berlin time and can also jump ahead as if the machine had slept. In the main
// test each row is a small script of steps that move time, press the button or check the state,
// and the log of starts and stops is compared at the end. The second test moves no time and only
// asks which start comes next.
const QString kZone = QStringLiteral("Europe/Berlin");

// The schedule as a table row writes it. The start comes first and the rest has defaults, so
// Plan{QTime(2, 30)} is a full daily plan without a stop. The rows fill it by position, so the
// order of the fields matters.
struct Plan
{
    QTime start;
    // Without a value the schedule never ends the run.
    std::optional<QTime> stop;
    // One bit for each day, as dayBit makes them, with Monday as the lowest.
    quint8 days = RunSchedule::allDays;
    bool enabled = true;
};

// A port on 127.0.0.1 that nobody listens on, so that no request reaches any other address.
quint16 closedPort()
{
    QTcpServer server;
    // No port is given, so the system picks a free one. The server closes when the function
    // returns, which leaves a port number with no listener.
    server.listen(QHostAddress::LocalHost);
    return server.serverPort();
}

// Adds up number and unit pairs: "4h45m" gives 4 * 3'600'000 + 45 * 60'000 = 17'100'000 ms. Any
// letter but h counts as minutes, and digits without a letter after them are dropped.
qint64 spanMs(const QString& text)
{
    // "90m", "6h", "4h45m"
    qint64 ms = 0;
    qint64 number = 0;
    for (const QChar c : text) {
        if (c.isDigit()) {
            number = number * 10 + c.digitValue();
        } else {
            ms += number * (c == u'h' ? 3'600'000 : 60'000);
            number = 0;
        }
    }
    return ms;
}

// "2026-06-01 22:00" on the clocks of Berlin.
QDateTime berlin(const QString& text)
{
    // The first ten characters are the date, and the time starts after the space at index 10. The
    // rows begin at 22:00 or 23:00, well away from the hours that a clock change skips or repeats.
    return QDateTime(QDate::fromString(text.left(10), Qt::ISODate),
                     QTime::fromString(text.mid(11), QStringLiteral("HH:mm")), QTimeZone(kZone.toUtf8()));
}

// Qt counts the days from Monday = 1, so Monday gives 1, Tuesday 2 and Saturday 32.
int dayBit(Qt::DayOfWeek day)
{
    return 1 << (int(day) - 1);
}

} // namespace

Q_DECLARE_METATYPE(Plan)

class TestRunScheduler : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        useTestDataFolder(QStringLiteral("run_scheduler"));
        // Without the zone no Berlin time would be valid and the rows would fail for no visible
        // reason; failing here skips them and names the cause.
        QVERIFY2(QTimeZone(kZone.toUtf8()).isValid(), "the time-zone database (tzdata) is missing");
    }
    void init() { removeQueueFile(); }
    void cleanupTestCase()
    {
        removeQueueFile();
        QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).removeRecursively();
    }

    void runsFollowTheSchedule_data()
    {
        QTest::addColumn<Plan>("plan");
        QTest::addColumn<QString>("begin");   // local time in Berlin when the program runs
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("expected"); // starts and stops, in local time

        // The stop is earlier in the day than the start, so the window runs past midnight into the
        // next day.
        const Plan night{QTime(23, 0), QTime(6, 0)};
        // 2026-06-01 is a Monday.
        QTest::newRow("does the run start at the start time and stop at the stop time, its files paused?")
            << night << u"2026-06-01 22:00"_s << QStringList{u"wait 9h"_s, u"paused"_s}
            << QStringList{u"start 2026-06-01 23:00 CEST"_s, u"stop 2026-06-02 06:00 CEST"_s};
        // Waking at 00:00 is an hour after the start but six hours before the stop, so the run
        // starts late.
        QTest::newRow("does a start missed while asleep start on waking, inside its window?")
            << night << u"2026-06-01 22:00"_s << QStringList{u"sleep 2h"_s, u"running"_s}
            << QStringList{u"start 2026-06-02 00:00 CEST"_s};
        // Waking at 07:00 is past the stop at 06:00. The wait then leads to 23:30, and the one
        // start belongs to the new evening.
        QTest::newRow("does a start missed while asleep stay missed once its window has ended?")
            << night << u"2026-06-01 22:00"_s << QStringList{u"sleep 9h"_s, u"stopped"_s, u"wait 16h30m"_s}
            << QStringList{u"start 2026-06-02 23:00 CEST"_s};
        // The run is going at 00:00 and the sleep lasts until 07:00, so the stop is logged on
        // waking, not at 06:00.
        QTest::newRow("does a stop missed while asleep stop the run on waking?")
            << night << u"2026-06-01 22:00"_s << QStringList{u"wait 2h"_s, u"sleep 7h"_s, u"paused"_s}
            << QStringList{u"start 2026-06-01 23:00 CEST"_s, u"stop 2026-06-02 07:00 CEST"_s};
        // 30 hours lead to 04:00 on 3 June, past a second 23:00, which must not add another start.
        QTest::newRow("does a run without a stop time go on past the next start?")
            << Plan{QTime(23, 0)} << u"2026-06-01 22:00"_s << QStringList{u"wait 30h"_s, u"running"_s}
            << QStringList{u"start 2026-06-01 23:00 CEST"_s};
        // Monday's start passes unused. The stop falls on Wednesday, which is not selected either:
        // the selected day is that of the start, and its window runs to its end.
        QTest::newRow("does a day that is not selected pass without a start?")
            << Plan{QTime(23, 0), QTime(6, 0), quint8(dayBit(Qt::Tuesday))} << u"2026-06-01 22:00"_s
            << QStringList{u"wait 34h"_s}
            << QStringList{u"start 2026-06-02 23:00 CEST"_s, u"stop 2026-06-03 06:00 CEST"_s};
        QTest::newRow("does a run already going stay as it is at the start time?")
            << night << u"2026-06-01 22:00"_s << QStringList{u"press"_s, u"wait 2h"_s, u"running"_s}
            << QStringList{u"start 2026-06-01 22:00 CEST"_s};
        // The second step ends at 05:00, still before the stop time, so being inside the window
        // alone must not start the run again.
        QTest::newRow("does a run the user stopped inside the window stay stopped?")
            << night << u"2026-06-01 22:00"_s << QStringList{u"wait 2h"_s, u"press"_s, u"wait 5h"_s, u"stopped"_s}
            << QStringList{u"start 2026-06-01 23:00 CEST"_s, u"stop 2026-06-02 00:00 CEST"_s};
        QTest::newRow("does nothing start when every file is finished?")
            << night << u"2026-06-01 22:00"_s << QStringList{u"finish"_s, u"wait 9h"_s} << QStringList{};
        QTest::newRow("does nothing start with the schedule off?")
            << Plan{QTime(23, 0), QTime(6, 0), RunSchedule::allDays, false} << u"2026-06-01 22:00"_s
            << QStringList{u"wait 30h"_s, u"stopped"_s} << QStringList{};
        // Berlin moves its clocks from 02:00 to 03:00 on 2026-03-29 and from 03:00 back to 02:00
        // on 2026-10-25.
        QTest::newRow("does a start the clocks jump over happen once, at the jump?")
            << Plan{QTime(2, 30)} << u"2026-03-28 22:00"_s << QStringList{u"wait 5h"_s, u"press"_s, u"wait 23h"_s}
            << QStringList{u"start 2026-03-29 03:00 CEST"_s, u"stop 2026-03-29 04:00 CEST"_s,
                           u"start 2026-03-30 02:30 CEST"_s};
        // 4h45m lead to 02:45 CEST, where the press stops the run. The next two hours pass 02:30 a
        // second time, now in CET, and no start may follow.
        QTest::newRow("does a start time that comes twice start once, the first time?")
            << Plan{QTime(2, 30)} << u"2026-10-24 22:00"_s << QStringList{u"wait 4h45m"_s, u"press"_s, u"wait 2h"_s}
            << QStringList{u"start 2026-10-25 02:30 CEST"_s, u"stop 2026-10-25 02:45 CEST"_s};
        // The schedule stops the run at 02:30 CEST and the press starts it again at 02:45. When
        // 02:30 returns in CET, that run must go on.
        QTest::newRow("does a stop time that comes twice stop once?")
            << Plan{QTime(1, 0), QTime(2, 30)} << u"2026-10-24 22:00"_s
            << QStringList{u"wait 4h45m"_s, u"press"_s, u"wait 2h"_s}
            << QStringList{u"start 2026-10-25 01:00 CEST"_s, u"stop 2026-10-25 02:30 CEST"_s,
                           u"start 2026-10-25 02:45 CEST"_s};
    }

    void runsFollowTheSchedule()
    {
        QFETCH(Plan, plan);
        QFETCH(QString, begin);
        QFETCH(QStringList, steps);
        QFETCH(QStringList, expected);

        StoreHarness h;
        h.useTempFolder();
        QCOMPARE(h.import({QStringLiteral("http://h.a.b/1-TAG/a.mp4"),
                           QStringLiteral("http://h.a.b/1-TAG/b.mp4")})
                     .added,
                 2);
        // Requests go nowhere (the event loop that would report their failure is not run), and
        // never time out: a run goes on with its files downloading until it is stopped.
        DownloadManager& engine = DownloadStoreTestAccess::manager(*h.store);
        engine.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), closedPort()));
        // 40 days are far longer than any row lasts. They come to 3'456'000'000 ms, more than a
        // 32-bit int holds, so the product has to start as qint64.
        engine.setStallTimeout(qint64(40) * 24 * 3'600'000);

        ManualWallClock clock(h.time, berlin(begin));
        // Created while the store still has its default settings, so the schedule set further down
        // has to reach it as a change.
        RunScheduler scheduler(*h.store, h.time, clock);

        QStringList events;
        bool wasRunning = false;
        QObject::connect(h.store.get(), &DownloadStore::changed, h.store.get(), [&] {
            const bool running = h.store->isRunning();
            // The signal also comes for other changes, so only a flip of the running state is
            // logged. The zone's short name in the time tells 02:30 CEST from 02:30 CET.
            if (running != wasRunning)
                events.append((running ? QStringLiteral("start ") : QStringLiteral("stop ")) +
                              clock.now().toString(QStringLiteral("yyyy-MM-dd HH:mm t")));
            wasRunning = running;
        });

        AppSettings settings;
        // The order here is not that of Plan: enabled comes first.
        settings.schedule = {plan.enabled, plan.start, plan.stop, plan.days};
        h.store->setSettings(settings);

        for (const QString& step : steps) {
            // "wait 9h" splits into "wait" and "9h"; a step of one word has an empty argument.
            const QString verb = step.section(u' ', 0, 0);
            const QString argument = step.section(u' ', 1);
            if (verb == QLatin1String("wait")) {
                // One call covers the whole span, yet the rows expect starts and stops in the
                // middle of it, so timers that fall due have to run at their own times.
                h.time.advance(spanMs(argument));
            } else if (verb == QLatin1String("sleep")) {
                // Asleep the span clock stands still; awake again, the scheduler's next look
                // comes at most its recheck period later.
                clock.sleep(spanMs(argument));
                // The rows expect 00:00 and 07:00 after waking, so this delay must not carry the
                // log into the next minute.
                h.time.advance(RunScheduler::recheckMs);
            } else if (verb == QLatin1String("press")) {
                // Goes to the store directly, as the user's button would, so the scheduler meets a
                // run it did not start or stop itself.
                h.store->togglePrimaryAction();
            } else if (verb == QLatin1String("finish")) {
                for (DownloadNode* file : h.store->allFiles())
                    file->status = DownloadStatus::completed;
                // Writing the status into the nodes tells nobody, so the change is announced by
                // hand.
                h.store->notifyListeners();
            } else if (verb == QLatin1String("running")) {
                QVERIFY2(h.store->isRunning(), qPrintable(step));
            } else if (verb == QLatin1String("stopped")) {
                QVERIFY2(!h.store->isRunning(), qPrintable(step));
            } else if (verb == QLatin1String("paused")) {
                QVERIFY(!h.store->isRunning());
                for (const DownloadNode* file : h.store->allFiles())
                    QCOMPARE(file->status, DownloadStatus::paused);
            } else {
                // A misspelt step fails the row instead of being passed over.
                QFAIL(qPrintable(QStringLiteral("unknown step ") + step));
            }
        }
        QCOMPARE(events, expected);
        h.store->dispose();
    }

    // The next start shown in the bottom bar, across the days of the week and a clock change.
    void nextStart_data()
    {
        QTest::addColumn<Plan>("plan");
        QTest::addColumn<QString>("now");
        QTest::addColumn<QString>("expected");
        QTest::newRow("is today's start next before it comes?")
            << Plan{QTime(23, 0)} << u"2026-06-01 22:00"_s << u"2026-06-01 23:00 CEST"_s;
        // The current time equals the start time, and that start already counts as passed: the
        // next one must be strictly later.
        QTest::newRow("is tomorrow's start next once today's has passed?")
            << Plan{QTime(23, 0)} << u"2026-06-01 23:00"_s << u"2026-06-02 23:00 CEST"_s;
        // From Monday 1 June the search goes on to Saturday 6 June.
        QTest::newRow("is a day that is not selected skipped?")
            << Plan{QTime(2, 0), std::nullopt, quint8(dayBit(Qt::Saturday))} << u"2026-06-01 22:00"_s
            << u"2026-06-06 02:00 CEST"_s;
        // 02:30 does not exist on that night, so the answer is 03:00, the first moment after the
        // jump.
        QTest::newRow("is a start the clocks jump over shown at the jump?")
            << Plan{QTime(2, 30)} << u"2026-03-28 22:00"_s << u"2026-03-29 03:00 CEST"_s;
        QTest::newRow("is nothing next with the schedule off?")
            << Plan{QTime(2, 30), std::nullopt, RunSchedule::allDays, false} << u"2026-06-01 22:00"_s << u""_s;
    }

    void nextStart()
    {
        QFETCH(Plan, plan);
        QFETCH(QString, now);
        QFETCH(QString, expected);
        // No files are imported and the clock is not moved: the next start comes from the schedule
        // and the wall clock alone, right after the settings are set.
        StoreHarness h;
        ManualWallClock clock(h.time, berlin(now));
        RunScheduler scheduler(*h.store, h.time, clock);
        AppSettings settings;
        settings.schedule = {plan.enabled, plan.start, plan.stop, plan.days};
        h.store->setSettings(settings);
        const std::optional<QDateTime> next = scheduler.nextStart();
        QCOMPARE(next ? next->toString(QStringLiteral("yyyy-MM-dd HH:mm t")) : QString(), expected);
        h.store->dispose();
    }
};

QTEST_GUILESS_MAIN(TestRunScheduler)
#include "tst_run_scheduler.moc"
