// A long import in slices: it ends with the rows, save paths, counts, questions and queue file of
// the same import in one go; imports asked for meanwhile wait for it; a quit or the store's end
// in the middle neither loses the list nor leaves half a batch in the queue file.
//
// The clock moves one millisecond at every read while a sliced import runs, as if each step took
// that long: the import then runs out of its slice every few links and goes on only when the
// test moves the clock.

// The test tables are written with plain literals.
#undef QT_NO_CAST_FROM_ASCII

#include "state/store_harness.h"

#include <QDeadlineTimer>

using namespace store_test;

namespace {

// Links of `courses` courses (three folders of `files` files each, every third a subtitle) and
// `files` plain files of two hosts, the courses' links and the plain ones interleaved; one link
// comes twice.
QStringList batch(int courses, int files)
{
    QStringList links;
    for (int i = 0; i < courses * 3 * files; ++i) {
        const int course = i / (3 * files);
        const int folder = (i / files) % 3;
        const int file = i % files;
        const QString name = file % 3 == 2 ? QStringLiteral("l%1.fa.srt").arg(file - 1) : QStringLiteral("l%1.mp4").arg(file);
        links.append(t(QStringLiteral("http://h.a.b/v/%1-web-TAG/s%2/%3").arg(100 + course).arg(folder).arg(name)));
        if (i % 3 == 0)
            links.append(QStringLiteral("http://h%1.a.b/files/n%2.zip").arg(i % 2).arg(i));
    }
    links.append(links.at(links.size() / 2));
    return links;
}

// What an import left behind, with the download folder written as "ROOT".
struct Outcome
{
    QStringList files;
    QStringList savePaths;
    int added = -1;
    int restored = -1;
    QStringList questions;
    int redraws = 0;
    QByteArray queueFile;
};

void compareOutcomes(const Outcome& sliced, const Outcome& inOneGo)
{
    QCOMPARE(sliced.files, inOneGo.files);
    QCOMPARE(sliced.savePaths, inOneGo.savePaths);
    QCOMPARE(sliced.added, inOneGo.added);
    QCOMPARE(sliced.restored, inOneGo.restored);
    QCOMPARE(sliced.questions, inOneGo.questions);
    QCOMPARE(sliced.redraws, inOneGo.redraws);
    QVERIFY(sliced.queueFile == inOneGo.queueFile);
}

// One turn: the clock moves by `ms` and the event loop delivers what the disk answered.
void turn(ManualTimeSource& time, qint64 ms)
{
    time.advance(ms);
    QCoreApplication::processEvents();
}

// Moves the clock until `done` holds; false when it never does (within a generous minute).
bool pump(ManualTimeSource& time, const std::function<bool()>& done)
{
    const QDeadlineTimer deadline(60000);
    while (!done() && !deadline.hasExpired())
        turn(time, 1);
    return done();
}

} // namespace

class TestDownloadStoreImport : public QObject
{
    Q_OBJECT

private:
    // The list before the import: `before` imported in one go, every question answered yes, and
    // the files `onDisk` (paths under the download folder) written.
    static void prepare(StoreHarness& h, const QStringList& before, const QStringList& onDisk)
    {
        h.useTempFolder();
        if (!before.isEmpty())
            h.import(before, true, true);
        for (const QString& path : onDisk)
            writeBytes(h.root() + u'/' + path, QByteArray(7, 'x'));
        h.questions.clear();
    }

