// Files steered one by one through the store and the engine (pause, resume, retry now, a
// folder's failed files), the failed count, the check that the download folder can be written
// (when it is picked and when a run starts), and the bytes of partial files after a restart.
// Transfers are real, from the fault server; the store's waits run on the manual clock.

#undef QT_NO_CAST_FROM_ASCII

#include "state/store_run_harness.h"
#include "support/fault_http_server.h"
#include "utils/formatters.h"
#include "utils/segment_record.h"

#include <QTcpServer>

#include <atomic>

using namespace store_test;

namespace {

// A disk with a fixed amount of free space.
class FixedFreeSpace final : public FreeSpaceSource
{
public:
    // Held in bytes. The value can be changed later through setFree, so a test can make room
    // between two runs of the same store.
    explicit FixedFreeSpace(qint64 free) : _free(free) {}
    // The path is ignored: whichever folder is asked about, the same amount is free, and the
    // answer is never the empty optional.
    std::optional<qint64> bytesAvailable(const QString&) const override { return _free.load(); }
    void setFree(qint64 free) { _free.store(free); }

private:
    // Atomic, so that setFree on the test's thread stays well defined even if the free space is
    // being read on another one.
    std::atomic<qint64> _free;
};

// Adds to the base harness what these tests read back: the notices raised by the store, in the
// order they came, and the range a file was last asked for with.
struct RunHarness : StoreRunHarness
{
    explicit RunHarness(std::shared_ptr<const FreeSpaceSource> disk = {}) : StoreRunHarness(std::move(disk))
    {
        // The handler keeps a pointer to this harness, so the harness has to stay where it was
        // built for as long as the store can raise notices.
        store->onNotice = [this](const QString& message) { notices.append(message); };
    }

    // Looks at the latest request alone. It gives an empty array when the file was not requested
    // at all, so a test waits for the expected request count before it compares the range.
    QByteArray rangeOf(const QString& relative) const
    {
        const auto requests = server.requestsFor(u'/' + t(relative));
        return requests.isEmpty() ? QByteArray() : requests.last().header("range");
    }

    QStringList notices;
};

// 64 MiB at 4096 bytes per 10 ms tick is 16384 ticks, well over two minutes. Such a file cannot
// finish within a test's 20-second waits, so it is still under way when the test pauses it or
// stops the run.
Route slow()
{
    Route r;
    r.size = 64 * 1024 * 1024;
    r.bytesPerTick = 4096;
    r.tickMs = 10;
    return r;
}

Route small(qint64 size = 1000)
{
    Route r;
    r.size = size;
    return r;
}

// Fails with `status` the first time, serves the file afterwards.
Route failsOnce(int status, qint64 size = 1000)
{
    Route r;
    r.size = size;
    r.failFirstN = 1;
    r.failStatus = status;
    return r;
}

} // namespace

