/*
 * Runs a download manager through whole queues against a scripted local HTTP server, and in some
 * tests a real nginx, and judges it by node statuses, files on disk and the requests the server
 * received. A test builds a harness, fills its tree and its queue units, starts the manager and
 * reads back what the callbacks counted. Time is mostly a manual clock: a test first waits until
 * the engine has reached a known point and only then advances, or the timer it means to fire may
 * not be armed yet. File bodies are a pattern computed from the byte offset, so a part joined at
 * the wrong place or from two versions shows in a plain comparison. Tests of the speed limit run
 * in real time, because the limit does not follow the manual clock.
 */
#include "engine/download_manager.h"

#include "support/download_manager_test_access.h"
#include "support/engine_harness.h"
#include "support/fault_http_server.h"
#include "support/manual_time_source.h"
#include "support/nginx_fixture.h"
#include "support/read_file.h"
#include "utils/formatters.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QTest>
#include <QTimer>

#include <sys/xattr.h>

using S = DownloadStatus;
using Fault = FaultHttpServer::Fault;

// Both types are column types in the data tables, so Qt's meta-type system has to know them for
// addColumn and QFETCH. The macro belongs at global scope, outside the unnamed namespace below,
// and before the first use of the type as a column.
Q_DECLARE_METATYPE(Route)
Q_DECLARE_METATYPE(TransferFailure::Kind)

namespace {

// Creates the file or replaces its whole content; Truncate matters when a longer file was there
// before, whose tail would otherwise stay behind the new bytes. The checks mark the running test
// as failed but return from this helper only, so the calling test still goes on to its next line.
void writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(data), data.size());
}

// The engine's harness, watching every change of status: how many files download at once and
// the order they start in.
struct Harness : EngineHarness
{
    // Without a clock the tests step time through h.time. The two tests of a low speed limit pass
    // a SystemTimeSource instead, so that the stall time-out runs on the same real time as the
    // limit it is measured against.
    explicit Harness(qint64 limit = 2, TimeSource* clock = nullptr) : EngineHarness(limit, clock)
    {
        // A test that sets manager->onNodeChanged itself has to call changed() from its own
        // handler, as three tests below do; otherwise maxDownloading and startOrder stop following
        // the run.
        onChanged = [this](DownloadNode& n) { changed(n); };
    }

    // The name serves both as the node's name and as the file name in the temporary folder, while
    // the server path is given apart. Two nodes can therefore share one save path and still have
    // different URLs, which the tests of shared and cleared paths rely on.
    DownloadNode* file(const QString& name, const QString& serverPath, NodeType type = NodeType::other)
    {
        return add(name, server.urlString(serverPath), dir.filePath(name), type);
    }

    // `count` files served by `route`, each its own queue unit, in order.
    QList<DownloadNode*> singleFileUnits(const QString& prefix, int count, const Route& route)
    {
        // Each route is set before its node is made, and each node becomes a unit of its own, so
        // the concurrency limit, which counts units, equals the number of files downloading here.
        // With prefix "f" and count 2 the files are f0.bin and f1.bin.
        QList<DownloadNode*> nodes;
        for (int i = 0; i < count; ++i) {
            const QString name = QStringLiteral("%1%2.bin").arg(prefix).arg(i);
            server.setRoute(QLatin1Char('/') + name, route);
            nodes.append(file(name, QLatin1Char('/') + name));
            units.append({nodes.last()});
        }
        return nodes;
    }

    // Recounts the whole tree at every reported change, so maxDownloading is the highest number of
    // files that were downloading together at any report, subtitles included. An id joins
    // startOrder only when its node enters `downloading` from another status: progress reports
    // during a transfer add nothing, while a retry after an error adds the id once more.
    void changed(DownloadNode& n)
    {
        ++changes;
        int downloading = 0;
        for (const DownloadNode* f : root.allFiles())
            downloading += f->status == S::downloading ? 1 : 0;
        maxDownloading = std::max(maxDownloading, downloading);
        if (n.status == S::downloading && lastStatus.value(&n) != S::downloading)
            startOrder.append(n.id);
        lastStatus.insert(&n, n.status);
        QVERIFY2(n.receivedBytes >= 0, "byte counts never go negative");
    }

    // A unit ends, and the pass after it runs, from the event loop some time after the last
    // change of its nodes: wait for this before judging the run or moving the clock.
    bool unitsEnded() const { return DownloadManagerTestAccess::activeUnits(*manager) == 0; }

    // True once every node of `nodes` has left `downloading` and `queued`.
    static bool settled(const QList<DownloadNode*>& nodes)
    {
        // An empty list counts as settled, and so does a node in error whose retry is still
        // pending. Tests that go on to read the retry timer or move the clock therefore ask for
        // unitsEnded() as well.
        for (const DownloadNode* n : nodes) {
            if (n->status == S::downloading || n->status == S::queued)
                return false;
        }
        return true;
    }

    int changes = 0;
    int maxDownloading = 0;
    QStringList startOrder;
    QHash<const DownloadNode*, S> lastStatus;
};

// Gives an address where nothing listens. Port 0 lets the system choose a free port; its number
// has to be read before close(), since a server that no longer listens reports port 0. A
// connection to the closed port is then refused by the local machine at once, with no wait for a
// time-out.
QString refusedUrl()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return QStringLiteral("http://127.0.0.1:%1/x.bin").arg(port);
}

} // namespace