    static Outcome importAndRecord(StoreHarness& h, const QStringList& links, bool answer, bool sliced, int* slices)
    {
        Outcome out;
        h.changes = 0;
        bool finished = false;
        h.time.setStepPerRead(sliced ? 1 : 0);
        h.store->addLinksWithDuplicateHandling(
            links,
            [&out, answer](const QString& name, std::function<void(bool)> reply) {
                out.questions.append(QStringLiteral("course ") + name);
                reply(answer);
            },
            [&out, answer](int count, std::function<void(bool)> reply) {
                out.questions.append(QStringLiteral("normal ") + QString::number(count));
                reply(answer);
            },
            [&](ImportResult r) {
                out.added = r.added;
                out.restored = r.restored;
                finished = true;
            });
        if (slices)
            *slices = 0;
        if (sliced) {
            const QDeadlineTimer deadline(60000);
            while (!finished && !deadline.hasExpired()) {
                turn(h.time, 0);
                if (slices)
                    ++*slices;
            }
        } else {
            (void)QTest::qWaitFor([&finished] { return finished; }, 30000);
        }
        h.time.setStepPerRead(0);
        out.redraws = h.changes;
        const QString root = h.root();
        for (const QString& line : describeFiles(*h.store))
            out.files.append(line);
        for (const DownloadNode* file : h.store->allFiles())
            out.savePaths.append(file->savePath.value_or(QString()).replace(root, QStringLiteral("ROOT")));
        PersistenceService::waitForPendingSaves();
        out.queueFile = readBytes(queueFilePath()).replace(root.toUtf8(), "ROOT");
        if (!finished)
            out.added = out.restored = -2;
        return out;
    }

private Q_SLOTS:
    void initTestCase() { useTestDataFolder(QStringLiteral("download_store_import")); }
    void init() { removeQueueFile(); }
    void cleanupTestCase()
    {
        removeQueueFile();
        QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).removeRecursively();
    }

    void slicedImport_endsAsInOneGo_data()
    {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QStringList>("onDisk");
        QTest::addColumn<bool>("answer");
        const QStringList links = batch(6, 120);
        // Two whole courses and a few plain files listed already.
        QStringList listed = links.filter(t("/100-web-TAG/")) + links.filter(t("/103-web-TAG/"));
        listed += links.filter("/n3.zip") + links.filter("/n9") + links.filter("/n2");
        QTest::newRow("new courses and plain files into an empty list: same rows, paths and counts?")
            << QStringList{} << QStringList{} << false;
        QTest::newRow("listed courses and files again, answered yes: same copies and free names?")
            << listed << QStringList{} << true;
        QTest::newRow("listed courses and files again, answered no: same rows kept?") << listed << QStringList{} << false;
        QTest::newRow("files of the batch already on disk: same rows found there?")
            << QStringList{}
            << tl({"101-web-TAG/s0/l0.mp4", "101-web-TAG/s2/l7.fa.srt", "105-web-TAG/s1/l118.mp4",
                   "download-folder/a.b/n30.zip"})
            << true;
    }

    void slicedImport_endsAsInOneGo()
    {
        QFETCH(QStringList, before);
        QFETCH(QStringList, onDisk);
        QFETCH(bool, answer);
        const QStringList links = batch(6, 120);

        Outcome inOneGo;
        {
            StoreHarness h;
            prepare(h, before, onDisk);
            inOneGo = importAndRecord(h, links, answer, false, nullptr);
            h.store->dispose();
        }
        QVERIFY(inOneGo.added > 0 || inOneGo.restored > 0 || !inOneGo.questions.isEmpty());
        removeQueueFile();

        StoreHarness h;
        prepare(h, before, onDisk);
        int slices = 0;
        const Outcome sliced = importAndRecord(h, links, answer, true, &slices);
        // It did let the event loop run, many times.
        QVERIFY2(slices > 20, qPrintable(QString::number(slices)));
        compareOutcomes(sliced, inOneGo);
    }

    // Imports run one after another: one asked for while a long one is under way (a drop, the
    // import button, the next batch from the command line) waits for it, and each ends with its
    // own counts.
    void importAskedForDuringASlicedOne_waitsForIt()
    {
        StoreHarness h;
        h.useTempFolder();
        const QStringList links = batch(3, 120);
        std::optional<ImportResult> first;
        std::optional<ImportResult> second;
        bool secondBeforeFirst = false;
        h.time.setStepPerRead(1);
        h.store->addLinksWithDuplicateHandling(links, {}, {}, [&](ImportResult r) { first = r; });
        QVERIFY(!first);
        h.time.advance(0);
        QVERIFY(!first);
        h.store->importFromText(t("http://h.a.b/v/7-late-TAG/x.mp4\nhttp://h.a.b/v/100-web-TAG/s0/l0.mp4\n"), {}, {},
                                [&](ImportResult r) {
                                    secondBeforeFirst = !first;
                                    second = r;
                                });
        QVERIFY(!second);
        QVERIFY(pump(h.time, [&] { return first && second; }));
        h.time.setStepPerRead(0);
        QVERIFY(!secondBeforeFirst);
        QCOMPARE(second->added, 1); // the course link of the first batch is listed by then
        QVERIFY(first->added > 0);
        QCOMPARE(rootNames(*h.store).last(), t("7-late-TAG"));
        QCOMPARE(describeFiles(*h.store).last(), t("7-late-TAG/x.mp4=queued"));
    }

    // Quitting writes the list at once: an import under way is finished first, in one go and
    // without its questions (an open one counts as no), and the file holds the list and the
    // whole batch.
    void quitDuringASlicedImport_savesTheListAndTheWholeBatch_data()
    {
        QTest::addColumn<bool>("questionOpen");
        QTest::newRow("between two slices?") << false;
        QTest::newRow("while its question is open?") << true;
    }

    void quitDuringASlicedImport_savesTheListAndTheWholeBatch()
    {
        QFETCH(bool, questionOpen);
        const QStringList links = batch(4, 120);
        const QStringList listed = links.filter(t("/101-web-TAG/"));
        const QStringList more = {t("http://h.a.b/v/9-more-TAG/a.mp4")};

        // What the file must hold: the list, then the batch with every question answered no.
        QStringList expected;
        {
            StoreHarness h;
            prepare(h, listed, {});
            h.import(links, false, false);
            h.import(more);
            for (const QString& line : describeFiles(*h.store))
                expected.append(line);
            h.store->dispose();
        }
        removeQueueFile();

        StoreHarness h;
        prepare(h, listed, {});
        std::function<void(bool)> openAnswer;
        std::optional<ImportResult> result;
        std::optional<ImportResult> moreResult;
        h.time.setStepPerRead(1);
        h.store->addLinksWithDuplicateHandling(
            links, [&](const QString&, std::function<void(bool)> answer) { openAnswer = answer; }, {},
            [&](ImportResult r) { result = r; });
        h.store->addLinksWithDuplicateHandling(more, {}, {}, [&](ImportResult r) { moreResult = r; });
        if (questionOpen)
            QVERIFY(pump(h.time, [&] { return bool(openAnswer); }));
        else
            h.time.advance(0);
        QVERIFY(!result);
        h.time.setStepPerRead(0);

        h.store->saveNow();
        QVERIFY(result);
        QVERIFY(moreResult);
        QCOMPARE(moreResult->added, 1);
        const QJsonDocument saved = QJsonDocument::fromJson(readBytes(queueFilePath()));
        QVERIFY(saved.isObject());
        QCOMPARE(describeFiles(*h.store), expected);

        // The program ends: nothing comes in after the last save, not even a late answer.
        h.store->dispose();
        if (openAnswer)
            openAnswer(true);
        h.time.advance(10000);
        PersistenceService::waitForPendingSaves();
        StoreHarness reread;
        QCOMPARE(describeFiles(*reread.store), expected);
    }

    // The store ending in the middle of an import (the window closing without a quit's save)
    // stops it: nothing more is added and its end never comes.
    void disposeDuringASlicedImport_stopsIt()
    {
        StoreHarness h;
        h.useTempFolder();
        bool finished = false;
        h.time.setStepPerRead(1);
        h.store->addLinksWithDuplicateHandling(batch(3, 120), {}, {}, [&](ImportResult) { finished = true; });
        for (int i = 0; i < 10; ++i)
            h.time.advance(0);
        QVERIFY(!finished);
        const qsizetype files = h.store->allFiles().size();
        h.store->dispose();
        for (int i = 0; i < 1000; ++i)
            h.time.advance(1);
        h.time.setStepPerRead(0);
        QVERIFY(!finished);
        QCOMPARE(h.store->allFiles().size(), files);
    }
};

QTEST_GUILESS_MAIN(TestDownloadStoreImport)
#include "tst_download_store_import.moc"
