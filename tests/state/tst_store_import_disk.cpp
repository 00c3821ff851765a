// What an import asks the disk: whether a file is already at a link's path (taken over as
// existing, with its size), which name a renamed copy of a course can take, which free names
// repeated plain files get. The answers are the same as ever; the questions are asked off the
// window's thread, which never waits for a slow or hanging disk in the middle of an import.
//
// The test program puts its own statx in front of the C library's: it counts the calls the
// window's thread makes on paths below a watched folder.

// The test tables are written with plain literals.
#undef QT_NO_CAST_FROM_ASCII

#include "state/store_harness.h"

#include <atomic>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The watched folder (empty: none), the main thread's calls on it, and the first path asked.
std::atomic<bool> gWatching{false};
std::string gWatched;
std::atomic<int> gWindowStats{0};
char gFirstPath[1024] = {};

void noteStat(const char* path)
{
    if (!gWatching.load() || !path || syscall(SYS_gettid) != getpid())
        return;
    if (std::strncmp(path, gWatched.c_str(), gWatched.size()) != 0)
        return;
    if (gWindowStats.fetch_add(1) == 0)
        std::strncpy(gFirstPath, path, sizeof gFirstPath - 1);
}

} // namespace

extern "C" int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* buffer)
{
    using Real = int (*)(int, const char*, int, unsigned int, struct statx*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "statx"));
    noteStat(path);
    return real(dirfd, path, flags, mask, buffer);
}

using namespace store_test;

class TestStoreImportDisk : public QObject
{
    Q_OBJECT

private:
    // Counts the window thread's stats below `folder` from now on.
    static void watch(const QString& folder)
    {
        gWatched = QFile::encodeName(folder).toStdString();
        gWindowStats = 0;
        gFirstPath[0] = 0;
        gWatching = true;
    }
    static int stopWatching()
    {
        gWatching = false;
        return gWindowStats.load();
    }

private Q_SLOTS:
    void initTestCase() { useTestDataFolder(QStringLiteral("store_import_disk")); }
    void init() { removeQueueFile(); }
    void cleanupTestCase() { removeQueueFile(); }

    // The window thread's own stats are seen: the watch works on this machine.
    void watch_seesAStatOfTheWindowThread()
    {
        QTemporaryDir dir;
        watch(dir.path());
        QVERIFY(!QFileInfo(dir.path() + "/x").isFile());
        QCOMPARE(stopWatching(), 1);
    }

    void import_asksTheDiskOffTheWindowThread_data()
    {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QStringList>("onDisk");
        QTest::addColumn<QStringList>("links");
        QTest::addColumn<QString>("watched");
        QTest::addColumn<int>("added");
        QTest::addColumn<int>("restored");
        QTest::addColumn<QStringList>("files");
        const QString c = "http://h.a.b/v/1234-web-TAG/s1/";
        const QString n = "http://h.a.b/a.b/";
        QTest::newRow("a course's files on disk: taken as existing, with their sizes?")
            << QStringList{} << QStringList{"1234-web-TAG/s1/l1.mp4", "1234-web-TAG/s1/l3.fa.srt"}
            << QStringList{c + "l1.mp4", c + "l2.mp4", c + "l3.fa.srt"} << "1234-web-TAG" << 1 << 1
            << QStringList{"1234-web-TAG/s1/l1.mp4=existing", "1234-web-TAG/s1/l2.mp4=queued",
                           "1234-web-TAG/s1/l3.fa.srt=existing"};
        QTest::newRow("a listed course again, its next name's folder on disk: the copy skips that name?")
            << QStringList{c + "l1.mp4"} << QStringList{"1234-web-TAG-2/keep.txt"} << QStringList{c + "l1.mp4"}
            << "1234-web-TAG" << 1 << 0
            << QStringList{"1234-web-TAG/s1/l1.mp4=queued", "1234-web-TAG-3/s1/l1.mp4=queued"};
        QTest::newRow("a plain file on disk and its first free name too: the repeat takes the next?")
            << QStringList{} << QStringList{"download-folder/a.b/n.zip", "download-folder/a.b/n (2).zip"}
            << QStringList{n + "n.zip"} << "download-folder" << 1 << 0
            << QStringList{"download-folder/a.b/n (3).zip=queued"};
    }

    void import_asksTheDiskOffTheWindowThread()
    {
        QFETCH(QStringList, before);
        QFETCH(QStringList, onDisk);
        QFETCH(QStringList, links);
        QFETCH(QString, watched);
        QFETCH(QStringList, files);

        StoreHarness h;
        h.useTempFolder();
        if (!before.isEmpty())
            h.import(before, true, true);
        for (const QString& file : onDisk)
            writeBytes(h.path(file), QByteArray(7, 'x'));

        watch(h.path(watched));
        const ImportResult result = h.import(links, true, true);
        const int windowStats = stopWatching();

        QTEST(result.added, "added");
        QTEST(result.restored, "restored");
        QCOMPARE(describeFiles(*h.store), tl(files));
        for (const DownloadNode* f : h.store->allFiles()) {
            if (f->status == S::existing) {
                QCOMPARE(f->totalBytes, 7);
                QCOMPARE(f->receivedBytes, 7);
                QCOMPARE(f->progress, 1.0);
            }
        }
        QVERIFY2(windowStats == 0, gFirstPath);
    }

    // The last save of the program finishes an import without an event loop: the disk is asked
    // there and then, and files on disk are still taken as existing.
    void quitDuringAnImport_stillTakesFilesOnDiskAsExisting()
    {
        StoreHarness h;
        h.useTempFolder();
        writeBytes(h.path("1234-web-TAG/s1/l1.mp4"), QByteArray(7, 'x'));
        std::optional<ImportResult> result;
        h.store->addLinksWithDuplicateHandling(
            tl({"http://h.a.b/v/1234-web-TAG/s1/l1.mp4", "http://h.a.b/v/1234-web-TAG/s1/l2.mp4"}), {}, {},
            [&](ImportResult r) { result = r; });
        h.store->saveNow();
        QVERIFY(result);
        QCOMPARE(result->restored, 1);
        QCOMPARE(result->added, 1);
        QCOMPARE(describeFiles(*h.store),
                 tl({"1234-web-TAG/s1/l1.mp4=existing", "1234-web-TAG/s1/l2.mp4=queued"}));
        h.store->dispose();
        StoreHarness reread;
        QCOMPARE(describeFiles(*reread.store),
                 tl({"1234-web-TAG/s1/l1.mp4=existing", "1234-web-TAG/s1/l2.mp4=queued"}));
    }
};

QTEST_GUILESS_MAIN(TestStoreImportDisk)
#include "tst_store_import_disk.moc"
