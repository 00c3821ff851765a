// Desktop notices for finished downloads: once per course whose last file completes, once at the
// end of a run with everything done, none for a course with unfinished files and none while the
// user is looking at the window.

// The test tables are written with plain literals.
#undef QT_NO_CAST_FROM_ASCII

#include "state/completion_watcher.h"
#include "platform/desktop_notifier.h"
#include "state/store_run_harness.h"
#include "support/fault_http_server.h"

using namespace store_test;

namespace {

// Checks when finished downloads lead to a desktop notice, by recording the notices instead of
// showing them. A test imports links, starts the watcher with watch() and then brings files to
// completed, either by hand through complete() or by a run against the local server. Nearly every
// test imports first and watches second, so the watcher begins with the files already listed. The
// expected texts come from the watcher's own static functions, so the tests pin which notices
// appear and in what order, not their wording.
class RecordingNotifier final : public DesktopNotifier
{
public:
    QStringList shown;
    void notify(const QString& title, const QString& message) override { shown.append(title + u'|' + message); }
};

// The name goes through t(), as the paths in node() and serve() do, so the expected text names the
// course as the tree does.
QString courseNotice(const QString& course)
{
    return CompletionWatcher::courseTitle() + u'|' + CompletionWatcher::courseMessage(t(course));
}

QString allDoneNotice(int files)
{
    return CompletionWatcher::allDoneTitle() + u'|' + CompletionWatcher::allDoneMessage(files);
}

struct WatchHarness : StoreRunHarness
{
    // The lambda reads `looking` whenever it is called, so a test can flip the flag after the
    // watcher is made. The watcher is bound to the store that exists at this moment.
    void watch() { watcher = std::make_unique<CompletionWatcher>(*store, notifier, [this] { return looking; }); }

    // What the engine reports when a file has arrived, then the store's redraw.
    void complete(const QString& path)
    {
        DownloadNode* n = node(path);
        // A failure here leaves complete() only; the calling test goes on with the failure
        // recorded.
        QVERIFY(n);
        n->status = S::completed;
        n->progress = 1;
        DownloadStoreTestAccess::nodeChanged(*store, *n);
        // The report merely schedules a redraw 120 ms later on the manual clock; without this step
        // the watcher would see nothing.
        time.advance(200);
    }

    RecordingNotifier notifier;
    bool looking = false;
    // Declared last, so it is destroyed before the notifier and the flag it refers to, and before
    // the store in the base.
    std::unique_ptr<CompletionWatcher> watcher;
};

Route small(qint64 size = 1000)
{
    Route r;
    r.size = size;
    return r;
}

// 1 MiB at 8192 bytes a tick takes 128 ticks, about 1.3 s at 10 ms each: long enough for a small
// file to finish and be announced while this one still runs.
Route slow()
{
    Route r;
    r.size = 1024 * 1024;
    r.bytesPerTick = 8192;
    r.tickMs = 10;
    return r;
}

Route missing()
{
    Route r;
    r.status = 404;
    return r;
}

} // namespace

