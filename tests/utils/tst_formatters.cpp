/*
 * Checks the text that byte counts, speeds, fractions and remaining times turn into, mostly at the
 * edges where a unit, a digit or a wording changes. The tests come in pairs: a _data method fills
 * a table of inputs and expected texts, and Qt Test runs its partner once per row, where QFETCH
 * reads the columns back by name and type. The partners only call the formatter and compare, so a
 * new case needs just a new row.
 */
#include "utils/formatters.h"

#include <QTest>

#include <limits>

class TestFormatters : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void bytes_data();
    void bytes();
    void speed_data();
    void speed();
    void percent_data();
    void percent();
    void timeLeft_data();
    void timeLeft();
};

void TestFormatters::bytes_data()
{
    QTest::addColumn<qint64>("count");
    QTest::addColumn<QString>("text");

    // Being qint64, k keeps products such as 5 * k * k * k in 64 bits; that one is 5368709120, too
    // large for a 32-bit int.
    const qint64 k = 1024;
    QTest::newRow("zero") << qint64(0) << QStringLiteral("0 B");
    QTest::newRow("negative") << qint64(-5) << QStringLiteral("0 B");
    QTest::newRow("one byte") << qint64(1) << QStringLiteral("1 B");
    QTest::newRow("512 bytes") << qint64(512) << QStringLiteral("512 B");
    QTest::newRow("just below a kilobyte stays in bytes") << qint64(1023) << QStringLiteral("1023 B");
    QTest::newRow("one kilobyte has one digit") << k << QStringLiteral("1.0 KB");
    QTest::newRow("one and a half kilobytes") << qint64(1536) << QStringLiteral("1.5 KB");
    // 1280 / 1024 is exactly 1.25, a true tie in binary, so this row tells rounding up from
    // rounding to even, which would give 1.2.
    QTest::newRow("a half rounds up") << qint64(1280) << QStringLiteral("1.3 KB");
    // The number of digits follows the value before rounding: 9.999 is below ten and keeps its one
    // digit, though it then reads 10.0.
    QTest::newRow("9.999 KB rounds to 10.0") << qint64(10239) << QStringLiteral("10.0 KB");
    QTest::newRow("ten kilobytes have no digits") << 10 * k << QStringLiteral("10 KB");
    // The unit is also settled before rounding: 1048575 / 1024 is 1023.999, which stays in KB and
    // rounds to 1024.
    QTest::newRow("just below a megabyte stays in KB") << qint64(1048575) << QStringLiteral("1024 KB");
    QTest::newRow("megabytes") << qint64(1536) * k << QStringLiteral("1.5 MB");
    QTest::newRow("hundreds of megabytes") << 734 * k * k << QStringLiteral("734 MB");
    QTest::newRow("five gigabytes") << 5 * k * k * k << QStringLiteral("5.0 GB");
    QTest::newRow("terabytes") << 2 * k * k * k * k << QStringLiteral("2.0 TB");
    QTest::newRow("beyond terabytes stays in TB") << k * k * k * k * k << QStringLiteral("1024 TB");
    // 2^63 - 1 divided by 2^40 rounds to 2^23, which is 8388608; the top count must neither
    // overflow nor need a larger unit.
    QTest::newRow("largest count")
        << std::numeric_limits<qint64>::max() << QStringLiteral("8388608 TB");
}

void TestFormatters::bytes()
{
    QFETCH(qint64, count);
    QFETCH(QString, text);
    QCOMPARE(Formatters::bytes(count), text);
}

void TestFormatters::speed_data()
{
    QTest::addColumn<qint64>("bytesPerSecond");
    QTest::addColumn<QString>("text");

    QTest::newRow("standing still is empty") << qint64(0) << QString();
    QTest::newRow("negative is empty") << qint64(-1) << QString();
    QTest::newRow("1023 B/s") << qint64(1023) << QStringLiteral("1023 B/s");
    QTest::newRow("1024 is 1.0 KB/s") << qint64(1024) << QStringLiteral("1.0 KB/s");
    QTest::newRow("just under 10 KB/s") << qint64(10239) << QStringLiteral("10.0 KB/s");
    QTest::newRow("1.5 MB/s") << qint64(1572864) << QStringLiteral("1.5 MB/s");
}

