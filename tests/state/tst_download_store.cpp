// The store without transfers: start-up and restart, import outcomes, insertion and ids, free
// names, save paths of hostile links, queue units, folder expansion, counters, notification and
// save timing, the limit and the download folder.

// The test tables are written with plain literals.
#undef QT_NO_CAST_FROM_ASCII

#include "state/store_harness.h"
#include "support/hostile_links.h"

#include <nlohmann/json.hpp>

using namespace store_test;

// Checks the download store's own bookkeeping by playing the parts around it: the user who imports
// and answers, the engine that reports, and the clock. Tests change node fields directly, pass
// them on through nodeChanged() and advance the manual clock to the millisecond at which a redraw
// or save is due. h.changes counts notifications and h.newSaves() gives the saves since its last
// call, so both are reset just before the step being measured. The queue file is shared by the
// tests; init() removes it, and tests of start-up write it before they create a store.
class TestDownloadStore : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { useTestDataFolder(QStringLiteral("download_store")); }
    void init() { removeQueueFile(); }
    void cleanupTestCase()
    {
        removeQueueFile();
        QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).removeRecursively();
    }

    // ------------------------------------------------------------------------------------------
    // Import

    void import_outcomeByCase_data()
    {
        QTest::addColumn<QStringList>("before");   // imported first, every question answered yes
        QTest::addColumn<QStringList>("onDisk");   // files under the download folder
        QTest::addColumn<QStringList>("links");
        QTest::addColumn<bool>("answer");          // to whatever is asked
        QTest::addColumn<int>("added");
        QTest::addColumn<int>("restored");
        QTest::addColumn<QStringList>("questions");
        QTest::addColumn<QStringList>("files");    // the whole list afterwards

        const QString c = QStringLiteral("http://h.a.b/v/1234-web-TAG/s1/");
        // A normal link, with no course segment: n.zip from here is filed as
        // download-folder/a.b/n.zip, under the host without its first label and without the
        // "files" segment.
        const QString n = QStringLiteral("http://h.a.b/files/");
        QTest::newRow("new course links are queued")
            << QStringList{} << QStringList{} << QStringList{c + "l1.mp4", c + "l2.mp4"} << false << 2 << 0
            << QStringList{}
            << QStringList{"1234-web-TAG/s1/l1.mp4=queued", "1234-web-TAG/s1/l2.mp4=queued"};
        // The course question needs all of the pasted links of the course to be listed already.
        // One new link, l2, is enough to skip l1 silently and add 1.
        QTest::newRow("listed links beside new ones are skipped without a question")
            << QStringList{c + "l1.mp4"} << QStringList{} << QStringList{c + "l1.mp4", c + "l2.mp4"} << false << 1
            << 0 << QStringList{}
            << QStringList{"1234-web-TAG/s1/l1.mp4=queued", "1234-web-TAG/s1/l2.mp4=queued"};
        QTest::newRow("whole course again, answered no, changes nothing")
            << QStringList{c + "l1.mp4", c + "l2.mp4"} << QStringList{} << QStringList{c + "l1.mp4", c + "l2.mp4"}
            << false << 0 << 0 << QStringList{"course 1234-web-TAG"}
            << QStringList{"1234-web-TAG/s1/l1.mp4=queued", "1234-web-TAG/s1/l2.mp4=queued"};
        // The copy takes the first free number from 2 on and keeps the folders below it, so s1
        // exists in both courses.
        QTest::newRow("whole course again, answered yes, becomes a renamed copy")
            << QStringList{c + "l1.mp4", c + "l2.mp4"} << QStringList{} << QStringList{c + "l1.mp4", c + "l2.mp4"}
            << true << 2 << 0 << QStringList{"course 1234-web-TAG"}
            << QStringList{"1234-web-TAG/s1/l1.mp4=queued", "1234-web-TAG/s1/l2.mp4=queued",
                           "1234-web-TAG-2/s1/l1.mp4=queued", "1234-web-TAG-2/s1/l2.mp4=queued"};
        // The folder 1234-web-TAG-2 is in nobody's list and holds an unrelated file, yet the
        // number 2 counts as taken, so the copy's files do not mix with what is there.
        QTest::newRow("renamed copy skips a name whose folder is on disk")
            << QStringList{c + "l1.mp4"} << QStringList{"1234-web-TAG-2/keep.txt"} << QStringList{c + "l1.mp4"}
            << true << 1 << 0 << QStringList{"course 1234-web-TAG"}
            << QStringList{"1234-web-TAG/s1/l1.mp4=queued", "1234-web-TAG-3/s1/l1.mp4=queued"};
        // With a number before the tag, the copy is not numbered at the end: 1234-web-56-TAG loses
        // its leading 1234 and gets the 2 in front of 56.
        QTest::newRow("renamed copy of a course numbered before the tag")
            << QStringList{"http://h.a.b/1234-web-56-TAG/x.mp4"} << QStringList{}
            << QStringList{"http://h.a.b/1234-web-56-TAG/x.mp4"} << true << 1 << 0
            << QStringList{"course 1234-web-56-TAG"}
            << QStringList{"1234-web-56-TAG/x.mp4=queued", "web-2-56-TAG/x.mp4=queued"};
        // A restored file is counted in `restored` and not in `added`, so the two links give 1 and
        // 1. No question is asked for it.
        QTest::newRow("course file already on disk is restored")
            << QStringList{} << QStringList{"1234-web-TAG/s1/l1.mp4"} << QStringList{c + "l1.mp4", c + "l2.mp4"}
            << false << 1 << 1 << QStringList{}
            << QStringList{"1234-web-TAG/s1/l1.mp4=existing", "1234-web-TAG/s1/l2.mp4=queued"};
        // For a link already in the list the disk plays no part: the file stays queued instead of
        // becoming existing, and nothing is restored.
        QTest::newRow("listed course with its files on disk still asks")
            << QStringList{c + "l1.mp4"} << QStringList{"1234-web-TAG/s1/l1.mp4"} << QStringList{c + "l1.mp4"}
            << false << 0 << 0 << QStringList{"course 1234-web-TAG"} << QStringList{"1234-web-TAG/s1/l1.mp4=queued"};
        // Unlike a course file, a normal file found on disk is not taken for the same download;
        // the user is asked. The number goes between the base name and the extension.
        QTest::newRow("normal file on disk, answered yes, gets a free name")
            << QStringList{} << QStringList{"download-folder/a.b/n.zip"} << QStringList{n + "n.zip"} << true << 1
            << 0 << QStringList{"normal 1"} << QStringList{"download-folder/a.b/n (2).zip=queued"};
        QTest::newRow("normal file on disk, answered no, is dropped")
            << QStringList{} << QStringList{"download-folder/a.b/n.zip"} << QStringList{n + "n.zip"} << false << 0
            << 0 << QStringList{"normal 1"} << QStringList{};
        QTest::newRow("listed normal file, answered yes, gets a free name")
            << QStringList{n + "n.zip"} << QStringList{} << QStringList{n + "n.zip"} << true << 1 << 0
            << QStringList{"normal 1"}
            << QStringList{"download-folder/a.b/n.zip=queued", "download-folder/a.b/n (2).zip=queued"};
        // Both links end in n.zip and make one question with the count 2. The second name is
        // sought after the first has been inserted, which is why it becomes (3) and not (2) again.
        QTest::newRow("two repeats of one name take the next free names in turn")
            << QStringList{} << QStringList{"download-folder/a.b/n.zip"}
            << QStringList{n + "n.zip", "http://h.a.b/other/n.zip"} << true << 2 << 0 << QStringList{"normal 2"}
            << QStringList{"download-folder/a.b/n (2).zip=queued", "download-folder/a.b/n (3).zip=queued"};
        // m.zip is new, so the no concerns n.zip alone and `added` is still 1.
        QTest::newRow("new normal files go in before the question and stay on no")
            << QStringList{} << QStringList{"download-folder/a.b/n.zip"} << QStringList{n + "n.zip", n + "m.zip"}
            << false << 1 << 0 << QStringList{"normal 1"} << QStringList{"download-folder/a.b/m.zip=queued"};
        // Four nodes enter the tree, but `added` counts the two videos.
        QTest::newRow("subtitles are inserted but not counted")
            << QStringList{} << QStringList{}
            << QStringList{c + "l1.mp4", c + "l1.fa.srt", c + "l2.mp4", c + "l2.en.vtt"} << false << 2 << 0
            << QStringList{}
            << QStringList{"1234-web-TAG/s1/l1.mp4=queued", "1234-web-TAG/s1/l1.fa.srt=queued",
                           "1234-web-TAG/s1/l2.mp4=queued", "1234-web-TAG/s1/l2.en.vtt=queued"};
        // Links are grouped under the place of their group's first link: 2-b-TAG comes first and
        // takes z.mp4 with it, then the normal file, then 1-a-TAG with both of its files.
        QTest::newRow("interleaved courses keep the order of first sight")
            << QStringList{} << QStringList{}
            << QStringList{"http://h.a.b/2-b-TAG/x.mp4", n + "n.zip", "http://h.a.b/1-a-TAG/y.mp4",
                           "http://h.a.b/2-b-TAG/z.mp4", "http://h.a.b/1-a-TAG/w.mp4"}
            << false << 5 << 0 << QStringList{}
            << QStringList{"2-b-TAG/x.mp4=queued", "2-b-TAG/z.mp4=queued", "download-folder/a.b/n.zip=queued",
                           "1-a-TAG/y.mp4=queued", "1-a-TAG/w.mp4=queued"};
        // `added` counts accepted links and not new nodes, so the second copy of the link raises
        // it to 2 although insertion leaves the tree as it was.
        QTest::newRow("the same link twice in one paste is one node counted twice")
            << QStringList{} << QStringList{} << QStringList{c + "l1.mp4", c + "l1.mp4"} << false << 2 << 0
            << QStringList{} << QStringList{"1234-web-TAG/s1/l1.mp4=queued"};
        // No scheme, no file name and no host, in that order.
        QTest::newRow("text without usable links adds nothing")
            << QStringList{} << QStringList{} << QStringList{"not a link", "http://h.a.b/", "http:///x.mp4"} << false
            << 0 << 0 << QStringList{} << QStringList{};
    }
    void import_outcomeByCase()
    {
        QFETCH(QStringList, before);
        QFETCH(QStringList, onDisk);
        QFETCH(QStringList, links);
        QFETCH(bool, answer);
        QFETCH(QStringList, questions);
        QFETCH(QStringList, files);

        StoreHarness h;
        h.useTempFolder();
        // Every question of this setup import is answered yes, whatever the row's own answer is.
        if (!before.isEmpty())
            h.import(before, true, true);
        // Written after the first import, so that `before` files are listed as queued even when
        // the same file lies on disk. The 7 bytes come back below as the size of existing files.
        for (const QString& file : onDisk)
            writeBytes(h.path(file), QByteArray(7, 'x'));
        // Otherwise questions raised by the setup import would be compared too.
        h.questions.clear();

        const ImportResult result = h.import(links, answer, answer);

        QTEST(result.added, "added");
        QTEST(result.restored, "restored");
        QCOMPARE(h.questions, tl(questions));
        QCOMPARE(describeFiles(*h.store), tl(files));
        for (const DownloadNode* f : h.store->allFiles()) {
            // Save paths follow the tree under the download folder, names made safe.
            QStringList parts;
            // ancestors() starts at the direct parent, so prepending puts the course first.
            for (const DownloadNode* a : f->ancestors())
                parts.prepend(CourseUrlParser::sanitizeForFileSystem(a->name));
            // The folders are compared in their sanitised form but the file name as it is, so a
            // file name added to the table must already be fit for the disk.
            QCOMPARE(*f->savePath, h.root() + u'/' + parts.join(u'/') + u'/' + f->name);
            if (f->status == S::existing) {
                // An existing file takes its size from the disk and counts as fully received.
                QCOMPARE(f->totalBytes, 7);
                QCOMPARE(f->receivedBytes, 7);
                QCOMPARE(f->progress, 1.0);
            }
        }
    }

    void import_withCountedLinks_notifiesOnceAndSavesAtOnce()
    {
        StoreHarness h;
        h.useTempFolder();
        h.changes = 0;
        // The result is thrown away on purpose: the call moves the starting point, so that saves
        // made by the setup are not counted below.
        h.newSaves();
        const ImportResult r = h.import({QStringLiteral("http://h.a.b/1-TAG/a.mp4")});
        QCOMPARE(r.added, 1);
        // The clock is not advanced in this test, so a redraw or save left to a timer would be
        // missing here.
        QCOMPARE(h.changes, 1);
        QCOMPARE(h.newSaves(), 1u);
        QVERIFY(readBytes(queueFilePath()).contains("a.mp4"));
    }

    void import_withoutCountedLinks_neitherNotifiesNorSaves_data()
    {
        QTest::addColumn<QStringList>("links");
        QTest::addColumn<int>("nodes");
        // Both subtitles do enter the tree, hence 2 nodes; what decides about the notification and
        // the save is the counts, and those stay at 0.
        QTest::newRow("only subtitles") << QStringList{"http://h.a.b/1-TAG/a.fa.srt", "http://h.a.b/1-TAG/a.en.vtt"} << 2;
        QTest::newRow("nothing usable") << QStringList{"hello", "http://h.a.b/"} << 0;
        // This row name is also compared in the test, which then lists the link beforehand;
        // renaming the row means changing both places.
        QTest::newRow("every question answered no")
            << QStringList{"http://h.a.b/1-TAG/a.mp4", "http://h.a.b/1-TAG/a.mp4"} << 1;
    }
    void import_withoutCountedLinks_neitherNotifiesNorSaves()
    {
        QFETCH(QStringList, links);
        StoreHarness h;
        h.useTempFolder();
        if (QTest::currentDataTag() == QByteArray("every question answered no"))
            h.import({links.first()});
        h.changes = 0;
        h.newSaves();
        // The answers are left at their defaults here, which for the last row means a no to the
        // course question.
        const ImportResult r = h.import(links);
        QCOMPARE(r.added, 0);
        QCOMPARE(r.restored, 0);
        QCOMPARE(h.changes, 0);
        QCOMPARE(h.newSaves(), 0u);
        QTEST(int(h.store->allFiles().size()), "nodes");
    }

    void importFromClipboard_readsLinksLineByLine()
    {
        StoreHarness h;
        h.useTempFolder();
        // One text with words before a link, both kinds of line ending, an empty line, indentation
        // and a scheme in capitals; two links must come out.
        h.clipboard.text = t(QStringLiteral("see http://h.a.b/1-TAG/a.mp4\r\n\r\n  HTTP://h.a.b/1-TAG/b.mp4\n"));
        std::optional<ImportResult> result;
        // No question can come up for new links, so the two question callbacks may stay empty. The
        // result arrives through the event loop and has to be waited for.
        h.store->importFromClipboard({}, {}, [&](ImportResult r) { result = r; });
        QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 10000);
        QCOMPARE(result->added, 2);
        QCOMPARE(describeFiles(*h.store), tl({"1-TAG/a.mp4=queued", "1-TAG/b.mp4=queued"}));

        h.clipboard.text = QStringLiteral("   \n ");
        // With the old result still in place the next wait would end at once and check the first
        // import again.
        result.reset();
        h.store->importFromClipboard({}, {}, [&](ImportResult r) { result = r; });
        QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 10000);
        QCOMPARE(result->added + result->restored, 0);
    }

    // Questions are asked one after another; an answer may come much later, after the list
    // changed under the import.
    void import_answersArrivingLater_actOnTheListAsItIsThen()
    {
        StoreHarness h;
        h.useTempFolder();
        h.import({QStringLiteral("http://h.a.b/1-TAG/a.mp4"), QStringLiteral("http://h.a.b/2-TAG/b.mp4")});

        // The continuations are kept instead of called, so the test decides when the user answers.
        QList<std::function<void(bool)>> pending;
        QStringList asked;
        std::optional<ImportResult> result;
        // Two listed courses with a new normal file and a new course between them: two questions
        // are due, and the new links go in without one.
        h.store->addLinksWithDuplicateHandling(
            tl({"http://h.a.b/1-TAG/a.mp4", "http://h.a.b/files/n.zip", "http://h.a.b/2-TAG/b.mp4",
                "http://h.a.b/3-TAG/c.mp4"}),
            [&](const QString& name, std::function<void(bool)> answer) { asked << name; pending << answer; },
            [&](int count, std::function<void(bool)> answer) { asked << QString::number(count); pending << answer; },
            [&](ImportResult r) { result = r; });
        // The question about 2-TAG is held back until the one about 1-TAG is answered.
        QTRY_COMPARE_WITH_TIMEOUT(asked, tl({"1-TAG"}), 10000);

        // Meanwhile the user deletes the course asked about and progress comes in.
        DownloadNode* b = findNode(*h.store, t(QStringLiteral("2-TAG/b.mp4")));
        // Progress on the other course, reported while the import is waiting, must not disturb it.
        b->status = S::downloading;
        DownloadStoreTestAccess::nodeChanged(*h.store, *b);
        bool deleted = false;
        // The deletion finishes later and tells so through its callback; advancing the clock lets
        // it complete before the answer is given.
        h.store->deleteNodes({findNode(*h.store, t(QStringLiteral("1-TAG")))}, [&] { deleted = true; });
        h.time.advance(200);
        QVERIFY(deleted);

        const std::function<void(bool)> first = pending.takeFirst();
        first(true);
        first(true); // a second call of one continuation counts once
        QTRY_COMPARE_WITH_TIMEOUT(asked, tl({"1-TAG", "2-TAG"}), 10000);
        // With one question still open the import must not report a result yet.
        QVERIFY(!result);
        pending.takeFirst()(false);
        QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 10000);
        QCOMPARE(result->added, 3); // 1-TAG-2/a.mp4, n.zip, c.mp4
        // By now the name 1-TAG is free again, but a yes still means a renamed copy. 2-TAG was
        // there before, and the new roots follow in the order of the paste.
        QCOMPARE(rootNames(*h.store), tl({"2-TAG", "1-TAG-2", "download-folder", "3-TAG"}));
    }

    // ------------------------------------------------------------------------------------------
    // Start-up: what happens before the queue file has been loaded

    // Until the load is in, the file is the user's only copy of the list: nothing replaces it,
    // and what the user did meanwhile is merged into what the load brings.
    void startUp_changesBeforeTheLoad_mergeIntoTheLoadedList_data()
    {
        // The test picks its steps by the text: a start of "import" runs the import and its
        // checks, an end of "quit" saves without waiting for the load, so "import+quit" does both.
        QTest::addColumn<QString>("action");
        QTest::newRow("limit changed while loading: list kept, new limit saved?") << "limit";
        QTest::newRow("folder chosen while loading: list kept, new folder saved?") << "folder";
        QTest::newRow("links imported while loading: classified against the list, under its folder?") << "import";
        QTest::newRow("start pressed while loading: file left alone?") << "start";
        QTest::newRow("quit while loading: file left as it was?") << "quit";
        QTest::newRow("import, then quit while loading: waits for the list, saves both?") << "import+quit";
    }
    void startUp_changesBeforeTheLoad_mergeIntoTheLoadedList()
    {
        QFETCH(QString, action);
        QTemporaryDir saved;
        QTemporaryDir chosen;
        const QString folder = QDir::cleanPath(saved.path());
        // A course of three files, one of them finished, in the folder the user chose long ago.
        const auto record = [&folder](const QString& id, const QString& name, const QString& status) {
            // Link and save path are built from the same name, so an import of that link later
            // finds the file in the loaded list.
            return fileRecord(id, name, t("http://h.a.b/1-TAG/") + name, folder + t("/1-TAG/") + name, status);
        };
        // The limit 3 differs both from the 2 used when the file names none and from the 5 set
        // below, so a lost or overwritten value shows.
        const QByteArray file = queueFileText(
            folder, 3,
            {folderRecord("0", t("1-TAG"),
                          {record("1", "a.mp4", "completed"), record("2", "b.mp4", "paused"),
                           record("3", "c.mp4", "queued")})});
        writeBytes(queueFilePath(), file);
        const QStringList loadedFiles = tl({"1-TAG/a.mp4=completed", "1-TAG/b.mp4=paused", "1-TAG/c.mp4=queued"});

        StoreHarness h;
        // h is wanted for its clock, clipboard and picker; its own store goes, so that the one
        // made below can be used before its load is delivered.
        h.store.reset();
        h.picker.answer = QDir::cleanPath(chosen.path());
        // Declared after h and therefore destroyed before the clock, clipboard and picker it was
        // given.
        auto store = std::make_unique<DownloadStore>(h.time, h.clipboard, h.picker);
        std::optional<ImportResult> imported;
        // b.mp4 is in the file, d.mp4 is new in the same course and e.mp4 opens a course. Judged
        // against an empty list all three would count; against the loaded one, 2 do.
        const QStringList links = tl({"http://h.a.b/1-TAG/b.mp4", "http://h.a.b/1-TAG/d.mp4",
                                      "http://h.a.b/2-TAG/e.mp4"});
        const auto courseQuestion = [&h](const QString& name, std::function<void(bool)> answer) {
            h.questions.append("course " + name);
            answer(false);
        };

        // Nothing of the load has been delivered yet: it needs the event loop.
        if (action == "limit")
            store->setMaxConcurrent(5);
        if (action == "folder")
            store->pickDownloadPath();
        if (action.startsWith("import"))
            store->addLinksWithDuplicateHandling(links, courseQuestion, {}, [&](ImportResult r) { imported = r; });
        if (action == "start")
            store->togglePrimaryAction();
        // Had the action started a save, it would be written once this returns, so equal bytes
        // mean that nothing replaced the file.
        PersistenceService::waitForPendingSaves();
        QCOMPARE(readBytes(queueFilePath()), file);

        if (action == "quit") {
            // Nothing to merge: the file already holds the list, and stays as it is.
            store->saveNow();
            store->dispose();
            PersistenceService::waitForPendingSaves();
            // Byte for byte, so even a rewrite of the same list in another layout would fail.
            QCOMPARE(readBytes(queueFilePath()), file);
            return;
        }
        if (action.endsWith("quit")) {
            // No event loop has turned since the store was made, so saveNow() itself has to bring
            // the load in and merge the import before it writes; isLoaded() is checked right after
            // it.
            store->saveNow();
        } else {
            QVERIFY(QTest::qWaitFor([&store] { return store->isLoaded(); }, 10000));
            PersistenceService::waitForPendingSaves();
        }
        QVERIFY(store->isLoaded());
        QStringList expectedFiles = loadedFiles;
        if (action.startsWith("import")) {
            // b.mp4 is known from the loaded list; d.mp4 joins the loaded course.
            QTRY_VERIFY_WITH_TIMEOUT(imported.has_value(), 10000);
            PersistenceService::waitForPendingSaves(); // the import's own save
            QCOMPARE(imported->added, 2);
            // Files are listed course by course, so d.mp4 comes at index 3, behind the three
            // loaded files of 1-TAG and before 2-TAG.
            expectedFiles.insert(3, t("1-TAG/d.mp4=queued"));
            expectedFiles.append(t("2-TAG/e.mp4=queued"));
            // The link was handed over before the folder was known, yet it is filed under the
            // folder from the queue file and not under the platform's.
            QCOMPARE(*findNode(*store, t("2-TAG/e.mp4"))->savePath, folder + t("/2-TAG/e.mp4"));
            QCOMPARE(rootNames(*store), tl({"1-TAG", "2-TAG"}));
        }
        QCOMPARE(describeFiles(*store), expectedFiles);
        const QString expectedFolder = action == "folder" ? QDir::cleanPath(chosen.path()) : folder;
        const int expectedLimit = action == "limit" ? 5 : 3;
        QCOMPARE(store->downloadRoot(), std::optional<QString>(expectedFolder));
        QCOMPARE(int(store->maxConcurrent()), expectedLimit);
        // The store and its manager each answer for the limit, so both must have taken the merged
        // value.
        QCOMPARE(int(DownloadStoreTestAccess::manager(*store).maxConcurrent()), expectedLimit);

        // What the file holds now: the loaded list with every change made meanwhile.
        const std::optional<PersistedState> state = PersistenceService::loadFile(queueFilePath());
        // Read back from disk, because the store in memory could be right while the file still
        // lacks the merge.
        QVERIFY(state);
        QCOMPARE(state->downloadRoot, std::optional<QString>(expectedFolder));
        QCOMPARE(state->maxConcurrent, std::optional<qint64>(expectedLimit));
        QStringList savedFiles;
        for (const auto& root : state->courses) {
            for (const DownloadNode* f : root->allFiles())
                savedFiles.append(treePath(f) + u'=' + statusText(f->status));
        }
        QCOMPARE(savedFiles, expectedFiles);
        // Every node has an id of its own.
        QSet<QString> ids;
        int nodes = 0;
        std::function<void(const DownloadNode&)> walk = [&](const DownloadNode& n) {
            ids.insert(n.id);
            ++nodes;
            for (const auto& c : n.children)
                walk(*c);
        };
        for (const auto& root : store->courses())
            walk(*root);
        QCOMPARE(ids.size(), nodes);
    }

    // A file with repeated ids (hand-written, or by an older version): each node gets its own,
    // and the first holder of an id keeps it.
    void startUp_repeatedIdsInTheFile_becomeUnique()
    {
        // Ids in file order: c 0, a 1, b 1, d 0, e 5. The files a and b have no status.
        writeBytes(queueFilePath(),
                   R"({"courses":[{"id":"0","name":"c","type":"folder","children":[)"
                   R"({"id":"1","name":"a.mp4","type":"video","url":"u1","savePath":"/x/a.mp4"},)"
                   R"({"id":"1","name":"b.mp4","type":"video","url":"u2","savePath":"/x/b.mp4"}]},)"
                   R"({"id":"0","name":"d","type":"folder","children":[)"
                   R"({"id":"5","name":"e.mp4","type":"video","url":"u3","savePath":"/x/e.mp4","status":"paused"}]}]})");
        StoreHarness h;
        QStringList ids;
        std::function<void(const DownloadNode&)> walk = [&](const DownloadNode& n) {
            ids.append(n.name + u'=' + n.id);
            for (const auto& c : n.children) {
                // Loading has to link each child to the node that really holds it.
                QCOMPARE(c->parent, &n);
                walk(*c);
            }
        };
        for (const auto& root : h.store->courses())
            walk(*root);
        // The second holders, b and d, are renumbered from above the largest id in the whole file:
        // 5 is e's, though e comes last, so b gets 6 and d gets 7.
        QCOMPARE(ids, QStringList({"c=0", "a.mp4=1", "b.mp4=6", "d=7", "e.mp4=5"}));
        // A file record without a status is loaded as queued.
        QCOMPARE(describeFiles(*h.store), QStringList({"c/a.mp4=queued", "c/b.mp4=queued", "d/e.mp4=paused"}));
        h.useTempFolder();
        h.import({QStringLiteral("http://h.a.b/9-TAG/z.mp4")});
        // The counter goes on behind the ids handed out during loading: after 7 the new course
        // gets 8.
        QCOMPARE(h.store->courses().back()->id, QStringLiteral("8"));
    }

    // No link, however crafted, files anything outside the download folder.
    void import_hostileLink_staysInsideDownloadFolder_data()
    {
        QTest::addColumn<QString>("link");
        for (const HostileLink& row : hostileLinks())
            QTest::newRow(row.name) << row.link;
    }
    void import_hostileLink_staysInsideDownloadFolder()
    {
        QFETCH(QString, link);
        StoreHarness h;
        h.useTempFolder();
        // Twice, so that the renamed copies and free names are checked too.
        h.import({link}, true, true);
        h.import({link}, true, true);
        // With an empty list the loop below would check nothing and the row would pass.
        QVERIFY(!h.store->allFiles().isEmpty());
        // The temporary folder may itself be reached through a symbolic link; the resolved path is
        // what the written files can be compared with.
        const QString root = QFileInfo(h.root()).canonicalFilePath();
        for (const DownloadNode* f : h.store->allFiles()) {
            const QString path = *f->savePath;
            // Cleaning first resolves any ".." in the text. The added slash matters: without it a
            // neighbour whose name merely begins with the folder's name would pass.
            QVERIFY2(QDir::cleanPath(path).startsWith(h.root() + u'/'), qPrintable(path));
            // On disk: the file the engine would write lands below the folder.
            QVERIFY2(QDir().mkpath(QFileInfo(path).absolutePath()), qPrintable(path));
            writeBytes(path + QStringLiteral(".part"), "x");
            // canonicalFilePath() is empty for a file that does not exist, which is why emptiness
            // is checked along with the prefix.
            const QString written = QFileInfo(path + QStringLiteral(".part")).canonicalFilePath();
            QVERIFY2(!written.isEmpty() && written.startsWith(root + u'/'), qPrintable(path));
        }
    }

    // A file name of white space only sanitises to nothing; its file must not take the path of
    // the folder it lies in (the folder could then not be made, or the file not be renamed).
    void import_blankFileName_getsAFileOfItsOwn()
    {
        StoreHarness h;
        h.useTempFolder();
        h.import({QStringLiteral("http://h.a.b/1-TAG/s1/%20%20"), QStringLiteral("http://h.a.b/1-TAG/s1/a.mp4")});
        QCOMPARE(h.store->allFiles().size(), 2);
        const QString blank = *h.store->allFiles().at(0)->savePath;
        // The tree keeps the decoded name of two spaces, while the save path gets "_" in its
        // place.
        QCOMPARE(h.store->allFiles().at(0)->name, QStringLiteral("  "));
        QCOMPARE(blank, h.path(QStringLiteral("1-TAG/s1/_")));
        // Both files can be written side by side.
        for (const DownloadNode* f : h.store->allFiles()) {
            // If the blank file had taken the path of s1, either this folder or that file could
            // not be made, depending on which came first.
            QVERIFY(QDir().mkpath(QFileInfo(*f->savePath).absolutePath()));
            writeBytes(*f->savePath, "x");
        }
        QVERIFY(QFileInfo(blank).isFile());
        QVERIFY(QFileInfo(h.path(QStringLiteral("1-TAG/s1/a.mp4"))).isFile());
    }

    // ------------------------------------------------------------------------------------------
    // Insertion, ids and names

    void insert_firstImport_drawsIdsInCreationOrder()
    {
        StoreHarness h;
        h.useTempFolder();
        h.import({QStringLiteral("http://h.a.b/1-TAG/s1/a.mp4"), QStringLiteral("http://h.a.b/1-TAG/s1/b.mp4")});
        const DownloadNode* root = h.store->courses().front().get();
        // A parent draws its id before its children: course 0, s1 1, a.mp4 2, b.mp4 3. The second
        // link finds both folders and draws one id.
        QCOMPARE(root->id, QStringLiteral("0"));
        QCOMPARE(root->children.front()->id, QStringLiteral("1"));
        QCOMPARE(root->children.front()->children[0]->id, QStringLiteral("2"));
        QCOMPARE(root->children.front()->children[1]->id, QStringLiteral("3"));
        QVERIFY(root->isExpanded);
        // Course names are matched exactly: another letter case is another course.
        const QString lower = QStringLiteral("1-") + CourseUrlParser::siteTag.toLower();
        h.import({QStringLiteral("http://h.a.b/") + lower + QStringLiteral("/s1/a.mp4")});
        QCOMPARE(rootNames(*h.store), QStringList({t(QStringLiteral("1-TAG")), lower}));
    }

    void insert_sameLinkAgainInItsFolder_changesNothing()
    {
        StoreHarness h;
        h.useTempFolder();
        const ParsedLink link = *CourseUrlParser::parse(t(QStringLiteral("http://h.a.b/1-TAG/a:b/x.mp4")));
        // Goes straight to insertion, past the duplicate handling of an import, so that
        // insertion's own check is what is tested.
        DownloadStoreTestAccess::insert(*h.store, link, h.root(), S::queued);
        const qint64 counter = DownloadStoreTestAccess::idCounter(*h.store);
        DownloadStoreTestAccess::insert(*h.store, link, h.root(), S::queued);
        // The repeat must not even draw an id, so the check has to come before the node is made.
        QCOMPARE(DownloadStoreTestAccess::idCounter(*h.store), counter);
        QCOMPARE(h.store->allFiles().size(), 1);
        // The tree keeps the decoded name; the disk gets the safe one.
        QCOMPARE(treePath(h.store->allFiles().first()), t(QStringLiteral("1-TAG/a:b/x.mp4")));
        QCOMPARE(*h.store->allFiles().first()->savePath, h.root() + t(QStringLiteral("/1-TAG/a_b/x.mp4")));
        // Known size only for files already on disk.
        ParsedLink other = link;
        other.fileName = QStringLiteral("y.mp4");
        DownloadStoreTestAccess::insert(*h.store, other, h.root(), S::queued, 1048576);
        QCOMPARE(h.store->allFiles().last()->totalBytes, 0);
    }

    void insert_afterRestart_continuesAfterLargestId_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("firstNewId");
        // The ids are out of order and one is not a number. The largest number, 12, decides, "x9"
        // is passed over, and the next node gets 13.
        const QByteArray tree =
            R"({"courses":[{"id":"3","name":"c","type":"folder","isExpanded":true,"children":[)"
            R"({"id":"12","name":"a.mp4","type":"video","url":"u1","savePath":"/x/a.mp4","status":"completed"},)"
            R"({"id":"7","name":"b.mp4","type":"video","url":"u2","savePath":"/x/b.mp4","status":"downloading"},)"
            R"({"id":"x9","name":"c.mp4","type":"video","url":"u3","savePath":"/x/c.mp4"}]}]})";
        QTest::newRow("ids 3, 12, 7 and a non-number") << tree << QStringLiteral("13");
        QTest::newRow("no file") << QByteArray() << QStringLiteral("0");
        // A file of white space is different from a missing one: it exists and has to be read, but
        // must lead to the same fresh start.
        QTest::newRow("empty file") << QByteArray(" \n") << QStringLiteral("0");
    }
    void insert_afterRestart_continuesAfterLargestId()
    {
        QFETCH(QByteArray, file);
        // A null array stands for no file at all; the row for the empty file is not null and does
        // get written.
        if (!file.isNull())
            writeBytes(queueFilePath(), file);
        StoreHarness h;
        h.useTempFolder();
        h.import({QStringLiteral("http://h.a.b/9-TAG/z.mp4")});
        // The new course is the last root and the first node made after the load, so it holds the
        // first new id.
        QTEST(h.store->courses().back()->id, "firstNewId");
    }

    void withUniqueFileName_firstFreeCandidate_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QStringList>("onDisk");   // names in the target folder
        QTest::addColumn<QStringList>("inTree");   // names already in the tree folder
        QTest::addColumn<QString>("expected");
        using Q = QString;
        // The result is numbered even though nothing holds the plain name here: the search starts
        // at (2) and does not try the original name.
        QTest::newRow("plain video") << Q("lesson1.mp4") << QStringList{} << QStringList{} << Q("lesson1 (2).mp4");
        // (2) is taken on disk and (3) in the tree; a search in one place alone would stop at a
        // name the other already holds.
        QTest::newRow("taken on disk and in the tree")
            << Q("lesson1.mp4") << QStringList{"lesson1 (2).mp4"} << QStringList{"lesson1 (3).mp4"} << Q("lesson1 (4).mp4");
        QTest::newRow("no extension") << Q("readme") << QStringList{} << QStringList{} << Q("readme (2)");
        // Only the part after the last dot counts as the extension, so the number lands behind
        // ".tar".
        QTest::newRow("two extensions") << Q("archive.tar.gz") << QStringList{} << QStringList{} << Q("archive.tar (2).gz");
        // The extension is empty here and its dot is dropped with it.
        QTest::newRow("ending in a dot") << Q("lesson.") << QStringList{} << QStringList{} << Q("lesson (2)");
        QTest::newRow("letter case of the extension kept") << Q("A.MP4") << QStringList{"A (2).MP4"} << QStringList{}
                                                           << Q("A (3).MP4");
    }
    void withUniqueFileName_firstFreeCandidate()
    {
        QFETCH(QString, fileName);
        QFETCH(QStringList, onDisk);
        QFETCH(QStringList, inTree);
        StoreHarness h;
        h.useTempFolder();
        const ParsedLink link = *CourseUrlParser::parse(t(QStringLiteral("http://h.a.b/1-TAG/s/")) + fileName);
        for (const QString& name : inTree) {
            ParsedLink copy = link;
            copy.fileName = name;
            // Gives each listed copy a link of its own, different from the one being renamed.
            copy.url += QStringLiteral("?") + name;
            DownloadStoreTestAccess::insert(*h.store, copy, h.root(), S::queued);
        }
        for (const QString& name : onDisk)
            writeBytes(h.path(QStringLiteral("1-TAG/s/") + name), "x");
        const ParsedLink unique = DownloadStoreTestAccess::withUniqueFileName(*h.store, link, h.root());
        QTEST(unique.fileName, "expected");
        // Only the file name may change: the link must still fetch the same file, into the same
        // course and folder.
        QCOMPARE(unique.url, link.url);
        QCOMPARE(unique.courseName, link.courseName);
        QCOMPARE(unique.folderSegments, link.folderSegments);
    }

    // ------------------------------------------------------------------------------------------
    // Queue units

    void buildQueueUnits_orderAndPairing_data()
    {
        QTest::addColumn<QStringList>("paths");  // after "1-TAG/", in insertion order
        QTest::addColumn<QStringList>("units");  // names joined by "+"
        QTest::newRow("empty list") << QStringList{} << QStringList{};
        // A subtitle joins its video when the name is the video's base name, a language and .vtt
        // or .srt, as in "Lesson 1" + ".fa" + ".vtt". Left alone are "Lesson 1.vtt" without a
        // language, the one with a small l, and the .ass file. The video leads its unit although
        // it was inserted second.
        QTest::newRow("video with its subtitles, others alone")
            << QStringList{"Lesson 1.fa.vtt", "Lesson 1.mp4", "Lesson 1.vtt", "notes.pdf", "Lesson 1.EN.srt",
                           "lesson 1.fa.vtt", "Lesson 1.fa.ass"}
            << QStringList{"Lesson 1.mp4+Lesson 1.fa.vtt+Lesson 1.EN.srt", "Lesson 1.vtt", "notes.pdf",
                           "lesson 1.fa.vtt", "Lesson 1.fa.ass"};
        QTest::newRow("dotted video name") << QStringList{"a.b.mp4", "a.b.en.vtt"} << QStringList{"a.b.mp4+a.b.en.vtt"};
        // One subtitle may stand in two units, so the units cannot be added up to get the number
        // of files.
        QTest::newRow("subtitle matching two videos")
            << QStringList{"a.mp4", "a.en.srt", "a.mkv"} << QStringList{"a.mp4+a.en.srt", "a.mkv+a.en.srt"};
        // top.mp4 comes before top.zip although it was inserted later, since videos go ahead of
        // other files within a folder. Then s1 is finished, deep included, before s2 begins.
        QTest::newRow("own files before sub-folders, sub-folders in order")
            << QStringList{"s1/x.mp4", "top.zip", "s2/y.mp4", "top.mp4", "s1/z.zip", "s1/deep/d.mp4"}
            << QStringList{"top.mp4", "top.zip", "x.mp4", "z.zip", "d.mp4", "y.mp4"};
        QTest::newRow("no pairing across folders")
            << QStringList{"s1/a.mp4", "s2/a.fa.srt"} << QStringList{"a.mp4", "a.fa.srt"};
        // Without a video in the folder each subtitle becomes a unit of its own instead of being
        // left out.
        QTest::newRow("folder of subtitles only") << QStringList{"s/a.fa.srt", "s/b.en.srt"}
                                                  << QStringList{"a.fa.srt", "b.en.srt"};
    }
    void buildQueueUnits_orderAndPairing()
    {
        QFETCH(QStringList, paths);
        StoreHarness h;
        h.useTempFolder();
        QStringList links;
        // A space cannot stand in the link as it is; the parser decodes it back, so the units show
        // it again.
        for (const QString& p : paths)
            links.append(QStringLiteral("http://h.a.b/1-TAG/") + QString(p).replace(u' ', QStringLiteral("%20")));
        h.import(links);
        // Finished files are units too.
        if (!h.store->allFiles().isEmpty())
            h.store->allFiles().first()->status = S::completed;
        QStringList units;
        for (const QueueUnit& unit : DownloadStoreTestAccess::buildQueueUnits(*h.store)) {
            QStringList names;
            for (const DownloadNode* n : unit)
                names.append(n->name);
            units.append(names.join(u'+'));
        }
        QTEST(units, "units");
    }

    // ------------------------------------------------------------------------------------------
    // Expansion and counters

    void defaultExpansion_afterImport_data()
    {
        QTest::addColumn<int>("limit");
        QTest::addColumn<QStringList>("paths");      // after "1-TAG/"
        QTest::addColumn<QStringList>("onDisk");     // files present before the import
        QTest::addColumn<QStringList>("open");       // sub-folders open afterwards
        // a1 and a2 use up the limit of 2, so B, which holds the third file, stays closed.
        QTest::newRow("first queued files open their folders")
            << 2 << QStringList{"A/a1.mp4", "A/a2.mp4", "B/b1.mp4"} << QStringList{} << QStringList{"A"};
        QTest::newRow("a higher limit opens more") << 3 << QStringList{"A/a1.mp4", "A/a2.mp4", "B/b1.mp4"}
                                                   << QStringList{} << QStringList{"A", "B"};
        // r.mp4 lies directly in the course and is looked at before A, although it was pasted
        // second; it takes the single place.
        QTest::newRow("files in the root come first and use up the limit")
            << 1 << QStringList{"A/a1.mp4", "r.mp4"} << QStringList{} << QStringList{};
        // a1 and b1 are found on disk and open A and B for free; c1 is the first queued file and
        // takes the one place.
        QTest::newRow("finished files open their folders without using up the limit")
            << 1 << QStringList{"A/a1.mp4", "B/b1.mp4", "C/c1.mp4"} << QStringList{"A/a1.mp4", "B/b1.mp4"}
            << QStringList{"A", "B", "C"};
        // The subtitle neither opens its folder nor takes a place. Had it used one, a.mp4 would
        // still fit into the limit of 2, but S would be open.
        QTest::newRow("a folder of subtitles stays closed")
            << 2 << QStringList{"S/a.fa.srt", "A/a.mp4"} << QStringList{} << QStringList{"A"};
        QTest::newRow("nested folders open on the path")
            << 1 << QStringList{"A/B/x.mp4", "C/y.mp4"} << QStringList{} << QStringList{"A", "A/B"};
    }
    void defaultExpansion_afterImport()
    {
        QFETCH(int, limit);
        QFETCH(QStringList, paths);
        QFETCH(QStringList, onDisk);
        StoreHarness h;
        h.useTempFolder();
        // Set before the import, because that is when the folders are opened by the limit in
        // force.
        h.store->setMaxConcurrent(limit);
        for (const QString& p : onDisk)
            writeBytes(h.path(QStringLiteral("1-TAG/") + p), "x");
        QStringList links;
        for (const QString& p : paths)
            links.append(QStringLiteral("http://h.a.b/1-TAG/") + p);
        h.import(links);
        const DownloadNode* root = h.store->courses().front().get();
        QVERIFY(root->isExpanded);
        QStringList open;
        // Paths are built without the course name and a folder is noted before its sub-folders,
        // which gives "A" and then "A/B" as in the table.
        std::function<void(const DownloadNode*, const QString&)> walk = [&](const DownloadNode* n, const QString& prefix) {
            for (const auto& c : n->children) {
                if (c->type != NodeType::folder)
                    continue;
                const QString p = prefix.isEmpty() ? c->name : prefix + u'/' + c->name;
                if (c->isExpanded)
                    open.append(p);
                walk(c.get(), p);
            }
        };
        walk(root, QString());
        QTEST(open, "open");
    }

    void defaultExpansion_reappliedToTouchedCourseOnly()
    {
        StoreHarness h;
        h.useTempFolder();
        // With one place the first folder of each course opens, A and C, which leaves B and D
        // closed for the user to open.
        h.store->setMaxConcurrent(1);
        h.import({QStringLiteral("http://h.a.b/1-TAG/A/a.mp4"), QStringLiteral("http://h.a.b/1-TAG/B/b.mp4"),
                  QStringLiteral("http://h.a.b/2-TAG/C/c.mp4"), QStringLiteral("http://h.a.b/2-TAG/D/d.mp4")});
        DownloadNode* b = findNode(*h.store, t(QStringLiteral("1-TAG/B")));
        DownloadNode* d = findNode(*h.store, t(QStringLiteral("2-TAG/D")));
        h.store->toggleFolderExpanded(b);
        h.store->toggleFolderExpanded(d);
        QVERIFY(b->isExpanded && d->isExpanded);
        h.import({QStringLiteral("http://h.a.b/1-TAG/A/a2.mp4")});
        QVERIFY(!b->isExpanded); // closed again by the default rule
        QVERIFY(d->isExpanded);  // another course keeps the user's layout
    }

    void liveExpansion_followsAggregateStatus()
    {
        StoreHarness h;
        h.useTempFolder();
        h.import({QStringLiteral("http://h.a.b/1-TAG/A/a.mp4"), QStringLiteral("http://h.a.b/1-TAG/A/a.fa.srt"),
                  QStringLiteral("http://h.a.b/1-TAG/B/b.mp4")});
        DownloadNode* root = h.store->courses().front().get();
        DownloadNode* a = findNode(*h.store, t(QStringLiteral("1-TAG/A/a.mp4")));
        DownloadNode* sub = findNode(*h.store, t(QStringLiteral("1-TAG/A/a.fa.srt")));
        DownloadNode* folderA = a->parent;
        // Closed by hand, so that the report of a download has something to open.
        folderA->isExpanded = false;
        a->status = S::downloading;
        DownloadStoreTestAccess::nodeChanged(*h.store, *a);
        QVERIFY(folderA->isExpanded);
        a->status = S::completed;
        DownloadStoreTestAccess::nodeChanged(*h.store, *a);
        QVERIFY(folderA->isExpanded); // the subtitle is not finished yet: unchanged
        sub->status = S::completed;
        DownloadStoreTestAccess::nodeChanged(*h.store, *sub);
        QVERIFY(!folderA->isExpanded);
        QVERIFY(root->isExpanded); // B is still queued
        folderA->isExpanded = true; // opened by hand: stays open until a report from inside
        DownloadNode* b = findNode(*h.store, t(QStringLiteral("1-TAG/B/b.mp4")));
        b->status = S::existing;
        // Existing counts as finished like completed, so the whole course is done and closes.
        // Folder A is not on the way from b.mp4 to the course and is left alone.
        DownloadStoreTestAccess::nodeChanged(*h.store, *b);
        QVERIFY(!root->isExpanded);
        QVERIFY(folderA->isExpanded);
    }

    // Steps: "report X" (the engine reports a changed field of file X, here a status),
    // "downloading X" (the same, X now downloading), "moved X" (X finished under another name),
    // "toggle F" (the user opens or closes folder F). Folder A starts open, B closed. Each
    // notification is written as "shape" or the names of its nodes.
    void notification_saysWhatChanged_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("notifications");
        QTest::newRow("two files report in one turn: one notification naming both?")
            << QStringList{"report a.mp4", "report b.mp4", "report a.mp4"} << QStringList{"a.mp4 b.mp4"};
        QTest::newRow("a report, then a file takes another name in the same turn: shape?")
            << QStringList{"report a.mp4", "moved b.mp4"} << QStringList{"shape"};
        // Opening B adds rows to the list, so naming the file would not be enough.
        QTest::newRow("a report opens its closed folder: shape?")
            << QStringList{"downloading b.mp4"} << QStringList{"shape"};
        QTest::newRow("a report in a folder the user opened: only the file?")
            << QStringList{"toggle B", "downloading b.mp4"} << QStringList{"shape", "b.mp4"};
        QTest::newRow("a report in an open folder: only the file?")
            << QStringList{"downloading a.mp4"} << QStringList{"a.mp4"};
        // The toggle notifies at once and covers the report before it. The redraw already
        // scheduled for the report still comes, with nothing left to name, hence the empty second
        // entry.
        QTest::newRow("a report, then a folder opened: the report taken in by the opening?")
            << QStringList{"report a.mp4", "toggle B"} << QStringList{"shape", ""};
        // In this order the report comes after the toggle's notification and needs its own.
        QTest::newRow("a folder opened, then a report: the report comes on its own?")
            << QStringList{"toggle B", "report a.mp4"} << QStringList{"shape", "a.mp4"};
    }
    void notification_saysWhatChanged()
    {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, notifications);
        StoreHarness h;
        h.useTempFolder();
        h.import({QStringLiteral("http://h.a.b/1-TAG/A/a.mp4"), QStringLiteral("http://h.a.b/1-TAG/B/b.mp4")});
        DownloadNode* folderA = findNode(*h.store, t(QStringLiteral("1-TAG/A")));
        // Which folders the import opens depends on the limit, so both are brought to the state
        // the steps assume.
        if (!folderA->isExpanded)
            h.store->toggleFolderExpanded(folderA);
        DownloadNode* folderB = findNode(*h.store, t(QStringLiteral("1-TAG/B")));
        if (folderB->isExpanded)
            h.store->toggleFolderExpanded(folderB);
        // Lets redraws left over from the setup run out before the recording begins.
        h.time.advance(1000);
        QStringList seen;
        QObject::connect(h.store.get(), &DownloadStore::changed, h.store.get(),
                         [&seen](const DownloadStore::Change& change) {
            QStringList names;
            for (const DownloadNode* node : change.nodes)
                names.append(node->name);
            // Sorted, so that the expected text does not depend on the order in which the nodes
            // are handed over.
            names.sort();
            seen.append(change.shape ? QStringLiteral("shape") : names.join(u' '));
        });
        for (const QString& step : std::as_const(steps)) {
            const QString what = step.section(u' ', 0, 0);
            const QString name = step.section(u' ', 1);
            // The folder is the file name's first letter in upper case: "b.mp4" gives
            // 1-TAG/B/b.mp4, while a bare "B" gives the folder 1-TAG/B.
            const QString path = name.endsWith(QStringLiteral(".mp4"))
                                     ? QStringLiteral("1-TAG/%1/%2").arg(name.at(0).toUpper(), name)
                                     : QStringLiteral("1-TAG/") + name;
            DownloadNode* node = findNode(*h.store, t(path));
            QVERIFY2(node, qPrintable(step));
            if (what == u"report") {
                // Switches between queued and paused, so every report carries a real change, and
                // neither status opens or closes a folder.
                node->status = node->status == S::queued ? S::paused : S::queued;
                DownloadStoreTestAccess::nodeChanged(*h.store, *node);
            } else if (what == u"downloading") {
                node->status = S::downloading;
                DownloadStoreTestAccess::nodeChanged(*h.store, *node);
            } else if (what == u"moved") {
                // Calls the manager's callback by hand; the node keeps its name, since the kind of
                // notification is all that is checked.
                DownloadStoreTestAccess::manager(*h.store).onNodeMoved(*node);
            } else {
                h.store->toggleFolderExpanded(node);
            }
        }
        // The clock stands still during the steps, so they share one turn and what they scheduled
        // comes out here together.
        h.time.advance(1000);
        QCOMPARE(seen, notifications);
    }

    void toggleFolderExpanded_redrawsWithoutSaving()
    {
        StoreHarness h;
        h.useTempFolder();
        h.import({QStringLiteral("http://h.a.b/1-TAG/A/a.mp4")});
        h.changes = 0;
        h.newSaves();
        h.store->toggleFolderExpanded(h.store->courses().front().get());
        // Counted before the clock moves: a toggle redraws at once and does not wait the 120 ms of
        // a report.
        QCOMPARE(h.changes, 1);
        // Well past the 2 s after which a change worth saving would have been written.
        h.time.advance(5000);
        QCOMPARE(h.newSaves(), 0u);
    }

    void counters_countVisibleFilesOnly()
    {
        StoreHarness h;
        h.useTempFolder();
        h.import({QStringLiteral("http://h.a.b/1-TAG/a.mp4"), QStringLiteral("http://h.a.b/1-TAG/a.fa.srt"),
                  QStringLiteral("http://h.a.b/1-TAG/b.zip"), QStringLiteral("http://h.a.b/1-TAG/c.mp4"),
                  QStringLiteral("http://h.a.b/1-TAG/d.mp4")});
        // In the order of the links: a.mp4, a.fa.srt, b.zip, c.mp4, d.mp4.
        const QList<DownloadNode*> files = h.store->allFiles();
        files[0]->status = S::downloading;
        files[1]->status = S::downloading; // subtitle: not counted
        files[2]->status = S::existing;
        files[3]->status = S::completed;
        QCOMPARE(h.store->visibleFiles().size(), 4);
        QCOMPARE(h.store->countQueued(), 1);
        QCOMPARE(h.store->countDownloading(), 1);
        // b.zip was found on disk and c.mp4 was downloaded; both count as completed. d.mp4 is the
        // one still queued.
        QCOMPARE(h.store->countCompleted(), 2);
        // All four in one walk, as the counters' row reads them.
        const DownloadStore::Counts counts = h.store->counts();
        QCOMPARE(counts.queued, 1);
        QCOMPARE(counts.downloading, 1);
        QCOMPARE(counts.completed, 2);
        QCOMPARE(counts.failed, 0);
        files[4]->status = S::error;
        QCOMPARE(h.store->counts().failed, 1);
        // The failed file leaves the queued count and does not stay in both.
        QCOMPARE(h.store->counts().queued, 0);
        QVERIFY(h.store->hasAnyFiles());

        removeQueueFile(); // the next store starts empty
        StoreHarness subtitlesOnly;
        subtitlesOnly.useTempFolder();
        subtitlesOnly.import({QStringLiteral("http://h.a.b/1-TAG/a.fa.srt")});
        // Here subtitles do count: there is something to download even when the counters all show
        // 0.
        QVERIFY(subtitlesOnly.store->hasAnyFiles());
        QCOMPARE(subtitlesOnly.store->countQueued() + subtitlesOnly.store->countDownloading()
                     + subtitlesOnly.store->countCompleted(), 0);
    }

    void primaryButtonState_byStatuses()
    {
        StoreHarness h;
        h.useTempFolder();
        // An empty list shows the same button as one that was never started.
        QCOMPARE(h.store->primaryButtonState(), PrimaryButtonState::start);
        h.import({QStringLiteral("http://h.a.b/1-TAG/a.mp4"), QStringLiteral("http://h.a.b/1-TAG/a.fa.srt")});
        QCOMPARE(h.store->primaryButtonState(), PrimaryButtonState::start);
        h.store->allFiles().last()->status = S::paused; // a paused subtitle is enough
        QCOMPARE(h.store->primaryButtonState(), PrimaryButtonState::resume);
    }

    // ------------------------------------------------------------------------------------------
    // Notification and saving

    void nodeChanges_inABurst_oneRedrawAndOneSave()
    {
        StoreHarness h;
        h.useTempFolder();
        h.import({QStringLiteral("http://h.a.b/1-TAG/a.mp4")});
        DownloadNode* a = h.store->allFiles().first();
        h.changes = 0;
        h.newSaves();
        // An advance on every second round spreads the reports over 50 ms; the last one is made at
        // 49 ms, before the final advance.
        for (int i = 0; i < 100; ++i) {
            a->receivedBytes = i;
            DownloadStoreTestAccess::nodeChanged(*h.store, *a);
            if (i % 2)
                h.time.advance(1); // 100 reports within 50 ms
        }
        QCOMPARE(h.changes, 0);
        // 50 + 69 = 119 ms. The redraw is due 120 ms after the first report of the burst, and the
        // reports that follow do not push it back.
        h.time.advance(69); // 119 ms after the first report
        QCOMPARE(h.changes, 0);
        h.time.advance(1);
        QCOMPARE(h.changes, 1);
        // The clock goes from 120 to 2048 ms. The save counts from the last report at 49 ms, so it
        // is due at 2049 ms, one step further.
        h.time.advance(1928); // 1999 ms after the last report
        QCOMPARE(h.newSaves(), 0u);
        h.time.advance(1);
        QCOMPARE(h.newSaves(), 1u);
        QCOMPARE(h.changes, 1);
        // One burst gives one redraw and one save; neither timer may start itself again.
        h.time.advance(10000);
        QCOMPARE(h.newSaves(), 0u);
        QCOMPARE(h.changes, 1);
    }

    void nodeChanges_keepComing_saveWaitsForQuiet()
    {
        StoreHarness h;
        h.useTempFolder();
        h.import({QStringLiteral("http://h.a.b/1-TAG/a.mp4")});
        DownloadNode* a = h.store->allFiles().first();
        h.changes = 0;
        h.newSaves();
        for (int i = 0; i < 50; ++i) { // a report every 100 ms for 5 s
            DownloadStoreTestAccess::nodeChanged(*h.store, *a);
            h.time.advance(100);
        }
        // Each report moves the save to 2 s after itself, and they come every 100 ms. The run also
        // stays below the 10 s after which a save would no longer wait.
        QCOMPARE(h.newSaves(), 0u);
        // The report at 0 ms is drawn at 120 ms together with the one at 100 ms, the next at 200
        // ms is drawn at 320 ms, and so on: two reports to a redraw, 50 reports, 25 redraws.
        QCOMPARE(h.changes, 25); // one redraw 120 ms after the first report of each burst
        // The last report was at 4900 ms and the clock stands at 5000, so this reaches 6900 ms,
        // exactly 2 s after it.
        h.time.advance(1900);
        QCOMPARE(h.newSaves(), 1u);
    }

    // A long run reports progress all the time; a file that ends in it, and the run's own
    // changes, still reach the queue file soon, so that a crash loses little.
    void nodeChanges_whileAnotherFileKeepsReporting_data()
    {
        QTest::addColumn<QString>("change");  // what happens to a at 1 s: its end, or it learns its version
        QTest::addColumn<qint64>("savedAt");  // ms; b reports every 100 ms from 0 on
        // The end of a at 1000 ms sets a save for 3000 ms that b's reports every 100 ms must not
        // push back.
        QTest::newRow("a completes: saved 2 s later?") << "completed" << qint64(3000);
        QTest::newRow("a fails: saved 2 s later?") << "error" << qint64(3000);
        QTest::newRow("a is paused: saved 2 s later?") << "paused" << qint64(3000);
        QTest::newRow("a is found on disk: saved 2 s later?") << "existing" << qint64(3000);
        // A change of the validator is no ending, so it gets no deadline of its own; the save
        // comes 10 s after b's first report at 0 ms.
        QTest::newRow("only progress: saved 10 s after the first report?") << "validator" << qint64(10000);
    }
    void nodeChanges_whileAnotherFileKeepsReporting()
    {
        QFETCH(QString, change);
        QFETCH(qint64, savedAt);
        StoreHarness h;
        h.useTempFolder();
        h.import({QStringLiteral("http://h.a.b/1-TAG/a.mp4"), QStringLiteral("http://h.a.b/1-TAG/b.mp4")});
        DownloadNode* a = h.store->allFiles()[0];
        DownloadNode* b = h.store->allFiles()[1];
        // Set without a report, so no redraw or save is pending when the measured time begins.
        a->status = S::downloading;
        b->status = S::downloading;
        h.newSaves();
        // What the queue file says of a.
        const auto saved = [] {
            const std::optional<PersistedState> state = PersistenceService::loadFile(queueFilePath());
            if (!state || state->courses.empty() || state->courses.front()->allFiles().isEmpty())
                return QStringLiteral("unreadable");
            const DownloadNode* file = state->courses.front()->allFiles().front();
            // The validator, if there is one, and otherwise the status name: either way the text
            // equals `change` once a's change has been saved.
            return file->validator ? *file->validator : downloadStatusName(file->status);
        };
        const QString before = saved();

        const qint64 start = h.time.now();
        // b reports every 100 ms, a changes at 1 s; up to `until` ms after the start.
        const auto runUntil = [&](qint64 until) {
            // The loop ends when the clock reaches `until`, before a report due at that very
            // moment is made; the next call makes it. Single steps of 1 ms let the checks below
            // sit right beside the deadline.
            while (h.time.now() - start < until) {
                const qint64 at = h.time.now() - start;
                if (at % 100 == 0) {
                    b->receivedBytes += 1000;
                    DownloadStoreTestAccess::nodeChanged(*h.store, *b);
                }
                if (at == 1000) {
                    // The values of this column other than "validator" must be names of real
                    // statuses, as value() needs a result to unpack.
                    if (change == "validator")
                        a->validator = change;
                    else
                        a->status = downloadStatusFromName(change).value();
                    DownloadStoreTestAccess::nodeChanged(*h.store, *a);
                }
                h.time.advance(1);
            }
        };
        runUntil(savedAt - 1);
        QCOMPARE(h.newSaves(), 0u);
        // The file must still say what it said before the run, which shows that the counter did
        // not miss a write.
        QCOMPARE(saved(), before);
        runUntil(savedAt);
        QCOMPARE(h.newSaves(), 1u);
        QCOMPARE(saved(), change);
        // The reports go on: the next save, of what they change, comes 10 s later, not sooner.
        runUntil(savedAt + 9999);
        QCOMPARE(h.newSaves(), 0u);
        // The report made at savedAt, just after the save, opens the next wait. a's ending has
        // been written by then, so its 2 s deadline must not come back.
        runUntil(savedAt + 10000);
        QCOMPARE(h.newSaves(), 1u);
    }

    void saveNow_writesAtOnceAndDropsPendingSave()
    {
        StoreHarness h;
        h.useTempFolder();
        h.import({QStringLiteral("http://h.a.b/1-TAG/a.mp4")});
        DownloadNode* a = h.store->allFiles().first();
        a->status = S::completed;
        // Schedules a save for 2 s later; that is the one saveNow() has to make needless.
        DownloadStoreTestAccess::nodeChanged(*h.store, *a);
        h.newSaves();
        h.store->saveNow();
        // Read right after the call, with no advance and no wait between, so the write must be
        // done when saveNow() returns.
        QCOMPARE(PersistenceService::writtenSaveCount() - h.savesSeen, 1u);
        QVERIFY(readBytes(queueFilePath()).contains(R"("status":"completed")"));
        // Takes the save just made into the starting point, so that only a further one would count
        // below.
        h.newSaves();
        h.time.advance(5000);
        QCOMPARE(h.newSaves(), 0u);
    }

    void restart_fromSavedQueueFile_restoresListFolderAndLimit()
    {
        StoreHarness h;
        h.useTempFolder();
        h.store->setMaxConcurrent(4);
        h.import({QStringLiteral("http://h.a.b/1-TAG/s/a.mp4"), QStringLiteral("http://h.a.b/1-TAG/s/b.mp4"),
                  QStringLiteral("http://h.a.b/files/n.zip")});
        const QList<DownloadNode*> files = h.store->allFiles();
        // Both statuses are set without a report; saveNow() writes the tree as it stands.
        files[0]->status = S::downloading;
        files[1]->status = S::completed;
        const QStringList before = describeFiles(*h.store);
        QList<bool> expanded;
        for (const auto& f : h.store->courses().front()->children)
            expanded.append(f->isExpanded);
        h.store->saveNow();

        // Makes a new store from the file just written; pointers into the old list, such as those
        // in `files`, must not be used from here on.
        QVERIFY(h.create());
        QCOMPARE(h.store->downloadRoot(), std::optional<QString>(h.root()));
        QCOMPARE(h.store->maxConcurrent(), 4);
        QStringList expected = before;
        // No transfer survives a restart, so a file saved while downloading comes back as paused
        // and waits for the user.
        expected[0].replace(QStringLiteral("=downloading"), QStringLiteral("=paused"));
        QCOMPARE(describeFiles(*h.store), expected);
        QCOMPARE(h.store->courses().front()->children.front()->isExpanded, expanded.front());
        // The test never set a progress; it follows from the completed status.
        QCOMPARE(h.store->allFiles()[1]->progress, 1.0);
        QVERIFY(!h.store->isRunning()); // nothing starts by itself
        // Known links are known after the restart.
        h.questions.clear();
        // Both links of the course must be recognised for the question to come; one unknown link
        // would have been added silently.
        h.import({QStringLiteral("http://h.a.b/1-TAG/s/a.mp4"), QStringLiteral("http://h.a.b/1-TAG/s/b.mp4")});
        QCOMPARE(h.questions, tl({"course 1-TAG"}));
    }

    void restart_limitFromFile_isClamped_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<int>("limit");
        QTest::newRow("above six") << QByteArray("9") << 6;
        QTest::newRow("zero") << QByteArray("0") << 1;
        QTest::newRow("negative") << QByteArray("-3") << 1;
        // Without the key the limit is 2, while a number outside 1 to 6 is moved to the nearer
        // end.
        QTest::newRow("absent") << QByteArray() << 2;
    }
    void restart_limitFromFile_isClamped()
    {
        QFETCH(QByteArray, value);
        QByteArray file = R"({"downloadRoot":"")";
        // The null value leaves the key out altogether.
        if (!value.isNull())
            file += R"(,"maxConcurrent":)" + value;
        file += R"(,"courses":[]})";
        writeBytes(queueFilePath(), file);
        StoreHarness h;
        QTEST(int(h.store->maxConcurrent()), "limit");
        // An empty folder in the file keeps the platform's folder.
        QVERIFY(h.store->downloadRoot() && !h.store->downloadRoot()->isEmpty());
    }

    // ------------------------------------------------------------------------------------------
    // Limit and download folder

    void setMaxConcurrent_clampsAndSavesOnlyChanges_data()
    {
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("requested");
        QTest::addColumn<int>("limit");
        QTest::addColumn<bool>("saved");
        QTest::newRow("raise") << 2 << 3 << 3 << true;
        QTest::newRow("above six") << 2 << 9 << 6 << true;
        QTest::newRow("below one") << 2 << 0 << 1 << true;
        // 7 is cut back to 6, which is what the limit already was, so there is nothing to save or
        // redraw.
        QTest::newRow("increase at six") << 6 << 7 << 6 << false;
        QTest::newRow("decrease at one") << 1 << 0 << 1 << false;
        QTest::newRow("same value") << 2 << 2 << 2 << false;
    }
    void setMaxConcurrent_clampsAndSavesOnlyChanges()
    {
        QFETCH(int, start);
        QFETCH(int, requested);
        StoreHarness h;
        // Can itself save and notify, so both counts are reset after it and not before.
        h.store->setMaxConcurrent(start);
        h.changes = 0;
        h.newSaves();
        // One step up or down goes through the buttons' methods, as with 6 to 7 or 1 to 0; larger
        // jumps such as 2 to 9, and the same value, are set directly.
        if (requested == start + 1)
            h.store->increaseConcurrency();
        else if (requested == start - 1)
            h.store->decreaseConcurrency();
        else
            h.store->setMaxConcurrent(requested);
        QTEST(int(h.store->maxConcurrent()), "limit");
        // The limit has to reach the manager as well, not just the number the store shows.
        QTEST(int(DownloadStoreTestAccess::manager(*h.store).maxConcurrent()), "limit");
        QFETCH(bool, saved);
        QCOMPARE(h.newSaves(), saved ? 1u : 0u);
        QCOMPARE(h.changes, saved ? 1 : 0);
    }

    void pickDownloadPath_choiceIsKeptAndCancelChangesNothing()
    {
        StoreHarness h;
        const std::optional<QString> before = h.store->downloadRoot();
        h.newSaves();
        h.changes = 0;
        // An empty answer is what the picker gives when the user cancels.
        h.picker.answer.reset();
        h.store->pickDownloadPath();
        // Also proves that the dialog was opened, since without it the unchanged folder below
        // would mean nothing.
        QCOMPARE(h.picker.titles, QStringList{QStringLiteral("انتخاب مسیر دانلود")});
        QCOMPARE(h.store->downloadRoot(), before);
        QCOMPARE(h.newSaves(), 0u);
        QCOMPARE(h.changes, 0);

        // This time a folder is chosen: one redraw and one save, without any advance of the clock.
        h.useTempFolder();
        QCOMPARE(h.store->downloadRoot(), std::optional<QString>(h.root()));
        QCOMPARE(h.changes, 1);
        QCOMPARE(h.newSaves(), 1u);
        QVERIFY(readBytes(queueFilePath()).contains(h.root().toUtf8()));
    }
};

QTEST_GUILESS_MAIN(TestDownloadStore)
#include "tst_download_store.moc"
