// The store with real transfers from a local server: expired-link recovery, deletion and
// clearing during a run, the end of a run, and disposal while transfers are in flight.
// Waits of the store run on the manual clock; the network runs on the real event loop.

// The test tables are written with plain literals.
#undef QT_NO_CAST_FROM_ASCII

#include "state/store_run_harness.h"
#include "support/fault_http_server.h"
#include "support/nginx_fixture.h"
#include "utils/file_cleanup.h"

using namespace store_test;

namespace {

// Adds to the base harness what these tests observe: the courses reported as expired, and how much
// of a partial file is on disk. Expiry of a single file outside a course has its own hook, which
// the test that needs it sets itself.
struct RunHarness : StoreRunHarness
{
    RunHarness()
    {
        // The hook captures this and belongs to the store object, so the harness must stay where
        // it was built. A test that replaces the store loses the hook, and notices then stays
        // empty whatever happens.
        store->onLinksExpired = [this](const QString& name) { notices.append(name); };
    }

    // Gives -1 when there is no partial file and 0 when it exists but is empty, so a test for ">
    // 0" means bytes have reached the disk and not merely that a request was sent. The QFileInfo
    // is built anew on each call because an existing one may answer from its cache, and callers
    // poll this for growth.
    qint64 partSize(const QString& relative) const
    {
        const QFileInfo info(path(relative) + QStringLiteral(".part"));
        return info.exists() ? info.size() : -1;
    }

    QStringList notices;
};

// A transfer that cannot finish within a test: 64 MiB at 4096 bytes per tick is 16384 ticks, and
// at 10 ms each that is about 164 seconds, against waits of at most 20. The small chunks still put
// bytes on disk early, so a partial file can be seen soon after the start.
Route slow()
{
    Route r;
    r.size = 64 * 1024 * 1024;
    r.bytesPerTick = 4096;
    r.tickMs = 10;
    return r;
}

// A transfer without throttling that ends quickly. The tests compare its content with
// patternBytes(0, size), so the size passed here must match the one in the comparison.
Route small(qint64 size = 1000)
{
    Route r;
    r.size = size;
    return r;
}

// A refusal with the given status. The delay holds back the response headers, which gives
// transfers started at the same time a chance to write their partial files before the refusal
// arrives; with 0 the answer is not held back.
Route failing(int status, int delayMs)
{
    Route r;
    r.status = status;
    r.headerDelayMs = delayMs;
    return r;
}

} // namespace

