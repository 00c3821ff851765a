// A file on several connections survives a kill -9 at any moment: started again, the program
// ends with the file byte-exact, and what it fetches twice is at most what the record of ranges
// had not yet listed, one record's worth per connection.

#include "support/byte_pattern.h"
#include "support/nginx_fixture.h"
#include "support/rate_capped_relay.h"
#include "support/read_file.h"
#include "utils/segment_record.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

namespace {

constexpr qint64 kMiB = 1024 * 1024;
// The engine writes a record once a connection has written this much since the last one.
constexpr qint64 kRecordBytes = 4 * kMiB;
// Bytes a connection had taken in but not yet written when it ended (its buffers), and the heads
// of the requests: fetched again. Generous: the kill comes when nothing is left on its way.
constexpr qint64 kInFlightPerConnection = 3 * 512 * 1024;

} // namespace

class TestSegmentedKill : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void killedAtARandomMoment_endsByteExactFetchingLittleTwice_data()
    {
        QTest::addColumn<int>("connections");
        QTest::addColumn<quint32>("seed");
        const quint32 base = QRandomGenerator::global()->generate();
        for (int n : {2, 4, 8}) {
            for (int round = 0; round < 2; ++round) {
                const quint32 seed = base + quint32(n * 10 + round);
                QTest::addRow("does a kill on %d connections (seed %u) lose at most a record per connection?", n,
                              seed)
                    << n << seed;
            }
        }
    }

    void killedAtARandomMoment_endsByteExactFetchingLittleTwice()
    {
        QFETCH(int, connections);
        QFETCH(quint32, seed);
        QRandomGenerator random(seed);
        const qint64 size = 40 * kMiB + 12345;
        const QByteArray content = BytePattern::bytes(0, size);
        NginxFixture nginx;
        QVERIFY(nginx.addFile(QStringLiteral("c/v.mp4"), content));
        if (!nginx.start())
            QFAIL(qPrintable(nginx.errorString()));
        // Each connection capped as a gateway does: the file takes seconds, and the relay
        // counts what the server sent.
        RateCappedRelay relay(nginx.port(), 6 * kMiB);
        QVERIFY(relay.listen());
        QTemporaryDir dir;
        const QString target = dir.filePath(QStringLiteral("v.mp4"));
        const QString part = target + QStringLiteral(".part");
        const QStringList args{QStringLiteral("http://127.0.0.1:%1/c/v.mp4").arg(relay.port()), target,
                               QString::number(connections)};

        QProcess first;
        first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        first.start(QStringLiteral(VELMORA_SEGMENT_DRIVER), args);
        QVERIFY(first.waitForStarted());
        // Somewhere between a tenth and nine tenths of the file.
        const qint64 killAt = size / 10 + qint64(random.bounded(quint32(size * 8 / 10)));
        QTRY_VERIFY_WITH_TIMEOUT(relay.bytesRelayed() >= killAt || first.state() == QProcess::NotRunning, 60'000);
        QCOMPARE(first.state(), QProcess::Running);
        // What the kernel still holds for the program when it dies never reached it (up to its
        // receive buffers, megabytes per connection when it waits for a core): the relay stops
        // and the program takes what was sent before the kill.
        relay.hold(true);
        QTRY_VERIFY_WITH_TIMEOUT(relay.allTakenByClients() || first.state() == QProcess::NotRunning, 30'000);
        QCOMPARE(first.state(), QProcess::Running);
        first.kill(); // SIGKILL: nothing is flushed, closed or written
        QVERIFY(first.waitForFinished());
        QCOMPARE(first.exitStatus(), QProcess::CrashExit);
        const qint64 sentBeforeKill = relay.bytesRelayed();
        const qint64 recorded = recordedBytesBeside(part).value_or(0);
        qInfo("killed after %lld bytes; the record lists %lld", sentBeforeKill, recorded);
        relay.hold(false);

        QProcess second;
        second.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        second.start(QStringLiteral(VELMORA_SEGMENT_DRIVER), args);
        QVERIFY(second.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(second.state() == QProcess::NotRunning, 60'000);
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QVERIFY(readFile(target) == content);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("v.mp4")});

        const qint64 sentAfter = relay.bytesRelayed() - sentBeforeKill;
        const qint64 slack = connections * kInFlightPerConnection;
        // What the killed run got and no record listed is all that is fetched twice.
        QVERIFY2(sentBeforeKill - recorded <= connections * kRecordBytes + slack,
                 qPrintable(QStringLiteral("%1 bytes lost").arg(sentBeforeKill - recorded)));
        // The second run asks only for what the record did not list.
        QVERIFY2(sentAfter <= size - recorded + slack,
                 qPrintable(QStringLiteral("%1 sent for %2 missing").arg(sentAfter).arg(size - recorded)));
    }
};

QTEST_GUILESS_MAIN(TestSegmentedKill)
#include "tst_segmented_kill.moc"