// Each test builds its own harness. togglePrimaryAction starts a run when the store is stopped and
// stops it when one is under way, so isRunning turning false marks the end of both. The QTRY
// macros keep the event loop turning meanwhile, which the real transfers need.
class TestDownloadStoreFiles : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { useTestDataFolder(QStringLiteral("download_store_files")); }
    // A new store loads the queue file it finds, so one left by the previous test would bring that
    // test's rows into this one.
    void init() { removeQueueFile(); }
    void cleanupTestCase() { removeQueueFile(); }

    void failedFiles_areCounted_subtitlesNot()
    {
        RunHarness h;
        h.import({h.serve("1-TAG/a.mp4", Route{.size = 100, .status = 404}),
                  h.serve("1-TAG/a.fa.srt", Route{.size = 100, .status = 404}),
                  h.serve("1-TAG/b.mp4", Route{.size = 100, .status = 500}),
                  h.serve("1-TAG/c.mp4", small())});
        QCOMPARE(h.store->countFailed(), 0);
        h.store->togglePrimaryAction();
        QTRY_VERIFY_WITH_TIMEOUT(!h.store->isRunning(), 20'000);
        // Three files fail, but the subtitle a.fa.srt is left out of the count: the 404 and the
        // 500 of the two videos make 2.
        QCOMPARE(h.store->countFailed(), 2);
        QCOMPARE(h.store->countCompleted(), 1);
        QCOMPARE(h.node("1-TAG/a.mp4")->failure, FailureReason::notFound);
        QCOMPARE(h.node("1-TAG/b.mp4")->failure, FailureReason::serverError);
    }

    void pauseOneFile_theRunGoesOn_resumeContinuesItsPart()
    {
        RunHarness h;
        h.import({h.serve("1-TAG/a.zip", slow()), h.serve("1-TAG/b.zip", slow())});
        h.store->togglePrimaryAction();
        DownloadNode* a = h.node("1-TAG/a.zip");
        DownloadNode* b = h.node("1-TAG/b.zip");
        // File a must have bytes before it is paused, or there would be no part to continue. File
        // b must be downloading too, to show that the pause leaves it alone.
        QTRY_VERIFY_WITH_TIMEOUT(a->receivedBytes > 0 && b->status == S::downloading, 20'000);

        h.store->pauseFiles({a});
        QTRY_COMPARE(a->status, S::paused);
        QVERIFY(h.store->isRunning());
        // Later passes of the run leave it alone: no queue unit holds it.
        for (const QueueUnit& unit : DownloadStoreTestAccess::buildQueueUnits(*h.store))
            QVERIFY(!unit.contains(a));
        QCOMPARE(a->status, S::paused);
        QCOMPARE(h.requestsFor("1-TAG/a.zip"), 1);
        QCOMPARE(b->status, S::downloading);

        // Read after the pause has taken effect, when the part no longer grows. The same number
        // must come back as the start of the next request's range.
        const qint64 kept = QFileInfo(*a->savePath + ".part").size();
        QVERIFY(kept > 0);
        h.store->resumeFiles({a});
        QTRY_COMPARE(h.requestsFor("1-TAG/a.zip"), 2);
        // The range is open-ended and starts at the first missing byte: with 40960 bytes kept, the
        // header is "bytes=40960-".
        QCOMPARE(h.rangeOf("1-TAG/a.zip"), "bytes=" + QByteArray::number(kept) + "-");
        QTRY_COMPARE(a->status, S::downloading);
        // Both files still have most of their 64 MiB to go, so it is this stop that ends the run,
        // not their completion.
        h.store->togglePrimaryAction();
        QTRY_VERIFY(!h.store->isRunning());
    }

    void resumeWhileStopped_runsOnlyThatFile()
    {
        RunHarness h;
        h.import({h.serve("1-TAG/a.zip", small()), h.serve("1-TAG/b.zip", small())});
        // Nothing is running yet, so resumeFiles has to start a run itself, and that run is
        // limited to the files it was given.
        h.store->resumeFiles({h.node("1-TAG/b.zip")});
        QTRY_VERIFY_WITH_TIMEOUT(!h.store->isRunning(), 20'000);
        QCOMPARE(h.node("1-TAG/b.zip")->status, S::completed);
        QCOMPARE(h.node("1-TAG/a.zip")->status, S::queued);
        QCOMPARE(h.requestsFor("1-TAG/a.zip"), 0);
        // The bottom bar then takes everything.
        h.store->togglePrimaryAction();
        QTRY_VERIFY_WITH_TIMEOUT(!h.store->isRunning(), 20'000);
        QCOMPARE(h.node("1-TAG/a.zip")->status, S::completed);
    }

    void retryNow_aFailedFile_andAFoldersFailedOnes()
    {
        RunHarness h;
        h.import({h.serve("1-TAG/s/a.zip", failsOnce(503)), h.serve("1-TAG/s/b.zip", failsOnce(404)),
                  h.serve("1-TAG/s/c.zip", small()), h.serve("1-TAG/d.zip", failsOnce(500))});
        h.store->togglePrimaryAction();
        QTRY_VERIFY_WITH_TIMEOUT(!h.store->isRunning(), 20'000);
        // The first answers were 503, 404 and 500. The server would serve a second request, but
        // the test does not move the manual clock, so no timed retry gets in before the counts are
        // read.
        QCOMPARE(h.store->countFailed(), 3);

        // One file at once.
        h.store->resumeFiles({h.node("1-TAG/d.zip")});
        QTRY_VERIFY_WITH_TIMEOUT(!h.store->isRunning(), 20'000);
        QCOMPARE(h.node("1-TAG/d.zip")->status, S::completed);
        // Still failed: retrying d.zip did not take the other failed files along.
        QCOMPARE(h.node("1-TAG/s/a.zip")->status, S::error);

        // A folder's failed files; its finished file is not fetched again.
        QList<DownloadNode*> failed;
        // The failed files are gathered before any of them is resumed, since resuming changes the
        // status this loop selects by.
        for (DownloadNode* f : h.node("1-TAG/s")->allFiles()) {
            if (f->status == S::error)
                failed.append(f);
        }
        h.store->resumeFiles(failed);
        QTRY_VERIFY_WITH_TIMEOUT(!h.store->isRunning(), 20'000);
        QCOMPARE(describeFiles(*h.store), tl({"1-TAG/s/a.zip=completed", "1-TAG/s/b.zip=completed",
                                              "1-TAG/s/c.zip=completed", "1-TAG/d.zip=completed"}));
        // The one request is from the first run.
        QCOMPARE(h.requestsFor("1-TAG/s/c.zip"), 1);
        QCOMPARE(h.store->countFailed(), 0);
    }

    void retryNow_dropsThePendingRetry()
    {
        RunHarness h;
        // Nothing listens: the file fails and waits for its retry.
        QTcpServer probe;
        // Port 0 lets the system choose a free port. Once the probe is closed, a connection to
        // that port is refused, which gives the unreachable failure without depending on an
        // outside host.
        probe.listen(QHostAddress::LocalHost, 0);
        const quint16 port = probe.serverPort();
        probe.close();
        h.import({QStringLiteral("http://127.0.0.1:%1/%2").arg(port).arg(t("1-TAG/a.zip"))});
        h.store->togglePrimaryAction();
        DownloadNode* a = h.node("1-TAG/a.zip");
        // A retryAt above zero means a retry is scheduled. The clock stands still, so the file
        // stays in this state until the test pauses it.
        QTRY_VERIFY_WITH_TIMEOUT(a->status == S::error && a->retryAt > 0, 20'000);
        QCOMPARE(a->failure, FailureReason::unreachable);
        // Paused, it waits for nothing.
        h.store->pauseFiles({a});
        // Compared without waiting: no transfer is open for this file, so the pause and the
        // cleared retry time must be in place when pauseFiles returns.
        QCOMPARE(a->status, S::paused);
        QCOMPARE(a->retryAt, 0);
        h.store->togglePrimaryAction();
        QTRY_VERIFY(!h.store->isRunning());
    }

    void runStart_filesOfAFolderThatCannotBeWritten_failAtOnceWithOneNotice()
    {
        RunHarness h;
        h.import({h.serve("1-TAG/a.zip", small()), h.serve("1-TAG/b.zip", small()),
                  h.serve("2-TAG/c.zip", small())});
        // Where the first course's folder should go, a file stands: nothing can be written there.
        writeBytes(h.path("1-TAG"), "not a folder");
        h.store->togglePrimaryAction();
        QTRY_VERIFY_WITH_TIMEOUT(!h.store->isRunning(), 20'000);
        QCOMPARE(h.node("2-TAG/c.zip")->status, S::completed);
        for (const char* name : {"1-TAG/a.zip", "1-TAG/b.zip"}) {
            QCOMPARE(h.node(name)->status, S::error);
            QCOMPARE(h.node(name)->failure, FailureReason::folderNotWritable);
            // No request at all: the folder is found unwritable before the server is contacted.
            QCOMPARE(h.requestsFor(name), 0);
        }
        // Two files failed for the same reason, yet the list holds a single notice. It names the
        // course's folder, not the download folder above it.
        QCOMPARE(h.notices, QStringList{DownloadStore::folderNotWritableNotice(h.path("1-TAG"))});
        QVERIFY(h.notices.first().contains(Formatters::displayPath(h.path("1-TAG"))));
    }

    // A file put at a download's target while it runs is not Velmora's: it stays, and the
    // download takes the name a second copy would get, in its row and in the queue file.
    void fileAppearingAtTheTarget_staysAndTheRowTakesTheNextFreeName()
    {
        RunHarness h;
        // At 20'000 bytes per 10 ms tick this takes 15 ticks, about 150 ms: long enough for a file
        // to be put at the target after the first bytes arrive and before the download ends.
        const qint64 size = 300'000;
        h.import({h.serve("1-TAG/s/lesson.mp4", Route{.size = size, .bytesPerTick = 20'000, .tickMs = 10}),
                  h.serve("1-TAG/s/lesson%20(2).mp4", small())});
        // The second link's row holds "lesson (2).mp4": it finishes first, into its own file.
        DownloadNode* second = h.node("1-TAG/s/lesson (2).mp4");
        h.store->resumeFiles({second});
        QTRY_VERIFY_WITH_TIMEOUT(!h.store->isRunning(), 20'000);
        QCOMPARE(second->status, S::completed);

        DownloadNode* lesson = h.node("1-TAG/s/lesson.mp4");
        const QString target = h.path("1-TAG/s/lesson.mp4");
        h.store->resumeFiles({lesson});
        // The other file must appear after the download has begun. Put there earlier, it would
        // test how a name is chosen at the start, not what happens at the end.
        QTRY_VERIFY_WITH_TIMEOUT(lesson->receivedBytes > 0, 20'000);
        const QByteArray theirs("a file the user put there");
        writeBytes(target, theirs);
        QTRY_VERIFY_WITH_TIMEOUT(!h.store->isRunning(), 20'000);

        QCOMPARE(lesson->status, S::completed);
        QCOMPARE(readBytes(target), theirs);
        QCOMPARE(readBytes(h.path("1-TAG/s/lesson (2).mp4")), FaultHttpServer::patternBytes(0, 1000));
        // "lesson.mp4" is now the user's and "lesson (2).mp4" belongs to the second row, so the
        // next free name is number 3.
        const QString taken = h.path("1-TAG/s/lesson (3).mp4");
        QCOMPARE(readBytes(taken), FaultHttpServer::patternBytes(0, size));
        QCOMPARE(lesson->savePath, std::optional<QString>(taken));
        QCOMPARE(describeFiles(*h.store), tl({"1-TAG/s/lesson (3).mp4=completed", "1-TAG/s/lesson (2).mp4=completed"}));
        // The store answers the engine by the new path: the user's file is no row's.
        const DownloadManager& engine = DownloadStoreTestAccess::manager(*h.store);
        QVERIFY(engine.isHeldAsFinished(taken));
        QVERIFY(!engine.isHeldAsFinished(target));

        h.store->saveNow();
        const std::optional<PersistedState> saved = PersistenceService::loadFile(queueFilePath());
        QVERIFY(saved);
        QStringList savedFiles;
        for (const auto& root : saved->courses) {
            for (const DownloadNode* f : root->allFiles())
                savedFiles.append(treePath(f) + u'=' + f->savePath.value_or(QString()));
        }
        // Both halves of the entry must have changed, the row's name and its save path. If one
        // kept the old name, a restart would tie the row to the user's file.
        QCOMPARE(savedFiles, QStringList({t("1-TAG/s/lesson (3).mp4=") + taken,
                                          t("1-TAG/s/lesson (2).mp4=") + h.path("1-TAG/s/lesson (2).mp4")}));
    }

    void pick_aFolderThatCannotBeWritten_isRefusedWithANotice_andThePickerStartsAtTheFolder()
    {
        RunHarness h;
        const std::optional<QString> before = h.store->downloadRoot();
        // Drops what the harness's own setup may have recorded, so that the list compared below
        // holds this one pick.
        h.picker.startFolders.clear();
        // On Linux, /sys is a kernel file system where folders cannot be created, not even by
        // root, so the result does not depend on who runs the test.
        const QString unwritable = QStringLiteral("/sys/velmora-test/دانلودها");
        h.picker.answer = unwritable;
        h.store->pickDownloadPath();
        QCOMPARE(h.picker.startFolders, QStringList{*before});
        QCOMPARE(h.store->downloadRoot(), before);
        QCOMPARE(h.notices, QStringList{DownloadStore::folderNotWritableNotice(unwritable)});
        QVERIFY(h.notices.first().startsWith(QStringLiteral("در پوشه‌ی «")));
    }

    void runWithoutRoom_forAVideo_pausesItWithItsSubtitle_othersFinish_oneNotice()
    {
        // 10'000 bytes above the reserve: the small files of 1000 bytes fit, the video of
        // 5'000'000 does not.
        auto disk = std::make_shared<FixedFreeSpace>(freeSpaceReserveBytes + 10'000);
        RunHarness h(disk);
        // The subtitle stalls after 100 of its 500 bytes so that it is unfinished when its video
        // is turned down. Otherwise it could complete first and there would be nothing to pause.
        h.import({h.serve("1-TAG/a.mp4", Route{.size = 5'000'000}),
                  h.serve("1-TAG/a.fa.srt", Route{.size = 500, .stallAfter = 100}),
                  h.serve("1-TAG/b.mp4", small()), h.serve("2-TAG/c.zip", small())});
        h.store->togglePrimaryAction();
        QTRY_VERIFY_WITH_TIMEOUT(!h.store->isRunning(), 20'000);
        QCOMPARE(describeFiles(*h.store), tl({"1-TAG/a.mp4=paused", "1-TAG/a.fa.srt=paused", "1-TAG/b.mp4=completed",
                                              "2-TAG/c.zip=completed"}));
        QVERIFY(!QFileInfo::exists(h.path("1-TAG/a.mp4.part")));
        QCOMPARE(h.store->primaryButtonState(), PrimaryButtonState::resume);
        // 5'000'000 bytes and the 64 MiB reserve: 68.8 MiB.
        const QString expected = QStringLiteral("فضای دیسک کافی نیست\nبرای ادامه‌ی دانلود در پوشه‌ی «")
                                 + Formatters::displayPath(h.path("1-TAG"))
                                 + QStringLiteral("» دست‌کم \u206669 MB\u2069 فضای آزاد لازم است. فایل‌هایی که جا "
                                                  "نشدند متوقف شدند؛ پس از آزاد کردن فضا دوباره شروع کنید.");
        QCOMPARE(h.notices, QStringList{expected});

        // Room made, the bottom bar brings the video back with its subtitle.
        disk->setFree(qint64(1) << 40);
        // Replaces the stalling route, or the resumed subtitle would hang again and the run would
        // not end.
        h.serve("1-TAG/a.fa.srt", small(500));
        h.store->togglePrimaryAction();
        QTRY_VERIFY_WITH_TIMEOUT(!h.store->isRunning(), 20'000);
        QCOMPARE(describeFiles(*h.store), tl({"1-TAG/a.mp4=completed", "1-TAG/a.fa.srt=completed",
                                              "1-TAG/b.mp4=completed", "2-TAG/c.zip=completed"}));
        QCOMPARE(h.notices.size(), 1);
    }

    void diskSpaceNotice_namesTheFolderAndTheNeed_data()
    {
        QTest::addColumn<qint64>("needed");
        QTest::addColumn<QString>("text");
        const QString folder = Formatters::displayPath(QStringLiteral("/media/دیسک/دوره"));
        const QString tail = QStringLiteral(" فایل‌هایی که جا نشدند متوقف شدند؛ پس از آزاد کردن فضا دوباره شروع کنید.");
        // 1536 MiB is 1.5 GB in units of 1024. The qint64 casts here and in the next row are
        // needed because QTest checks a value's type against its column's, and a plain 0 would be
        // an int.
        QTest::newRow("does a known need read in the formatter's units?")
            << qint64(1536) * 1024 * 1024
            << QStringLiteral("فضای دیسک کافی نیست\nبرای ادامه‌ی دانلود در پوشه‌ی «") + folder
                   + QStringLiteral("» دست‌کم \u20661.5 GB\u2069 فضای آزاد لازم است.") + tail;
        QTest::newRow("does an unknown need ask for more room without a number?")
            << qint64(0)
            << QStringLiteral("فضای دیسک کافی نیست\nبرای ادامه‌ی دانلود در پوشه‌ی «") + folder
                   + QStringLiteral("» فضای آزاد بیشتری لازم است.") + tail;
    }

    void diskSpaceNotice_namesTheFolderAndTheNeed()
    {
        QFETCH(qint64, needed);
        QFETCH(QString, text);
        QCOMPARE(DownloadStore::diskSpaceNotice(QStringLiteral("/media/دیسک/دوره"), needed), text);
    }

    void restart_showsTheBytesOfPartialFiles_data()
    {
        QTest::addColumn<int>("files");
        QTest::newRow("does a short list read its parts at load?") << 3;
        QTest::newRow("does a long list read them off the window's thread?") << 260;
    }

    void restart_showsTheBytesOfPartialFiles()
    {
        QFETCH(int, files);
        RunHarness h;
        QStringList links;
        for (int i = 0; i < files; ++i)
            links.append(QStringLiteral("http://h.a.b/1-TAG/f%1.zip").arg(i));
        h.import(links);
        // Each part has its own size, from 1000 bytes up to 1259 in the long list, so a size given
        // to the wrong row shows up.
        for (int i = 0; i < files; ++i)
            writeBytes(h.path(QStringLiteral("1-TAG/f%1.zip.part").arg(i)), QByteArray(1000 + i, 'x'));
        h.store->saveNow();
        // Builds the store again from the queue file just saved, which stands for the restart. No
        // run is started, so the made-up host is not contacted.
        QVERIFY(h.create());
        // Only the last row is waited for, as the parts may be read after the load. The loop below
        // compares at once and needs the other rows filled by then.
        QTRY_COMPARE(h.node(QStringLiteral("1-TAG/f%1.zip").arg(files - 1))->receivedBytes, 1000 + files - 1);
        for (int i = 0; i < files; ++i) {
            const DownloadNode* f = h.node(QStringLiteral("1-TAG/f%1.zip").arg(i));
            QCOMPARE(f->receivedBytes, 1000 + i);
            // The size is known again only once the server says it.
            QCOMPARE(f->totalBytes, 0);
        }
    }

    // A part fetched on several connections has holes: what the row shows after a restart is
    // what the record of its ranges lists, never the size of the part.
    void restart_showsWhatTheRecordOfRangesLists_data()
    {
        QTest::addColumn<int>("files");
        QTest::newRow("does a short list read the records at load?") << 2;
        QTest::newRow("does a long list read them off the window's thread?") << 260;
    }

    void restart_showsWhatTheRecordOfRangesLists()
    {
        QFETCH(int, files);
        RunHarness h;
        QStringList links;
        for (int i = 0; i < files; ++i)
            links.append(QStringLiteral("http://h.a.b/1-TAG/f%1.zip").arg(i));
        h.import(links);
        for (int i = 0; i < files; ++i) {
            const QString part = h.path(QStringLiteral("1-TAG/f%1.zip.part").arg(i));
            // 5000 bytes long, of which two ranges (100 + 200 + i bytes) are on disk.
            writeBytes(part, QByteArray(5000, 'x'));
            // A range's end is exclusive: {0, 100} is 100 bytes and {4800, 5000 + i} is 200 + i.
            // For i = 259 the row must show 100 + 459 = 559, not the part's 5000.
            const SegmentRecord record{.total = 9000,
                                       .validator = QStringLiteral("\"v\""),
                                       .ranges = {{0, 100}, {4800, 5000 + i}}};
            QVERIFY(writeSegmentRecord(QFile::encodeName(segmentRecordPathFor(part)), record, false));
        }
        h.store->saveNow();
        QVERIFY(h.create());
        QTRY_COMPARE(h.node(QStringLiteral("1-TAG/f%1.zip").arg(files - 1))->receivedBytes, 300 + files - 1);
        for (int i = 0; i < files; ++i)
            QCOMPARE(h.node(QStringLiteral("1-TAG/f%1.zip").arg(i))->receivedBytes, 300 + i);
    }
};

// The GUI-less main creates a QCoreApplication: an event loop for transfers and waits, with no
// display needed.
QTEST_GUILESS_MAIN(TestDownloadStoreFiles)
#include "tst_download_store_files.moc"
