// The moments of a daily schedule in real time zones, on ordinary days and on the days the
// clocks change, also where they change at midnight.

#include "services/run_schedule.h"

#include <QTest>

using namespace Qt::StringLiterals;

// Lets the stop column of windowEnds_data() hold an optional time, so that a row can have no stop
// time at all.
Q_DECLARE_METATYPE(std::optional<QTime>)

class TestRunSchedule : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The expected moments are in UTC because local text could not tell the two comings of a
    // repeated time apart. In the first row 23:00 in Berlin's summer time, two hours ahead, is
    // 21:00 UTC.
    void localMoment_data()
    {
        QTest::addColumn<QString>("zone");
        QTest::addColumn<QDate>("date");
        QTest::addColumn<QTime>("time");
        QTest::addColumn<QString>("expectedUtc");

        QTest::newRow("is an ordinary evening its own moment?")
            << u"Europe/Berlin"_s << QDate(2026, 6, 1) << QTime(23, 0) << u"2026-06-01 21:00"_s;
        // At 02:00 the clocks go to 03:00, so 02:30 does not exist. The result is the jump itself,
        // 01:00 UTC, and not half an hour past it.
        QTest::newRow("is a time the clocks jump over the moment of the jump?")
            << u"Europe/Berlin"_s << QDate(2026, 3, 29) << QTime(2, 30) << u"2026-03-29 01:00"_s;
        // 02:30 comes first in summer time, at 00:30 UTC, and again in winter time, at 01:30 UTC.
        // The earlier one is wanted.
        QTest::newRow("is a time that comes twice its first coming?")
            << u"Europe/Berlin"_s << QDate(2026, 10, 25) << QTime(2, 30) << u"2026-10-25 00:30"_s;
        QTest::newRow("is a time after the change on the new offset?")
            << u"Europe/Berlin"_s << QDate(2026, 10, 25) << QTime(3, 30) << u"2026-10-25 02:30"_s;
        // Tehran moved its clocks at midnight: 00:00 became 01:00 on 2021-03-22, and 00:00 went
        // back to 23:00 of the day before on 2021-09-22.
        QTest::newRow("is a time skipped at midnight the moment of the jump?")
            << u"Asia/Tehran"_s << QDate(2021, 3, 22) << QTime(0, 30) << u"2021-03-21 20:30"_s;
        // 23:30 comes at 19:00 UTC with the summer offset of 4:30, and an hour later with 3:30.
        QTest::newRow("is a late time that comes twice before midnight its first coming?")
            << u"Asia/Tehran"_s << QDate(2021, 9, 21) << QTime(23, 30) << u"2021-09-21 19:00"_s;
        QTest::newRow("is a time in a zone without clock changes its own moment?")
            << u"Asia/Tehran"_s << QDate(2026, 3, 22) << QTime(0, 30) << u"2026-03-21 21:00"_s;
    }

    void localMoment()
    {
        QFETCH(QString, zone);
        QFETCH(QDate, date);
        QFETCH(QTime, time);
        QFETCH(QString, expectedUtc);
        const QTimeZone tz(zone.toUtf8());
        QVERIFY2(tz.isValid(), "the time-zone database (tzdata) is missing");
        const QDateTime moment = ScheduleTimes::localMoment(date, time, tz);
        QCOMPARE(moment.toUTC().toString(u"yyyy-MM-dd HH:mm"_s), expectedUtc);
    }

    void oneStartPerSelectedDay()
    {
        // A week across the autumn change in Berlin: every selected day starts once, at 02:30
        // on the clocks, and the starts come in order.
        RunSchedule schedule;
        schedule.enabled = true;
        schedule.start = QTime(2, 30);
        schedule.days = 0;
        for (int day : {Qt::Saturday, Qt::Sunday, Qt::Monday})
            schedule.setDay(day, true);
        const QTimeZone tz("Europe/Berlin");
        // A Friday at noon, so the first start found is on the next day.
        QDateTime after(QDate(2026, 10, 23), QTime(12, 0), tz);
        QStringList starts;
        // Three days are selected, so the fourth round has to wrap into the following week.
        for (int i = 0; i < 4; ++i) {
            const std::optional<QDateTime> next = ScheduleTimes::nextStart(schedule, after);
            QVERIFY(next);
            starts.append(next->toString(u"ddd yyyy-MM-dd HH:mm t"_s));
            // Each start found is the next lower bound, so nextStart() must return a moment
            // strictly later than the one given, or the same start would repeat. After Sunday's
            // 02:30 CEST it must also pass over 02:30 CET an hour later and go on to Monday.
            after = *next;
        }
        QCOMPARE(starts, (QStringList{u"Sat 2026-10-24 02:30 CEST"_s, u"Sun 2026-10-25 02:30 CEST"_s,
                                      u"Mon 2026-10-26 02:30 CET"_s, u"Sat 2026-10-31 02:30 CET"_s}));
    }

    void windowEnds_data()
    {
        QTest::addColumn<QTime>("start");
        QTest::addColumn<std::optional<QTime>>("stop");
        QTest::addColumn<QString>("expected");
        QTest::newRow("does a window past midnight end the next morning?")
            << QTime(23, 0) << std::optional<QTime>(QTime(6, 0)) << u"2026-06-02 06:00"_s;
        QTest::newRow("does a window within the day end the same day?")
            << QTime(1, 0) << std::optional<QTime>(QTime(7, 0)) << u"2026-06-01 07:00"_s;
        // An equal stop time belongs to the next day; taken on the same day, the window would have
        // no length.
        QTest::newRow("does a stop equal to the start give a whole day?")
            << QTime(2, 0) << std::optional<QTime>(QTime(2, 0)) << u"2026-06-02 02:00"_s;
        QTest::newRow("does a window without a stop time end at the next day's start?")
            << QTime(2, 0) << std::optional<QTime>() << u"2026-06-02 02:00"_s;
    }

    // Takes the start on 1 June 2026 from startOn() and asks windowEnd() for its end. The expected
    // text is Berlin local time, as no conversion to UTC is made here. No clock change falls near
    // that date, so the rows test only the choice of day.
    void windowEnds()
    {
        QFETCH(QTime, start);
        QFETCH(std::optional<QTime>, stop);
        QFETCH(QString, expected);
        RunSchedule schedule;
        schedule.enabled = true;
        schedule.start = start;
        schedule.stop = stop;
        const QTimeZone tz("Europe/Berlin");
        const std::optional<QDateTime> first = ScheduleTimes::startOn(schedule, QDate(2026, 6, 1), tz);
        QVERIFY(first);
        QCOMPARE(ScheduleTimes::windowEnd(schedule, *first).toString(u"yyyy-MM-dd HH:mm"_s), expected);
    }
};

QTEST_GUILESS_MAIN(TestRunSchedule)
#include "tst_run_schedule.moc"