class TestCompletionWatcher : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { useTestDataFolder(QStringLiteral("completion_watcher")); }
    // A queue file left by the preceding test would be loaded as the starting list.
    void init() { removeQueueFile(); }
    void cleanupTestCase()
    {
        removeQueueFile();
        QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).removeRecursively();
    }

    void lastFileOfACourse_namesTheCourseOnce()
    {
        WatchHarness h;
        // These links are only parsed; no run starts here, so nothing connects to the port.
        h.import({"http://127.0.0.1:9/1-TAG/a/one.mp4", "http://127.0.0.1:9/1-TAG/a/two.mp4",
                  "http://127.0.0.1:9/2-TAG/three.mp4"});
        h.watch();
        h.complete("1-TAG/a/one.mp4");
        QCOMPARE(h.notifier.shown, QStringList{});
        h.complete("1-TAG/a/two.mp4");
        QCOMPARE(h.notifier.shown, QStringList{courseNotice("1-TAG")});
        // Later redraws of the finished course say nothing more.
        h.store->notifyListeners();
        h.complete("1-TAG/a/two.mp4");
        QCOMPARE(h.notifier.shown, QStringList{courseNotice("1-TAG")});
    }

    void courseWithAnUnfinishedFile_isNotAnnounced_data()
    {
        QTest::addColumn<int>("otherStatus");
        QTest::newRow("queued") << int(S::queued);
        QTest::newRow("paused") << int(S::paused);
        QTest::newRow("failed") << int(S::error);
        QTest::newRow("downloading") << int(S::downloading);
    }
    void courseWithAnUnfinishedFile_isNotAnnounced()
    {
        QFETCH(int, otherStatus);
        WatchHarness h;
        h.import({"http://127.0.0.1:9/1-TAG/one.mp4", "http://127.0.0.1:9/1-TAG/two.mp4"});
        // Set before watch() and without a report, so the status belongs to what the watcher
        // starts from.
        h.node("1-TAG/two.mp4")->status = S(otherStatus);
        h.watch();
        h.complete("1-TAG/one.mp4");
        QCOMPARE(h.notifier.shown, QStringList{});
    }

    // Files at every level of two courses: the course waits for its last file wherever it
    // sits, a subtitle included, and the other course never counts for it.
    void courseSpreadOverFolders_isAnnouncedWhenItsLastFileCompletes_data()
    {
        QTest::addColumn<QString>("last");
        QTest::newRow("a file at the course's top") << "1-TAG/top.pdf";
        QTest::newRow("a file two folders down") << "1-TAG/a/b/deep.mp4";
        QTest::newRow("a subtitle") << "1-TAG/a/mid.fa.srt";
    }
    void courseSpreadOverFolders_isAnnouncedWhenItsLastFileCompletes()
    {
        QFETCH(QString, last);
        WatchHarness h;
        const QStringList files{"1-TAG/top.pdf", "1-TAG/a/mid.mp4", "1-TAG/a/mid.fa.srt", "1-TAG/a/b/deep.mp4",
                                "1-TAG/c/side.mp4"};
        QStringList links;
        for (const QString& file : files)
            links.append("http://127.0.0.1:9/" + file);
        // This file stays queued to the end; were it counted for 1-TAG, the notice would not come.
        links.append("http://127.0.0.1:9/2-TAG/a/other.mp4");
        h.import(links);
        h.watch();
        for (const QString& file : files) {
            if (file != last)
                h.complete(file);
        }
        QCOMPARE(h.notifier.shown, QStringList{});
        h.complete(last);
        QCOMPARE(h.notifier.shown, QStringList{courseNotice("1-TAG")});
    }

    void courseFinishedByDeletingItsUnfinishedFile_isNotAnnounced()
    {
        WatchHarness h;
        h.import({"http://127.0.0.1:9/1-TAG/one.mp4", "http://127.0.0.1:9/1-TAG/two.mp4"});
        h.watch();
        h.complete("1-TAG/one.mp4");
        // Now the files left in the course are all finished, but through a deletion and not
        // through a completion.
        h.store->deleteNodes({h.node("1-TAG/two.mp4")});
        h.time.advance(1000);
        QVERIFY(!h.node("1-TAG/two.mp4"));
        QCOMPARE(h.notifier.shown, QStringList{});
    }

    void coursesFoundOnDiskOrRestoredFinished_areNotAnnounced()
    {
        WatchHarness h;
        writeBytes(h.path("1-TAG/here.mp4"), "already");
        // Here the watcher starts before the import, so the course first appears to it already
        // finished.
        h.watch();
        const ImportResult r = h.import({"http://127.0.0.1:9/1-TAG/here.mp4"});
        QCOMPARE(r.restored, 1);
        h.store->notifyListeners();
        QCOMPARE(h.notifier.shown, QStringList{});
    }

    void whileTheUserLooks_nothingIsShown_norLaterRepeated()
    {
        WatchHarness h;
        h.import({"http://127.0.0.1:9/1-TAG/one.mp4", "http://127.0.0.1:9/2-TAG/two.mp4"});
        h.watch();
        h.looking = true;
        h.complete("1-TAG/one.mp4");
        h.looking = false;
        // A notice merely put off while the user looked would come out at this redraw.
        h.store->notifyListeners();
        QCOMPARE(h.notifier.shown, QStringList{});
        h.complete("2-TAG/two.mp4");
        // Everything is finished now, yet the notice names the course: complete() sets statuses
        // without a run, and the count belongs to the end of a run.
        QCOMPARE(h.notifier.shown, QStringList{courseNotice("2-TAG")});
    }

    // Real transfers from a local server; the store's redraws wait for the manual clock, so
    // the end of the run is the first redraw that sees the files complete.
    void coursesFinishingAtTheEndOfARun_makeOneNoticeWithTheCount()
    {
        WatchHarness h;
        h.store->setMaxConcurrent(3);
        const ImportResult r = h.import({h.serve("1-TAG/a.zip", small()), h.serve("1-TAG/b.zip", small()),
                                         h.serve("2-TAG/c.zip", small())});
        QCOMPARE(r.added, 3);
        h.watch();
        h.store->togglePrimaryAction();
        QVERIFY(h.store->isRunning());
        // The wait turns the event loop but leaves the manual clock alone, so no timed redraw
        // comes in between.
        QTRY_VERIFY_WITH_TIMEOUT(!h.store->isRunning(), 20000);
        QCOMPARE(describeFiles(*h.store), QStringList({t("1-TAG/a.zip=completed"), t("1-TAG/b.zip=completed"),
                                                       t("2-TAG/c.zip=completed")}));
        QCOMPARE(h.notifier.shown, QStringList{allDoneNotice(3)});
    }

    void courseFinishingDuringARun_thenTheLastOne_eachNamedOnce()
    {
        WatchHarness h;
        // Two at once, so that the quick file need not wait for the slow one.
        h.store->setMaxConcurrent(2);
        h.import({h.serve("1-TAG/quick.zip", small()), h.serve("2-TAG/slow.mp4", slow())});
        h.watch();
        h.store->togglePrimaryAction();
        QTRY_VERIFY_WITH_TIMEOUT(h.node("1-TAG/quick.zip")->status == S::completed, 20000);
        QVERIFY(h.store->isRunning());
        h.time.advance(200); // the redraw of the progress
        QCOMPARE(h.notifier.shown, QStringList{courseNotice("1-TAG")});
        QTRY_VERIFY_WITH_TIMEOUT(!h.store->isRunning(), 20000);
        QCOMPARE(h.node("2-TAG/slow.mp4")->status, S::completed);
        // The run ends with everything done, but 1-TAG was named before, so the last notice names
        // 2-TAG instead of giving the count.
        QCOMPARE(h.notifier.shown, QStringList({courseNotice("1-TAG"), courseNotice("2-TAG")}));
    }

    void runEndingWithAFailedFile_namesOnlyTheFinishedCourse()
    {
        WatchHarness h;
        h.store->setMaxConcurrent(3);
        h.import({h.serve("1-TAG/a.zip", small()), h.serve("2-TAG/b.zip", small()),
                  h.serve("2-TAG/gone.zip", missing())});
        h.watch();
        h.store->togglePrimaryAction();
        QTRY_VERIFY_WITH_TIMEOUT(!h.store->isRunning(), 20000);
        QCOMPARE(h.node("2-TAG/gone.zip")->status, S::error);
        // b.zip has arrived, but gone.zip keeps 2-TAG unfinished, which rules out both its notice
        // and the one for everything.
        QCOMPARE(h.notifier.shown, QStringList{courseNotice("1-TAG")});
    }
};

QTEST_GUILESS_MAIN(TestCompletionWatcher)
#include "tst_completion_watcher.moc"