// Each test builds its own harness, imports links, starts the run with togglePrimaryAction and
// waits with QTRY macros for the network. What the store does after a wait happens only when the
// test calls time.advance, so the state between a cancel and the removal of the rows can be
// examined for as long as needed. Calling togglePrimaryAction during a run stops it.
class TestDownloadStoreRemoval : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { useTestDataFolder(QStringLiteral("download_store_removal")); }
    // A store loads the queue file when it is created, so a file left by the previous test would
    // bring its rows into this one.
    void init() { removeQueueFile(); }
    // The removal is recursive and takes whatever folder AppDataLocation names at that moment, so
    // initTestCase must have set the test folder before and it must still be in force.
    void cleanupTestCase()
    {
        removeQueueFile();
        QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).removeRecursively();
    }

    // ------------------------------------------------------------------------------------------
    // Expired links

    void expiredLinks_removeUnfinishedFilesOfTheCourseOnce()
    {
        // Five transfers run at once under a limit of 6, so both slow files are under way when the
        // 403 and 410 arrive after 300 ms. Course 2-TAG is there to show that expiry stops at the
        // course's border.
        RunHarness h;
        h.store->setMaxConcurrent(6);
        // Finished before: two files already on disk.
        writeBytes(h.path(QStringLiteral("1-TAG/keep/k.mp4")), "kept");
        writeBytes(h.path(QStringLiteral("1-TAG/s1/old.zip")), "old");
        const ImportResult r = h.import({
            h.serve(QStringLiteral("1-TAG/keep/k.mp4"), small()),
            h.serve(QStringLiteral("1-TAG/s1/old.zip"), small()),
            h.serve(QStringLiteral("1-TAG/s1/slow.mp4"), slow()),
            h.serve(QStringLiteral("1-TAG/s1/bad.mp4"), failing(403, 300)),
            h.serve(QStringLiteral("1-TAG/s2/slow2.mp4"), slow()),
            h.serve(QStringLiteral("1-TAG/s2/bad2.zip"), failing(410, 300)),
            h.serve(QStringLiteral("2-TAG/other.zip"), small()),
        });
        // Seven links: the two whose files already lie on disk count as restored, the other five
        // as added.
        QCOMPARE(r.added, 5);
        QCOMPARE(r.restored, 2);

        h.store->togglePrimaryAction();
        QVERIFY(h.store->isRunning());
        // The expired answers come while the slow files are half-way; the first one cancels
        // every unfinished file of the course.
        const auto settled = [&h] {
            for (const QString& f : {QStringLiteral("1-TAG/s1/slow.mp4"), QStringLiteral("1-TAG/s1/bad.mp4"),
                                     QStringLiteral("1-TAG/s2/slow2.mp4"), QStringLiteral("1-TAG/s2/bad2.zip")}) {
                if (h.node(f)->status == S::downloading || h.node(f)->status == S::queued)
                    return false;
            }
            return h.node(QStringLiteral("1-TAG/s1/bad.mp4"))->status == S::error
                   || h.node(QStringLiteral("1-TAG/s2/bad2.zip"))->status == S::error;
        };
        QTRY_VERIFY_WITH_TIMEOUT(settled(), 20000);
        QVERIFY(h.partSize(QStringLiteral("1-TAG/s1/slow.mp4")) > 0);
        QVERIFY(h.partSize(QStringLiteral("1-TAG/s2/slow2.mp4")) > 0);
        QCOMPARE(h.node(QStringLiteral("1-TAG/s1/slow.mp4"))->status, S::paused);
        QCOMPARE(h.node(QStringLiteral("1-TAG/s2/slow2.mp4"))->status, S::paused);

        // The units end and the scheduler looks for work: the cancelled files are not it.
        QTRY_VERIFY_WITH_TIMEOUT(!h.store->isRunning(), 20000);
        QCOMPARE(h.node(QStringLiteral("2-TAG/other.zip"))->status, S::completed);
        QCOMPARE(h.requestsFor(QStringLiteral("1-TAG/s1/slow.mp4")), 1);
        QCOMPARE(h.requestsFor(QStringLiteral("1-TAG/s2/slow2.mp4")), 1);
        // The notice belongs to the end of the wait, and the manual clock has not moved yet.
        QCOMPARE(h.notices, QStringList{});

        // newSaves counts the saves since its last call; this call drops those made so far, so the
        // later check sees only the save made by the removal.
        h.newSaves();
        h.time.advance(120);
        QCOMPARE(h.notices, tl({"1-TAG"}));
        QCOMPARE(describeFiles(*h.store), tl({"1-TAG/keep/k.mp4=existing", "1-TAG/s1/old.zip=existing",
                                              "2-TAG/other.zip=completed"}));
        // Folder s2 held only slow2.mp4 and bad2.zip, both unfinished, so nothing keeps it. Folder
        // s1 stays because old.zip is in it.
        QVERIFY(!h.node(QStringLiteral("1-TAG/s2"))); // emptied folder gone
        for (const QString& gone : {QStringLiteral("1-TAG/s1/slow.mp4"), QStringLiteral("1-TAG/s2/slow2.mp4"),
                                    QStringLiteral("1-TAG/s1/bad.mp4"), QStringLiteral("1-TAG/s2/bad2.zip")}) {
            QVERIFY2(!QFileInfo::exists(h.path(gone)), qPrintable(gone));
            // Polled, unlike the check of the final file above, because the partial file may go a
            // little after the row does.
            QTRY_VERIFY2(!QFileInfo::exists(h.path(gone) + QStringLiteral(".part")), qPrintable(gone));
        }
        QCOMPARE(readBytes(h.path(QStringLiteral("1-TAG/keep/k.mp4"))), QByteArray("kept"));
        QCOMPARE(readBytes(h.path(QStringLiteral("1-TAG/s1/old.zip"))), QByteArray("old"));
        // Saved at once, without the removed files.
        QCOMPARE(h.newSaves(), 1u);
        QVERIFY(!readBytes(queueFilePath()).contains("slow"));

        // A second expiry of the same course in this run changes nothing.
        h.import({h.serve(QStringLiteral("1-TAG/s3/bad3.mp4"), failing(403, 0))});
        h.store->togglePrimaryAction();
        QTRY_VERIFY_WITH_TIMEOUT(!h.store->isRunning(), 20000);
        h.time.advance(1000);
        QCOMPARE(h.node(QStringLiteral("1-TAG/s3/bad3.mp4"))->status, S::error);
        QCOMPARE(h.notices, tl({"1-TAG"}));
    }

    // With nothing finished to keep, expiry removes the whole course and not just its files. The
    // limit of 1 makes the order certain: x.mp4 is refused while y.zip is still queued, so y.zip
    // is withheld before it gets a request.
    void expiredLinks_courseWithoutFinishedFiles_disappears()
    {
        RunHarness h;
        h.import({h.serve(QStringLiteral("1-TAG/a/x.mp4"), failing(403, 0)),
                  h.serve(QStringLiteral("1-TAG/b/y.zip"), small())});
        h.store->setMaxConcurrent(1);
        h.store->togglePrimaryAction();
        QTRY_VERIFY_WITH_TIMEOUT(!h.store->isRunning(), 20000);
        // y.zip was queued behind x.mp4: withheld, it is never asked for.
        QCOMPARE(h.requestsFor(QStringLiteral("1-TAG/b/y.zip")), 0);
        h.time.advance(120);
        QCOMPARE(h.notices, tl({"1-TAG"}));
        QVERIFY(h.store->courses().empty());
        QVERIFY(!h.store->hasAnyFiles());
    }

    // A subtitle is fetched as part of its video's unit, and a unit may try again. The server
    // refuses only the first request, so a second attempt would succeed and show up both as a
    // request count of 2 and as a subtitle file on disk.
    void expiredLinks_refusedSubtitle_isNeverFetchedAgain()
    {
        RunHarness h;
        // The video arrives; its subtitle is refused (the course's links expired) and would be
        // served to a second request.
        Route refusedOnce = small(500);
        refusedOnce.failFirstN = 1;
        refusedOnce.failStatus = 403;
        // The delay lets the 50,000 bytes of the video finish before the refusal. Otherwise the
        // expiry would find the video unfinished and remove it with the rest.
        refusedOnce.headerDelayMs = 500;
        h.import({h.serve(QStringLiteral("1-TAG/s/v.mp4"), small(50'000)),
                  h.serve(QStringLiteral("1-TAG/s/v.en.srt"), refusedOnce)});
        h.store->togglePrimaryAction();
        QTRY_VERIFY_WITH_TIMEOUT(!h.store->isRunning(), 20000);
        QCOMPARE(h.node(QStringLiteral("1-TAG/s/v.mp4"))->status, S::completed);
        // Taken out of the list, the subtitle gets no second attempt of its unit.
        QCOMPARE(h.requestsFor(QStringLiteral("1-TAG/s/v.en.srt")), 1);
        QCOMPARE(h.node(QStringLiteral("1-TAG/s/v.en.srt"))->status, S::error);

        h.time.advance(120);
        QCOMPARE(h.notices, tl({"1-TAG"}));
        QCOMPARE(describeFiles(*h.store), tl({"1-TAG/s/v.mp4=completed"}));
        QVERIFY(!QFileInfo::exists(h.path(QStringLiteral("1-TAG/s/v.en.srt"))));
        QTRY_VERIFY(!QFileInfo::exists(h.path(QStringLiteral("1-TAG/s/v.en.srt.part"))));
        QCOMPARE(readBytes(h.path(QStringLiteral("1-TAG/s/v.mp4"))), FaultHttpServer::patternBytes(0, 50'000));
    }

    // Between the cancel and the removal a cancelled row can still turn out to be finished. The
    // removal must therefore go by the status at the end of the wait and not by the one at its
    // start: late.mp4 is paused when the course expires, completed when the clock moves, and has
    // to stay.
    void expiredLinks_fileFinishedDuringTheWait_staysWithItsRow()
    {
        RunHarness h;
        h.store->setMaxConcurrent(6);
        h.import({h.serve(QStringLiteral("1-TAG/a/late.mp4"), slow()),
                  h.serve(QStringLiteral("1-TAG/a/bad.mp4"), failing(403, 300)),
                  h.serve(QStringLiteral("1-TAG/b/other.mp4"), slow())});
        h.store->togglePrimaryAction();
        QTRY_VERIFY_WITH_TIMEOUT(h.node(QStringLiteral("1-TAG/a/bad.mp4"))->status == S::error, 20000);
        QCOMPARE(h.node(QStringLiteral("1-TAG/a/late.mp4"))->status, S::paused);
        // The last report of a transfer that had finished before the cancel reached it, as an
        // engine writing on its own thread may send it: the file is whole on disk.
        DownloadNode* late = h.node(QStringLiteral("1-TAG/a/late.mp4"));
        writeBytes(*late->savePath, "whole");
        QFile::remove(*late->savePath + QStringLiteral(".part"));
        late->status = S::completed;
        late->progress = 1.0;
        // The disk and the node's fields are brought to their final state first, then the store is
        // told, so that it sees a consistent finished file when it handles the report.
        DownloadStoreTestAccess::nodeChanged(*h.store, *late);

        h.time.advance(120);
        QCOMPARE(h.notices, tl({"1-TAG"}));
        QCOMPARE(describeFiles(*h.store), tl({"1-TAG/a/late.mp4=completed"}));
        QCOMPARE(readBytes(h.path(QStringLiteral("1-TAG/a/late.mp4"))), QByteArray("whole"));
        // The other unfinished file of the same course shows that the removal did take place and
        // spared only the finished one.
        QTRY_VERIFY(!QFileInfo::exists(h.path(QStringLiteral("1-TAG/b/other.mp4.part"))));
    }

    // Files outside any course share the root "download-folder" and nothing else: a refused
    // link there is that one file's matter.
    void expiredLink_outsideAnyCourse_takesOnlyThatFile()
    {
        // Two servers are used: nginx refuses two of the files while the fault server delivers the
        // third. All three end up under the same root, so treating that root like a course would
        // cancel big.iso as well.
        NginxFixture nginx;
        nginx.addStatus(QStringLiteral("/files/report.pdf"), 403);
        nginx.addStatus(QStringLiteral("/files/old.pdf"), 410);
        if (!nginx.start())
            QFAIL(qPrintable(nginx.errorString()));
        RunHarness h;
        QStringList fileNotices;
        h.store->onFileLinkExpired = [&fileNotices](const QString& name) { fileNotices.append(name); };
        h.store->setMaxConcurrent(3);
        const QByteArray bigBytes = FaultHttpServer::patternBytes(0, 1'000'000);
        // 1,000,000 bytes at 16384 per tick need 62 ticks of 10 ms, so about 0.6 seconds. That
        // keeps big.iso in flight while the refusals arrive, which they do without any added
        // delay.
        Route big = small(bigBytes.size());
        big.bytesPerTick = 16 * 1024;
        big.tickMs = 10;
        QCOMPARE(h.import({h.serve(QStringLiteral("files/big.iso"), big),
                           nginx.urlString(QStringLiteral("/files/report.pdf")),
                           nginx.urlString(QStringLiteral("/files/old.pdf"))})
                     .added,
                 3);
        // Looks a file up by name and gives nullptr once its row is gone. The checks after the
        // wait use this for absence; before the wait the result is dereferenced directly, which
        // holds only while the rows exist.
        const auto file = [&h](const QString& name) -> DownloadNode* {
            for (DownloadNode* f : h.store->allFiles()) {
                if (f->name == name)
                    return f;
            }
            return nullptr;
        };
        QCOMPARE(h.store->courses().size(), 1u);
        QCOMPARE(h.store->courses().front()->name, QStringLiteral("download-folder"));
        // What an earlier attempt left of the refused file.
        const QString reportPath = *file(QStringLiteral("report.pdf"))->savePath;
        writeBytes(partialPathFor(reportPath), "left over");

        h.store->togglePrimaryAction();
        QTRY_VERIFY_WITH_TIMEOUT(file(QStringLiteral("report.pdf"))->status == S::error
                                     && file(QStringLiteral("old.pdf"))->status == S::error,
                                 20000);
        h.time.advance(120);
        // The two refusals may come in either order, so the names are sorted before the
        // comparison.
        fileNotices.sort();
        QCOMPARE(fileNotices, QStringList({"old.pdf", "report.pdf"}));
        QCOMPARE(h.notices, QStringList{}); // no course expired
        QVERIFY(!file(QStringLiteral("report.pdf")));
        QVERIFY(!file(QStringLiteral("old.pdf")));
        QTRY_VERIFY(!QFileInfo::exists(partialPathFor(reportPath)));
        // The other host's download goes on, from its first request, to its last byte.
        QVERIFY(file(QStringLiteral("big.iso")));
        QTRY_VERIFY_WITH_TIMEOUT(!h.store->isRunning(), 20000);
        QCOMPARE(file(QStringLiteral("big.iso"))->status, S::completed);
        QCOMPARE(readBytes(*file(QStringLiteral("big.iso"))->savePath), bigBytes);
        // One request means the download was neither cancelled nor started again when its
        // neighbours under the same root were removed.
        QCOMPARE(h.requestsFor(QStringLiteral("files/big.iso")), 1);
        // The queue file is read directly below, so a save still under way has to reach the disk
        // first.
        PersistenceService::waitForPendingSaves();
        QVERIFY(!readBytes(queueFilePath()).contains("report.pdf"));
        QVERIFY(readBytes(queueFilePath()).contains("big.iso"));
    }

    // ------------------------------------------------------------------------------------------
    // Ids key the engine's cancel tokens: two nodes with one id would leave a transfer that no
    // Stop reaches

    void ids_earlyImportOrRepeatedIds_stopEndsEveryTransfer_data()
    {
        QTest::addColumn<bool>("earlyImport");
        QTest::newRow("links imported while the list loads: does Stop end every transfer?") << true;
        QTest::newRow("a queue file whose ids repeat: does Stop end every transfer?") << false;
    }
    // Both cases lead to the same four rows, and both risk repeated ids: one by adding links
    // before the saved list is loaded, the other by a queue file in which two courses use the same
    // numbers. If two transfers shared an id, Stop would cancel one and the other would go on
    // writing, which is what the end of the test looks for.
    void ids_earlyImportOrRepeatedIds_stopEndsEveryTransfer()
    {
        QFETCH(bool, earlyImport);
        RunHarness h;
        const QStringList names{"1-TAG/a.mp4", "1-TAG/b.mp4", "2-TAG/c.mp4", "2-TAG/d.mp4"};
        QStringList urls;
        for (const QString& name : names)
            urls.append(h.serve(name, slow()));
        // The harness's own store must be gone and its saves finished before the queue file is
        // written by hand, or a late save could replace it.
        h.store.reset();
        PersistenceService::waitForPendingSaves();
        // Each course numbers its nodes from 0, as two lists merged by mistake would.
        const auto course = [&](const QString& name, int first, int last) {
            QJsonArray files;
            for (int i = first; i <= last; ++i)
                files.append(fileRecord(QString::number(i - first + 1), names[i].section(u'/', 1), urls[i],
                                        h.path(names[i]), "queued"));
            return folderRecord("0", t(name), files);
        };
        QJsonArray courses{course("1-TAG", 0, 1)};
        if (!earlyImport)
            courses.append(course("2-TAG", 2, 3));
        writeBytes(queueFilePath(), queueFileText(h.root(), 6, courses));

        h.store = std::make_unique<DownloadStore>(h.time, h.clipboard, h.picker);
        std::optional<ImportResult> imported;
        // Called before the event loop has had a turn to finish loading, with only c.mp4 and
        // d.mp4. The saved list brings a.mp4 and b.mp4, and the callback is expected to have
        // reported by the time isLoaded is true.
        if (earlyImport)
            h.store->addLinksWithDuplicateHandling(urls.mid(2), {}, {}, [&](ImportResult r) { imported = r; });
        QTRY_VERIFY_WITH_TIMEOUT(h.store->isLoaded(), 10000);
        // The -1 separates a callback that never came from an import that added nothing.
        if (earlyImport)
            QCOMPARE(imported ? imported->added : -1, 2);
        QCOMPARE(describeFiles(*h.store), tl({"1-TAG/a.mp4=queued", "1-TAG/b.mp4=queued", "2-TAG/c.mp4=queued",
                                              "2-TAG/d.mp4=queued"}));

        h.store->togglePrimaryAction();
        // The status alone would not prove a live transfer for each row, so bytes on disk are
        // asked for as well. Only then does the stop below have four real transfers to end.
        const auto allDownloading = [&h, &names] {
            for (const QString& name : names) {
                if (h.node(name)->status != S::downloading || h.partSize(name) <= 0)
                    return false;
            }
            return true;
        };
        QTRY_VERIFY_WITH_TIMEOUT(allDownloading(), 20000);

        h.store->togglePrimaryAction();
        QVERIFY(!h.store->isRunning());
        QCOMPARE(describeFiles(*h.store), tl({"1-TAG/a.mp4=paused", "1-TAG/b.mp4=paused", "2-TAG/c.mp4=paused",
                                              "2-TAG/d.mp4=paused"}));
        // The rows read paused at once, whatever the network does, so the server is asked too: a
        // transfer that escaped the stop would keep its connection open.
        QTRY_COMPARE_WITH_TIMEOUT(h.server.openConnections(), 0, 10000);
        QList<qint64> sizes;
        for (const QString& name : names)
            sizes.append(h.partSize(name));
        // This waits in real time, because transfers do not follow the manual clock. One still
        // alive would write 4096 bytes every 10 ms, about 120 KB in 300 ms, and its size would
        // differ from the recorded one.
        QTest::qWait(300);
        for (qsizetype i = 0; i < names.size(); ++i)
            QCOMPARE(h.partSize(names[i]), sizes[i]);
    }

    // ------------------------------------------------------------------------------------------
    // Two rows, one file: links that differ only in their host share a save path

    void twins_finishedFileOfOneRow_survivesEveryOperationOnTheOther_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::newRow("download: does the queued twin write over the finished file?") << QStringLiteral("download");
        QTest::newRow("delete the failed twin: does the finished file stay?") << QStringLiteral("delete");
        QTest::newRow("clear: does the finished file stay?") << QStringLiteral("clear");
        QTest::newRow("course expires: does the finished file stay?") << QStringLiteral("expire");
    }
    // Both rows point at one path, so an operation on the unfinished row must not touch the file
    // that the other row has finished. The two sources serve different bytes, and comparing the
    // content at the end shows an overwrite as well as a deletion.
    void twins_finishedFileOfOneRow_survivesEveryOperationOnTheOther()
    {
        QFETCH(QString, operation);
        const QByteArray finishedBytes = FaultHttpServer::patternBytes(0, 300'000);
        NginxFixture nginx;
        QVERIFY(nginx.addFile(t(QStringLiteral("1-TAG/s/a.mp4")), finishedBytes));
        if (!nginx.start())
            QFAIL(qPrintable(nginx.errorString()));
        RunHarness h;
        // One transfer at a time makes the rows run in the order of the links, and each case
        // depends on that order to decide which twin ends first.
        h.store->setMaxConcurrent(1);
        const QString fromNginx = nginx.urlString(u'/' + t(QStringLiteral("1-TAG/s/a.mp4")));
        QStringList links;
        if (operation == QLatin1String("download")) {
            // The nginx row finishes first; the other would bring other bytes.
            links = {fromNginx, h.serve(QStringLiteral("1-TAG/s/a.mp4"), Route{.size = 1000, .patternOffset = 7})};
        } else {
            // The other row fails first, then the nginx row finishes.
            links = {h.serve(QStringLiteral("1-TAG/s/a.mp4"), Route{.size = 1000, .status = 404}), fromNginx};
            // The 404 of the first twin does not expire a course, so a third link with a 403 does
            // it. It stands last, so the nginx row is already complete by then.
            if (operation == QLatin1String("expire"))
                links.append(h.serve(QStringLiteral("1-TAG/s/late.mp4"), failing(403, 0)));
        }
        QCOMPARE(h.import(links).added, links.size());
        // The twins were imported first, so the first two files are the pair; late.mp4 of the
        // expire case is left out.
        const QList<DownloadNode*> twins = h.store->allFiles().mid(0, 2);
        QCOMPARE(*twins[0]->savePath, *twins[1]->savePath);
        DownloadNode* finished = operation == QLatin1String("download") ? twins[0] : twins[1];
        DownloadNode* other = operation == QLatin1String("download") ? twins[1] : twins[0];
        // A copy, because the clear case removes the row and the path is still needed for the last
        // comparison.
        const QString target = *finished->savePath;

        h.store->togglePrimaryAction();
        QTRY_VERIFY_WITH_TIMEOUT(!h.store->isRunning(), 20000);
        QCOMPARE(finished->status, S::completed);
        QCOMPARE(readBytes(target), finishedBytes);

        if (operation == QLatin1String("download")) {
            // The file is there under the other row's name too: taken as present, never fetched.
            QCOMPARE(other->status, S::existing);
            // The size comes from the file on disk, 300,000 bytes, and not from the 1000 that this
            // row's own link would have delivered.
            QCOMPARE(other->totalBytes, finishedBytes.size());
            QCOMPARE(h.requestsFor(QStringLiteral("1-TAG/s/a.mp4")), 0);
        } else {
            QCOMPARE(other->status, S::error);
            // Whatever the failed row left in the shared partial file is its own.
            writeBytes(partialPathFor(target), "left over");
            if (operation == QLatin1String("delete")) {
                h.store->deleteNodes({other});
                h.time.advance(120);
                QCOMPARE(describeFiles(*h.store), tl({"1-TAG/s/a.mp4=completed"}));
            } else if (operation == QLatin1String("clear")) {
                h.store->clearAll();
                h.time.advance(150);
                QTRY_VERIFY(h.store->courses().empty());
            } else {
                h.time.advance(120);
                QCOMPARE(h.notices, tl({"1-TAG"}));
                QCOMPARE(describeFiles(*h.store), tl({"1-TAG/s/a.mp4=completed"}));
            }
            // The partial file goes in all three cases although it lies at the path the finished
            // row shares. Only the finished file itself is protected.
            QTRY_VERIFY(!QFileInfo::exists(partialPathFor(target)));
        }
        QCOMPARE(readBytes(target), finishedBytes);
    }

    // ------------------------------------------------------------------------------------------
    // Deletion

    void deleteNodes_rowDuringRun_cancelsAndDeletesItsFiles()
    {
        // The limit of 1 counts units and not files: the video and its two subtitles transfer
        // together and occupy a single slot. That is why three partial files grow while
        // countDownloading gives 1, and why next.zip has to wait until the whole row is deleted.
        RunHarness h;
        h.store->setMaxConcurrent(1);
        writeBytes(h.path(QStringLiteral("1-TAG/s/done.zip")), "done");
        h.import({h.serve(QStringLiteral("1-TAG/s/v.mp4"), slow()),
                  h.serve(QStringLiteral("1-TAG/s/v.fa.srt"), slow()),
                  h.serve(QStringLiteral("1-TAG/s/v.en.srt"), slow()),
                  h.serve(QStringLiteral("1-TAG/s/done.zip"), small()),
                  h.serve(QStringLiteral("1-TAG/s/next.zip"), small(5000))});
        h.store->togglePrimaryAction();
        QTRY_VERIFY_WITH_TIMEOUT(h.partSize(QStringLiteral("1-TAG/s/v.mp4")) > 0
                                     && h.partSize(QStringLiteral("1-TAG/s/v.fa.srt")) > 0
                                     && h.partSize(QStringLiteral("1-TAG/s/v.en.srt")) > 0,
                                 20000);
        QCOMPARE(h.store->countDownloading(), 1);

        bool done = false;
        h.store->deleteNodes({h.node(QStringLiteral("1-TAG/s/v.mp4")), h.node(QStringLiteral("1-TAG/s/v.fa.srt")),
                              h.node(QStringLiteral("1-TAG/s/v.en.srt"))},
                             [&] { done = true; });
        // The freed slot goes to the next file, never back to the deleted ones.
        QTRY_VERIFY_WITH_TIMEOUT(!h.store->isRunning(), 20000);
        QCOMPARE(h.node(QStringLiteral("1-TAG/s/next.zip"))->status, S::completed);
        // The run could end on the real event loop, but the deletion waits on the manual clock, so
        // the callback must still be outstanding here.
        QVERIFY(!done);
        h.time.advance(120);
        QVERIFY(done);
        for (const QString& f : {QStringLiteral("v.mp4"), QStringLiteral("v.fa.srt"), QStringLiteral("v.en.srt")}) {
            // A single request for each file shows that none was picked up again between the
            // cancel and the removal of its row.
            QCOMPARE(h.requestsFor(QStringLiteral("1-TAG/s/") + f), 1);
            QVERIFY(!QFileInfo::exists(h.path(QStringLiteral("1-TAG/s/") + f)));
            QTRY_VERIFY(!QFileInfo::exists(h.path(QStringLiteral("1-TAG/s/") + f + QStringLiteral(".part"))));
        }
        QCOMPARE(describeFiles(*h.store), tl({"1-TAG/s/done.zip=existing", "1-TAG/s/next.zip=completed"}));
        QCOMPARE(readBytes(h.path(QStringLiteral("1-TAG/s/done.zip"))), QByteArray("done"));
        QCOMPARE(readBytes(h.path(QStringLiteral("1-TAG/s/next.zip"))), FaultHttpServer::patternBytes(0, 5000));
    }

    // Nothing unfinished is selected, so there is no transfer to wait for: the callback comes
    // before deleteNodes returns and the clock is not moved. Deleting rows of finished files
    // leaves the files on disk. The links are never requested, since no run is started.
    void deleteNodes_finishedFolder_removesWithoutWaitOrDiskChange()
    {
        RunHarness h;
        for (const char* f : {"a.mp4", "b.mp4", "c.mp4"})
            writeBytes(h.path(QStringLiteral("1-TAG/s/") + QLatin1String(f)), "x");
        h.import({QStringLiteral("http://h.a.b/1-TAG/s/a.mp4"), QStringLiteral("http://h.a.b/1-TAG/s/b.mp4"),
                  QStringLiteral("http://h.a.b/1-TAG/s/c.mp4"), QStringLiteral("http://h.a.b/2-TAG/d.mp4")});
        h.newSaves();
        bool done = false;
        h.store->deleteNodes({h.node(QStringLiteral("1-TAG/s"))}, [&] { done = true; });
        QVERIFY(done);
        // Folder s was all that 1-TAG contained, so the course goes with it.
        QCOMPARE(rootNames(*h.store), tl({"2-TAG"}));
        QCOMPARE(h.newSaves(), 1u);
        for (const char* f : {"a.mp4", "b.mp4", "c.mp4"})
            QVERIFY(QFileInfo::exists(h.path(QStringLiteral("1-TAG/s/") + QLatin1String(f))));
    }

    // Covers a selection that overlaps itself and a run started during the wait. Deleted files
    // stay visible to the scheduler until the clock moves, so they must be withheld from the new
    // run: only c.mp4 may be requested.
    void deleteNodes_pausedFileAndFolderTwice_deletesPartialOnce()
    {
        RunHarness h;
        h.import({h.serve(QStringLiteral("1-TAG/s/a.mp4"), small()), h.serve(QStringLiteral("1-TAG/s/b.mp4"), small()),
                  h.serve(QStringLiteral("1-TAG/t/c.mp4"), small())});
        DownloadNode* a = h.node(QStringLiteral("1-TAG/s/a.mp4"));
        // The paused state and its partial file are made by hand, so no transfer is needed to get
        // there.
        a->status = S::paused;
        const QString part = *a->savePath + QStringLiteral(".part");
        writeBytes(part, "half");
        bool done = false;
        // The folder and a file inside it: each file is taken once.
        h.store->deleteNodes({h.node(QStringLiteral("1-TAG/s")), a}, [&] { done = true; });
        QVERIFY(!done);
        // A start while the files are being deleted does not pick them up again.
        h.store->togglePrimaryAction();
        QTRY_VERIFY_WITH_TIMEOUT(!h.store->isRunning(), 20000);
        QCOMPARE(h.requestsFor(QStringLiteral("1-TAG/s/a.mp4")), 0);
        QCOMPARE(h.requestsFor(QStringLiteral("1-TAG/s/b.mp4")), 0);
        QCOMPARE(h.requestsFor(QStringLiteral("1-TAG/t/c.mp4")), 1);
        // The run has ended but the wait has not, so the partial file must still be untouched.
        QCOMPARE(readBytes(part), QByteArray("half"));
        h.time.advance(120);
        QVERIFY(done);
        QTRY_VERIFY(!QFileInfo::exists(part));
        QCOMPARE(describeFiles(*h.store), tl({"1-TAG/t/c.mp4=completed"}));
    }

    // An empty selection still calls the callback, at once, so a caller waiting for it does not
    // hang. No change is reported and nothing is saved.
    void deleteNodes_emptySelection_changesNothing()
    {
        RunHarness h;
        h.import({QStringLiteral("http://h.a.b/1-TAG/a.mp4")});
        h.changes = 0;
        h.newSaves();
        bool done = false;
        h.store->deleteNodes({}, [&] { done = true; });
        QVERIFY(done);
        QCOMPARE(h.changes, 0);
        QCOMPARE(h.newSaves(), 0u);
    }

    // ------------------------------------------------------------------------------------------
    // Clearing

    void clearAll_duringRun_deletesUnfinishedAndKeepsFinishedOnDisk()
    {
        // Covers the four states a clearing can meet: a file already on disk, one transferring,
        // one paused with a partial file and one queued.
        RunHarness h;
        writeBytes(h.path(QStringLiteral("1-TAG/old.zip")), "old");
        h.import({h.serve(QStringLiteral("1-TAG/old.zip"), small()),
                  h.serve(QStringLiteral("1-TAG/slow.mp4"), slow()),
                  h.serve(QStringLiteral("1-TAG/paused.mp4"), small()),
                  h.serve(QStringLiteral("1-TAG/queued.mp4"), small())});
        h.store->setMaxConcurrent(1);
        DownloadNode* paused = h.node(QStringLiteral("1-TAG/paused.mp4"));
        paused->status = S::paused;
        writeBytes(*paused->savePath + QStringLiteral(".part"), "half");
        // Only the slow file runs: the others are held back behind the limit.
        h.store->togglePrimaryAction();
        QTRY_VERIFY_WITH_TIMEOUT(h.partSize(QStringLiteral("1-TAG/slow.mp4")) > 0, 20000);

        bool done = false;
        h.newSaves();
        h.store->clearAll([&] { done = true; });
        // The run ends inside the call itself; only the deletion of files and rows is left for
        // after the wait.
        QVERIFY(!h.store->isRunning());
        h.time.advance(150);
        QTRY_VERIFY(done);
        QVERIFY(h.store->courses().empty());
        QVERIFY(h.store->canClear());
        QCOMPARE(h.newSaves(), 1u);
        QCOMPARE(h.requestsFor(QStringLiteral("1-TAG/slow.mp4")), 1);
        QCOMPARE(h.requestsFor(QStringLiteral("1-TAG/paused.mp4")), 0);
        // Checked without polling, so the callback must not come before the partial files are
        // gone.
        QVERIFY(!QFileInfo::exists(h.path(QStringLiteral("1-TAG/slow.mp4.part"))));
        QVERIFY(!QFileInfo::exists(h.path(QStringLiteral("1-TAG/paused.mp4.part"))));
        QCOMPARE(readBytes(h.path(QStringLiteral("1-TAG/old.zip"))), QByteArray("old"));
    }

    // A clearing removes the rows it cancelled; links imported during its wait stay.
    void clearAll_linksImportedDuringTheWait_stay()
    {
        // One of the new links goes into 1-TAG, the very course being cleared. The clearing must
        // therefore remove the rows it took at its start, and may not drop whole courses or empty
        // the list at its end.
        RunHarness h;
        h.import({h.serve(QStringLiteral("1-TAG/a.mp4"), slow())});
        h.store->togglePrimaryAction();
        QTRY_VERIFY_WITH_TIMEOUT(h.partSize(QStringLiteral("1-TAG/a.mp4")) > 0, 20000);
        bool done = false;
        h.store->clearAll([&] { done = true; });
        QCOMPARE(h.import({h.serve(QStringLiteral("1-TAG/new.mp4"), small(2000)),
                           h.serve(QStringLiteral("2-TAG/b.mp4"), small(3000))})
                     .added,
                 2);
        h.time.advance(150);
        QTRY_VERIFY(done);
        QCOMPARE(describeFiles(*h.store), tl({"1-TAG/new.mp4=queued", "2-TAG/b.mp4=queued"}));
        QVERIFY(!QFileInfo::exists(h.path(QStringLiteral("1-TAG/a.mp4.part"))));
        PersistenceService::waitForPendingSaves();
        QVERIFY(readBytes(queueFilePath()).contains("new.mp4"));
        QVERIFY(!readBytes(queueFilePath()).contains("a.mp4"));

        // The rows that stayed must also be usable: a run fetches them, so they were not left
        // withheld along with the cancelled ones.
        h.store->togglePrimaryAction();
        QTRY_VERIFY_WITH_TIMEOUT(!h.store->isRunning(), 20000);
        QCOMPARE(describeFiles(*h.store), tl({"1-TAG/new.mp4=completed", "2-TAG/b.mp4=completed"}));
        QCOMPARE(readBytes(h.path(QStringLiteral("1-TAG/new.mp4"))), FaultHttpServer::patternBytes(0, 2000));
    }

    // The last save of the program finishes a removal still waiting for its transfers: its
    // rows and files do not come back at the next start.
    void saveNow_duringARemovalsWait_finishesIt_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::newRow("delete: rows and partial file gone from the saved list and the disk?") << "delete";
        QTest::newRow("clear: rows and partial files gone, finished file kept?") << "clear";
        QTest::newRow("course expired: its unfinished rows and partial files gone?") << "expire";
    }
    // Each case starts a removal and then ends the program without moving the manual clock, so
    // only saveNow can complete it. The result is read back from the queue file and the disk,
    // because that is what the next start would find.
    void saveNow_duringARemovalsWait_finishesIt()
    {
        QFETCH(QString, operation);
        RunHarness h;
        h.store->setMaxConcurrent(6);
        writeBytes(h.path(QStringLiteral("1-TAG/done.zip")), "done");
        QStringList links{h.serve(QStringLiteral("1-TAG/done.zip"), small()),
                          h.serve(QStringLiteral("1-TAG/a.mp4"), slow()),
                          h.serve(QStringLiteral("2-TAG/b.mp4"), slow())};
        if (operation == "expire")
            links.append(h.serve(QStringLiteral("1-TAG/bad.mp4"), failing(403, 300)));
        h.import(links);
        h.store->togglePrimaryAction();
        QTRY_VERIFY_WITH_TIMEOUT(h.partSize(QStringLiteral("1-TAG/a.mp4")) > 0
                                     && h.partSize(QStringLiteral("2-TAG/b.mp4")) > 0,
                                 20000);
        // What the saved list should hold afterwards. It stays empty for clear; for delete and
        // expire, b.mp4 of the other course is left as paused.
        QStringList left;
        if (operation == "delete") {
            h.store->deleteNodes({h.node(QStringLiteral("1-TAG"))});
            left = tl({"2-TAG/b.mp4=paused"});
        } else if (operation == "clear") {
            h.store->clearAll();
        } else {
            // The error status marks the moment the expiry has begun its wait. The finished
            // done.zip keeps its row, while a.mp4 and bad.mp4 must go.
            QTRY_VERIFY_WITH_TIMEOUT(h.node(QStringLiteral("1-TAG/bad.mp4"))->status == S::error, 20000);
            left = tl({"1-TAG/done.zip=existing", "2-TAG/b.mp4=paused"});
        }
        // The program's end: stop, the last save, disposal; the clock never reaches the wait's end.
        if (h.store->isRunning())
            h.store->togglePrimaryAction();
        // The save comes before the disposal because operations on a disposed store do nothing.
        h.store->saveNow();
        h.store->dispose();
        QCOMPARE(h.notices, QStringList{}); // the program is ending: no notice

        const std::optional<PersistedState> saved = PersistenceService::loadFile(queueFilePath());
        QVERIFY(saved);
        QStringList savedFiles;
        for (const auto& root : saved->courses) {
            for (const DownloadNode* f : root->allFiles())
                savedFiles.append(treePath(f) + u'=' + statusText(f->status));
        }
        QCOMPARE(savedFiles, left);
        // No polling here: the program would be gone by now, so the deletion has to be complete
        // when these calls return.
        QVERIFY(!QFileInfo::exists(h.path(QStringLiteral("1-TAG/a.mp4.part"))));
        // The partial file of b.mp4 belongs to a row that is still in the list, so it is kept with
        // it. Only clear covers that course too.
        QCOMPARE(QFileInfo::exists(h.path(QStringLiteral("2-TAG/b.mp4.part"))), operation != "clear");
        QCOMPARE(readBytes(h.path(QStringLiteral("1-TAG/done.zip"))), QByteArray("done"));
    }

    void clearAll_withoutUnfinishedFiles_doesNotWait_data()
    {
        QTest::addColumn<bool>("withFiles");
        QTest::newRow("all finished: list emptied, disk untouched") << true;
        QTest::newRow("empty list: nothing at all") << false;
    }
    // Without unfinished files there is nothing to cancel, so the callback comes inside the call.
    // A list with a finished file gives exactly one change and one save; an empty list gives
    // neither, but its callback still comes.
    void clearAll_withoutUnfinishedFiles_doesNotWait()
    {
        QFETCH(bool, withFiles);
        RunHarness h;
        if (withFiles) {
            writeBytes(h.path(QStringLiteral("1-TAG/a.mp4")), "a");
            h.import({QStringLiteral("http://h.a.b/1-TAG/a.mp4")});
        }
        h.changes = 0;
        h.newSaves();
        bool done = false;
        h.store->clearAll([&] { done = true; });
        QVERIFY(done); // no wait
        QVERIFY(h.store->courses().empty());
        QCOMPARE(h.changes, withFiles ? 1 : 0);
        QCOMPARE(h.newSaves(), withFiles ? 1u : 0u);
        if (withFiles)
            QCOMPARE(readBytes(h.path(QStringLiteral("1-TAG/a.mp4"))), QByteArray("a"));
    }

    // ------------------------------------------------------------------------------------------
    // End of a run, disposal

    void runEnd_savesFinalStatusesAtOnce()
    {
        RunHarness h;
        h.import({h.serve(QStringLiteral("1-TAG/a.zip"), small(3000))});
        h.store->togglePrimaryAction();
        QCOMPARE(h.store->primaryButtonState(), PrimaryButtonState::stop);
        QTRY_VERIFY_WITH_TIMEOUT(!h.store->isRunning(), 20000);
        PersistenceService::waitForPendingSaves();
        QVERIFY(readBytes(queueFilePath()).contains(R"("status":"completed")"));
        QCOMPARE(h.store->primaryButtonState(), PrimaryButtonState::start);
        QCOMPARE(readBytes(h.path(QStringLiteral("1-TAG/a.zip"))), FaultHttpServer::patternBytes(0, 3000));
    }

    // Disposal must cut off three sources of late events: the engine's reports, the store's own
    // delayed work, and calls made afterwards. The refusal is held back for 400 ms so that it is
    // still unanswered when the slow file has its first bytes.
    void dispose_withTransfersInFlight_nothingLateReachesTheStore()
    {
        RunHarness h;
        h.import({h.serve(QStringLiteral("1-TAG/slow.mp4"), slow()), h.serve(QStringLiteral("1-TAG/bad.mp4"),
                                                                               failing(403, 400))});
        h.store->togglePrimaryAction();
        QTRY_VERIFY_WITH_TIMEOUT(h.partSize(QStringLiteral("1-TAG/slow.mp4")) > 0, 20000);
        // Without pending work the later advance would prove nothing, so its presence is checked
        // first.
        QVERIFY(h.time.nextDelay() >= 0); // a redraw and a save are pending
        h.changes = 0;
        h.newSaves();

        h.store->dispose();
        QVERIFY(!h.store->isRunning());
        // The engine reported its cancelled transfers; the released store took no notice.
        QCOMPARE(h.node(QStringLiteral("1-TAG/slow.mp4"))->status, S::paused);
        // Paused and not error: the request was cancelled before its 403 came, so no expiry was
        // started and no notice is due.
        QCOMPARE(h.node(QStringLiteral("1-TAG/bad.mp4"))->status, S::paused);
        QCoreApplication::processEvents();
        // Long enough for the pending redraw and save to come due, had the disposal not dropped
        // them.
        h.time.advance(10000);
        QCOMPARE(h.changes, 0);
        QCOMPARE(h.newSaves(), 0u);
        QCOMPARE(h.notices, QStringList{});
        // Operations after disposal do nothing.
        h.store->togglePrimaryAction();
        QVERIFY(!h.store->isRunning());
        h.store->clearAll();
        QCOMPARE(h.store->allFiles().size(), 2);

        // Destroyed with everything still around it: nothing fires into freed memory.
        h.store.reset();
        QCoreApplication::processEvents();
        h.time.advance(10000);
    }
};

// The guiless main creates a QCoreApplication, which supplies the event loop the transfers need
// without a display. The moc file is included below because a class with Q_OBJECT is defined in
// this source file and not in a header.
QTEST_GUILESS_MAIN(TestDownloadStoreRemoval)
#include "tst_download_store_removal.moc"
