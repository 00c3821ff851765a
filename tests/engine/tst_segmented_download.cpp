// One large file on several connections: each fills its own byte range of the one part, a record
// beside the part lists what is on disk, and the file ends byte-exact whatever the server does.

#include "engine/download_manager.h"

#include "support/engine_harness.h"
#include "support/fault_http_server.h"
#include "support/manual_time_source.h"
#include "support/nginx_fixture.h"
#include "support/rate_capped_relay.h"
#include "support/read_file.h"
#include "utils/free_space.h"
#include "utils/segment_record.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <functional>
#include <optional>

using S = DownloadStatus;

namespace {

constexpr qint64 kMiB = 1024 * 1024;
// The engine's threshold: larger files go on several connections.
constexpr qint64 kThreshold = 8 * kMiB;

// The engine's harness with each large file on `connections` connections.
struct Harness : EngineHarness
{
    explicit Harness(int connections, TimeSource* clock = nullptr) : EngineHarness(2, clock)
    {
        manager->setConnectionsPerFile(connections);
    }

    DownloadNode* add(const QString& name, const QString& url)
    {
        DownloadNode* node = EngineHarness::add(name, url, dir.filePath(name), NodeType::video, S::queued);
        units.append({node});
        return node;
    }

    bool unitsIdle() const { return !manager->isRunning(); }
    QStringList files() const { return QDir(dir.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name); }
};

// The first byte a request asks for, or -1 when it asks for no range.
qint64 rangeStart(const FaultHttpServer::Request& request)
{
    const QByteArray range = request.header("range");
    if (!range.startsWith("bytes="))
        return -1;
    return range.mid(6, range.indexOf('-') - 6).toLongLong();
}

SegmentRecord recordOf(const QString& partPath)
{
    SegmentRecord record;
    readSegmentRecord(QFile::encodeName(segmentRecordPathFor(partPath)), record);
    return record;
}

// A disk with a chosen amount of free space, asked from the transfer thread.
class FixedFreeSpace final : public FreeSpaceSource
{
public:
    explicit FixedFreeSpace(qint64 free) : _free(free) {}
    void setFree(qint64 free) { _free.store(free); }
    std::optional<qint64> bytesAvailable(const QString&) const override { return _free.load(); }

private:
    std::atomic<qint64> _free;
};

} // namespace