void TestFormatters::speed()
{
    QFETCH(qint64, bytesPerSecond);
    QFETCH(QString, text);
    QCOMPARE(Formatters::speed(bytesPerSecond), text);
}

void TestFormatters::percent_data()
{
    QTest::addColumn<double>("fraction");
    QTest::addColumn<QString>("text");

    QTest::newRow("nothing") << 0.0 << QStringLiteral("0%");
    QTest::newRow("rounds down") << 0.424 << QStringLiteral("42%");
    // 0.125 is exact in binary, so 12.5 is a real tie; rounding to even would give 12.
    QTest::newRow("a half rounds away from zero") << 0.125 << QStringLiteral("13%");
    QTest::newRow("just below complete") << 0.996 << QStringLiteral("100%");
    QTest::newRow("complete") << 1.0 << QStringLiteral("100%");
    QTest::newRow("above one is clamped") << 1.7 << QStringLiteral("100%");
    QTest::newRow("negative is clamped") << -0.3 << QStringLiteral("0%");
    // NaN compares false with both ends of a range, so a plain clamp would let it through; it has
    // to come out as 0%.
    QTest::newRow("not a number counts as nothing")
        << std::numeric_limits<double>::quiet_NaN() << QStringLiteral("0%");
}

void TestFormatters::percent()
{
    QFETCH(double, fraction);
    QFETCH(QString, text);
    QCOMPARE(Formatters::percent(fraction), text);
}

void TestFormatters::timeLeft_data()
{
    QTest::addColumn<std::optional<qint64>>("seconds");
    QTest::addColumn<QString>("text");

    QTest::newRow("unknown") << std::optional<qint64>() << QStringLiteral("نامشخص");
    QTest::newRow("negative is unknown") << std::optional<qint64>(-1) << QStringLiteral("نامشخص");
    QTest::newRow("nothing left still reads one second") << std::optional<qint64>(0) << QStringLiteral("1 ثانیه");
    QTest::newRow("seconds") << std::optional<qint64>(42) << QStringLiteral("42 ثانیه");
    QTest::newRow("last second before a minute") << std::optional<qint64>(59) << QStringLiteral("59 ثانیه");
    QTest::newRow("one minute") << std::optional<qint64>(60) << QStringLiteral("1 دقیقه");
    QTest::newRow("a second over rounds up") << std::optional<qint64>(61) << QStringLiteral("2 دقیقه");
    QTest::newRow("minutes") << std::optional<qint64>(25 * 60) << QStringLiteral("25 دقیقه");
    // 3599 s rounds up to 60 minutes, and the hour is split off only after that, so it does not
    // read 60 minutes.
    QTest::newRow("just under an hour reads an hour") << std::optional<qint64>(3599) << QStringLiteral("1 ساعت");
    QTest::newRow("one hour") << std::optional<qint64>(3600) << QStringLiteral("1 ساعت");
    QTest::newRow("hours and minutes") << std::optional<qint64>(3600 + 5 * 60) << QStringLiteral("1 ساعت و 5 دقیقه");
    QTest::newRow("minutes round up within the hour") << std::optional<qint64>(2 * 3600 + 1)
                                                      << QStringLiteral("2 ساعت و 1 دقیقه");
    // 10770 s is 179.5 minutes, rounded up to 180: exactly 3 hours, and the minutes part is
    // dropped when it is zero.
    QTest::newRow("rounding up to the next hour") << std::optional<qint64>(3 * 3600 - 30) << QStringLiteral("3 ساعت");
    QTest::newRow("days stay in hours") << std::optional<qint64>(50 * 3600) << QStringLiteral("50 ساعت");
}

void TestFormatters::timeLeft()
{
    QFETCH(std::optional<qint64>, seconds);
    QFETCH(QString, text);
    QCOMPARE(Formatters::timeLeft(seconds), text);
}

QTEST_GUILESS_MAIN(TestFormatters)
#include "tst_formatters.moc"