// Qt Test calls each private slot, and pairs a slot with the one of the same name ending in _data:
// the test then runs once per row. Renaming one of a pair without the other leaves QFETCH without
// its columns. Every row builds its own Harness, so server, folder and manager start fresh and no
// row depends on an earlier one.
class TestDownloadManager : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // ---- scheduling -------------------------------------------------------------------------

    void limitTwo_fiveUnits_startInOrderNeverMoreThanTwo()
    {
        Harness h(2);
        // At 50,000 bytes per 5 ms tick a file of 200,000 takes four ticks. That is long enough
        // for neighbours to overlap, so a limit that let a third file in would show in
        // maxDownloading, and one that ran them singly would show as 1 instead of 2.
        const QList<DownloadNode*> nodes =
            h.singleFileUnits(QStringLiteral("f"), 5, Route{.size = 200'000, .bytesPerTick = 50'000, .tickMs = 5});
        h.manager->start();
        QVERIFY(h.manager->isRunning());
        QTRY_COMPARE(h.drained, 1);
        QVERIFY(!h.manager->isRunning());
        QCOMPARE(h.maxDownloading, 2);
        // The ids count up in the order the nodes were added, so this list says both that units
        // start in queue order and that no file was started twice.
        QCOMPARE(h.startOrder, (QStringList{QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("2"),
                                            QStringLiteral("3"), QStringLiteral("4")}));
        for (int i = 0; i < 5; ++i) {
            QCOMPARE(nodes[i]->status, S::completed);
            QCOMPARE(readFile(*nodes[i]->savePath), FaultHttpServer::patternBytes(0, 200'000));
        }
        // The manager keeps a cancel token and a speed tracker per transfer and an entry per
        // active unit. After a run all three must be back to zero; a leftover unit would go on
        // taking a slot of the limit in later passes.
        QCOMPARE(DownloadManagerTestAccess::cancelTokens(*h.manager), 0);
        QCOMPARE(DownloadManagerTestAccess::speedTrackers(*h.manager), 0);
        QCOMPARE(DownloadManagerTestAccess::activeUnits(*h.manager), 0);
    }

    // Every file stalls after 1,000 of its 100,000 bytes, so no unit can end by itself and free a
    // slot. Whatever starts in this test starts because the limit was changed, and the fourth file
    // shows exactly when there is room for it.
    void changingTheLimit_whileRunning()
    {
        Harness h(1);
        const QList<DownloadNode*> nodes =
            h.singleFileUnits(QStringLiteral("s"), 4, Route{.size = 100'000, .stallAfter = 1000});
        h.manager->start();
        QTRY_COMPARE(nodes[0]->receivedBytes, 1000);
        QCOMPARE(nodes[1]->status, S::queued);

        h.manager->setMaxConcurrent(3); // raised: two more start at once
        // Checked with no wait in between: raising the limit runs a scheduling pass inside the
        // call. With one unit active and a limit of 3 there are two free slots, so the second and
        // third files start and the fourth stays queued.
        QCOMPARE(nodes[1]->status, S::downloading);
        QCOMPARE(nodes[2]->status, S::downloading);
        QCOMPARE(nodes[3]->status, S::queued);

        h.manager->setMaxConcurrent(1); // lowered: nothing active stops
        QTRY_COMPARE(nodes[2]->receivedBytes, 1000);
        QCOMPARE(nodes[0]->status, S::downloading);
        QCOMPARE(nodes[1]->status, S::downloading);

        // The setter keeps the limit between 1 and 6, so 0 becomes 1 and 7 becomes 6. The second
        // call also makes room: three units are active against a limit of six, which is why the
        // fourth file is found downloading right after it.
        h.manager->setMaxConcurrent(0);
        QCOMPARE(h.manager->maxConcurrent(), 1);
        h.manager->setMaxConcurrent(7);
        QCOMPARE(h.manager->maxConcurrent(), 6);
        QCOMPARE(nodes[3]->status, S::downloading);

        // stop() settles the nodes before it returns: they read paused with a speed of 0 and their
        // cancel tokens are gone without a turn of the event loop.
        h.manager->stop();
        for (DownloadNode* n : nodes) {
            QCOMPARE(n->status, S::paused);
            QCOMPARE(n->speed, 0);
        }
        QCOMPARE(h.drained, 0); // stop is not the end of a run
        QCOMPARE(DownloadManagerTestAccess::cancelTokens(*h.manager), 0);
    }

    // The limit can come in through the constructor and through the setter, and both have to bring
    // it into range. The same five values go through each way: 0 and -9 end as 1, 10 ends as 6,
    // while 1 and 6 pass unchanged.
    void limit_keptBetweenOneAndSix_data()
    {
        QTest::addColumn<bool>("viaSetter");
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<int>("running");
        for (const bool viaSetter : {false, true}) {
            const char* way = viaSetter ? "set" : "constructed";
            QTest::addRow("%s with 0: one at a time?", way) << viaSetter << qint64(0) << 1;
            QTest::addRow("%s with -9: one at a time?", way) << viaSetter << qint64(-9) << 1;
            QTest::addRow("%s with 1: one", way) << viaSetter << qint64(1) << 1;
            QTest::addRow("%s with 6: six", way) << viaSetter << qint64(6) << 6;
            QTest::addRow("%s with 10: no more than six?", way) << viaSetter << qint64(10) << 6;
        }
    }

    void limit_keptBetweenOneAndSix()
    {
        QFETCH(bool, viaSetter);
        QFETCH(qint64, limit);
        QFETCH(int, running);
        // For the setter rows the manager begins at 2, a value no row expects at the end, so a
        // setter that did nothing would be noticed.
        Harness h(viaSetter ? 2 : limit);
        if (viaSetter)
            h.manager->setMaxConcurrent(limit);
        QCOMPARE(h.manager->maxConcurrent(), qint64(running));
        // Eight units are more than the highest limit of six, so the number found running is set
        // by the limit and not by a lack of files. Each stalls after 10 bytes to keep its slot for
        // the whole test.
        const QList<DownloadNode*> nodes =
            h.singleFileUnits(QStringLiteral("f"), 8, Route{.size = 10'000, .stallAfter = 10});
        h.manager->start();
        // Counted straight after start(), before the event loop runs: the first pass fills all
        // free slots inside the call itself.
        const auto downloading = std::count_if(nodes.begin(), nodes.end(),
                                               [](const DownloadNode* n) { return n->status == S::downloading; });
        QCOMPARE(int(downloading), running);
        h.manager->stop();
    }

    // Each row gives the statuses the nodes hold before start() and after the run, by position.
    // Completed and existing nodes are left alone; error, paused and queued ones are fetched. The
    // number of requests proves it: a completed file fetched again would end with the same status,
    // but with one request more.
    void start_data()
    {
        QTest::addColumn<QList<S>>("before");
        QTest::addColumn<QList<S>>("after");
        QTest::addColumn<int>("requests");
        QTest::newRow("nothing eligible: does the run end at once?")
            << QList<S>{S::completed, S::existing} << QList<S>{S::completed, S::existing} << 0;
        QTest::newRow("failed nodes: are they tried again?")
            << QList<S>{S::error, S::completed} << QList<S>{S::completed, S::completed} << 1;
        QTest::newRow("paused and queued: do both run?")
            << QList<S>{S::paused, S::queued} << QList<S>{S::completed, S::completed} << 2;
    }

    // The nodes share one URL but have a save path each, so the single count of requests covers
    // them all and no node has to wait for another's file.
    void start()
    {
        QFETCH(QList<S>, before);
        QFETCH(QList<S>, after);
        QFETCH(int, requests);
        Harness h;
        h.server.setRoute(QStringLiteral("/a.bin"), Route{.size = 3000});
        QList<DownloadNode*> nodes;
        for (int i = 0; i < before.size(); ++i) {
            nodes.append(h.add(QStringLiteral("f%1").arg(i), h.server.urlString(QStringLiteral("/a.bin")),
                               h.dir.filePath(QStringLiteral("f%1").arg(i)), NodeType::other, before[i]));
            h.units.append({nodes.last()});
        }
        h.manager->start();
        QTRY_COMPARE(h.drained, 1);
        QVERIFY(!h.manager->isRunning());
        for (int i = 0; i < nodes.size(); ++i)
            QCOMPARE(nodes[i]->status, after[i]);
        QCOMPARE(h.server.requests().size(), requests);
    }

    // A second start() during a run must be without effect. The other node begins as completed, so
    // that the first pass skips it, and is turned to error by hand later. One of the two slots is
    // free, so it stays in error because of the rule and not for want of room; an unchanged
    // unitBuilds shows that the queue was not even read again.
    void startWhileRunning_changesNothing()
    {
        Harness h;
        h.server.setRoute(QStringLiteral("/s.bin"), Route{.size = 10'000, .stallAfter = 100});
        DownloadNode* running = h.file(QStringLiteral("s.bin"), QStringLiteral("/s.bin"));
        DownloadNode* failed = h.add(QStringLiteral("e.bin"), h.server.urlString(QStringLiteral("/s.bin")),
                                     h.dir.filePath(QStringLiteral("e.bin")), NodeType::other, S::completed);
        h.units = {{running}, {failed}};
        h.manager->start();
        QTRY_COMPARE(running->receivedBytes, 100);
        failed->status = S::error;
        const int builds = h.unitBuilds;
        h.manager->start();
        QCOMPARE(h.unitBuilds, builds);
        QCOMPARE(failed->status, S::error);
        h.manager->stop();
    }

    // A videoStatus of 0 leaves the route its normal answer, so the video completes; 404 makes it
    // fail. The rows show that the second attempt at a failed subtitle needs two things: its video
    // completed, and the subtitle still part of the unit when that attempt is due.
    void subtitleWave_data()
    {
        QTest::addColumn<int>("videoStatus");
        QTest::addColumn<S>("subtitleEnd");
        QTest::addColumn<int>("subtitleRequests");
        QTest::addColumn<bool>("withheldOnFailure");
        QTest::newRow("video done, subtitle failed once: is it tried again?") << 0 << S::completed << 2 << false;
        QTest::newRow("video failed: do its subtitles get no second attempt?") << 404 << S::error << 1 << false;
        QTest::newRow("subtitle withheld after its failure: is it left alone?") << 0 << S::error << 1 << true;
    }

    // The subtitle's first answer is a 403, for which the manager arms no timed retry. A second
    // request for it can therefore come only from the wave that follows the video, and counting
    // requests tells whether that wave ran: two in the first row, one in the others.
    void subtitleWave()
    {
        QFETCH(int, videoStatus);
        QFETCH(S, subtitleEnd);
        QFETCH(int, subtitleRequests);
        QFETCH(bool, withheldOnFailure);
        Harness h;
        h.server.setRoute(QStringLiteral("/v.mp4"), Route{.size = 50'000, .status = videoStatus});
        // Refused once (an expired answer), served to any later request.
        h.server.setRoute(QStringLiteral("/v.fa.srt"), Route{.size = 500, .failFirstN = 1, .failStatus = 403});
        DownloadNode* video = h.file(QStringLiteral("v.mp4"), QStringLiteral("/v.mp4"), NodeType::video);
        DownloadNode* sub = h.file(QStringLiteral("v.fa.srt"), QStringLiteral("/v.fa.srt"), NodeType::subtitle);
        h.units = {{video, sub}};
        if (withheldOnFailure) {
            // As the store does when a course's links expire: the failed file leaves every unit.
            h.manager->onExpiredLink = [&h, video](DownloadNode&) { h.units = {{video}}; };
        }
        h.manager->start();
        // The run can end here without any move of the clock, since none of the failures in these
        // rows leaves a retry timer behind.
        QTRY_COMPARE(h.drained, 1);
        QCOMPARE(sub->status, subtitleEnd);
        QCOMPARE(h.server.requestsFor(QStringLiteral("/v.fa.srt")).size(), subtitleRequests);
        if (subtitleEnd == S::completed)
            QCOMPARE(readFile(*sub->savePath), FaultHttpServer::patternBytes(0, 500));
    }

    // The unit is held open at the point just before its second wave: the video is done, one
    // subtitle has failed, and the other stalls after 10 bytes. A 404 arms no timed retry, so a
    // second request for the failed subtitle could come only from that wave, which a stop must
    // prevent.
    void stopDuringAUnit_startsNoSubtitleRetry()
    {
        Harness h;
        h.server.setRoute(QStringLiteral("/v.mp4"), Route{.size = 1000});
        h.server.setRoute(QStringLiteral("/v.fa.srt"), Route{.size = 100, .status = 404});
        h.server.setRoute(QStringLiteral("/v.en.srt"), Route{.size = 100, .stallAfter = 10});
        DownloadNode* video = h.file(QStringLiteral("v.mp4"), QStringLiteral("/v.mp4"), NodeType::video);
        DownloadNode* failed = h.file(QStringLiteral("v.fa.srt"), QStringLiteral("/v.fa.srt"), NodeType::subtitle);
        DownloadNode* stalled = h.file(QStringLiteral("v.en.srt"), QStringLiteral("/v.en.srt"), NodeType::subtitle);
        h.units = {{video, failed, stalled}};
        h.manager->start();
        // All three states have to be reached before the stop. If the subtitle had not failed yet,
        // the stop would find it still downloading, and the test would say nothing about the
        // second wave.
        QTRY_VERIFY(video->status == S::completed && failed->status == S::error && stalled->receivedBytes == 10);
        h.manager->stop();
        // The unit ends some turns of the event loop after stop(). Only then has the moment passed
        // at which the wave would have started, so the checks below have to come after this wait.
        QTRY_COMPARE(DownloadManagerTestAccess::activeUnits(*h.manager), 0);
        // Nothing starts after the user pressed stop.
        QCOMPARE(failed->status, S::error);
        QCOMPARE(stalled->status, S::paused);
        QCOMPARE(h.server.requestsFor(QStringLiteral("/v.fa.srt")).size(), 1);
        QCOMPARE(h.drained, 0);
    }

    // A unit is not skipped because its video is finished: each node is judged by its own status.
    // The video's route would answer, so the empty list of requests means that the manager did not
    // ask, not that the server refused.
    void completedVideo_onlyItsQueuedSubtitleIsFetched()
    {
        Harness h;
        h.server.setRoute(QStringLiteral("/v.mp4"), Route{.size = 1000});
        h.server.setRoute(QStringLiteral("/v.en.vtt"), Route{.size = 700});
        DownloadNode* video = h.add(QStringLiteral("v.mp4"), h.server.urlString(QStringLiteral("/v.mp4")),
                                    h.dir.filePath(QStringLiteral("v.mp4")), NodeType::video, S::completed);
        DownloadNode* sub = h.file(QStringLiteral("v.en.vtt"), QStringLiteral("/v.en.vtt"), NodeType::subtitle);
        h.units = {{video, sub}};
        h.manager->start();
        QTRY_COMPARE(h.drained, 1);
        QCOMPARE(sub->status, S::completed);
        QVERIFY(h.server.requestsFor(QStringLiteral("/v.mp4")).isEmpty());
    }

    // Follows a part through a stop and a new start. The first answer goes silent after 120,000 of
    // 300,000 bytes and later ones are served normally, so the second run has to ask for the rest
    // from byte 120,000 on and append it.
    void stopThenStart_resumesFromThePartialFile()
    {
        Harness h;
        const qint64 size = 300'000;
        h.server.setRoute(QStringLiteral("/big.bin"), Route{.size = size, .failFirstN = 1,
                                                             .failFault = Fault::stall, .failFaultAfter = 120'000});
        DownloadNode* node = h.file(QStringLiteral("big.bin"), QStringLiteral("/big.bin"));
        h.units = {{node}};
        h.manager->start();
        QTRY_COMPARE(node->receivedBytes, 120'000);
        QCOMPARE(node->totalBytes, size);
        h.manager->stop();
        QCOMPARE(node->status, S::paused);
        // The count on the node and the length of the part have to agree after a stop, because the
        // offset of the next request comes from what is already there: one byte too many or too
        // few would shift everything that follows.
        QCOMPARE(node->receivedBytes, 120'000);
        QCOMPARE(readFile(*node->savePath + QStringLiteral(".part")), FaultHttpServer::patternBytes(0, 120'000));
        QVERIFY(!QFile::exists(*node->savePath));

        h.manager->start();
        QTRY_COMPARE(node->status, S::completed);
        const auto requests = h.server.requestsFor(QStringLiteral("/big.bin"));
        QCOMPARE(requests.size(), 2);
        QCOMPARE(requests[0].header("range"), QByteArray());
        QCOMPARE(requests[1].header("range"), QByteArray("bytes=120000-"));
        // Asking for `identity` keeps the range in terms of the file's own bytes. With a
        // compressed answer, byte 120,000 would be a position in the compressed data and could not
        // be joined to the part.
        QCOMPARE(requests[1].header("accept-encoding"), QByteArray("identity"));
        QCOMPARE(node->totalBytes, size);
        QCOMPARE(node->progress, 1.0);
        QCOMPARE(readFile(*node->savePath), FaultHttpServer::patternBytes(0, size));
        QVERIFY(!QFile::exists(*node->savePath + QStringLiteral(".part")));
    }

    // ---- failures ---------------------------------------------------------------------------

    void failureKinds_data()
    {
        QTest::addColumn<Route>("route");
        QTest::addColumn<bool>("refused");
        QTest::addColumn<S>("status");
        // `retry` means that a timer for another attempt is armed, `expired` that the node is
        // reported through the expired-link callback. The two are never true together in this
        // table: problems of the connection are tried again, 403 and 410 are reported as expired,
        // and the other refusals are plain errors.
        QTest::addColumn<bool>("retry");
        QTest::addColumn<bool>("expired");

        QTest::newRow("403: expired, no retry") << Route{.size = 100, .status = 403} << false << S::error << false << true;
        QTest::newRow("410: expired, no retry") << Route{.size = 100, .status = 410} << false << S::error << false << true;
        QTest::newRow("404: error, no retry") << Route{.size = 100, .status = 404} << false << S::error << false << false;
        QTest::newRow("500: error, no retry") << Route{.size = 100, .status = 500} << false << S::error << false << false;
        QTest::newRow("416 without a partial file: error") << Route{.size = 100, .status = 416} << false << S::error << false << false;
        QTest::newRow("204, a success without the file: error, no retry") << Route{.size = 100, .status = 204} << false << S::error << false << false;
        QTest::newRow("202 with a message: error, the message is no file") << Route{.size = 100, .status = 202} << false << S::error << false << false;
        // The route is not used in this row: the node gets its address from refusedUrl(), where no
        // server listens.
        QTest::newRow("refused connection: retry") << Route{} << true << S::error << true << false;
        QTest::newRow("reset mid-body: retry") << Route{.size = 90'000, .resetAfter = 30'000} << false << S::error << true << false;
        QTest::newRow("closed short of its length: retry") << Route{.size = 90'000, .closeAfter = 30'000} << false << S::error << true << false;
        QTest::newRow("no length, ends with the connection: completed") << Route{.size = 40'000, .noContentLength = true} << false << S::completed << false << false;
    }

    // Here h.drained cannot be the signal to wait for, since a pending retry keeps the run open.
    // The test waits until the node has settled and its unit has ended, and judges the timers
    // after that.
    void failureKinds()
    {
        QFETCH(Route, route);
        QFETCH(bool, refused);
        QFETCH(S, status);
        QFETCH(bool, retry);
        QFETCH(bool, expired);
        Harness h;
        h.server.setRoute(QStringLiteral("/f.bin"), route);
        DownloadNode* node = refused ? h.add(QStringLiteral("f.bin"), refusedUrl(), h.dir.filePath(QStringLiteral("f.bin")))
                                     : h.file(QStringLiteral("f.bin"), QStringLiteral("/f.bin"));
        h.units = {{node}};
        h.manager->start();
        QTRY_VERIFY(Harness::settled({node}) && h.unitsEnded());
        QCOMPARE(node->status, status);
        QCOMPARE(node->speed, 0);
        QCOMPARE(h.expired, expired ? QStringList{node->id} : QStringList{});
        // -1 stands for no timer armed at all, so it also shows that the stall time-out of the
        // finished transfer is gone. 5000 is the first delay before a retry, in milliseconds.
        QCOMPARE(h.time.nextDelay(), retry ? 5000 : -1);
        // A pending retry keeps the run alive; anything else ends it (once the unit has ended).
        QTRY_COMPARE(h.drained, retry ? 0 : 1);
        QCOMPARE(h.manager->isRunning(), retry);
        QCOMPARE(DownloadManagerTestAccess::cancelTokens(*h.manager), 0);
        QCOMPARE(DownloadManagerTestAccess::speedTrackers(*h.manager), 0);
        if (route.status != 0) {
            // An error page never lands in the partial file.
            QCOMPARE(readFile(*node->savePath + QStringLiteral(".part")), QByteArray());
        }
        if (status == S::completed) {
            // Without a length in the answer the total is unknown and stays 0 even at the end.
            // Progress is therefore not worked out from the two byte counts here; it is 1.0
            // because the file completed.
            QCOMPARE(node->totalBytes, 0);
            QCOMPARE(node->progress, 1.0);
            QCOMPARE(readFile(*node->savePath), FaultHttpServer::patternBytes(0, route.size));
        }
        h.manager->stop();
    }

    // An error answer is judged by its status line and headers: its page may trickle or never
    // come, and neither holds the node in `downloading` nor keeps the connection busy.
    void errorAnswer_judgedAtItsHead_data()
    {
        QTest::addColumn<Route>("route");
        QTest::addColumn<qint64>("partial");
        QTest::addColumn<S>("status");
        QTest::addColumn<bool>("expired");

        // One byte every 100 ms: the page would take 100 s.
        const auto trickling = [](int status) {
            return Route{.size = 1000, .status = status, .errorPageSize = 1000, .bytesPerTick = 1, .tickMs = 100};
        };
        // Sends `after` bytes of the page and then nothing: with 0 the head arrives alone, with
        // 500 half of the 1,000-byte page. The connection stays open in both cases, so waiting for
        // the end of the page would mean waiting for a time-out that the manual clock never
        // brings.
        const auto silent = [](int status, qint64 after) {
            return Route{.size = 1000, .status = status, .errorPageSize = 1000, .stallAfter = after};
        };
        QTest::newRow("403 whose page trickles: expired") << trickling(403) << qint64(0) << S::error << true;
        QTest::newRow("403 whose page never comes: expired") << silent(403, 0) << qint64(0) << S::error << true;
        QTest::newRow("410 whose page stops halfway: expired") << silent(410, 500) << qint64(0) << S::error << true;
        QTest::newRow("404 whose page never comes: error") << silent(404, 0) << qint64(0) << S::error << false;
        QTest::newRow("500 whose page trickles: error") << trickling(500) << qint64(0) << S::error << false;
        QTest::newRow("416 to a resume of the whole file, page never comes: completed")
            << silent(416, 0) << qint64(1000) << S::completed << false;
    }

    // No row moves the clock, so each verdict must come from the head of the answer alone. An
    // engine that read the page to its end would leave the node in `downloading` until the wait
    // below gives up.
    void errorAnswer_judgedAtItsHead()
    {
        QFETCH(Route, route);
        QFETCH(qint64, partial);
        QFETCH(S, status);
        QFETCH(bool, expired);
        Harness h;
        h.server.setRoute(QStringLiteral("/f.bin"), route);
        DownloadNode* node = h.file(QStringLiteral("f.bin"), QStringLiteral("/f.bin"));
        const QString part = *node->savePath + QStringLiteral(".part");
        // Only the 416 row has a part, of 1,000 bytes, which is the whole file of its route. The
        // request from byte 1,000 on has nothing left to fetch, and the part becomes the finished
        // file.
        if (partial > 0)
            writeFile(part, FaultHttpServer::patternBytes(0, partial));
        h.units = {{node}};
        h.manager->start();
        QTRY_VERIFY(Harness::settled({node}) && h.unitsEnded());
        QCOMPARE(node->status, status);
        QCOMPARE(node->speed, 0);
        QCOMPARE(h.expired, expired ? QStringList{node->id} : QStringList{});
        QCOMPARE(h.time.nextDelay(), -1);
        QTRY_COMPARE(h.drained, 1);
        // The rest of the page was not waited for: the connection that carried it is gone.
        QTRY_COMPARE(h.server.openConnections(), 0);
        if (status == S::completed) {
            QCOMPARE(readFile(*node->savePath), FaultHttpServer::patternBytes(0, partial));
        } else {
            QCOMPARE(readFile(part), FaultHttpServer::patternBytes(0, partial));
            // Stop pressed after the answer leaves the verdict as it was.
            h.manager->stop();
            QCOMPARE(node->status, status);
        }
    }

    // A listener that stops the engine while it hears of a transfer's end does not change that end.
    void stopWhileTheEndIsReported_keepsTheOutcome_data()
    {
        QTest::addColumn<Route>("route");
        QTest::addColumn<S>("status");
        QTest::addColumn<bool>("expired");
        QTest::newRow("403: error, expired once") << Route{.size = 100, .status = 403} << S::error << true;
        QTest::newRow("404: error") << Route{.size = 100, .status = 404} << S::error << false;
        QTest::newRow("whole file: completed") << Route{.size = 5000} << S::completed << false;
    }

    void stopWhileTheEndIsReported_keepsTheOutcome()
    {
        QFETCH(Route, route);
        QFETCH(S, status);
        QFETCH(bool, expired);
        Harness h;
        h.server.setRoute(QStringLiteral("/f.bin"), route);
        DownloadNode* node = h.file(QStringLiteral("f.bin"), QStringLiteral("/f.bin"));
        h.units = {{node}};
        // Collects each status once as long as it repeats, so progress reports do not lengthen the
        // list. A stop that turned the finished node into a paused one would add a third entry
        // after the verdict.
        QList<S> seen;
        // Takes the place of the harness's handler, hence the call to changed(). stop() is called
        // from inside the report of the end, so the manager is entered again while it is still
        // dealing with that transfer; the outcome has to be fixed before the callback goes out.
        h.manager->onNodeChanged = [&h, &seen](DownloadNode& n) {
            h.changed(n);
            if (seen.isEmpty() || seen.last() != n.status)
                seen.append(n.status);
            if (n.status == S::error || n.status == S::completed)
                h.manager->stop();
        };
        h.manager->start();
        QTRY_VERIFY(Harness::settled({node}) && h.unitsEnded());
        QCOMPARE(node->status, status);
        QCOMPARE(seen, (QList<S>{S::downloading, status}));
        QCOMPARE(h.expired, expired ? QStringList{node->id} : QStringList{});
        // An error must leave nothing at the final name, and a completed file must be there in
        // spite of the stop made during its report.
        QCOMPARE(QFileInfo::exists(*node->savePath), status == S::completed);
    }

    // Failed replies by Qt's report: which are tried again, which report an expired link. Tests
    // with real sockets show the statuses end to end; the refusals that need TLS are judged here.
    void judgeReply_data()
    {
        QTest::addColumn<TransferFailure::Kind>("kind");
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<bool>("retry");
        QTest::addColumn<bool>("expired");
        using K = TransferFailure::Kind;
        // The network failures carry status 0, as no HTTP answer came with them. For badStatus the
        // number decides: 403 and 410 mean an expired link, 404 and 503 neither that nor a retry.
        // The redirect rows are final, because asking again would meet the same redirects.
        QTest::newRow("refused connection: retry") << K::connectionRefused << 0 << true << false;
        QTest::newRow("connection reset: retry") << K::connectionClosed << 0 << true << false;
        QTest::newRow("time-out: retry") << K::timedOut << 0 << true << false;
        QTest::newRow("host not found: retry") << K::hostNotFound << 0 << true << false;
        QTest::newRow("redirect from https to http refused: no retry") << K::redirectRefused << 0 << false << false;
        QTest::newRow("too many redirects: no retry") << K::tooManyRedirects << 0 << false << false;
        QTest::newRow("403 refused at its head: expired") << K::badStatus << 403 << false << true;
        QTest::newRow("410 refused at its head: expired") << K::badStatus << 410 << false << true;
        QTest::newRow("404 refused at its head: neither") << K::badStatus << 404 << false << false;
        QTest::newRow("503 refused at its head: neither") << K::badStatus << 503 << false << false;
    }

    // Calls the manager's decision directly, with no server and no transfer. The pair comes back
    // in the order retry, expired; both are bools, so swapping them would still compile.
    void judgeReply()
    {
        QFETCH(TransferFailure::Kind, kind);
        QFETCH(int, httpStatus);
        QFETCH(bool, retry);
        QFETCH(bool, expired);
        const auto [r, e] = DownloadManagerTestAccess::judgeReply(kind, httpStatus);
        QCOMPARE(r, retry);
        QCOMPARE(e, expired);
    }

    // Five redirects are the most that are followed. The two rows lie on either side of that
    // limit, so a count that is off by one fails one of them.
    void redirects_data()
    {
        QTest::addColumn<int>("hops");
        QTest::addColumn<S>("status");
        QTest::newRow("five hops: followed") << 5 << S::completed;
        QTest::newRow("six hops: error") << 6 << S::error;
    }

    // The chain is built in front of a file that is served normally, and the node is given the
    // address of its first hop. A failure can therefore come only from the number of hops. Too
    // many of them is a final error: no retry timer is armed, and the run ends by itself.
    void redirects()
    {
        QFETCH(int, hops);
        QFETCH(S, status);
        Harness h;
        h.server.setRoute(QStringLiteral("/final.bin"), Route{.size = 5000});
        const QString first = h.server.addRedirectChain(QStringLiteral("/hop"), hops, QStringLiteral("/final.bin"));
        DownloadNode* node = h.file(QStringLiteral("final.bin"), first);
        h.units = {{node}};
        h.manager->start();
        QTRY_COMPARE(h.drained, 1);
        QCOMPARE(node->status, status);
        QCOMPARE(h.time.nextDelay(), -1);
        if (status == S::completed)
            QCOMPARE(readFile(*node->savePath), FaultHttpServer::patternBytes(0, 5000));
    }

    // A node that lacks its address or its save path cannot be fetched at any time, so it fails
    // for good: no request goes out, no retry is armed and the run still ends. The folder `sub` is
    // there afterwards, which shows that the folder for the file is made before the missing URL
    // ends the attempt.
    void nodeWithoutUrlOrPath_failsWithoutRetry()
    {
        Harness h;
        DownloadNode* noPath = h.add(QStringLiteral("a"), h.server.urlString(QStringLiteral("/a")), std::nullopt);
        DownloadNode* noUrl = h.add(QStringLiteral("b"), std::nullopt, h.dir.filePath(QStringLiteral("sub/b")));
        h.units = {{noPath}, {noUrl}};
        h.manager->start();
        QTRY_COMPARE(h.drained, 1);
        QCOMPARE(noPath->status, S::error);
        QCOMPARE(noUrl->status, S::error);
        QCOMPARE(h.time.nextDelay(), -1);
        QVERIFY(h.server.requests().isEmpty());
        QVERIFY(QDir(h.dir.filePath(QStringLiteral("sub"))).exists());
    }

    // Traces a stall on the manual clock. After 50,000 bytes the server goes silent; 29,999 ms
    // later the node is still downloading, and the next millisecond ends it. The first retry comes
    // 5,000 ms after that and asks for the file from byte 50,000 on, so a time-out costs none of
    // the bytes already stored.
    void stalledTransfer_timesOutAndResumes()
    {
        Harness h;
        h.manager->setStallTimeout(30'000);
        const qint64 size = 200'000;
        h.server.setRoute(QStringLiteral("/s.bin"), Route{.size = size, .failFirstN = 1,
                                                           .failFault = Fault::stall, .failFaultAfter = 50'000});
        DownloadNode* node = h.file(QStringLiteral("s.bin"), QStringLiteral("/s.bin"));
        h.units = {{node}};
        h.manager->start();
        QTRY_COMPARE(node->receivedBytes, 50'000);
        h.time.advance(29'999);
        QCOMPARE(node->status, S::downloading);
        h.time.advance(1);
        QCOMPARE(node->status, S::error);
        QCOMPARE(h.time.nextDelay(), 5000);
        h.time.advance(5000);
        QTRY_COMPARE(node->status, S::completed);
        QCOMPARE(h.server.requestsFor(QStringLiteral("/s.bin")).last().header("range"), QByteArray("bytes=50000-"));
        QCOMPARE(readFile(*node->savePath), FaultHttpServer::patternBytes(0, size));
        QTRY_COMPARE(h.drained, 1);
    }

    // The limit of one makes b follow a, so that its request goes out on the connection a has left
    // open. The server delays the head of b by ten minutes: no byte of an answer arrives, and the
    // stall time-out has to run from the request itself and not from the first data.
    void silentServerOnAReusedConnection_timesOut()
    {
        Harness h(1);
        h.manager->setStallTimeout(20'000);
        h.server.setRoute(QStringLiteral("/a.bin"), Route{.size = 1000});
        h.server.setRoute(QStringLiteral("/b.bin"), Route{.size = 1000, .headerDelayMs = 600'000});
        DownloadNode* a = h.file(QStringLiteral("a.bin"), QStringLiteral("/a.bin"));
        DownloadNode* b = h.file(QStringLiteral("b.bin"), QStringLiteral("/b.bin"));
        h.units = {{a}, {b}};
        h.manager->start();
        QTRY_COMPARE(h.server.requestsFor(QStringLiteral("/b.bin")).size(), 1);
        // Proves the reuse this test is about. With a new connection for b the time-out might be
        // started by the connecting, and the case would no longer be covered.
        QCOMPARE(h.server.requests().first().connectionId, h.server.requests().last().connectionId);
        QCOMPARE(a->status, S::completed);
        // The engine learns that the request went out from a queued signal of Qt's network
        // thread, which can arrive after the server has read the request.
        QTRY_COMPARE(h.time.nextDelay(), 20'000);
        h.time.advance(19'999);
        QCOMPARE(b->status, S::downloading);
        h.time.advance(1);
        QCOMPARE(b->status, S::error);
        // The stalled request has become an ordinary timed-out failure: its stall timer is gone
        // and the nearest timer is the first retry delay.
        QCOMPARE(h.time.nextDelay(), 5000);
        h.manager->stop();
    }

    // Both rows go beyond six requests to one host, in different ways: eight files inside a single
    // unit, and six units of two files, twelve in all. The limit counts units and not files, so
    // all of a unit's files may run together even with a limit of 1.
    void everyTransferOfTheActiveUnits_startsAtOnce_data()
    {
        QTest::addColumn<int>("limit");
        QTest::addColumn<int>("unitCount");
        QTest::addColumn<int>("filesPerUnit");
        QTest::newRow("one unit: a video and seven subtitles") << 1 << 1 << 8;
        QTest::newRow("limit 6: six units of a video and a subtitle") << 6 << 6 << 2;
    }

    void everyTransferOfTheActiveUnits_startsAtOnce()
    {
        // Beyond six requests to one host, one client of Qt queues the rest: every request
        // must reach the server at once, and every stall time-out count from then on.
        QFETCH(int, limit);
        QFETCH(int, unitCount);
        QFETCH(int, filesPerUnit);
        Harness h(limit);
        h.manager->setStallTimeout(10'000);
        QList<DownloadNode*> nodes;
        for (int u = 0; u < unitCount; ++u) {
            QueueUnit unit;
            for (int i = 0; i < filesPerUnit; ++i) {
                const QString name = QStringLiteral("q%1-%2.bin").arg(u).arg(i);
                // Each file's first answer stops after 1,000 bytes, so none finishes and makes way
                // for another. A request held back in a client's queue would keep its file at 0
                // bytes, and the count of files at 1,000 would not reach the total.
                h.server.setRoute(QLatin1Char('/') + name, Route{.size = 20'000, .failFirstN = 1,
                                                                 .failFault = Fault::stall, .failFaultAfter = 1000});
                nodes.append(h.file(name, QLatin1Char('/') + name, i == 0 ? NodeType::video : NodeType::subtitle));
                unit.append(nodes.last());
            }
            h.units.append(unit);
        }
        const int total = unitCount * filesPerUnit;
        h.manager->start();
        auto count = [&nodes](auto pred) { return int(std::count_if(nodes.begin(), nodes.end(), pred)); };
        QTRY_COMPARE(count([](DownloadNode* n) { return n->receivedBytes == 1000; }), total);
        QCOMPARE(h.server.requests().size(), total);
        // All files time out on the same millisecond, 10,000 after the clock last moved. A
        // time-out begun late or not at all for some file would leave it in `downloading` after
        // the second step.
        h.time.advance(9'999);
        QCOMPARE(count([](DownloadNode* n) { return n->status == S::downloading; }), total);
        h.time.advance(1);
        QCOMPARE(count([](DownloadNode* n) { return n->status == S::error; }), total);
        // Retries then finish everything from the partial files.
        QTRY_VERIFY_WITH_TIMEOUT((h.time.advance(1000), h.drained == 1), 20'000);
        for (DownloadNode* n : nodes) {
            QCOMPARE(n->status, S::completed);
            QCOMPARE(readFile(*n->savePath), FaultHttpServer::patternBytes(0, 20'000));
        }
    }

    // With a limit of one, b is requested only after the answer with the cookie has been read. The
    // cookie's path covers the whole host, so an ordinary client with a cookie store would send it
    // along with b. Each request is checked, that of a as well.
    void cookiesOfAnAnswer_areNeverSentBack()
    {
        Harness h(1);
        h.server.setRoute(QStringLiteral("/a.bin"),
                          Route{.size = 1000, .extraHeaders = {{"Set-Cookie", "session=abc; Path=/"}}});
        h.server.setRoute(QStringLiteral("/b.bin"), Route{.size = 1000});
        DownloadNode* a = h.file(QStringLiteral("a.bin"), QStringLiteral("/a.bin"));
        DownloadNode* b = h.file(QStringLiteral("b.bin"), QStringLiteral("/b.bin"));
        h.units = {{a}, {b}};
        h.manager->start();
        QTRY_COMPARE(h.drained, 1);
        QCOMPARE(b->status, S::completed);
        const QList<FaultHttpServer::Request> requests = h.server.requests();
        QCOMPARE(requests.size(), 2);
        for (const FaultHttpServer::Request& r : requests)
            QVERIFY2(!r.headers.contains("cookie"), r.header("cookie").constData());
    }

    // ---- resume answers ---------------------------------------------------------------------

    void resumeAnswers_data()
    {
        QTest::addColumn<Route>("route");
        QTest::addColumn<S>("status");
        QTest::addColumn<int>("requests");
        QTest::addColumn<bool>("partKept");

        // Every row starts from the same part of 30,000 bytes, written by the test, so the first
        // request always asks for `bytes=30000-`. What varies is the answer, and with it whether
        // the part is continued, replaced, taken as the whole file or left as it is.
        const qint64 size = 100'000;
        QTest::newRow("206 at the offset: appended") << Route{.size = size} << S::completed << 1 << false;
        QTest::newRow("range ignored, 200 with the whole file: restarted from zero")
            << Route{.size = size, .ignoreRange = true} << S::completed << 1 << false;
        QTest::newRow("206 from byte zero: restarted from zero")
            << Route{.size = size, .wrongRangeStart = 0} << S::completed << 1 << false;
        // Bytes that begin at 7,000 cannot follow a part that ends at 30,000. Nothing of this
        // answer is used: a second request without a range fetches the whole file. An answer from
        // byte zero, as in the row above, can be used directly and costs no second request.
        QTest::newRow("206 from elsewhere: asked again without a range")
            << Route{.size = size, .wrongRangeStart = 7000} << S::completed << 2 << false;
        // The three 416 rows differ in the total the server names against the part's 30,000 bytes.
        // Equal: the part is the whole file. Larger, 99,000: the range should have been possible,
        // so the answer makes no sense and the part is kept. Smaller, 20,000: the part cannot
        // belong to this file, and it is fetched anew.
        QTest::newRow("416, the part already holds the whole file: completed")
            << Route{.size = size, .status = 416, .unsatisfiedTotal = 30'000} << S::completed << 1 << false;
        QTest::newRow("416 for another size: error, part untouched")
            << Route{.size = size, .status = 416, .unsatisfiedTotal = 99'000} << S::error << 1 << true;
        QTest::newRow("416, the part is longer than the file: started again from zero")
            << Route{.size = 20'000} << S::completed << 2 << false;
        QTest::newRow("204 to a resume: error, part untouched")
            << Route{.size = size, .status = 204} << S::error << 1 << true;
        QTest::newRow("202 to a resume: error, part untouched")
            << Route{.size = size, .status = 202} << S::error << 1 << true;
        QTest::newRow("403 while resuming: part untouched")
            << Route{.size = size, .status = 403} << S::error << 1 << true;
    }

    // Runs one resume and checks the requests as well as the result, since several rows end with
    // the same file but reach it in one request or in two.
    void resumeAnswers()
    {
        QFETCH(Route, route);
        QFETCH(S, status);
        QFETCH(int, requests);
        QFETCH(bool, partKept);
        Harness h;
        h.server.setRoute(QStringLiteral("/r.bin"), route);
        DownloadNode* node = h.file(QStringLiteral("r.bin"), QStringLiteral("/r.bin"));
        const QByteArray part = FaultHttpServer::patternBytes(0, 30'000);
        writeFile(*node->savePath + QStringLiteral(".part"), part);
        h.units = {{node}};
        h.manager->start();
        QTRY_COMPARE(h.drained, 1);
        QCOMPARE(node->status, status);
        QCOMPARE(h.time.nextDelay(), -1);
        const auto sent = h.server.requestsFor(QStringLiteral("/r.bin"));
        QCOMPARE(sent.size(), requests);
        QCOMPARE(sent.first().header("range"), QByteArray("bytes=30000-"));
        // The second request must not carry a range. Asking again for the same range would bring
        // the same unusable answer.
        if (requests > 1)
            QCOMPARE(sent.last().header("range"), QByteArray());
        if (status == S::completed) {
            // In the 416 rows that set a status, the part itself is the finished file, so 30,000
            // bytes are expected although the route's size says 100,000. In the row with a file of
            // 20,000 bytes the 416 comes from the server's own range check, route.status is 0 and
            // the route's size holds.
            const qint64 expectedSize = route.status == 416 ? 30'000 : route.size;
            QCOMPARE(readFile(*node->savePath), FaultHttpServer::patternBytes(0, expectedSize));
            QCOMPARE(node->receivedBytes, expectedSize);
            QCOMPARE(node->totalBytes, expectedSize);
            QCOMPARE(node->progress, 1.0);
            QVERIFY(!QFile::exists(*node->savePath + QStringLiteral(".part")));
        }
        if (partKept) {
            QCOMPARE(readFile(*node->savePath + QStringLiteral(".part")), part);
            QVERIFY(!QFile::exists(*node->savePath));
        }
    }

    // ---- a file that changed on the server --------------------------------------------------

    void changedFile_resumeNeverSplices_data()
    {
        QTest::addColumn<Route>("before");
        QTest::addColumn<Route>("after");
        // Used twice for each row: it is the version the node must have stored after the first
        // run, and the If-Range header the second run must send. Empty means that neither exists.
        QTest::addColumn<QByteArray>("ifRange");
        QTest::addColumn<int>("requests");
        QTest::addColumn<QByteArray>("validatorAfter");

        const qint64 size = 300'000;
        const QByteArray monday = "Mon, 01 Jan 2024 10:00:00 GMT";
        const QByteArray tuesday = "Tue, 02 Jan 2024 10:00:00 GMT";
        // The second version is other bytes of the same size, so a splice cannot pass.
        const qint64 other = 1'000'003;
        // The first version has a strong ETag and a date; when both are present the ETag is the
        // one that is kept. The second differs in both, so whichever of the two is compared shows
        // the change.
        const Route v1{.size = size, .etag = "\"v1\"", .lastModified = monday};
        const Route v2{.size = size, .patternOffset = other, .etag = "\"v2\"", .lastModified = tuesday};

        QTest::newRow("strong ETag, file unchanged: resumed")
            << v1 << v1 << QByteArray("\"v1\"") << 1 << QByteArray("\"v1\"");
        QTest::newRow("strong ETag, file changed: the whole new file")
            << v1 << v2 << QByteArray("\"v1\"") << 1 << QByteArray("\"v2\"");
        // A weak ETag may not be used in If-Range, so the date takes its place. The ETag is the
        // same before and after the change on purpose: an engine that relied on it would take the
        // new file for the old one.
        QTest::newRow("weak ETag: the date names the version")
            << Route{.size = size, .etag = "W/\"w\"", .lastModified = monday}
            << Route{.size = size, .patternOffset = other, .etag = "W/\"w\"", .lastModified = tuesday}
            << monday << 1 << tuesday;
        QTest::newRow("changed, and the new file has no validator: none kept")
            << v1 << Route{.size = size, .patternOffset = other} << QByteArray("\"v1\"") << 1 << QByteArray();
        // This server answers 206 with the tail of the new file although the version asked for is
        // gone. The ETag in that answer differs from the stored one, so the tail is dropped and a
        // second request, without a range, fetches the whole file.
        QTest::newRow("server ignores If-Range but names the new ETag: started again")
            << v1 << Route{.size = size, .patternOffset = other, .etag = "\"v2\"", .ignoreIfRange = true}
            << QByteArray("\"v1\"") << 2 << QByteArray("\"v2\"");
        QTest::newRow("server ignores If-Range but names a new date: started again")
            << Route{.size = size, .lastModified = monday}
            << Route{.size = size, .patternOffset = other, .lastModified = tuesday, .ignoreIfRange = true}
            << monday << 2 << tuesday;
        QTest::newRow("only a weak ETag: Range alone, as without a validator")
            << Route{.size = size, .etag = "W/\"w\""} << Route{.size = size, .etag = "W/\"w\""}
            << QByteArray() << 1 << QByteArray();
        QTest::newRow("no validator: Range alone")
            << Route{.size = size} << Route{.size = size} << QByteArray() << 1 << QByteArray();
    }

    // Makes a real part of the first version, swaps the file behind the URL and resumes. The
    // version has to travel from the first answer through the node into the second run's request,
    // so the test looks at it at each of these points.
    void changedFile_resumeNeverSplices()
    {
        QFETCH(Route, before);
        QFETCH(Route, after);
        QFETCH(QByteArray, ifRange);
        QFETCH(int, requests);
        QFETCH(QByteArray, validatorAfter);
        Harness h;
        const QString path = QStringLiteral("/v.bin");
        // The first run uses the `before` route with a fault added: its first answer goes silent
        // after 120,000 bytes. The fault is not part of the table, because setRoute replaces the
        // whole route before the second run.
        Route first = before;
        first.failFirstN = 1;
        first.failFault = Fault::stall;
        first.failFaultAfter = 120'000;
        h.server.setRoute(path, first);
        DownloadNode* node = h.file(QStringLiteral("v.bin"), path);
        h.units = {{node}};

        // First run: stopped part-way through the first version.
        h.manager->start();
        QTRY_COMPARE(node->receivedBytes, 120'000);
        h.manager->stop();
        QCOMPARE(node->status, S::paused);
        // Known as soon as the head of the first answer has come, and kept through the stop. For a
        // node without a version the optional is empty, which reads here as an empty string.
        QCOMPARE(node->validator.value_or(QString()).toLatin1(), ifRange);

        // Second run, after the server's file may have changed.
        h.server.setRoute(path, after);
        // From here on the count and the first and last request describe the second run alone.
        h.server.clearRequests();
        h.manager->start();
        QTRY_COMPARE(h.drained, 1);
        QCOMPARE(node->status, S::completed);
        // The two versions have the same size, so only the bytes tell them apart: 120,000 old
        // bytes followed by 180,000 new ones would have the right length and still fail here.
        QCOMPARE(readFile(*node->savePath), FaultHttpServer::patternBytes(after.patternOffset, after.size));
        const auto sent = h.server.requestsFor(path);
        QCOMPARE(sent.size(), requests);
        QCOMPARE(sent.first().header("range"), QByteArray("bytes=120000-"));
        QCOMPARE(sent.first().header("if-range"), ifRange);
        if (requests > 1) {
            QCOMPARE(sent.last().header("range"), QByteArray());
            QCOMPARE(sent.last().header("if-range"), QByteArray());
        }
        // The stored version has to be that of the file now on disk. If the new answer names none,
        // the old one must go as well, or a later resume would ask for a version these bytes do
        // not belong to.
        QCOMPARE(node->validator.value_or(QString()).toLatin1(), validatorAfter);
        QCOMPARE(node->receivedBytes, after.size);
    }

    // After a crash the queue file may not have been written since the part's bytes came (it is
    // saved a while after the last change): the part keeps their version itself, so that a
    // resume still asks for the rest of that version only.
    void versionUnknownToTheQueue_resumeAsksForThePartsOwn_data()
    {
        QTest::addColumn<Route>("after");
        QTest::addColumn<int>("firstByte"); // of the body the second run writes at byte 0 on
        const qint64 size = 300'000;
        QTest::newRow("file unchanged: is only the rest fetched?") << Route{.size = size, .etag = "\"v1\""} << 0;
        QTest::newRow("file changed: is the whole new file fetched, not its tail?")
            << Route{.size = size, .patternOffset = 1'000'003, .etag = "\"v2\""} << 1'000'003;
    }

    // The first run leaves a part of 120,000 bytes. The test then removes the version from the
    // node, so that the part's own record is the only place where the second run can find it.
    void versionUnknownToTheQueue_resumeAsksForThePartsOwn()
    {
        QFETCH(Route, after);
        QFETCH(int, firstByte);
        Harness h;
        {
            // The version is kept as an extended attribute: without them, there is nothing to test.
            QFile probe(h.dir.filePath(QStringLiteral("probe")));
            // Sets an attribute on a throwaway file in the same folder, because support depends on
            // the file system that holds it. The test is skipped where this fails, as there would
            // be nothing for the part to carry.
            QVERIFY(probe.open(QIODevice::WriteOnly));
            const bool attributes = ::fsetxattr(probe.handle(), "user.probe", "1", 1, 0) == 0;
            probe.close();
            probe.remove();
            if (!attributes)
                QSKIP("the temporary folder's file system keeps no extended attributes");
        }
        const QString path = QStringLiteral("/v.bin");
        // The first version always has the ETag "v1" and pattern offset 0, whatever the row says
        // about the second run.
        Route first{.size = after.size, .etag = "\"v1\""};
        first.failFirstN = 1;
        first.failFault = Fault::stall;
        first.failFaultAfter = 120'000;
        h.server.setRoute(path, first);
        DownloadNode* node = h.file(QStringLiteral("v.bin"), path);
        h.units = {{node}};
        h.manager->start();
        QTRY_COMPARE(node->receivedBytes, 120'000);
        h.manager->stop();
        QCOMPARE(node->status, S::paused);
        // As the queue file would have it after a crash: the version never reached it.
        node->validator.reset();

        h.server.setRoute(path, after);
        h.server.clearRequests();
        h.manager->start();
        QTRY_COMPARE(h.drained, 1);
        QCOMPARE(node->status, S::completed);
        QCOMPARE(readFile(*node->savePath), FaultHttpServer::patternBytes(firstByte, after.size));
        const auto sent = h.server.requestsFor(path);
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first().header("range"), QByteArray("bytes=120000-"));
        // The node's own validator was reset above, so this value can only have been read from the
        // part.
        QCOMPARE(sent.first().header("if-range"), QByteArray("\"v1\""));
        // The finished file keeps no attribute of the engine's.
        const QByteArray saved = QFile::encodeName(*node->savePath);
        // listxattr fills the buffer with names that each end in a zero byte and returns the
        // length used, or -1 if they do not fit, which the check on `length` catches. Splitting
        // leaves an empty last piece that passes the test below. Only names starting with `user.`
        // matter: the system may add attributes of other kinds.
        QByteArray names(4096, '\0');
        const ssize_t length = ::listxattr(saved.constData(), names.data(), size_t(names.size()));
        QVERIFY(length >= 0);
        for (const QByteArray& name : names.left(length).split('\0'))
            QVERIFY2(!name.startsWith("user."), name.constData());
    }

    // The old part belongs to the version "old" while the server has "new". A server that honours
    // If-Range sends the whole new file in one answer. One that ignores it either sends a tail or,
    // for a part of 100,000 bytes, a 416: that length equals the new file's size, so only the ETag
    // shows that the part is not the file.
    void restoredValidator_isSentWhenResuming_data()
    {
        QTest::addColumn<qint64>("partLength");
        QTest::addColumn<bool>("ignoreIfRange");
        QTest::addColumn<int>("requests");
        QTest::newRow("server honours If-Range: the whole new file") << qint64(30'000) << false << 1;
        QTest::newRow("server ignores If-Range, 206 names the new version: started again")
            << qint64(30'000) << true << 2;
        QTest::newRow("server ignores If-Range, part as long as the new file: its 416 names the new version")
            << qint64(100'000) << true << 2;
    }

    // Builds the node as the program would after a restart, with a stored version and a part on
    // disk but no transfer earlier in this run. The version sent with the first request can come
    // only from these options.
    void restoredValidator_isSentWhenResuming()
    {
        QFETCH(qint64, partLength);
        QFETCH(bool, ignoreIfRange);
        QFETCH(int, requests);
        // A paused node read back from the queue file, with the part of an older version.
        Harness h;
        const qint64 size = 100'000;
        const qint64 other = 5'000'011;
        h.server.setRoute(QStringLiteral("/r.bin"), Route{.size = size, .patternOffset = other,
                                                           .etag = "\"new\"", .ignoreIfRange = ignoreIfRange});
        DownloadNode* node = h.root.appendChild(std::make_unique<DownloadNode>(
            QStringLiteral("7"), QStringLiteral("r.bin"), NodeType::video,
            DownloadNode::Options{.url = h.server.urlString(QStringLiteral("/r.bin")),
                                  .savePath = h.dir.filePath(QStringLiteral("r.bin")),
                                  .status = S::paused,
                                  .validator = QStringLiteral("\"old\"")}));
        writeFile(*node->savePath + QStringLiteral(".part"), FaultHttpServer::patternBytes(0, partLength));
        h.units = {{node}};
        h.manager->start();
        QTRY_COMPARE(h.drained, 1);
        QCOMPARE(node->status, S::completed);
        QCOMPARE(readFile(*node->savePath), FaultHttpServer::patternBytes(other, size));
        const auto sent = h.server.requests();
        QCOMPARE(sent.size(), requests);
        QCOMPARE(sent.first().header("if-range"), QByteArray("\"old\""));
        // With two requests the last one asks for the whole file. With one, it is the resume
        // itself, and the row that expects a single request has the part of 30,000 bytes.
        QCOMPARE(sent.last().header("range"), requests > 1 ? QByteArray() : QByteArray("bytes=30000-"));
        QCOMPARE(node->validator, std::optional<QString>(QStringLiteral("\"new\"")));
    }

    // A part that holds the whole file (a crash between its last byte and its rename), against a
    // server whose 416 names no size: the part is taken only when it is the file.
    void partAsLongAsThe416Says_takenOnlyWhenWhole_data()
    {
        QTest::addColumn<Route>("route");
        QTest::addColumn<qint64>("partLength");
        QTest::addColumn<QByteArray>("validator");
        QTest::addColumn<S>("status");
        QTest::addColumn<qint64>("newBytesFrom"); // the pattern offset of the bytes that end up in the file

        const qint64 size = 100'000;
        // Another version of the same length whose last byte differs from this one's.
        qint64 other = 1'000'003;
        // Moves the second version's pattern on until its byte 99,999 differs from that of the
        // first. The two files then differ in their last byte for certain, so even a comparison of
        // nothing but the end of the part tells them apart.
        while (BytePattern::at(other + size - 1) == BytePattern::at(size - 1))
            ++other;
        QTest::newRow("whole part, 416 without a size: is it completed as it is?")
            << Route{.size = size, .etag = "\"v1\"", .bareUnsatisfied = true} << size << QByteArray("\"v1\"")
            << S::completed << qint64(0);
        QTest::newRow("whole part, no validator anywhere: is it completed as it is?")
            << Route{.size = size, .bareUnsatisfied = true} << size << QByteArray() << S::completed << qint64(0);
        // Here no request gets anything but a 416 without a size, so nothing can show whether the
        // part is whole. It ends as an error, and the -1 is never read, as there is no finished
        // file to compare.
        QTest::newRow("short part, every range refused with a bare 416: is it never completed?")
            << Route{.size = size, .status = 416, .bareUnsatisfied = true} << qint64(30'000) << QByteArray()
            << S::error << qint64(-1);
        QTest::newRow("short part, a bare 416 from its end on: does it end byte-exact, never as it is?")
            << Route{.size = size, .bareUnsatisfied = true, .unsatisfiableFrom = 30'000} << qint64(30'000)
            << QByteArray() << S::completed << qint64(0);
        QTest::newRow("part of another version, as long as the file: is the new file fetched whole?")
            << Route{.size = size, .patternOffset = other, .bareUnsatisfied = true} << size << QByteArray()
            << S::completed << other;
    }

    // The node has no total size, and the first answer names none either, so the length of the
    // part alone proves nothing. The first request always asks from the part's end on; what the
    // engine learns after that decides between completing the part, fetching the file and giving
    // up.
    void partAsLongAsThe416Says_takenOnlyWhenWhole()
    {
        QFETCH(Route, route);
        QFETCH(qint64, partLength);
        QFETCH(QByteArray, validator);
        QFETCH(S, status);
        QFETCH(qint64, newBytesFrom);
        // A paused node read back from a queue file, which does not keep the total.
        Harness h;
        h.server.setRoute(QStringLiteral("/r.bin"), route);
        DownloadNode* node = h.root.appendChild(std::make_unique<DownloadNode>(
            QStringLiteral("7"), QStringLiteral("r.bin"), NodeType::video,
            DownloadNode::Options{.url = h.server.urlString(QStringLiteral("/r.bin")),
                                  .savePath = h.dir.filePath(QStringLiteral("r.bin")),
                                  .status = S::paused,
                                  .validator = validator.isEmpty() ? std::nullopt
                                                                   : std::optional(QString::fromLatin1(validator))}));
        const QString part = *node->savePath + QStringLiteral(".part");
        const QByteArray partBytes = FaultHttpServer::patternBytes(0, partLength);
        writeFile(part, partBytes);
        h.units = {{node}};
        h.manager->start();
        QTRY_COMPARE(h.drained, 1);
        QCOMPARE(node->status, status);
        const auto sent = h.server.requestsFor(QStringLiteral("/r.bin"));
        QCOMPARE(sent.first().header("range"), "bytes=" + QByteArray::number(partLength) + '-');
        if (!validator.isEmpty()) {
            // A known version goes along with every request, including those made after the 416.
            // Otherwise a file that changed between two requests could confirm a part it does not
            // belong to.
            for (const FaultHttpServer::Request& r : sent)
                QCOMPARE(r.header("if-range"), validator);
        }
        if (status == S::completed) {
            QCOMPARE(readFile(*node->savePath), FaultHttpServer::patternBytes(newBytesFrom, route.size));
            QCOMPARE(node->receivedBytes, route.size);
            QCOMPARE(node->progress, 1.0);
            QVERIFY(!QFile::exists(part));
            // Whatever the server said, the server's file was asked for at most three times.
            QVERIFY2(sent.size() <= 3, qPrintable(QString::number(sent.size())));
        } else {
            // On failure the part is neither deleted nor given the final name, and no retry is
            // armed, since the server would only repeat its answer.
            QVERIFY(!QFile::exists(*node->savePath));
            QCOMPARE(readFile(part), partBytes);
            QCOMPARE(h.time.nextDelay(), -1);
        }
    }

    // An answer sent compressed although the engine asked for none: only the file's own bytes
    // are ever stored. gzip and deflate from byte zero are decoded; a compressed range cannot be
    // placed in the part, so the file starts again from zero; anything else fails with a reason.
    void compressedAnswer_neverStoredAsTheFile_data()
    {
        QTest::addColumn<Route>("route");
        QTest::addColumn<qint64>("partLength");
        QTest::addColumn<S>("status");
        QTest::addColumn<QString>("reason"); // what the row says of a failure

        const qint64 size = 300'000;
        // The same text is expected for three rows: a body that is not what its label says, and
        // two encodings that are not decoded. The part that was cut short expects another reason,
        // because its encoding is fine and the connection is what failed.
        const QString unreadable = QStringLiteral("پاسخ فشرده‌ی سرور خوانا نیست");
        QTest::newRow("gzip from zero: is the file stored decoded?")
            << Route{.size = size, .contentEncoding = "gzip"} << qint64(0) << S::completed << QString();
        QTest::newRow("deflate from zero: is the file stored decoded?")
            << Route{.size = size, .contentEncoding = "deflate"} << qint64(0) << S::completed << QString();
        QTest::newRow("gzip in chunks, no length: is the file stored decoded?")
            << Route{.size = size, .chunked = true, .contentEncoding = "gzip"} << qint64(0) << S::completed
            << QString();
        QTest::newRow("gzip to a resume, range ignored: is the part started again and decoded?")
            << Route{.size = size, .ignoreRange = true, .contentEncoding = "gzip"} << qint64(30'000) << S::completed
            << QString();
        // The pattern compresses to about 5.6 kB: the part is shorter, so that the range exists.
        QTest::newRow("gzip range of the compressed bytes to a resume: is the file fetched again from zero?")
            << Route{.size = size, .contentEncoding = "gzip"} << qint64(3000) << S::completed << QString();
        // The compressed file is about 5.6 kB, so closing after 2,000 bytes cuts it in the middle.
        // What has been decoded by then is valid content of the file, but it is not the whole file
        // and must not be taken for it.
        QTest::newRow("gzip cut short: is the file never completed?")
            << Route{.size = size, .closeAfter = 2000, .contentEncoding = "gzip"} << qint64(0) << S::error
            << QStringLiteral("اتصال قطع شد");
        QTest::newRow("labelled x-gzip but no gzip at all: does the file fail with a reason?")
            << Route{.size = size, .contentEncoding = "x-gzip"} << qint64(0) << S::error << unreadable;
        QTest::newRow("br: does the file fail with a reason, nothing stored?")
            << Route{.size = size, .contentEncoding = "br"} << qint64(0) << S::error << unreadable;
        QTest::newRow("x-foo to a resume: does the file fail with a reason, the part untouched?")
            << Route{.size = size, .contentEncoding = "x-foo"} << qint64(30'000) << S::error << unreadable;
    }

    // Waits for the node and its unit and not for the end of the run, since the answer that is cut
    // short can leave a retry pending.
    void compressedAnswer_neverStoredAsTheFile()
    {
        QFETCH(Route, route);
        QFETCH(qint64, partLength);
        QFETCH(S, status);
        QFETCH(QString, reason);
        Harness h;
        h.server.setRoute(QStringLiteral("/z.bin"), route);
        DownloadNode* node = h.file(QStringLiteral("z.bin"), QStringLiteral("/z.bin"));
        const QString part = *node->savePath + QStringLiteral(".part");
        const QByteArray partBytes = FaultHttpServer::patternBytes(0, partLength);
        if (partLength > 0)
            writeFile(part, partBytes);
        h.units = {{node}};
        h.manager->start();
        QTRY_VERIFY(Harness::settled({node}) && h.unitsEnded());
        QCOMPARE(node->status, status);
        const auto sent = h.server.requestsFor(QStringLiteral("/z.bin"));
        for (const FaultHttpServer::Request& r : sent)
            QCOMPARE(r.header("accept-encoding"), QByteArray("identity"));
        // A compressed range is never placed: the file is asked for again without one.
        if (partLength > 0 && status == S::completed && !route.ignoreRange)
            QCOMPARE(sent.last().header("range"), QByteArray());
        // The received count is in decoded bytes: 300,000 and not the few thousand that came over
        // the wire. The same count is what a later resume offset would have to agree with.
        if (status == S::completed) {
            QCOMPARE(readFile(*node->savePath), FaultHttpServer::patternBytes(0, route.size));
            QCOMPARE(node->receivedBytes, route.size);
            QVERIFY(!QFile::exists(part));
            return;
        }
        QCOMPARE(Formatters::failureReason(node->failure), reason);
        QVERIFY(!QFile::exists(*node->savePath));
        // Not one compressed byte in the part: what was there stays, a new part holds at most
        // bytes of the file.
        const QByteArray kept = readFile(part);
        // A part that was there before must be unchanged to the byte. A new part may be empty or
        // hold the beginning of the file, so it is compared with the pattern up to its own length;
        // a single stored byte of the compressed form would break that.
        if (partLength > 0)
            QCOMPARE(kept, partBytes);
        else
            QCOMPARE(kept, FaultHttpServer::patternBytes(0, kept.size()));
        h.manager->stop();
    }

    // The first two answers each close after 40,000 bytes. The part therefore grows to 40,000,
    // then to 80,000, and the third answer brings the last 70,000. Each failure lets the next
    // attempt begin further on, and the finished file shows that both joins are exact.
    void shortBody_retriedAndResumedByteExact()
    {
        Harness h;
        const qint64 size = 150'000;
        h.server.setRoute(QStringLiteral("/c.bin"), Route{.size = size, .failFirstN = 2,
                                                           .failFault = Fault::close, .failFaultAfter = 40'000});
        DownloadNode* node = h.file(QStringLiteral("c.bin"), QStringLiteral("/c.bin"));
        h.units = {{node}};
        h.manager->start();
        QTRY_COMPARE(node->status, S::error);
        QCOMPARE(node->receivedBytes, 40'000);
        QVERIFY(!QFile::exists(*node->savePath));
        QCOMPARE(h.time.nextDelay(), 5000);
        h.time.advance(5000);
        QTRY_COMPARE(node->status, S::error);
        QCOMPARE(node->receivedBytes, 80'000);
        QCOMPARE(h.time.nextDelay(), 5000); // it made progress: the first delay again
        h.time.advance(5000);
        QTRY_COMPARE(h.drained, 1);
        QCOMPARE(node->status, S::completed);
        QCOMPARE(readFile(*node->savePath), FaultHttpServer::patternBytes(0, size));
    }

    void dataThatCannotReachTheDisk_isNeverCompleted()
    {
#ifdef Q_OS_LINUX
        // The partial file leads to /dev/null, which takes every byte but cannot flush any to a
        // disk: the download must neither take its final name nor be reported completed.
        Harness h;
        h.server.setRoute(QStringLiteral("/d.bin"), Route{.size = 50'000});
        DownloadNode* node = h.file(QStringLiteral("d.bin"), QStringLiteral("/d.bin"));
        QVERIFY(QFile::link(QStringLiteral("/dev/null"), *node->savePath + QStringLiteral(".part")));
        h.units = {{node}};
        h.manager->start();
        QTRY_COMPARE(h.drained, 1);
        QCOMPARE(node->status, S::error);
        // Looks for a link as well as a file: renaming the part would move the link itself to the
        // final name. No retry is armed either, so the run ends with this error.
        const QFileInfo target(*node->savePath);
        QVERIFY(!target.exists() && !target.isSymLink());
        QCOMPARE(h.time.nextDelay(), -1);
#else
        QSKIP("needs a file that cannot be flushed");
#endif
    }

    // Three slots are open, so the second unit is held back by the shared path alone. Both would
    // write into the same partial file, and their bytes would mix. Its status is read straight
    // after start(), which shows that it was not started and then stopped.
    void sameSavePath_neverWrittenByTwoTransfers()
    {
        Harness h(3);
        const qint64 size = 400'000;
        h.server.setRoute(QStringLiteral("/old/l.mp4"), Route{.size = size, .bytesPerTick = 40'000, .tickMs = 5});
        h.server.setRoute(QStringLiteral("/new/l.mp4"), Route{.size = size, .bytesPerTick = 40'000, .tickMs = 5});
        DownloadNode* first = h.file(QStringLiteral("l.mp4"), QStringLiteral("/old/l.mp4"), NodeType::video);
        DownloadNode* again = h.file(QStringLiteral("l.mp4"), QStringLiteral("/new/l.mp4"), NodeType::video);
        QCOMPARE(*first->savePath, *again->savePath);
        h.units = {{first}, {again}};
        h.manager->start();
        QCOMPARE(first->status, S::downloading);
        QCOMPARE(again->status, S::queued);
        QTRY_COMPARE(h.drained, 1);
        QCOMPARE(h.maxDownloading, 1);
        QCOMPARE(first->status, S::completed);
        // The second finds the first one's file whole at its name, of the size its answer
        // announces, and takes it as it is.
        QCOMPARE(again->status, S::existing);
        QCOMPARE(readFile(*first->savePath), FaultHttpServer::patternBytes(0, size));
    }

    // Another row's finished file at a node's target, as the store reports it.
    void heldTarget_isNeverWrittenOverNorDeleted_data()
    {
        QTest::addColumn<QString>("when");
        QTest::newRow("held before the node starts: is it taken as there, unfetched?") << QStringLiteral("start");
        QTest::newRow("held while it downloads: does the end keep the held file?") << QStringLiteral("transfer");
        QTest::newRow("held when a clear deletes: does only the partial file go?") << QStringLiteral("clear");
    }
    void heldTarget_isNeverWrittenOverNorDeleted()
    {
        QFETCH(QString, when);
        Harness h(1);
        h.server.setRoute(QStringLiteral("/a.mp4"), Route{.size = 200'000, .bytesPerTick = 20'000, .tickMs = 10});
        DownloadNode* node = h.file(QStringLiteral("a.mp4"), QStringLiteral("/a.mp4"), NodeType::video);
        const QString target = *node->savePath;
        const QString part = target + QStringLiteral(".part");
        // The callback captures the flag by reference, so the test can declare the target held at
        // any moment: before the start, during the transfer or just before the clear.
        bool held = false;
        h.manager->isHeldAsFinished = [&](const QString& path) { return held && path == target; };
        h.units = {{node}};
        const QByteArray finished("the other row's finished file");

        if (when == QLatin1String("start")) {
            writeFile(target, finished);
            // A part from an earlier attempt lies beside the held file. It has no use once the
            // node counts as existing, and the last line of the test expects it to be gone.
            writeFile(part, "old attempt");
            held = true;
            h.manager->start();
            // The disk worker is asked whether the held file is there: the answer comes a turn later.
            QTRY_COMPARE(node->status, S::existing);
            QCOMPARE(node->totalBytes, finished.size());
            QCOMPARE(node->progress, 1.0);
            QTRY_COMPARE(h.drained, 1);
            QVERIFY(h.server.requestsFor(QStringLiteral("/a.mp4")).isEmpty());
        } else if (when == QLatin1String("transfer")) {
            // The body takes ten ticks of 10 ms. Waiting for the first bytes makes sure that the
            // transfer is past its look at the target, so that the held file is met only at the
            // end, when the part would take its name.
            h.manager->start();
            QTRY_VERIFY(node->receivedBytes > 0);
            writeFile(target, finished);
            held = true;
            QTRY_COMPARE(h.drained, 1);
            QCOMPARE(node->status, S::existing);
            QCOMPARE(node->totalBytes, finished.size());
        } else {
            h.manager->start();
            QTRY_VERIFY(node->receivedBytes > 0);
            writeFile(target, finished);
            held = true;
            bool done = false;
            h.manager->clearAndDelete({node}, [&done] { done = true; });
            // clearAndDelete waits 150 ms on the manager's clock before it deletes; without this
            // step `done` would never be set.
            h.time.advance(150);
            QTRY_VERIFY(done);
        }
        // Holds for all three rows: the held file keeps its content whether the node was never
        // fetched, had finished its download or was being cleared.
        QCOMPARE(readFile(target), finished);
        QTRY_VERIFY(!QFile::exists(part));
    }

    // A file that appears at a node's target while it downloads, no row's: Velmora never
    // replaces it. The download takes the next free name by the rule of second copies, and the
    // node says so.
    void fileAppearingAtTheTarget_isKept_theDownloadTakesAFreeName_data()
    {
        QTest::addColumn<QStringList>("onDisk");  // files that appear meanwhile
        QTest::addColumn<QStringList>("ofRows");  // names another row of the list has
        QTest::addColumn<QString>("taken");
        QTest::newRow("a file at the target: does the download become \"a (2).mp4\"?")
            << QStringList{QStringLiteral("a.mp4")} << QStringList{} << QStringLiteral("a (2).mp4");
        QTest::newRow("\"a (2).mp4\" on disk too: does it become \"a (3).mp4\"?")
            << QStringList{QStringLiteral("a.mp4"), QStringLiteral("a (2).mp4")} << QStringList{}
            << QStringLiteral("a (3).mp4");
        QTest::newRow("\"a (2).mp4\" another row's, not on disk yet: does it become \"a (3).mp4\"?")
            << QStringList{QStringLiteral("a.mp4")} << QStringList{QStringLiteral("a (2).mp4")}
            << QStringLiteral("a (3).mp4");
    }

    void fileAppearingAtTheTarget_isKept_theDownloadTakesAFreeName()
    {
        QFETCH(QStringList, onDisk);
        QFETCH(QStringList, ofRows);
        QFETCH(QString, taken);
        Harness h(1);
        const qint64 size = 200'000;
        h.server.setRoute(QStringLiteral("/a.mp4"), Route{.size = size, .bytesPerTick = 20'000, .tickMs = 10});
        DownloadNode* node = h.file(QStringLiteral("a.mp4"), QStringLiteral("/a.mp4"), NodeType::video);
        const QString target = *node->savePath;
        // The node's own target counts as listed too, as it would in a real list. A name is free
        // only if it is neither on disk nor listed: in the last row "a (2).mp4" is not on disk but
        // belongs to another row, so the download goes on to "a (3).mp4".
        h.manager->isListedPath = [&](const QString& path) {
            return path == target || ofRows.contains(QFileInfo(path).fileName());
        };
        // The new path is reported through onNodeMoved, once, even when several names had to be
        // tried. A node other than the expected one would leave the count at 0, as the comparison
        // returns before the increment.
        int moves = 0;
        h.manager->onNodeMoved = [&](DownloadNode& n) {
            QCOMPARE(&n, node);
            ++moves;
        };
        h.units = {{node}};
        h.manager->start();
        // The files have to appear after the transfer has begun. Had they been there at the start,
        // the other rule would apply, by which a file found at the target may be taken as the
        // download itself.
        QTRY_VERIFY(node->receivedBytes > 0);
        for (const QString& name : onDisk)
            writeFile(h.dir.filePath(name), "someone else's " + name.toUtf8());
        QTRY_COMPARE(h.drained, 1);
        QCOMPARE(node->status, S::completed);
        for (const QString& name : onDisk)
            QCOMPARE(readFile(h.dir.filePath(name)), "someone else's " + name.toUtf8());
        QCOMPARE(node->savePath, std::optional<QString>(h.dir.filePath(taken)));
        QCOMPARE(node->name, taken);
        QCOMPARE(moves, 1);
        QCOMPARE(readFile(h.dir.filePath(taken)), FaultHttpServer::patternBytes(0, size));
        QVERIFY(!QFile::exists(target + QStringLiteral(".part")));
        // The folder must hold the files that appeared and the download under its new name, and
        // nothing else. This also catches a forgotten part or a placeholder left by a name that
        // was tried. Both lists are sorted the same way before they are compared.
        QStringList expected = onDisk;
        expected.append(taken);
        expected.sort();
        QStringList files = QDir(h.dir.path()).entryList(QDir::Files);
        files.sort();
        QCOMPARE(files, expected);
    }

    // A file under the target and nothing in a part when the transfer starts: a run that named the
    // file and was killed before the list said so, or a file of the user's. The first is taken as
    // it is, never fetched again; the other is kept, and the download takes a free name.
    void fileAtTheTargetAtTheStart_takenOnlyWhenItIsThisFile_data()
    {
        // The server's file has 200,000 bytes and the ETag "v2". The file at the target is taken
        // when its size matches and the list knows no other version: 199,999 bytes fail the first
        // condition, a stored "v1" the second, although the bytes on disk would be the same.
        QTest::addColumn<qint64>("onDisk");       // bytes of the file found at the target
        QTest::addColumn<QString>("rowVersion");  // the version the list knows, "" for none
        QTest::addColumn<bool>("emptyPart");      // an empty part beside it
        QTest::addColumn<bool>("taken");
        const qint64 size = 200'000;
        QTest::newRow("the whole file, its version unknown to the list: is it taken without a fetch?")
            << size << QString() << false << true;
        QTest::newRow("the whole file of the version the list knows: is it taken without a fetch?")
            << size << QStringLiteral("\"v2\"") << false << true;
        QTest::newRow("an empty part beside the whole file: is it taken, and the part gone?")
            << size << QString() << true << true;
        QTest::newRow("a file of another size: is it kept, and the download named \"a (2).mp4\"?")
            << size - 1 << QString() << false << false;
        QTest::newRow("the same size, of a version the server no longer has: is it kept?")
            << size << QStringLiteral("\"v1\"") << false << false;
    }

    // Whether the file found is the right one can be judged only from the server's answer, so one
    // request is made in either case. What differs is whether its body is used.
    void fileAtTheTargetAtTheStart_takenOnlyWhenItIsThisFile()
    {
        QFETCH(qint64, onDisk);
        QFETCH(QString, rowVersion);
        QFETCH(bool, emptyPart);
        QFETCH(bool, taken);
        Harness h(1);
        const qint64 size = 200'000;
        // Sent slowly, so that a body read to its end shows in what the server sent.
        h.server.setRoute(QStringLiteral("/a.mp4"),
                          Route{.size = size, .bytesPerTick = 2'000, .tickMs = 10, .etag = "\"v2\""});
        DownloadNode* node = h.file(QStringLiteral("a.mp4"), QStringLiteral("/a.mp4"), NodeType::video);
        if (!rowVersion.isEmpty())
            node->validator = rowVersion;
        const QString target = *node->savePath;
        const QByteArray found = FaultHttpServer::patternBytes(0, onDisk);
        writeFile(target, found);
        if (emptyPart)
            writeFile(target + QStringLiteral(".part"), QByteArray());
        h.units = {{node}};
        h.manager->start();
        QTRY_COMPARE_WITH_TIMEOUT(h.drained, 1, 20'000);
        // The file that was found must be unchanged in every row, also when the download ends
        // under another name beside it.
        QCOMPARE(readFile(target), found);
        QVERIFY(!QFile::exists(target + QStringLiteral(".part")));
        if (taken) {
            // `existing` and not `completed`: the node did not fetch these bytes. The counts are
            // filled in all the same, so the row shows a whole file.
            QCOMPARE(node->status, S::existing);
            QCOMPARE(node->savePath, std::optional<QString>(target));
            QCOMPARE(node->receivedBytes, size);
            QCOMPARE(node->totalBytes, size);
            // One request, its body never read (what was on its way when the head was judged).
            QCOMPARE(h.server.requestsFor(QStringLiteral("/a.mp4")).size(), 1);
            QVERIFY2(h.server.bodyBytesSent() < size, qPrintable(QString::number(h.server.bodyBytesSent())));
            QCOMPARE(QDir(h.dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("a.mp4")});
        } else {
            QCOMPARE(node->status, S::completed);
            QCOMPARE(node->name, QStringLiteral("a (2).mp4"));
            QCOMPARE(readFile(*node->savePath), FaultHttpServer::patternBytes(0, size));
            QCOMPARE(QDir(h.dir.path()).entryList(QDir::Files, QDir::Name),
                     (QStringList{QStringLiteral("a (2).mp4"), QStringLiteral("a.mp4")}));
        }
    }

    void targetNamedLikeAnotherTargetsPartialFile_waitsForIt()
    {
        // "x.bin" is written into "x.bin.part", which is where the other node's file ends up.
        Harness h(2);
        // The second file takes its bytes from pattern offset 1,000,000, far from those of the
        // first. If the two transfers had written into the same path, the comparison of either
        // file would fail.
        const qint64 size = 200'000;
        h.server.setRoute(QStringLiteral("/x.bin"), Route{.size = size, .bytesPerTick = 20'000, .tickMs = 5});
        h.server.setRoute(QStringLiteral("/x.bin.part"), Route{.size = 30'000, .patternOffset = 1'000'000});
        DownloadNode* target = h.file(QStringLiteral("x.bin"), QStringLiteral("/x.bin"));
        DownloadNode* named = h.file(QStringLiteral("x.bin.part"), QStringLiteral("/x.bin.part"));
        h.units = {{target}, {named}};
        h.manager->start();
        // Two slots are open, so the second node waits only because its target is the first one's
        // partial file. It can start once that part has been renamed to x.bin.
        QCOMPARE(target->status, S::downloading);
        QCOMPARE(named->status, S::queued);
        QTRY_COMPARE(h.drained, 1);
        QCOMPARE(h.maxDownloading, 1);
        QCOMPARE(target->status, S::completed);
        QCOMPARE(named->status, S::completed);
        QCOMPARE(readFile(h.dir.filePath(QStringLiteral("x.bin"))), FaultHttpServer::patternBytes(0, size));
        QCOMPARE(readFile(h.dir.filePath(QStringLiteral("x.bin.part"))),
                 FaultHttpServer::patternBytes(1'000'000, 30'000));
        QVERIFY(!QFile::exists(h.dir.filePath(QStringLiteral("x.bin.part.part"))));
    }

    // ---- retries ----------------------------------------------------------------------------

    void retryDelays_growThenStayAtOneMinute()
    {
        Harness h;
        // Each of the first seven connections is reset before any byte of the body. No attempt
        // makes progress, so the delay climbs one step each time: 5, 10, 20, 30 and then 60
        // seconds, where it stays. The eighth request is served.
        h.server.setRoute(QStringLiteral("/x.bin"), Route{.size = 10'000, .failFirstN = 7,
                                                           .failFault = Fault::reset, .failFaultAfter = 0});
        DownloadNode* node = h.file(QStringLiteral("x.bin"), QStringLiteral("/x.bin"));
        h.units = {{node}};
        h.manager->start();
        for (qint64 delay : {5000, 10'000, 20'000, 30'000, 60'000, 60'000, 60'000}) {
            QTRY_VERIFY(node->status == S::error && h.unitsEnded());
            QCOMPARE(h.time.nextDelay(), delay);
            // One millisecond before the delay is over the node must still be in error, and the
            // last one starts the transfer inside advance(). A delay that is too short fails the
            // first check, one that is too long the second.
            h.time.advance(delay - 1);
            QCOMPARE(node->status, S::error);
            h.time.advance(1);
            QCOMPARE(node->status, S::downloading);
        }
        QTRY_COMPARE(node->status, S::completed);
        QCOMPARE(readFile(*node->savePath), FaultHttpServer::patternBytes(0, 10'000));
        QCOMPARE(h.server.requestsFor(QStringLiteral("/x.bin")).size(), 8);
    }

    // The count of failures in a row belongs to a node, and two things besides progress set it
    // back: a completed transfer and a new start(). A second file that stalls keeps the run open,
    // so that the first can succeed and fail again within one run.
    void retryCount_resetBySuccessAndByStart()
    {
        Harness h;
        // The stalled file must survive the 20 seconds this test lets pass. An hour also keeps its
        // timer behind every retry delay, so nextDelay() shows the retry and not the stall.
        h.manager->setStallTimeout(3'600'000);
        h.server.setRoute(QStringLiteral("/hold.bin"), Route{.size = 10'000, .stallAfter = 10});
        h.server.setRoute(QStringLiteral("/x.bin"), Route{.size = 1000, .failFirstN = 2,
                                                           .failFault = Fault::reset, .failFaultAfter = 0});
        DownloadNode* hold = h.file(QStringLiteral("hold.bin"), QStringLiteral("/hold.bin")); // keeps the run alive
        DownloadNode* node = h.file(QStringLiteral("x.bin"), QStringLiteral("/x.bin"));
        h.units = {{hold}, {node}};
        h.manager->start();
        QTRY_COMPARE(node->status, S::error);
        h.time.advance(5000);
        QTRY_COMPARE(node->status, S::error);
        QCOMPARE(h.time.nextDelay(), 10'000);
        h.time.advance(10'000);
        QTRY_COMPARE(node->status, S::completed);

        // The same node fails again later in the run: its count starts over. (Its file goes, or
        // the next transfer would find it whole at its name.)
        h.server.setRoute(QStringLiteral("/x.bin"), Route{.size = 1000, .failFirstN = 5,
                                                           .failFault = Fault::reset, .failFaultAfter = 0});
        QVERIFY(QFile::remove(*node->savePath));
        // Puts the finished node back into the queue by hand. Setting the limit to the value it
        // already has still runs a scheduling pass, and that pass finds the node.
        node->status = S::queued;
        h.manager->setMaxConcurrent(2); // a pass picks it up
        QTRY_COMPARE(node->status, S::error);
        QCOMPARE(h.time.nextDelay(), 5000);
        h.time.advance(5000);
        QTRY_COMPARE(node->status, S::error);
        QCOMPARE(h.time.nextDelay(), 10'000);

        // A stop arms nothing more; the next start begins again at five seconds.
        h.manager->stop();
        QCOMPARE(h.time.nextDelay(), -1);
        QCOMPARE(hold->status, S::paused);
        // The stop pauses what was downloading but leaves a failed node in error. The second
        // start() takes it up again, and its third request to this route fails like the two
        // before.
        QCOMPARE(node->status, S::error);
        h.manager->start();
        QTRY_COMPARE(node->status, S::error);
        QCOMPARE(h.time.nextDelay(), 5000);
        h.manager->stop();
    }

    void subtitleFetchedByTheWave_isLeftAloneByItsOldRetry()
    {
        Harness h;
        // The subtitle's first connection is reset, which arms a timed retry, unlike the 403 in
        // the test of the wave above. Two ways to a second attempt then exist side by side, the
        // wave and the timer, and only one of them may be used.
        h.server.setRoute(QStringLiteral("/v.mp4"), Route{.size = 50'000});
        h.server.setRoute(QStringLiteral("/v.fa.srt"), Route{.size = 500, .failFirstN = 1,
                                                              .failFault = Fault::reset, .failFaultAfter = 0});
        DownloadNode* video = h.file(QStringLiteral("v.mp4"), QStringLiteral("/v.mp4"), NodeType::video);
        DownloadNode* sub = h.file(QStringLiteral("v.fa.srt"), QStringLiteral("/v.fa.srt"), NodeType::subtitle);
        h.units = {{video, sub}};
        h.manager->start();
        // The subtitle's first attempt armed a retry; the wave after the video fetched it instead,
        // and the run ends without waiting for that retry.
        QTRY_COMPARE(h.drained, 1);
        QCOMPARE(video->status, S::completed);
        QCOMPARE(sub->status, S::completed);
        QCOMPARE(h.time.nextDelay(), -1);

        // Even once the link has expired, the old retry never fetches the finished file again.
        h.server.setRoute(QStringLiteral("/v.fa.srt"), Route{.size = 500, .status = 403});
        // One minute is the longest delay between retries, so a timer left over from the first
        // failure would have fired by now and asked the server, which would answer 403.
        h.time.advance(60'000);
        QCOMPARE(sub->status, S::completed);
        QCOMPARE(h.server.requestsFor(QStringLiteral("/v.fa.srt")).size(), 2);
        QCOMPARE(readFile(*sub->savePath), FaultHttpServer::patternBytes(0, 500));
        QVERIFY(h.expired.isEmpty());
        QCOMPARE(h.drained, 1);
    }

    void retryAfterProgress_waitsTheFirstDelayAgain()
    {
        // A server (or proxy) that cuts every answer after 20,000 bytes: each retry gets further.
        Harness h;
        const qint64 size = 100'000;
        h.server.setRoute(QStringLiteral("/cut.bin"), Route{.size = size, .closeAfter = 20'000});
        DownloadNode* node = h.file(QStringLiteral("cut.bin"), QStringLiteral("/cut.bin"));
        h.units = {{node}};
        h.manager->start();
        QList<qint64> delays;
        // The part grows by 20,000 bytes per answer: 20,000, 40,000, 60,000 and 80,000 at the four
        // cuts. The fifth answer has exactly 20,000 bytes left to send and so reaches the end.
        // Every attempt got further than the last, and each of the four delays is the first one.
        for (int cut = 1; cut <= 4; ++cut) {
            QTRY_COMPARE(node->status, S::error);
            QCOMPARE(node->receivedBytes, cut * 20'000);
            delays.append(h.time.nextDelay());
            h.time.advance(delays.last());
        }
        QTRY_COMPARE(h.drained, 1);
        QCOMPARE(delays, QList<qint64>(4, 5000));
        QCOMPARE(node->status, S::completed);
        QCOMPARE(readFile(*node->savePath), FaultHttpServer::patternBytes(0, size));
        QCOMPARE(h.server.requestsFor(QStringLiteral("/cut.bin")).size(), 5);
    }

    void stuckServer_retriesLessAndLessOften()
    {
        // A server that ignores Range and cuts every answer at the same byte: each attempt starts
        // again from zero and ends where the last one did. Bytes arrive every time, but the part
        // never grows past what it held, so the delays grow as if nothing had come.
        Harness h;
        const qint64 size = 100'000;
        h.server.setRoute(QStringLiteral("/stuck.bin"), Route{.size = size, .ignoreRange = true, .closeAfter = 20'000});
        DownloadNode* node = h.file(QStringLiteral("stuck.bin"), QStringLiteral("/stuck.bin"));
        h.units = {{node}};
        h.manager->start();
        const QList<qint64> delays{5000, 10'000, 20'000, 30'000, 60'000, 60'000};
        // The count stays at 20,000 in every round: an answer that starts again from zero and
        // stops at the same place is no progress. Progress is measured by how far the part reaches
        // and not by the number of bytes that arrived.
        for (qsizetype i = 0; i < delays.size(); ++i) {
            QTRY_VERIFY(node->status == S::error && h.unitsEnded());
            QCOMPARE(node->receivedBytes, 20'000);
            QCOMPARE(h.time.nextDelay(), delays[i]);
            h.time.advance(delays[i] - 1);
            QCOMPARE(node->status, S::error);
            if (i == delays.size() - 1) // the server mends before the last retry
                h.server.setRoute(QStringLiteral("/stuck.bin"), Route{.size = size});
            h.time.advance(1);
            QCOMPARE(node->status, S::downloading);
        }
        QTRY_COMPARE(h.drained, 1);
        QCOMPARE(node->status, S::completed);
        QCOMPARE(readFile(*node->savePath), FaultHttpServer::patternBytes(0, size));
        const auto sent = h.server.requestsFor(QStringLiteral("/stuck.bin"));
        QCOMPARE(sent.size(), delays.size() + 1);
        // Once the server honours ranges again the part of the last failed attempt is still of
        // use: the seventh request goes on from byte 20,000.
        QCOMPARE(sent.last().header("range"), QByteArray("bytes=20000-"));
    }

    // The retry is already armed when the stop comes, so the stop has to take it back. Two minutes
    // are more than the longest delay, and the server must not have seen a second request by then.
    void failureAfterStop_armsNoRetry()
    {
        Harness h;
        h.server.setRoute(QStringLiteral("/x.bin"), Route{.size = 1000, .failFirstN = 5,
                                                           .failFault = Fault::reset, .failFaultAfter = 0});
        DownloadNode* node = h.file(QStringLiteral("x.bin"), QStringLiteral("/x.bin"));
        h.units = {{node}};
        h.manager->start();
        QTRY_COMPARE(node->status, S::error);
        h.manager->stop();
        QCOMPARE(h.time.nextDelay(), -1);
        h.time.advance(120'000);
        QCOMPARE(node->status, S::error);
        QCOMPARE(h.server.requests().size(), 1);
    }

    // cancelNode() has to deal with a node in either state: one with a transfer under way, which
    // is paused at once, and one that has failed and only has a timer. The second part of the test
    // removes the last thing the run was waiting for, so the run must end by itself.
    void cancelNode_pausesTransferAndDropsRetry()
    {
        Harness h;
        h.server.setRoute(QStringLiteral("/s.bin"), Route{.size = 10'000, .stallAfter = 100});
        h.server.setRoute(QStringLiteral("/x.bin"), Route{.size = 1000, .failFirstN = 5,
                                                           .failFault = Fault::reset, .failFaultAfter = 0});
        DownloadNode* stalled = h.file(QStringLiteral("s.bin"), QStringLiteral("/s.bin"));
        DownloadNode* failing = h.file(QStringLiteral("x.bin"), QStringLiteral("/x.bin"));
        h.units = {{stalled}, {failing}};
        h.manager->start();
        QTRY_COMPARE(stalled->receivedBytes, 100);
        QTRY_COMPARE(failing->status, S::error);
        QVERIFY(h.time.nextDelay() > 0);

        h.manager->cancelNode(stalled->id);
        QCOMPARE(stalled->status, S::paused);
        QCOMPARE(DownloadManagerTestAccess::cancelTokens(*h.manager), 0);
        // The deleting caller takes the node out of the units before the next pass.
        h.units = {{failing}};
        h.manager->cancelNode(failing->id);
        QCOMPARE(h.time.nextDelay(), -1);
        // Nothing is left to wait for: the run ends.
        QTRY_COMPARE(h.drained, 1);
        QVERIFY(!h.manager->isRunning());
    }

    // Deleting happens in stages: the call stops the transfers at once, waits 150 ms on the clock
    // and only then removes the files. The second node takes no part in the queue and has both a
    // part and a finished file, so it shows that files go because the node was passed in, not
    // because it was running.
    void clearAndDelete_stopsWaitsThenDeletes()
    {
        Harness h;
        h.server.setRoute(QStringLiteral("/s.bin"), Route{.size = 10'000, .stallAfter = 100});
        DownloadNode* running = h.file(QStringLiteral("s.bin"), QStringLiteral("/s.bin"));
        DownloadNode* leftover = h.add(QStringLiteral("old.bin"), h.server.urlString(QStringLiteral("/none")),
                                       h.dir.filePath(QStringLiteral("old.bin")), NodeType::other, S::paused);
        writeFile(*leftover->savePath + QStringLiteral(".part"), "partial");
        writeFile(*leftover->savePath, "stale");
        h.units = {{running}};
        h.manager->start();
        QTRY_COMPARE(running->receivedBytes, 100);

        bool done = false;
        h.manager->clearAndDelete({running, leftover}, [&done] { done = true; });
        QVERIFY(!h.manager->isRunning());
        QCOMPARE(running->status, S::paused);
        // At 149 ms nothing may be gone yet. The last millisecond starts the deletion, and the
        // callback follows from the event loop, so `done` has to be waited for and cannot be read
        // straight after advance().
        h.time.advance(149);
        QVERIFY(!done);
        QVERIFY(QFile::exists(*running->savePath + QStringLiteral(".part")));
        h.time.advance(1);
        QTRY_VERIFY(done);
        for (DownloadNode* n : {running, leftover}) {
            QVERIFY(!QFile::exists(*n->savePath));
            QVERIFY(!QFile::exists(*n->savePath + QStringLiteral(".part")));
        }
        QCOMPARE(DownloadManagerTestAccess::activeUnits(*h.manager), 0);
        QCOMPARE(h.drained, 0);
    }

    // The second row cancels the transfer that started first during the wait, so that the one
    // still running at the end of the wait took its slot later. Both have to be known to the
    // manager when the wait is over.
    void clearAndDelete_transfersStartedDuringTheWaitStayInHand_data()
    {
        QTest::addColumn<bool>("removeFirst");
        QTest::newRow("started during the wait: still limited and stoppable?") << false;
        QTest::newRow("one removed during the wait: the next still limited and stoppable?") << true;
    }

    // The end of the clear must clean up only what belonged to the cleared download. If it dropped
    // all active units and cancel tokens, a transfer started meanwhile would no longer count
    // against the limit, and stop() could not reach it.
    void clearAndDelete_transfersStartedDuringTheWaitStayInHand()
    {
        QFETCH(bool, removeFirst);
        Harness h(1);
        h.server.setRoute(QStringLiteral("/old.bin"), Route{.size = 10'000, .stallAfter = 100});
        DownloadNode* old = h.file(QStringLiteral("old.bin"), QStringLiteral("/old.bin"));
        h.units = {{old}};
        h.manager->start();
        QTRY_COMPARE(old->receivedBytes, 100);
        bool cleared = false;
        h.manager->clearAndDelete({old}, [&cleared] { cleared = true; });
        QCOMPARE(old->status, S::paused);

        // New links arrive and the user presses start while the wait runs.
        h.units.clear();
        const QList<DownloadNode*> fresh =
            h.singleFileUnits(QStringLiteral("n"), 3, Route{.size = 10'000, .stallAfter = 100});
        // 50 ms here and 100 ms further down make up the 150 ms of the wait, so the new start
        // falls inside it.
        h.time.advance(50);
        h.manager->start();
        QTRY_COMPARE(fresh[0]->receivedBytes, 100);
        DownloadNode* runner = fresh[0];
        if (removeFirst) {
            h.manager->cancelNode(fresh[0]->id);
            QCOMPARE(fresh[0]->status, S::paused);
            // The cancelled node is paused and would be eligible for a later run, so it has to
            // leave the units as well, as it does when a row is deleted.
            h.units.removeFirst();
            QTRY_COMPARE(fresh[1]->receivedBytes, 100);
            runner = fresh[1];
        }
        h.time.advance(100);
        QTRY_VERIFY(cleared);
        QVERIFY(!QFile::exists(*old->savePath + QStringLiteral(".part")));

        // A pass after the wait still counts the running unit against the limit of one ...
        h.manager->setMaxConcurrent(1);
        QCOMPARE(runner->status, S::downloading);
        QCOMPARE(h.maxDownloading, 1);
        // ... and a stop still reaches it.
        h.manager->stop();
        QCOMPARE(runner->status, S::paused);
        QCOMPARE(DownloadManagerTestAccess::cancelTokens(*h.manager), 0);
        QTRY_COMPARE(DownloadManagerTestAccess::activeUnits(*h.manager), 0);
        // The running part still holds its 100 bytes, so the deletion touched only the path of the
        // cleared download.
        QCOMPARE(readFile(*runner->savePath + QStringLiteral(".part")), FaultHttpServer::patternBytes(0, 100));
    }

    // The new node has the save path of the cleared one, so the deletion that is still to come
    // names the very files the new download will write. The clear must neither remove the new file
    // nor leave the old part for it to continue.
    void clearAndDelete_newDownloadOfAClearedPath_isKept()
    {
        Harness h;
        h.server.setRoute(QStringLiteral("/old/a.bin"), Route{.size = 10'000, .stallAfter = 100});
        // The new file's bytes come from pattern offset 1,000,000, so 100 bytes left over from the
        // old part would show at its beginning.
        h.server.setRoute(QStringLiteral("/new/a.bin"), Route{.size = 5000, .patternOffset = 1'000'000});
        DownloadNode* old = h.file(QStringLiteral("a.bin"), QStringLiteral("/old/a.bin"));
        h.units = {{old}};
        h.manager->start();
        QTRY_COMPARE(old->receivedBytes, 100);
        h.manager->clearAndDelete({old});

        // The same file is added again and started while the wait runs.
        DownloadNode* again = h.file(QStringLiteral("a.bin"), QStringLiteral("/new/a.bin"));
        QCOMPARE(*again->savePath, *old->savePath);
        h.units = {{again}};
        h.time.advance(50);
        h.manager->start();
        // Waits for a quiet moment without saying which it is: the new transfer may have finished
        // already or may still be held back. The test settles only the end result, after the rest
        // of the 150 ms has passed.
        QTRY_VERIFY(DownloadManagerTestAccess::activeUnits(*h.manager) == 0 && again->status != S::downloading);
        h.time.advance(100);
        QTRY_COMPARE(h.drained, 1);
        QCOMPARE(again->status, S::completed);
        QCOMPARE(readFile(*again->savePath), FaultHttpServer::patternBytes(1'000'000, 5000));
        QVERIFY(!QFile::exists(*again->savePath + QStringLiteral(".part")));
        // It started from nothing, not from the cleared download's leftovers.
        const auto sent = h.server.requestsFor(QStringLiteral("/new/a.bin"));
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first().header("range"), QByteArray());
    }

    // The node is destroyed while its transfer is running: 1,000 bytes per 5 ms make it last about
    // half a second. The manager has to notice that the node is gone when the next report for it
    // is due, drop the transfer and its cancel token, and end the run.
    void nodeRemovedDuringTransfer_isForgottenQuietly()
    {
        Harness h;
        h.server.setRoute(QStringLiteral("/s.bin"), Route{.size = 100'000, .bytesPerTick = 1000, .tickMs = 5});
        DownloadNode* node = h.file(QStringLiteral("s.bin"), QStringLiteral("/s.bin"));
        h.units = {{node}};
        h.manager->start();
        QTRY_VERIFY(node->receivedBytes > 0);
        // The units go first, because they hold plain pointers: a pass made after the node's
        // destruction would otherwise read it. The tree owns the node, so taking it out and
        // resetting the result deletes it.
        h.units.clear();
        h.root.takeChild(node).reset();
        QTRY_COMPARE(h.drained, 1);
        QCOMPARE(DownloadManagerTestAccess::cancelTokens(*h.manager), 0);
    }

    // ---- speed ------------------------------------------------------------------------------

    void speedTracker_data()
    {
        // `start` is the offset a transfer resumes from, `bytes` the total received at each
        // sample, `times` the milliseconds since the start, and `speeds` the value shown after
        // each sample, in bytes per second. The last three lists belong together by position.
        QTest::addColumn<qint64>("start");
        QTest::addColumn<QList<qint64>>("bytes");
        QTest::addColumn<QList<qint64>>("times");
        QTest::addColumn<QList<qint64>>("speeds");
        QTest::newRow("two samples inside 200 ms: still 0")
            << qint64(0) << QList<qint64>{1000, 2000} << QList<qint64>{50, 199} << QList<qint64>{0, 0};
        QTest::newRow("measured from the resume offset")
            << qint64(5000) << QList<qint64>{6000, 7000} << QList<qint64>{100, 200} << QList<qint64>{0, 10'000};
        // At 250 ms the speed is 1,000 bytes in 250 ms, so 4,000. The sample at 300 ms comes only
        // 50 ms later and leaves it as it is. At 500 ms the span is 250 ms again, from 1,000 to
        // 3,000 bytes: 8,000. The middle sample does not start a new span.
        QTest::newRow("value kept between samples")
            << qint64(0) << QList<qint64>{1000, 1500, 3000} << QList<qint64>{250, 300, 500}
            << QList<qint64>{4000, 4000, 8000};
        // One byte in 400 ms is 2.5 bytes per second, shown as 3. The next row reaches 2^42 in one
        // second and is held at 2^40; in the last the count falls below its start, and the result
        // is 0 and not a negative speed.
        QTest::newRow("halves round away from zero")
            << qint64(0) << QList<qint64>{1} << QList<qint64>{400} << QList<qint64>{3};
        QTest::newRow("clamped at 2^40")
            << qint64(0) << QList<qint64>{qint64(1) << 42} << QList<qint64>{1000} << QList<qint64>{qint64(1) << 40};
        QTest::newRow("never negative")
            << qint64(1000) << QList<qint64>{0} << QList<qint64>{300} << QList<qint64>{0};
    }

    // Joins the two columns into pairs of bytes and time and feeds them to the tracker in one go.
    // The times are given as data, so neither a clock nor a transfer is involved.
    void speedTracker()
    {
        QFETCH(qint64, start);
        QFETCH(QList<qint64>, bytes);
        QFETCH(QList<qint64>, times);
        QFETCH(QList<qint64>, speeds);
        QList<std::pair<qint64, qint64>> samples;
        for (int i = 0; i < bytes.size(); ++i)
            samples.append({bytes[i], times[i]});
        QCOMPARE(DownloadManagerTestAccess::speeds(start, samples), speeds);
    }

    // ---- a real server ----------------------------------------------------------------------

    void nginx_resumeAndCompletePart()
    {
        NginxFixture nginx;
        if (!nginx.start())
            QFAIL(qPrintable(nginx.errorString()));
        // All three files have the same content on the server and differ only in the part beside
        // them: shorter than the file, equal to it and longer. The part that is too long also has
        // other bytes, from pattern offset 7, so cutting it down to 1,000,000 bytes would not pass
        // for the file.
        const qint64 size = 1'000'000;
        const QByteArray content = FaultHttpServer::patternBytes(0, size);
        QVERIFY(nginx.addFile(QStringLiteral("c/a.mp4"), content));
        QVERIFY(nginx.addFile(QStringLiteral("c/b.mp4"), content));

        Harness h;
        DownloadNode* resumed = h.add(QStringLiteral("a.mp4"), nginx.urlString(QStringLiteral("/c/a.mp4")),
                                      h.dir.filePath(QStringLiteral("a.mp4")), NodeType::video, S::paused);
        DownloadNode* whole = h.add(QStringLiteral("b.mp4"), nginx.urlString(QStringLiteral("/c/b.mp4")),
                                    h.dir.filePath(QStringLiteral("b.mp4")), NodeType::video, S::paused);
        DownloadNode* longer = h.add(QStringLiteral("c.mp4"), nginx.urlString(QStringLiteral("/c/c.mp4")),
                                     h.dir.filePath(QStringLiteral("c.mp4")), NodeType::video, S::paused);
        QVERIFY(nginx.addFile(QStringLiteral("c/c.mp4"), content));
        writeFile(*resumed->savePath + QStringLiteral(".part"), content.left(123'457));
        writeFile(*whole->savePath + QStringLiteral(".part"), content); // nginx answers 416
        // Longer than the file: nginx answers 416 with the smaller total.
        writeFile(*longer->savePath + QStringLiteral(".part"), FaultHttpServer::patternBytes(7, size + 5000));
        h.units = {{resumed}, {whole}, {longer}};
        h.manager->start();
        QTRY_COMPARE(h.drained, 1);
        for (DownloadNode* n : {resumed, whole, longer}) {
            QCOMPARE(n->status, S::completed);
            QCOMPARE(n->totalBytes, size);
            QCOMPARE(readFile(*n->savePath), content);
        }
    }

    // The speed limit is one allowance for all transfers together, measured on the real clock.
    void nginx_speedLimit_sharedByAllTransfers_data()
    {
        QTest::addColumn<int>("files");
        QTest::newRow("one file at 3 MiB/s: 6 MiB take about two seconds?") << 1;
        QTest::newRow("six files at 3 MiB/s: together still about two seconds?") << 6;
    }

    // Six files get a sixth of the 6 MiB each, so both rows move the same amount and should take
    // the same time. If every transfer had an allowance of its own, the six would be done in about
    // a third of a second and miss the lower bound.
    void nginx_speedLimit_sharedByAllTransfers()
    {
        QFETCH(int, files);
        const qint64 total = 6 * 1024 * 1024;
        const qint64 rate = 3 * 1024 * 1024;
        NginxFixture nginx;
        QList<QByteArray> contents;
        for (int i = 0; i < files; ++i) {
            // Each file starts its pattern at another offset, so that two files whose contents
            // were exchanged would be noticed.
            contents.append(FaultHttpServer::patternBytes(i * 7919, total / files));
            QVERIFY(nginx.addFile(QStringLiteral("c/%1.mp4").arg(i), contents.last()));
        }
        if (!nginx.start())
            QFAIL(qPrintable(nginx.errorString()));

        Harness h(6);
        QList<DownloadNode*> nodes;
        for (int i = 0; i < files; ++i) {
            const QString name = QStringLiteral("%1.mp4").arg(i);
            nodes.append(h.add(name, nginx.urlString(QStringLiteral("/c/") + name), h.dir.filePath(name),
                               NodeType::video));
            h.units.append({nodes.last()});
        }
        // Set before the start, so that the limit holds from the first byte and the measured time
        // has no unlimited stretch in it.
        h.manager->setMaxRate(rate);
        QElapsedTimer clock;
        clock.start();
        h.manager->start();
        QTRY_COMPARE_WITH_TIMEOUT(h.drained, 1, 20'000);
        const qint64 elapsedMs = clock.elapsed();
        for (int i = 0; i < files; ++i) {
            QCOMPARE(nodes[i]->status, S::completed);
            QVERIFY(readFile(*nodes[i]->savePath) == contents[i]);
        }
        // 2 s at the limit; the first block taken and a tenth of a second's allowance may come
        // early. Never faster than that. Slower it may be on a starved machine: a wake-up later
        // than the tenth of a second the limit lets a transfer save up forfeits the rest (seen:
        // 8.8 s beside a burner on 2 busy cores). A limit that let through a sixth of its rate or
        // less is wrong on any machine.
        QVERIFY2(elapsedMs >= 1'650 && elapsedMs < 12'000, qPrintable(QStringLiteral("%1 ms").arg(elapsedMs)));
    }

    // The limit has to reach a transfer that is already under way, without ending it and asking
    // again. The file of 12 MiB is large enough to be far from finished when the limit is lifted.
    void nginx_speedLimit_changedWhileRunning_appliesWithoutARestart()
    {
        const qint64 size = 12 * 1024 * 1024;
        const QByteArray content = FaultHttpServer::patternBytes(0, size);
        NginxFixture nginx;
        QVERIFY(nginx.addFile(QStringLiteral("c/v.mp4"), content));
        if (!nginx.start())
            QFAIL(qPrintable(nginx.errorString()));

        Harness h(1);
        DownloadNode* node = h.add(QStringLiteral("v.mp4"), nginx.urlString(QStringLiteral("/c/v.mp4")),
                                   h.dir.filePath(QStringLiteral("v.mp4")), NodeType::video);
        h.units = {{node}};
        h.manager->setMaxRate(1024 * 1024);
        h.manager->start();
        QTest::qWait(1'200);
        // About 1.2 MiB at 1 MiB/s, nowhere near the whole file.
        QVERIFY2(node->receivedBytes > 0 && node->receivedBytes < 2 * 1024 * 1024,
                 qPrintable(QString::number(node->receivedBytes)));
        QCOMPARE(node->status, S::downloading);

        // Lifted: the same transfer goes on at full speed (11 more seconds under the old limit).
        QElapsedTimer clock;
        clock.start();
        h.manager->setMaxRate(0);
        QTRY_COMPARE_WITH_TIMEOUT(h.drained, 1, 20'000);
        QVERIFY2(clock.elapsed() < 5'000, qPrintable(QStringLiteral("%1 ms").arg(clock.elapsed())));
        QCOMPARE(node->status, S::completed);
        QVERIFY(readFile(*node->savePath) == content);
        // nginx writes one line per request. Exactly one for this file means that lifting the
        // limit, with 0 for none, left the connection alone.
        qint64 requests = 0;
        for (const NginxFixture::LogEntry& e : nginx.accessLog())
            requests += e.path == QStringLiteral("/c/v.mp4") ? 1 : 0;
        QCOMPARE(requests, qint64(1));
    }

    // Under a low limit the transfers take turns: each receives something every few seconds, and
    // one that waits for its turn is never taken for stalled, however short the time-out. The
    // limit and the time-out both run on the real clock here.
    void nginx_lowSpeedLimit_everyTransferGetsItsTurn()
    {
        const int files = 6;
        const qint64 rate = 1024;
        const qint64 size = 256 * 1024; // far more than the limit lets through in 20 s
        NginxFixture nginx;
        for (int i = 0; i < files; ++i)
            QVERIFY(nginx.addFile(QStringLiteral("c/%1.mp4").arg(i), FaultHttpServer::patternBytes(i * 7919, size)));
        if (!nginx.start())
            QFAIL(qPrintable(nginx.errorString()));

        // Real time for the stall time-out as well: on the manual clock it would never run out,
        // and the test could not show that waiting for a turn is left out of it.
        SystemTimeSource clock;
        Harness h(files, &clock);
        // A turn of each comes every six seconds (a block of a second's worth each, in turn): a
        // time-out shorter than that holds only when the wait for a turn does not count.
        h.manager->setStallTimeout(5'000);
        // The contents are far larger than what comes through: 20 seconds at 1,024 bytes are
        // 20,480 bytes for all six together, while a single file has 262,144. None can finish and
        // leave its turns to the others.
        QList<DownloadNode*> nodes;
        for (int i = 0; i < files; ++i) {
            const QString name = QStringLiteral("%1.mp4").arg(i);
            nodes.append(h.add(name, nginx.urlString(QStringLiteral("/c/") + name), h.dir.filePath(name),
                               NodeType::video));
            h.units.append({nodes.last()});
        }
        QStringList failed;
        h.manager->onNodeChanged = [&](DownloadNode& n) {
            h.changed(n);
            if (n.status == S::error)
                failed.append(n.name);
        };
        h.manager->setMaxRate(rate);
        QElapsedTimer elapsed;
        elapsed.start();
        h.manager->start();

        // The longest any file went without a byte, from the start on.
        QList<qint64> lastBytes(files, 0);
        // Starts at 0, so the time before a file's first byte counts as a wait too. longestWait is
        // renewed at every look and not only when a file grows, so one that never receives
        // anything is noticed as well.
        QList<qint64> lastGrowth(files, 0);
        qint64 longestWait = 0;
        qint64 now = 0;
        while (now < 20'000) {
            QTest::qWait(100);
            now = elapsed.elapsed();
            for (int i = 0; i < files; ++i) {
                if (nodes[i]->receivedBytes != lastBytes[i]) {
                    lastBytes[i] = nodes[i]->receivedBytes;
                    lastGrowth[i] = now;
                }
                longestWait = std::max(longestWait, now - lastGrowth[i]);
            }
        }
        QVERIFY2(failed.isEmpty(), qPrintable(failed.join(QStringLiteral(", "))));
        // Twelve seconds are two full rounds of six turns of about a second each, which leaves a
        // round for delays on a busy machine.
        QVERIFY2(longestWait <= 12'000, qPrintable(QStringLiteral("a file waited %1 ms for a byte").arg(longestWait)));
        // Still the limit: at most a block and the burst over it, and little lost to the turns.
        qint64 total = 0;
        // After 20 seconds the total may be at most 20,480 + 2,048 = 22,528 bytes and has to be at
        // least 1,024 * 15 = 15,360. The lower bound guards against a limit that is kept only
        // because most turns go unused.
        for (const qint64 bytes : lastBytes)
            total += bytes;
        QVERIFY2(total <= rate * now / 1000 + 2 * 1024 && total >= rate * (now / 1000 - 5),
                 qPrintable(QStringLiteral("%1 bytes in %2 ms").arg(total).arg(now)));

        h.manager->stop();
        // Each file was asked for once: nothing was ended and asked for again. Closing the
        // connections has nginx log the requests it was serving.
        QTRY_VERIFY_WITH_TIMEOUT(nginx.accessLog().size() >= files, 10'000);
        QHash<QString, int> requests;
        for (const NginxFixture::LogEntry& e : nginx.accessLog())
            ++requests[e.path];
        for (int i = 0; i < files; ++i) {
            QCOMPARE(requests.value(QStringLiteral("/c/%1.mp4").arg(i)), 1);
            QCOMPARE(nodes[i]->status, S::paused);
            const QByteArray part = readFile(*nodes[i]->savePath + QStringLiteral(".part"));
            // The part may be ahead of the node's count, because bytes can be written before they
            // are reported. It may not be behind, and whatever it holds has to be the right
            // beginning of the file.
            QVERIFY(part.size() >= nodes[i]->receivedBytes);
            QVERIFY(part == FaultHttpServer::patternBytes(i * 7919, part.size()));
        }
    }

    // A transfer that began before a low limit was set takes blocks far larger than the limit's
    // own (libcurl hands over up to 16 KiB at once): it pays for them at its own turns, and a
    // transfer that began under the limit still gets its turn every few seconds.
    void lowSpeedLimitSetWhileRunning_largeBlocksHoldNoOtherTransferBack()
    {
        const qint64 rate = 1024;
        SystemTimeSource clock;
        Harness h(2, &clock);
        h.manager->setStallTimeout(5'000);
        // 16,384 bytes every 10 ms are about 1.6 MB per second, so even without a limit 50 MB
        // would take some 30 seconds. The early file is sure to be still running for as long as
        // the test watches.
        h.server.setRoute(QStringLiteral("/a.bin"), Route{.size = 50'000'000, .bytesPerTick = 16'384, .tickMs = 10});
        h.server.setRoute(QStringLiteral("/b.bin"), Route{.size = 1'000'000});
        DownloadNode* early = h.file(QStringLiteral("a.bin"), QStringLiteral("/a.bin"));
        DownloadNode* late = h.file(QStringLiteral("b.bin"), QStringLiteral("/b.bin"));
        h.units = {{early}};
        QStringList failed;
        h.manager->onNodeChanged = [&](DownloadNode& n) {
            h.changed(n);
            if (n.status == S::error)
                failed.append(n.name);
        };
        h.manager->start();
        QTRY_VERIFY_WITH_TIMEOUT(early->receivedBytes > 1'000'000, 10'000);
        h.manager->setMaxRate(rate);
        // What came before the limit took hold is reported a moment later.
        QTest::qWait(500);
        // Taken after the limit has settled, so that the megabyte or more from the unlimited
        // stretch does not count in the total below.
        const qint64 earlyAtLimit = early->receivedBytes;
        QElapsedTimer elapsed;
        elapsed.start();
        // The run is already going, so the new unit is added to the list first and then started
        // through retryNode(), which works at once: its status is read without a wait.
        h.units.append({late});
        h.manager->retryNode(late);
        QCOMPARE(late->status, S::downloading);

        qint64 lastBytes = 0;
        qint64 lastGrowth = 0;
        qint64 longestWait = 0;
        qint64 now = 0;
        while (now < 12'000) {
            QTest::qWait(100);
            now = elapsed.elapsed();
            if (late->receivedBytes != lastBytes) {
                lastBytes = late->receivedBytes;
                lastGrowth = now;
            }
            longestWait = std::max(longestWait, now - lastGrowth);
        }
        QVERIFY2(failed.isEmpty(), qPrintable(failed.join(QStringLiteral(", "))));
        QVERIFY2(longestWait <= 6'000,
                 qPrintable(QStringLiteral("the later file waited %1 ms for a byte").arg(longestWait)));
        // The large block came on top of the limit once; the rest is the limit's.
        const qint64 total = early->receivedBytes - earlyAtLimit + late->receivedBytes;
        // After 12 seconds the bound is 12,288 for the limit, 16,384 for the one large block and
        // 2,048 for a block and the burst: 30,720 bytes. If large blocks came through unpaid again
        // and again, the early file alone would pass it.
        QVERIFY2(total <= rate * now / 1000 + 16 * 1024 + 2 * 1024,
                 qPrintable(QStringLiteral("%1 bytes in %2 ms").arg(total).arg(now)));
        h.manager->stop();
    }

    // A server that sends nothing more is a stall, with a limit as without one: only the wait for
    // a turn of the limit does not count.
    void stalledServer_timesOutUnderALimitToo_data()
    {
        QTest::addColumn<qint64>("rate");
        QTest::newRow("no limit: does the silent server time out?") << qint64(0);
        QTest::newRow("1 KiB/s: does the silent server time out all the same?") << qint64(1024);
    }

    // Two clocks are at work. The limit runs in real time, so 2,500 bytes at 1 KiB/s take a couple
    // of seconds, hence the longer wait. The stall time-out runs on the manual clock, which stands
    // still meanwhile; its 10,000 ms begin to pass only with the advance below.
    void stalledServer_timesOutUnderALimitToo()
    {
        QFETCH(qint64, rate);
        Harness h;
        h.manager->setStallTimeout(10'000);
        h.manager->setMaxRate(rate);
        h.server.setRoute(QStringLiteral("/s.bin"), Route{.size = 100'000, .stallAfter = 2'500});
        DownloadNode* node = h.file(QStringLiteral("s.bin"), QStringLiteral("/s.bin"));
        h.units = {{node}};
        h.manager->start();
        QTRY_COMPARE_WITH_TIMEOUT(node->receivedBytes, 2'500, 20'000);
        h.time.advance(9'999);
        QCOMPARE(node->status, S::downloading);
        h.time.advance(1);
        QCOMPARE(node->status, S::error);
        QCOMPARE(node->failure, FailureReason::timedOut);
        h.manager->stop();
    }

    void nginx_fileChangedBetweenRuns_isFetchedWhole()
    {
        NginxFixture nginx;
        if (!nginx.start())
            QFAIL(qPrintable(nginx.errorString()));
        // Two versions of one size: only the bytes and the modification time differ.
        const qint64 size = 1'000'000;
        const QByteArray before = FaultHttpServer::patternBytes(0, size);
        const QByteArray after = FaultHttpServer::patternBytes(3'000'017, size);
        // The path of the served file on disk, needed because its modification time is set
        // directly and not through the server.
        const QString served = QDir(nginx.root()).filePath(QStringLiteral("c/v.mp4"));
        QVERIFY(nginx.addFile(QStringLiteral("c/v.mp4"), before));
        {
            // nginx builds its ETag from the modification time and the size, and its dates count
            // whole seconds. Both versions have the same size and are written moments apart, so
            // without an old date for the first one they could look like the same file to any
            // client.
            QFile f(served);
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.setFileTime(QDateTime(QDate(2020, 1, 1), QTime(12, 0), QTimeZone::utc()),
                                  QFileDevice::FileModificationTime));
        }

        Harness h;
        DownloadNode* node = h.add(QStringLiteral("v.mp4"), nginx.urlString(QStringLiteral("/c/v.mp4")),
                                   h.dir.filePath(QStringLiteral("v.mp4")), NodeType::video);
        h.units = {{node}};
        h.manager->start();
        QTRY_COMPARE(h.drained, 1);
        QCOMPARE(readFile(*node->savePath), before);

        // As if the first run had stopped after 300,000 bytes.
        const QString part = *node->savePath + QStringLiteral(".part");
        // Turns the finished file back into a part and cuts it down. The node keeps the version
        // stored by the first run, so the resume names the old file and nginx, which has the new
        // one, sends it whole.
        QVERIFY(QFile::rename(*node->savePath, part));
        QVERIFY(QFile::resize(part, 300'000));
        node->status = S::paused;

        QVERIFY(nginx.addFile(QStringLiteral("c/v.mp4"), after));
        h.manager->start();
        // The count goes on from the first run, so 2 stands for the end of the second.
        QTRY_COMPARE(h.drained, 2);
        QCOMPARE(node->status, S::completed);
        QVERIFY(readFile(*node->savePath) == after);
    }

    // Follows two redirects to a file and then asks nginx how many bytes of its body went out. A
    // client that requested the final address twice, or began a download and dropped it, would
    // still save a correct file; only the server's log shows the extra traffic.
    void nginx_redirectedDownload_sendsTheBodyOnce()
    {
        NginxFixture nginx;
        const qint64 size = 4 * 1024 * 1024; // twice the reply buffer, well past socket buffers
        const QByteArray content = FaultHttpServer::patternBytes(0, size);
        QVERIFY(nginx.addFile(QStringLiteral("c/v.mp4"), content));
        nginx.addRedirect(QStringLiteral("/go"), QStringLiteral("/go/2"));
        nginx.addRedirect(QStringLiteral("/go/2"), QStringLiteral("/c/v.mp4"));
        if (!nginx.start())
            QFAIL(qPrintable(nginx.errorString()));

        Harness h;
        DownloadNode* node = h.add(QStringLiteral("v.mp4"), nginx.urlString(QStringLiteral("/go")),
                                   h.dir.filePath(QStringLiteral("v.mp4")), NodeType::video);
        h.units = {{node}};
        // A plain event loop, as in the program: QTRY's polling pauses would give Qt's network
        // thread time that the program does not give it between two redirect hops.
        QEventLoop loop;
        // Replaces the harness's handler, so the count has to be kept here as well. The timer
        // below ends the loop after a minute if the run never ends, and the check on `drained`
        // then fails instead of the test hanging.
        h.manager->onQueueDrained = [&] {
            ++h.drained;
            loop.quit();
        };
        QTimer::singleShot(60000, &loop, &QEventLoop::quit);
        h.manager->start();
        loop.exec();
        QCOMPARE(h.drained, 1);
        QCOMPARE(node->status, S::completed);
        QCOMPARE(readFile(*node->savePath), content);

        // Closing the engine's connections makes nginx log any request it was still serving.
        h.manager.reset();
        // Adds up the body bytes of all log lines for the file. The redirects have paths of their
        // own and are left out.
        const auto bodyBytesSent = [&] {
            qint64 sent = 0;
            for (const NginxFixture::LogEntry& e : nginx.accessLog())
                sent += e.path == QStringLiteral("/c/v.mp4") ? e.bodyBytesSent : 0;
            return sent;
        };
        QTRY_VERIFY_WITH_TIMEOUT(bodyBytesSent() >= size, 10000);
        // The wait above ends as soon as the log shows at least the file's size. Equality then
        // rules out a second body, or part of one, among the requests logged by that time.
        QCOMPARE(bodyBytesSent(), size);
    }
};

// The tests need an event loop for the network and the timers but no window system, so the main
// function made here sets up a core application only. The class is declared in a source file,
// which is why its generated meta-object code has to be included below.
QTEST_GUILESS_MAIN(TestDownloadManager)
#include "tst_download_manager.moc"