class TestSegmentedDownload : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void nginx_everySizeEndsByteExact_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<int>("connections");
        QTest::addColumn<bool>("split"); // whether the file goes on more than one connection
        QTest::newRow("does a file one byte under the threshold come whole on one connection?")
            << kThreshold - 1 << 8 << false;
        QTest::newRow("does a file of exactly the threshold come whole on one connection?")
            << kThreshold << 8 << false;
        for (int n = 2; n <= 8; ++n) {
            QTest::addRow("does a file one byte over the threshold come whole on %d connections?", n)
                << kThreshold + 1 << n << true;
        }
        QTest::newRow("does a size not divisible by 3 come whole on 3 connections?")
            << 10 * kMiB + 1 << 3 << true;
        QTest::newRow("does a size not divisible by 7 come whole on 7 connections?")
            << 17 * kMiB + 5 << 7 << true;
        QTest::newRow("does a size one under a MiB boundary come whole on 8 connections?")
            << 24 * kMiB - 1 << 8 << true;
        QTest::newRow("does a prime size come whole on 5 connections?") << qint64(15'485'863) << 5 << true;
        QTest::newRow("does a file over the threshold come whole in one request with the setting at 1?")
            << kThreshold + 1 << 1 << false;
    }

    void nginx_everySizeEndsByteExact()
    {
        QFETCH(qint64, size);
        QFETCH(int, connections);
        QFETCH(bool, split);
        const QByteArray content = FaultHttpServer::patternBytes(size, size);
        NginxFixture nginx;
        QVERIFY(nginx.addFile(QStringLiteral("c/v.mp4"), content));
        if (!nginx.start())
            QFAIL(qPrintable(nginx.errorString()));

        // On loopback one connection takes the whole file before a second one is up: a relay
        // caps each connection as a gateway would, so that the others get their share.
        RateCappedRelay relay(nginx.port(), 6 * kMiB);
        QVERIFY(relay.listen());

        Harness h(connections);
        DownloadNode* node =
            h.add(QStringLiteral("v.mp4"), QStringLiteral("http://127.0.0.1:%1/c/v.mp4").arg(relay.port()));
        h.manager->start();
        QTRY_COMPARE_WITH_TIMEOUT(h.drained, 1, 30'000);
        QCOMPARE(node->status, S::completed);
        QCOMPARE(node->receivedBytes, size);
        QVERIFY(readFile(*node->savePath) == content);
        // Nothing but the file stays: no part, no record.
        QCOMPARE(h.files(), QStringList{QStringLiteral("v.mp4")});

        int ranges = 0;
        int whole = 0;
        QString log;
        for (const NginxFixture::LogEntry& e : nginx.accessLog()) {
            log += QStringLiteral("%1:%2 ").arg(e.status).arg(e.bodyBytesSent);
            ranges += e.status == 206 ? 1 : 0;
            whole += e.status == 200 ? 1 : 0;
        }
        QCOMPARE(whole, 1);
        if (split)
            QVERIFY2(ranges >= 1, qPrintable(log));
        else
            QCOMPARE(ranges, 0);
    }

    // With the setting at 1 the engine does exactly what it always did: one request without a
    // range, and nothing on disk but the part until the file takes its name.
    void settingAtOne_onlyThePartIsEverOnDisk()
    {
        Harness h(1);
        const qint64 size = 3 * kThreshold;
        h.server.setRoute(QStringLiteral("/v.mp4"), Route{.size = size, .stallAfter = 5 * kMiB, .etag = "\"v1\""});
        DownloadNode* node = h.add(QStringLiteral("v.mp4"), h.server.urlString(QStringLiteral("/v.mp4")));
        h.manager->start();
        QTRY_COMPARE_WITH_TIMEOUT(node->receivedBytes, 5 * kMiB, 20'000);
        QCOMPARE(h.files(), QStringList{QStringLiteral("v.mp4.part")});
        QCOMPARE(h.server.requests().size(), 1);
        QCOMPARE(rangeStart(h.server.requests().first()), -1);
        h.manager->stop();
        QCOMPARE(h.files(), QStringList{QStringLiteral("v.mp4.part")});

        h.server.setRoute(QStringLiteral("/v.mp4"), Route{.size = size, .etag = "\"v1\""});
        h.server.clearRequests();
        h.manager->start();
        QTRY_COMPARE_WITH_TIMEOUT(node->status, S::completed, 20'000);
        QCOMPARE(h.server.requests().size(), 1);
        QCOMPARE(rangeStart(h.server.requests().first()), 5 * kMiB);
        QVERIFY(readFile(*node->savePath) == FaultHttpServer::patternBytes(0, size));
        QCOMPARE(h.files(), QStringList{QStringLiteral("v.mp4")});
    }

    // A stop writes a last record: a resume asks for none of the bytes it lists, and the count
    // shown is what the record lists, not the size of the part with its holes.
    void stopAndResume_asksForNothingTwice()
    {
        Harness h(4);
        const qint64 size = 24 * kMiB;
        // Every answer stops after 3 MiB: four connections hold 12 MiB, in four pieces.
        h.server.setRoute(QStringLiteral("/v.mp4"), Route{.size = size, .stallAfter = 3 * kMiB,
                                                          .bytesPerTick = 64 * 1024, .tickMs = 5, .etag = "\"v1\""});
        DownloadNode* node = h.add(QStringLiteral("v.mp4"), h.server.urlString(QStringLiteral("/v.mp4")));
        h.manager->start();
        QTRY_COMPARE_WITH_TIMEOUT(node->receivedBytes, 12 * kMiB, 20'000);
        h.manager->stop();
        QCOMPARE(node->status, S::paused);
        const QString part = *node->savePath + QStringLiteral(".part");
        // The transfer thread writes the last record as it closes the part.
        QTRY_COMPARE(recordedBytesBeside(part), std::optional<qint64>(12 * kMiB));
        QCOMPARE(h.files(), (QStringList{QStringLiteral("v.mp4.part"), QStringLiteral("v.mp4.part.ranges")}));
        const SegmentRecord record = recordOf(part);
        QVERIFY2(record.total == size, readFile(segmentRecordPathFor(part)).constData());
        QCOMPARE(record.validator, QStringLiteral("\"v1\""));
        QCOMPARE(record.recordedBytes(), 12 * kMiB);
        QCOMPARE(record.ranges.size(), std::size_t(4));
        // The holes make the part longer than what it holds.
        QVERIFY(QFileInfo(part).size() > record.recordedBytes());
        QCOMPARE(recordedBytesBeside(part), std::optional<qint64>(12 * kMiB));

        h.server.setRoute(QStringLiteral("/v.mp4"), Route{.size = size, .etag = "\"v1\""});
        h.server.clearRequests();
        node->receivedBytes = 0;
        // The row starts from what the record lists: the first count it shows. (The transfer
        // may wait for the stopped one to close the part first.)
        std::optional<qint64> firstShown;
        h.onChanged = [&](DownloadNode& n) {
            if (&n == node && n.receivedBytes > 0 && !firstShown)
                firstShown = n.receivedBytes;
        };
        h.manager->start();
        QTRY_COMPARE_WITH_TIMEOUT(node->status, S::completed, 20'000);
        QCOMPARE(firstShown, std::optional<qint64>(12 * kMiB));
        QVERIFY(readFile(*node->savePath) == FaultHttpServer::patternBytes(0, size));
        QCOMPARE(h.files(), QStringList{QStringLiteral("v.mp4")});
        for (const FaultHttpServer::Request& r : h.server.requests()) {
            const qint64 start = rangeStart(r);
            QVERIFY2(start >= 0, "a resume asks for ranges");
            QCOMPARE(r.header("if-range"), QByteArray("\"v1\""));
            for (const auto& [begin, end] : record.ranges)
                QVERIFY2(start < begin || start >= end, qPrintable(QString::number(start)));
        }
    }

    void fileChangedOnServer_startsAgainAndEndsWithTheNewVersion_data()
    {
        QTest::addColumn<bool>("byEtag");
        QTest::newRow("does a new ETag start the file again?") << true;
        QTest::newRow("does a new Last-Modified start the file again?") << false;
    }

    void fileChangedOnServer_startsAgainAndEndsWithTheNewVersion()
    {
        QFETCH(bool, byEtag);
        Harness h(4);
        const qint64 size = 16 * kMiB;
        Route before{.size = size, .bytesPerTick = 64 * 1024, .tickMs = 5};
        Route after = before;
        after.patternOffset = 7777;
        if (byEtag) {
            before.etag = "\"v1\"";
            after.etag = "\"v2\"";
        } else {
            before.lastModified = "Mon, 01 Jun 2026 10:00:00 GMT";
            after.lastModified = "Tue, 02 Jun 2026 10:00:00 GMT";
        }
        h.server.setRoute(QStringLiteral("/v.mp4"), before);
        // The file changes once the second connection has asked for its range.
        bool changed = false;
        connect(&h.server, &FaultHttpServer::requestReceived, this, [&] {
            if (!changed && h.server.requests().size() == 2) {
                changed = true;
                h.server.setRoute(QStringLiteral("/v.mp4"), after);
            }
        });
        DownloadNode* node = h.add(QStringLiteral("v.mp4"), h.server.urlString(QStringLiteral("/v.mp4")));
        h.manager->start();
        QTRY_COMPARE_WITH_TIMEOUT(h.drained, 1, 30'000);
        QVERIFY(changed);
        QCOMPARE(node->status, S::completed);
        QVERIFY(readFile(*node->savePath) == FaultHttpServer::patternBytes(7777, size));
        QCOMPARE(node->validator, QString::fromLatin1(byEtag ? after.etag : after.lastModified));
        QCOMPARE(h.files(), QStringList{QStringLiteral("v.mp4")});
        // Started again from zero: a second request without a range.
        int whole = 0;
        for (const FaultHttpServer::Request& r : h.server.requests())
            whole += rangeStart(r) == -1 ? 1 : 0;
        QCOMPARE(whole, 2);
    }

    // A server that ignores the range of the second connection: that connection goes, the file
    // goes on without starting again, and ends byte-exact.
    void rangeIgnoredOnSecondConnection_goesOnWithoutStartingAgain_data()
    {
        QTest::addColumn<int>("connections");
        QTest::newRow("does the file end whole from two connections?") << 2;
        QTest::newRow("does the file end whole from eight connections?") << 8;
    }

    void rangeIgnoredOnSecondConnection_goesOnWithoutStartingAgain()
    {
        QFETCH(int, connections);
        Harness h(connections);
        const qint64 size = 12 * kMiB + 3;
        h.server.setRoute(QStringLiteral("/v.mp4"), Route{.size = size, .bytesPerTick = 64 * 1024, .tickMs = 5,
                                                          .etag = "\"v1\"", .ignoreRangeOnRequest = 2});
        DownloadNode* node = h.add(QStringLiteral("v.mp4"), h.server.urlString(QStringLiteral("/v.mp4")));
        h.manager->start();
        QTRY_COMPARE_WITH_TIMEOUT(h.drained, 1, 30'000);
        QCOMPARE(node->status, S::completed);
        QVERIFY(readFile(*node->savePath) == FaultHttpServer::patternBytes(0, size));
        QCOMPARE(h.files(), QStringList{QStringLiteral("v.mp4")});
        const QList<FaultHttpServer::Request> requests = h.server.requests();
        QVERIFY(requests.size() >= 2);
        QVERIFY(!requests.at(1).header("range").isEmpty());
        // Only the first request asked for the whole file: nothing started again.
        for (qsizetype i = 1; i < requests.size(); ++i)
            QVERIFY(rangeStart(requests.at(i)) > 0);
        // No connection opened after the ignored range but to take over the ranges left open.
        QVERIFY2(requests.size() <= connections + connections, qPrintable(QString::number(requests.size())));
    }

    // A server that says it answers ranges (Accept-Ranges: bytes, an ETag) but answers every
    // range with the whole file: the file goes on on the connection already serving it, nothing
    // written is thrown away, and the server is not asked again and again for ranges it ignores.
    void serverIgnoringEveryRange_endsOnTheConnectionServingIt_data()
    {
        QTest::addColumn<bool>("fromRecord");
        QTest::newRow("from nothing: does the first connection carry the file to its end?") << false;
        QTest::newRow("from a part and its record: is the part finished, nothing thrown away?") << true;
    }

    void serverIgnoringEveryRange_endsOnTheConnectionServingIt()
    {
        QFETCH(bool, fromRecord);
        Harness h(8);
        const qint64 size = 16 * kMiB + 3;
        // Slow enough that the first connection turns out worth splitting.
        h.server.setRoute(QStringLiteral("/v.mp4"),
                          Route{.size = size, .ignoreRange = true, .bytesPerTick = 32 * 1024, .tickMs = 2,
                                .extraHeaders = {{"Accept-Ranges", "bytes"}}, .etag = "\"v1\""});
        DownloadNode* node = h.add(QStringLiteral("v.mp4"), h.server.urlString(QStringLiteral("/v.mp4")));
        const QString part = *node->savePath + QStringLiteral(".part");
        const SegmentRecord record{.total = size,
                                   .validator = QStringLiteral("\"v1\""),
                                   .ranges = {{0, 3 * kMiB}, {8 * kMiB, 9 * kMiB}, {12 * kMiB, 12 * kMiB + 5}}};
        if (fromRecord) {
            // What an earlier run left: three ranges on disk, holes of other bytes between them.
            QByteArray bytes(12 * kMiB + 5, 'x');
            for (const auto& [begin, end] : record.ranges)
                bytes.replace(begin, end - begin, FaultHttpServer::patternBytes(begin, end - begin));
            QFile out(part);
            QVERIFY(out.open(QIODevice::WriteOnly));
            QCOMPARE(out.write(bytes), bytes.size());
            out.close();
            QVERIFY(writeSegmentRecord(QFile::encodeName(segmentRecordPathFor(part)), record, false));
            node->status = S::paused;
            node->validator = QStringLiteral("\"v1\"");
        }
        QList<S> seen;
        h.manager->onNodeChanged = [&](DownloadNode& n) {
            if (seen.isEmpty() || seen.last() != n.status)
                seen.append(n.status);
        };
        h.manager->start();
        QTRY_COMPARE_WITH_TIMEOUT(h.drained, 1, 60'000);
        // One transfer, never an error on the way.
        QCOMPARE(seen, (QList<S>{S::downloading, S::completed}));
        QVERIFY(readFile(*node->savePath) == FaultHttpServer::patternBytes(0, size));
        QCOMPARE(h.files(), QStringList{QStringLiteral("v.mp4")});

        int whole = 0;
        int ranged = 0;
        for (const FaultHttpServer::Request& r : h.server.requests())
            (rangeStart(r) < 0 ? whole : ranged) += 1;
        // Nothing started again from zero; at most one request per connection learnt that ranges
        // are ignored (and one more for a range its connection had ended at meanwhile).
        QCOMPARE(whole, fromRecord ? 0 : 1);
        QVERIFY2(ranged <= 8, qPrintable(QString::number(ranged)));
        // Once across the file, and the little the dropped connections got before their heads.
        const qint64 sent = h.server.bodyBytesSent();
        QVERIFY2(sent <= size + 2 * kMiB, qPrintable(QString::number(sent)));
    }

    void expiredLinkOnOneRange_recoversOnce_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("does a 403 on the third range report the link expired once?") << 403;
        QTest::newRow("does a 410 on the third range report the link expired once?") << 410;
    }

    void expiredLinkOnOneRange_recoversOnce()
    {
        QFETCH(int, status);
        Harness h(4);
        const qint64 size = 16 * kMiB;
        h.server.setRoute(QStringLiteral("/v.mp4"),
                          Route{.size = size, .bytesPerTick = 64 * 1024, .tickMs = 5, .etag = "\"v1\"",
                                .statusOnRequest = 3, .statusOnRequestCode = status});
        DownloadNode* node = h.add(QStringLiteral("v.mp4"), h.server.urlString(QStringLiteral("/v.mp4")));
        h.manager->start();
        QTRY_COMPARE_WITH_TIMEOUT(h.expired.size(), 1, 20'000);
        QCOMPARE(h.expired.first(), node->id);
        QCOMPARE(node->status, S::error);
        QCOMPARE(node->failure, FailureReason::linkExpired);
        // No retry of its own: the recovery takes it from here, once.
        h.time.advance(10 * 60'000);
        QTRY_VERIFY(h.server.openConnections() == 0 || node->status == S::error);
        QCOMPARE(h.expired.size(), 1);
        QCOMPARE(node->status, S::error);
        // What the other connections got is kept for the resume with a fresh link.
        QCOMPARE(recordOf(*node->savePath + QStringLiteral(".part")).total, size);
    }

    // The stall time-out applies to each connection: a stalled one goes while the others run on,
    // its range is taken by another, and the file ends without an error.
    void stalledConnection_goesAndTheOthersTakeItsRange()
    {
        Harness h(4);
        h.manager->setStallTimeout(10'000);
        const qint64 size = 16 * kMiB;
        h.server.setRoute(QStringLiteral("/v.mp4"),
                          Route{.size = size, .bytesPerTick = 64 * 1024, .tickMs = 5, .etag = "\"v1\"",
                                .stallOnRequest = 2, .stallOnRequestAfter = 256 * 1024});
        DownloadNode* node = h.add(QStringLiteral("v.mp4"), h.server.urlString(QStringLiteral("/v.mp4")));
        bool failed = false;
        h.manager->onNodeChanged = [&](DownloadNode& n) { failed = failed || n.status == S::error; };
        h.manager->start();
        QTRY_VERIFY_WITH_TIMEOUT(h.server.requests().size() >= 4, 10'000);
        const qint64 stalledAt = rangeStart(h.server.requests().at(1));
        QVERIFY(stalledAt > 0);
        // The others keep receiving while the clock moves: only the stalled one is idle for the
        // whole time-out.
        QTRY_VERIFY_WITH_TIMEOUT(node->receivedBytes >= 3 * kMiB, 10'000);
        h.time.advance(6'000);
        const qint64 before = node->receivedBytes;
        QTRY_VERIFY_WITH_TIMEOUT(node->receivedBytes > before + kMiB, 10'000);
        h.time.advance(5'000);
        QTRY_COMPARE_WITH_TIMEOUT(node->status, S::completed, 30'000);
        QVERIFY(!failed);
        QVERIFY(readFile(*node->savePath) == FaultHttpServer::patternBytes(0, size));
        // Its range was asked for again from where it stopped.
        bool retaken = false;
        for (const FaultHttpServer::Request& r : h.server.requests())
            retaken = retaken || rangeStart(r) == stalledAt + 256 * 1024;
        QVERIFY(retaken);
    }

    // Under a low limit the connections of a file take turns like transfers do: every one
    // receives something every few seconds and none is taken for stalled while it waits for its
    // turn, but one whose server has gone silent still goes after the time-out. What each
    // connection got shows in the record of ranges beside the part: one range each. The limit
    // and the time-out both run on the real clock here.
    void lowSpeedLimit_everyConnectionGetsItsTurn()
    {
        const int connections = 4;
        const qint64 rate = 1024;
        const qint64 size = 12 * kMiB;
        SystemTimeSource clock;
        Harness h(connections, &clock);
        // A turn of each connection comes every four seconds.
        h.manager->setStallTimeout(5'000);
        // The third request (the second range) goes silent after its first kilobyte.
        h.server.setRoute(QStringLiteral("/v.mp4"), Route{.size = size, .etag = "\"v1\"", .stallOnRequest = 3,
                                                          .stallOnRequestAfter = 1'024});
        DownloadNode* node = h.add(QStringLiteral("v.mp4"), h.server.urlString(QStringLiteral("/v.mp4")));
        const QString part = *node->savePath + QStringLiteral(".part");
        bool failed = false;
        h.manager->onNodeChanged = [&](DownloadNode& n) { failed = failed || n.status == S::error; };
        h.manager->setMaxRate(rate);
        QElapsedTimer elapsed;
        elapsed.start();
        h.manager->start();
        QTRY_VERIFY_WITH_TIMEOUT(h.server.requests().size() == connections, 10'000);
        const qint64 silentAt = rangeStart(h.server.requests().at(2));
        QVERIFY(silentAt > 0);

        // Each range of the record by where it begins: its end, and when it last grew.
        std::map<qint64, std::pair<qint64, qint64>> ranges;
        qint64 longestWait = 0;
        qint64 silentGoneAt = -1;
        qint64 now = 0;
        while (now < 20'000) {
            QTest::qWait(100);
            now = elapsed.elapsed();
            for (const auto& [begin, end] : recordOf(part).ranges) {
                auto [it, added] = ranges.try_emplace(begin, end, now);
                if (it->second.first != end)
                    it->second = {end, now};
            }
            for (const auto& [begin, range] : ranges) {
                if (begin != silentAt)
                    longestWait = std::max(longestWait, now - range.second);
            }
            if (silentGoneAt < 0 && h.server.openConnections() == connections - 1)
                silentGoneAt = now;
        }
        QVERIFY(!failed);
        QCOMPARE(node->status, S::downloading);
        // A range for every connection, the silent one's as far as its server went.
        QCOMPARE(int(ranges.size()), connections);
        QCOMPARE(ranges.at(silentAt).first, silentAt + 1'024);
        QVERIFY2(longestWait <= 12'000,
                 qPrintable(QStringLiteral("a connection waited %1 ms for a byte").arg(longestWait)));
        // The silent one went, and only it: its range waits for a connection that is done with
        // its own, far later at this limit.
        QVERIFY2(silentGoneAt > 0, "the silent connection is still open");
        QCOMPARE(h.server.openConnections(), connections - 1);
        QCOMPARE(int(h.server.requests().size()), connections);
        h.manager->stop();
    }

    // A name so long that its record's name would pass the file system's 255 bytes: the record
    // cannot be written, so the file stays on its one connection and ends whole.
    void nameTooLongForARecord_staysOnOneConnection()
    {
        Harness h(4);
        const qint64 size = 12 * kMiB;
        h.server.setRoute(QStringLiteral("/v.mp4"),
                          Route{.size = size, .bytesPerTick = 64 * 1024, .tickMs = 5, .etag = "\"v1\""});
        const QString name = QString(245, u'a') + QStringLiteral(".mp4"); // its part: 254 bytes
        DownloadNode* node = h.add(name, h.server.urlString(QStringLiteral("/v.mp4")));
        h.manager->start();
        QTRY_COMPARE_WITH_TIMEOUT(h.drained, 1, 30'000);
        QCOMPARE(node->status, S::completed);
        QVERIFY(readFile(*node->savePath) == FaultHttpServer::patternBytes(0, size));
        QCOMPARE(h.files(), QStringList{name});
        QCOMPARE(h.server.requests().size(), 1);
    }

    // A resume from a record looks for room for all the file still lacks, before a byte is
    // written: without it the file waits, paused, its part and record as they were.
    void resumeWithoutRoom_leavesPartAndRecordAsTheyWere()
    {
        Harness h(4);
        auto disk = std::make_shared<FixedFreeSpace>(qint64(1) << 40);
        h.manager->setFreeSpaceSource(disk);
        const qint64 size = 24 * kMiB;
        h.server.setRoute(QStringLiteral("/v.mp4"), Route{.size = size, .stallAfter = 3 * kMiB,
                                                          .bytesPerTick = 64 * 1024, .tickMs = 5, .etag = "\"v1\""});
        DownloadNode* node = h.add(QStringLiteral("v.mp4"), h.server.urlString(QStringLiteral("/v.mp4")));
        h.manager->start();
        QTRY_COMPARE_WITH_TIMEOUT(node->receivedBytes, 12 * kMiB, 20'000);
        h.manager->stop();
        const QString part = *node->savePath + QStringLiteral(".part");
        QTRY_COMPARE(recordedBytesBeside(part), std::optional<qint64>(12 * kMiB));
        const QByteArray partBefore = readFile(part);
        const QByteArray recordBefore = readFile(segmentRecordPathFor(part));

        // Room for less than the 12 MiB still missing and the reserve.
        disk->setFree(12 * kMiB + freeSpaceReserveBytes - 1);
        h.server.setRoute(QStringLiteral("/v.mp4"), Route{.size = size, .etag = "\"v1\""});
        qint64 needed = 0;
        h.manager->onDiskSpaceShort = [&](const QString&, qint64 bytes) { needed = bytes; };
        h.manager->start();
        QTRY_COMPARE_WITH_TIMEOUT(node->status, S::paused, 20'000);
        QTRY_COMPARE(needed, 12 * kMiB + freeSpaceReserveBytes);
        QTRY_VERIFY(h.unitsIdle());
        QVERIFY(readFile(part) == partBefore);
        QVERIFY(readFile(segmentRecordPathFor(part)) == recordBefore);

        // Room made: the file resumes from its record and ends whole.
        disk->setFree(qint64(1) << 40);
        h.manager->retryNode(node);
        QTRY_COMPARE_WITH_TIMEOUT(node->status, S::completed, 20'000);
        QVERIFY(readFile(*node->savePath) == FaultHttpServer::patternBytes(0, size));
        QCOMPARE(h.files(), QStringList{QStringLiteral("v.mp4")});
    }

    // Another failure of one range (a 503, a 500) ends only that connection: its range is left
    // open, another connection takes it once its own is done, and the file ends without an error.
    // When every connection fails at once, the file waits for the engine's retry and resumes
    // from its record.
    void failedRange_isTakenByAnotherConnection_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("reset");
        QTest::newRow("is a range answered 503 taken by another connection?") << 503 << false;
        QTest::newRow("is a range answered 500 taken by another connection?") << 500 << false;
        QTest::newRow("are ranges cut all at once resumed from the record at the retry?") << 0 << true;
    }

    void failedRange_isTakenByAnotherConnection()
    {
        QFETCH(int, status);
        QFETCH(bool, reset);
        Harness h(4);
        const qint64 size = 16 * kMiB;
        Route route{.size = size, .bytesPerTick = 64 * 1024, .tickMs = 5, .etag = "\"v1\""};
        if (!reset) {
            route.statusOnRequest = 3;
            route.statusOnRequestCode = status;
        }
        h.server.setRoute(QStringLiteral("/v.mp4"), route);
        bool failed = false;
        bool resetDone = false;
        DownloadNode* node = h.add(QStringLiteral("v.mp4"), h.server.urlString(QStringLiteral("/v.mp4")));
        h.manager->onNodeChanged = [&](DownloadNode& n) { failed = failed || n.status == S::error; };
        h.manager->start();
        if (reset) {
            // Once the ranges run, every connection is cut.
            QTRY_VERIFY_WITH_TIMEOUT(h.server.requests().size() >= 4 && node->receivedBytes > 5 * kMiB, 10'000);
            QVERIFY(h.server.openConnections() >= 3);
            h.server.closeAllConnections();
            resetDone = true;
        }
        QTRY_VERIFY_WITH_TIMEOUT(node->status != S::downloading, 30'000);
        if (reset) {
            // Every connection was cut at once: nothing is left running, so the file waits for
            // its retry, and resumes from its record.
            QVERIFY(resetDone);
            QCOMPARE(node->status, S::error);
            QVERIFY(recordedBytesBeside(*node->savePath + QStringLiteral(".part")).value_or(0) > 0);
            h.time.advance(DownloadManager::retryDelayMs(0));
            QTRY_COMPARE_WITH_TIMEOUT(node->status, S::completed, 30'000);
        } else {
            QCOMPARE(node->status, S::completed);
            QVERIFY(!failed);
        }
        QVERIFY(readFile(*node->savePath) == FaultHttpServer::patternBytes(0, size));
        QCOMPARE(h.files(), QStringList{QStringLiteral("v.mp4")});
    }

    // A record that cannot be read cannot say which bytes are real: the part starts again.
    void damagedRecord_startsTheFileAgain()
    {
        Harness h(4);
        const qint64 size = 24 * kMiB;
        h.server.setRoute(QStringLiteral("/v.mp4"), Route{.size = size, .stallAfter = 3 * kMiB,
                                                          .bytesPerTick = 64 * 1024, .tickMs = 5, .etag = "\"v1\""});
        DownloadNode* node = h.add(QStringLiteral("v.mp4"), h.server.urlString(QStringLiteral("/v.mp4")));
        h.manager->start();
        QTRY_COMPARE_WITH_TIMEOUT(node->receivedBytes, 12 * kMiB, 20'000);
        h.manager->stop();
        QTRY_COMPARE(recordedBytesBeside(*node->savePath + QStringLiteral(".part")), std::optional<qint64>(12 * kMiB));
        const QString recordPath = segmentRecordPathFor(*node->savePath + QStringLiteral(".part"));
        QByteArray damaged = readFile(recordPath);
        QVERIFY(!damaged.isEmpty());
        damaged[damaged.indexOf("range ") + 6] = '9';
        QFile out(recordPath);
        QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(damaged);
        out.close();

        h.server.setRoute(QStringLiteral("/v.mp4"), Route{.size = size, .etag = "\"v1\""});
        h.server.clearRequests();
        h.manager->start();
        QTRY_COMPARE_WITH_TIMEOUT(node->status, S::completed, 20'000);
        QCOMPARE(rangeStart(h.server.requests().first()), -1);
        QVERIFY(readFile(*node->savePath) == FaultHttpServer::patternBytes(0, size));
        QCOMPARE(h.files(), QStringList{QStringLiteral("v.mp4")});
    }

    // A record left without its part (the part deleted by hand, say) is stale: it goes.
    void recordWithoutItsPart_isRemoved()
    {
        NginxFixture nginx;
        const QByteArray content = FaultHttpServer::patternBytes(0, kThreshold + 4096);
        QVERIFY(nginx.addFile(QStringLiteral("c/v.mp4"), content));
        if (!nginx.start())
            QFAIL(qPrintable(nginx.errorString()));
        Harness h(4);
        DownloadNode* node = h.add(QStringLiteral("v.mp4"), nginx.urlString(QStringLiteral("/c/v.mp4")));
        SegmentRecord stale{.total = content.size(), .validator = QStringLiteral("\"x\""), .ranges = {{0, 4096}}};
        QVERIFY(writeSegmentRecord(QFile::encodeName(segmentRecordPathFor(*node->savePath + QStringLiteral(".part"))),
                                   stale, false));
        h.manager->start();
        QTRY_COMPARE_WITH_TIMEOUT(node->status, S::completed, 20'000);
        QVERIFY(readFile(*node->savePath) == content);
        QCOMPARE(h.files(), QStringList{QStringLiteral("v.mp4")});
    }

    // Deleting a file deletes the record of its ranges with its part.
    void clearAndDelete_removesTheRecordToo()
    {
        Harness h(4);
        const qint64 size = 24 * kMiB;
        h.server.setRoute(QStringLiteral("/v.mp4"), Route{.size = size, .stallAfter = 3 * kMiB,
                                                          .bytesPerTick = 64 * 1024, .tickMs = 5, .etag = "\"v1\""});
        DownloadNode* node = h.add(QStringLiteral("v.mp4"), h.server.urlString(QStringLiteral("/v.mp4")));
        h.manager->start();
        QTRY_COMPARE_WITH_TIMEOUT(node->receivedBytes, 12 * kMiB, 20'000);
        bool done = false;
        h.manager->clearAndDelete({node}, [&] { done = true; });
        QTRY_VERIFY(h.time.nextDelay() >= 0);
        h.time.advance(h.time.nextDelay());
        QTRY_VERIFY(done);
        QCOMPARE(h.files(), QStringList{});
    }

    // The speed limit is one allowance for every connection of every file.
    void nginx_speedLimit_coversEveryConnection()
    {
        const qint64 size = 12 * kMiB;
        const qint64 rate = 6 * kMiB;
        const QByteArray content = FaultHttpServer::patternBytes(0, size);
        NginxFixture nginx;
        QVERIFY(nginx.addFile(QStringLiteral("c/v.mp4"), content));
        if (!nginx.start())
            QFAIL(qPrintable(nginx.errorString()));
        Harness h(8);
        DownloadNode* node = h.add(QStringLiteral("v.mp4"), nginx.urlString(QStringLiteral("/c/v.mp4")));
        h.manager->setMaxRate(rate);
        QElapsedTimer clock;
        clock.start();
        // When the file had a quarter of its bytes, and when three quarters.
        std::pair<qint64, qint64> quarter{-1, 0};
        std::pair<qint64, qint64> threeQuarters{-1, 0};
        h.manager->onNodeChanged = [&](DownloadNode& n) {
            if (quarter.first < 0 && n.receivedBytes >= size / 4)
                quarter = {clock.elapsed(), n.receivedBytes};
            if (threeQuarters.first < 0 && n.receivedBytes >= size * 3 / 4)
                threeQuarters = {clock.elapsed(), n.receivedBytes};
        };
        h.manager->start();
        QTRY_COMPARE_WITH_TIMEOUT(h.drained, 1, 20'000);
        const qint64 elapsedMs = clock.elapsed();
        QCOMPARE(node->status, S::completed);
        QVERIFY(readFile(*node->savePath) == content);
        int ranges = 0;
        for (const NginxFixture::LogEntry& e : nginx.accessLog())
            ranges += e.status == 206 ? 1 : 0;
        QVERIFY(ranges >= 1);
        // Never faster than the limit, whatever the number of connections: 2 s, less the first
        // block taken and a tenth of a second's allowance, which may come early.
        QVERIFY2(elapsedMs >= 1'650, qPrintable(QStringLiteral("%1 ms").arg(elapsedMs)));
        // And at the limit while the bytes come. The start (a head, the first connection's quarter
        // second, the others' heads) and the end (the sync, the final name) are not the limit's and
        // take what a loaded machine makes them take; the middle half of the file is the limit's
        // alone: 6 MiB in 1 s, give or take the progress reports' 50 ms and a record's sync.
        QVERIFY(quarter.first >= 0 && threeQuarters.first > quarter.first);
        const double middleRate = double(threeQuarters.second - quarter.second) * 1000.0
                                  / double(threeQuarters.first - quarter.first);
        QVERIFY2(middleRate >= 0.6 * double(rate) && middleRate <= 1.2 * double(rate),
                 qPrintable(QStringLiteral("%1 of the limit").arg(middleRate / double(rate))));
    }
};

QTEST_GUILESS_MAIN(TestSegmentedDownload)
#include "tst_segmented_download.moc"
