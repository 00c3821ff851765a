// The transfers' own thread: a file is reported completed only once its data is on disk, a quit
// never waits for a slow disk nor loses a finished part, and a cancel reaches a transfer even
// while its thread is held up in a write.

#include "engine/curl_session.h"
#include "engine/download_manager.h"
#include "engine/part_file.h"

#include "support/download_manager_test_access.h"
#include "support/engine_harness.h"
#include "support/fault_http_server.h"
#include "support/held_sync.h"
#include "support/manual_time_source.h"
#include "support/read_file.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

using S = DownloadStatus;

namespace {

struct Harness : EngineHarness
{
    // A video served at "/<name>", its own queue unit.
    DownloadNode* file(const QString& name)
    {
        DownloadNode* node = add(name, server.urlString(QLatin1Char('/') + name), dir.filePath(name), NodeType::video);
        units.append({node});
        return node;
    }
};

} // namespace

class TestTransferThread : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void completed_onlyOnceTheDataIsOnDisk()
    {
        Harness h;
        const qint64 size = 300'000;
        h.server.setRoute(QStringLiteral("/v.mp4"), Route{.size = size});
        HeldSync sync;
        DownloadManagerTestAccess::setSyncData(*h.manager, sync.hook());
        DownloadNode* node = h.file(QStringLiteral("v.mp4"));
        const QString part = *node->savePath + QStringLiteral(".part");
        h.manager->start();
        QTRY_COMPARE(sync.entered.load(), 1);
        // Every byte is in the part, but the disk has not confirmed them: neither the final name
        // nor the report come while the sync lasts, and the window's thread goes on meanwhile.
        QTest::qWait(200);
        QCOMPARE(node->status, S::downloading);
        QVERIFY(!QFile::exists(*node->savePath));
        QCOMPARE(readFile(part), FaultHttpServer::patternBytes(0, size));

        sync.released = true;
        QTRY_COMPARE(node->status, S::completed);
        QCOMPARE(readFile(*node->savePath), FaultHttpServer::patternBytes(0, size));
        QVERIFY(!QFile::exists(part));
        QTRY_COMPARE(h.drained, 1);
    }

    void quitDuringASync_keepsTheFinishedPartForTheNextRun()
    {
        Harness h;
        const qint64 size = 250'000;
        h.server.setRoute(QStringLiteral("/v.mp4"), Route{.size = size});
        HeldSync sync;
        DownloadManagerTestAccess::setSyncData(*h.manager, sync.hook());
        DownloadNode* node = h.file(QStringLiteral("v.mp4"));
        const QString part = *node->savePath + QStringLiteral(".part");
        h.manager->start();
        QTRY_COMPARE(sync.entered.load(), 1);

        // The program quits while the disk still syncs: the engine goes without waiting for it.
        const auto sessionEnded = DownloadManagerTestAccess::sessionEnd(*h.manager);
        QElapsedTimer quitting;
        quitting.start();
        h.manager.reset();
        QVERIFY2(quitting.elapsed() < 5000, qPrintable(QString::number(quitting.elapsed())));
        QVERIFY(!sessionEnded(0));
        sync.released = true;
        QVERIFY(sessionEnded(10'000));
        // The part keeps its name and every byte; it never became a file it was not yet.
        QVERIFY(!QFile::exists(*node->savePath));
        QCOMPARE(readFile(part), FaultHttpServer::patternBytes(0, size));
        QCOMPARE(node->status, S::downloading); // as the queue file saw it

        // The next run finishes it from the part, without fetching a byte again.
        h.manager = std::make_unique<DownloadManager>(2, [](DownloadNode&) {}, [&h] { ++h.drained; }, h.time);
        h.manager->buildQueueUnits = [&h] { return h.units; };
        node->status = S::paused;
        h.server.clearRequests();
        h.manager->start();
        QTRY_COMPARE(h.drained, 1);
        QCOMPARE(node->status, S::completed);
        QCOMPARE(readFile(*node->savePath), FaultHttpServer::patternBytes(0, size));
        QVERIFY(!QFile::exists(part));
        const auto sent = h.server.requestsFor(QStringLiteral("/v.mp4"));
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first().header("range"), QByteArray("bytes=250000-"));
    }

    void clearDuringTheSync_leavesNoFileBehind()
    {
        Harness h;
        const qint64 size = 200'000;
        h.server.setRoute(QStringLiteral("/v.mp4"), Route{.size = size});
        HeldSync sync;
        DownloadManagerTestAccess::setSyncData(*h.manager, sync.hook());
        DownloadNode* node = h.file(QStringLiteral("v.mp4"));
        const QString part = *node->savePath + QStringLiteral(".part");
        h.manager->start();
        QTRY_COMPARE(sync.entered.load(), 1);

        // The user deletes the file while its data is still being synced.
        bool cleared = false;
        h.manager->clearAndDelete({node}, [&cleared] { cleared = true; });
        QCOMPARE(node->status, S::paused);
        h.time.advance(150);
        QTRY_VERIFY(cleared);
        QVERIFY(!QFile::exists(part));
        QVERIFY(!QFile::exists(*node->savePath));

        // The sync ends afterwards: the file never comes back, under either name.
        sync.released = true;
        QTRY_COMPARE(DownloadManagerTestAccess::activeUnits(*h.manager), 0);
        QTest::qWait(100);
        QVERIFY(!QFile::exists(part));
        QVERIFY(!QFile::exists(*node->savePath));
        QCOMPARE(node->status, S::paused);
    }

    // The transfer thread gives a synced part its final name by itself, but only onto a free
    // name and only while the transfer is still wanted.
    void finalName_takenOnTheTransferThread_data()
    {
        QTest::addColumn<QString>("when");
        QTest::newRow("stopped just after the file took its name: is the row completed?") << QStringLiteral("stop");
        QTest::newRow("an old file nobody holds at the target: is it kept, the download beside it?")
            << QStringLiteral("stale");
    }
    void finalName_takenOnTheTransferThread()
    {
        QFETCH(QString, when);
        Harness h;
        const qint64 size = 150'000;
        h.server.setRoute(QStringLiteral("/v.mp4"), Route{.size = size});
        HeldSync sync;
        DownloadManagerTestAccess::setSyncData(*h.manager, sync.hook());
        DownloadNode* node = h.file(QStringLiteral("v.mp4"));
        const QString target = *node->savePath;
        const QString part = target + QStringLiteral(".part");
        if (when == QLatin1String("stale")) {
            QFile old(target);
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write("an old file of the same name");
        }
        h.manager->start();
        QTRY_COMPARE(sync.entered.load(), 1);
        sync.released = true;

        if (when == QLatin1String("stop")) {
            // The name is taken while the window's thread is busy elsewhere; the stop comes
            // before the report does.
            QElapsedTimer waited;
            waited.start();
            while (!QFile::exists(target) && waited.elapsed() < 10'000)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            QVERIFY(QFile::exists(target));
            h.manager->stop();
            QCOMPARE(node->status, S::paused);
        }
        QTRY_COMPARE(node->status, S::completed);
        QCOMPARE(node->progress, 1.0);
        if (when == QLatin1String("stale")) {
            // Not Velmora's file: it stays, and the download takes the name of a second copy.
            QCOMPARE(readFile(target), QByteArray("an old file of the same name"));
            QCOMPARE(node->savePath, std::optional<QString>(h.dir.filePath(QStringLiteral("v (2).mp4"))));
            QCOMPARE(node->name, QStringLiteral("v (2).mp4"));
        }
        QCOMPARE(readFile(*node->savePath), FaultHttpServer::patternBytes(0, size));
        QVERIFY(!QFile::exists(part));
        QTRY_COMPARE(DownloadManagerTestAccess::activeUnits(*h.manager), 0);
        QTest::qWait(50);
        QCOMPARE(node->status, S::completed);
        QCOMPARE(h.server.requestsFor(QStringLiteral("/v.mp4")).size(), 1);
    }

    // The last save of the program comes right after its stop, without an event loop: what the
    // transfer thread did before the stop is taken in first.
    void lastReports_afterAStopRightAfterTheFinalName()
    {
        Harness h;
        const qint64 size = 150'000;
        h.server.setRoute(QStringLiteral("/v.mp4"), Route{.size = size});
        h.server.setRoute(QStringLiteral("/w.mp4"), Route{.size = 50'000'000, .bytesPerTick = 4096, .tickMs = 20});
        HeldSync sync;
        DownloadManagerTestAccess::setSyncData(*h.manager, sync.hook());
        DownloadNode* node = h.file(QStringLiteral("v.mp4"));
        DownloadNode* running = h.file(QStringLiteral("w.mp4"));
        const QString target = *node->savePath;
        h.manager->start();
        QTRY_COMPARE(sync.entered.load(), 1);
        QCOMPARE(running->status, S::downloading);
        sync.released = true;

        // From here on the event loop never runs: the report of the final name stays unread.
        QElapsedTimer waited;
        waited.start();
        while (!QFile::exists(target) && waited.elapsed() < 10'000)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        QVERIFY(QFile::exists(target));
        h.manager->stop();
        QCOMPARE(node->status, S::paused);
        QCOMPARE(running->status, S::paused);

        QVERIFY(h.manager->takeLastReports(10'000));
        QCOMPARE(node->status, S::completed);
        QCOMPARE(node->progress, 1.0);
        QCOMPARE(readFile(target), FaultHttpServer::patternBytes(0, size));
        // The transfer the stop ended stays paused, without a file at its final name.
        QCOMPARE(running->status, S::paused);
        QVERIFY(!QFile::exists(*running->savePath));
    }

    void cancelWhileTheThreadIsBlockedInAWrite()
    {
        // The part is a pipe that nobody reads: once its buffer is full, the transfer thread
        // is held up inside a write, as on a disk that stopped answering.
        Harness h;
        const qint64 size = 8'000'000;
        h.server.setRoute(QStringLiteral("/v.mp4"), Route{.size = size});
        DownloadNode* node = h.file(QStringLiteral("v.mp4"));
        const QString part = *node->savePath + QStringLiteral(".part");
        QCOMPARE(::mkfifo(QFile::encodeName(part).constData(), 0600), 0);
        const int reader = ::open(QFile::encodeName(part).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        QVERIFY(reader >= 0);
        const auto closeReader = qScopeGuard([reader] { ::close(reader); });
        const auto buffered = [reader] {
            int n = 0;
            return ::ioctl(reader, FIONREAD, &n) == 0 ? n : -1;
        };
        const int capacity = ::fcntl(reader, F_GETPIPE_SZ);
        QVERIFY(capacity > 0);

        h.manager->start();
        QTRY_COMPARE(buffered(), capacity);
        QTest::qWait(100); // the thread hands it more and stays in the write

        // The cancel is reported at once, whatever the thread does.
        h.manager->cancelNode(node->id);
        QCOMPARE(node->status, S::paused);
        QCOMPARE(DownloadManagerTestAccess::cancelTokens(*h.manager), 0);
        h.units.clear();

        // Once the write returns, the thread drops the transfer and closes its part: the reader
        // sees the end of the pipe long before the end of the file.
        qint64 drainedBytes = 0;
        bool ended = false;
        std::vector<char> buffer(1 << 16);
        QTRY_VERIFY_WITH_TIMEOUT(([&] {
                                     for (;;) {
                                         const ssize_t n = ::read(reader, buffer.data(), buffer.size());
                                         if (n > 0) {
                                             drainedBytes += n;
                                             continue;
                                         }
                                         ended = n == 0;
                                         return ended;
                                     }
                                 }()),
                                 20'000);
        QVERIFY2(drainedBytes < size, qPrintable(QString::number(drainedBytes)));
        QCOMPARE(node->status, S::paused);
        QVERIFY(!QFile::exists(*node->savePath));
        QTRY_COMPARE(DownloadManagerTestAccess::activeUnits(*h.manager), 0);
        QTRY_COMPARE(h.drained, 1);
    }
};

QTEST_GUILESS_MAIN(TestTransferThread)
#include "tst_transfer_thread.moc"
