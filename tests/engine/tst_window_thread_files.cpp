// The window's thread never touches a download's files itself: the engine hands every deletion,
// every folder to make and every part to measure to its disk worker. This executable defines the
// C library's calls that delete, make folders and ask for a file's state itself, so that Qt's
// calls land here first; each call on a path of the test's folder is noted with whether it ran
// on the main (window) thread, then passed on.

#include "support/engine_harness.h"
#include "support/read_file.h"

#include <QFile>
#include <QtTest>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// One call on a watched path. The thread is recorded inside the call itself, since only there is
// it known who made it.
struct Noted
{
    std::string path;
    bool onMainThread = false;
};

// Guards the folder and the list below, because the main thread and the engine's worker threads
// both reach them.
std::mutex g_lock;
std::string g_folder; // only paths under it are noted
// Holds more than deletions: folder creations and state queries on watched paths land here too.
std::vector<Noted> g_deletions;

bool onMainThread()
{
    // On Linux the first thread of a process has a thread id equal to the process id, so the
    // comparison needs no id saved at startup.
    return ::syscall(SYS_gettid) == ::getpid();
}

// Runs before the real call, so an attempt is noted even when that call then fails. The lock is
// released on return and is not held during the disk access.
void note(int dirFd, const char* path)
{
    if (!path)
        return;
    std::string full = path;
    // An absolute path ignores the descriptor, so it is still noted whatever dirFd holds.
    if (path[0] != '/' && dirFd != AT_FDCWD)
        return; // relative to a folder descriptor: never how the engine deletes
    const std::lock_guard guard(g_lock);
    // The folder ends in a slash, so with "/tmp/a/" the path "/tmp/a/x" matches, while "/tmp/ab/x"
    // and the folder "/tmp/a" itself do not. An empty folder switches the noting off, which
    // matters because these calls also run before and between the tests.
    if (!g_folder.empty() && full.compare(0, g_folder.size(), g_folder) == 0)
        g_deletions.push_back({std::move(full), onMainThread()});
}

// RTLD_NEXT searches the libraries after this executable. A plain lookup would find the definition
// here again, and the call would recurse without end.
template <typename F>
F real(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

// The signature and C linkage must match the C library's, or Qt's calls would not bind to this
// definition. The static pointer is looked up once, and C++ makes that first use safe between
// threads.
extern "C" int unlink(const char* path)
{
    note(AT_FDCWD, path);
    static const auto call = real<int (*)(const char*)>("unlink");
    return call(path);
}

extern "C" int unlinkat(int dirFd, const char* path, int flags)
{
    note(dirFd, path);
    static const auto call = real<int (*)(int, const char*, int)>("unlinkat");
    return call(dirFd, path, flags);
}

extern "C" int remove(const char* path)
{
    note(AT_FDCWD, path);
    static const auto call = real<int (*)(const char*)>("remove");
    return call(path);
}

extern "C" int mkdir(const char* path, mode_t mode)
{
    note(AT_FDCWD, path);
    static const auto call = real<int (*)(const char*, mode_t)>("mkdir");
    return call(path, mode);
}

// A state query can come through statx, stat or lstat, so all three are defined; measuring a part
// on the wrong thread then shows up whichever one is used.
extern "C" int statx(int dirFd, const char* path, int flags, unsigned int mask, struct statx* out)
{
    note(dirFd, path);
    static const auto call = real<int (*)(int, const char*, int, unsigned int, struct statx*)>("statx");
    return call(dirFd, path, flags, mask, out);
}

extern "C" int stat(const char* path, struct stat* out)
{
    note(AT_FDCWD, path);
    static const auto call = real<int (*)(const char*, struct stat*)>("stat");
    return call(path, out);
}

extern "C" int lstat(const char* path, struct stat* out)
{
    note(AT_FDCWD, path);
    static const auto call = real<int (*)(const char*, struct stat*)>("lstat");
    return call(path, out);
}

namespace {

using S = DownloadStatus;

// The file is closed when f goes out of scope, so the bytes are written out before the caller
// starts the engine. QVERIFY leaves only this helper on failure, and the caller runs on.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

void watchFolder(const QString& folder)
{
    const std::lock_guard guard(g_lock);
    // The list is global and outlives a data row, so each watch starts by emptying it.
    g_folder = QFile::encodeName(folder).toStdString() + '/';
    g_deletions.clear();
}

// Returns a copy, so the caller can walk it without the lock while other threads still add to the
// list.
std::vector<Noted> deletions()
{
    const std::lock_guard guard(g_lock);
    return g_deletions;
}

// What was noted until now; nothing is noted afterwards, so that the test's own checks of the
// files do not count.
std::vector<Noted> stopWatching()
{
    const std::lock_guard guard(g_lock);
    g_folder.clear();
    // The result is moved out before the guard unlocks. The list left behind is cleared by the
    // next watchFolder().
    return std::move(g_deletions);
}

} // namespace

class TestWindowThreadFiles : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void deletions_runOffTheWindowThread_data()
    {
        QTest::addColumn<bool>("byClear");
        QTest::newRow("a clear of a running and a paused file: deleted off the window's thread?") << true;
        QTest::newRow("a file another row holds as finished: its old part deleted off the window's thread?")
            << false;
    }

    void deletions_runOffTheWindowThread()
    {
        QFETCH(bool, byClear);
        EngineHarness h;
        watchFolder(h.dir.path());
        if (byClear) {
            // The server stalls after 100 of 10,000 bytes, which keeps this transfer unfinished
            // when the clear arrives.
            h.server.setRoute(QStringLiteral("/s.bin"), Route{.size = 10'000, .stallAfter = 100});
            DownloadNode* running = h.add(QStringLiteral("s.bin"), h.server.urlString(QStringLiteral("/s.bin")),
                                          h.dir.filePath(QStringLiteral("s.bin")));
            // This node is never put in the queue units; it has both a part and a file at its
            // final name, so the clear has two files to delete for it.
            DownloadNode* leftover = h.add(QStringLiteral("old.bin"), h.server.urlString(QStringLiteral("/none")),
                                           h.dir.filePath(QStringLiteral("old.bin")), NodeType::other, S::paused);
            writeFile(h.part(leftover), "partial");
            writeFile(*leftover->savePath, "stale");
            h.units = {{running}};
            h.manager->start();
            QTRY_COMPARE_WITH_TIMEOUT(running->receivedBytes, 100, 20'000);

            bool done = false;
            h.manager->clearAndDelete({running, leftover}, [&done] { done = true; });
            // The harness clock is moved by hand, while the wait for the callback runs in real
            // time and lets the event loop turn.
            h.time.advance(150);
            QTRY_VERIFY_WITH_TIMEOUT(done, 20'000);
            for (DownloadNode* n : {running, leftover}) {
                QVERIFY(!QFile::exists(*n->savePath));
                QVERIFY(!QFile::exists(h.part(n)));
            }
        } else {
            // A twin row finished this file: the node takes it as there, and its old part goes.
            const QString target = h.dir.filePath(QStringLiteral("twin.bin"));
            writeFile(target, "whole file");
            DownloadNode* twin = h.add(QStringLiteral("twin.bin"), h.server.urlString(QStringLiteral("/none")), target);
            writeFile(h.part(twin), "old part");
            // Answers yes for this one path only, which makes the node end as existing instead of
            // being fetched.
            h.manager->isHeldAsFinished = [target](const QString& path) { return path == target; };
            h.units = {{twin}};
            h.manager->start();
            QTRY_COMPARE(twin->status, S::existing);
            QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(h.part(twin)), 20'000);
            QVERIFY(QFile::exists(target));
        }

        const std::vector<Noted> noted = deletions();
        // An empty list would let the loop below pass without checking anything.
        QVERIFY2(!noted.empty(), "the deletions were seen");
        for (const Noted& n : noted)
            QVERIFY2(!n.onMainThread, qPrintable(QStringLiteral("deleted on the window's thread: %1")
                                                     .arg(QString::fromStdString(n.path))));
    }

    void transferStart_folderMadeAndPartMeasuredOffTheWindowThread_data()
    {
        QTest::addColumn<bool>("resumed");
        QTest::newRow("into a folder not there yet: made off the window's thread?") << false;
        QTest::newRow("a part to resume: measured off the window's thread?") << true;
    }

    void transferStart_folderMadeAndPartMeasuredOffTheWindowThread()
    {
        QFETCH(bool, resumed);
        EngineHarness h;
        const QByteArray content = FaultHttpServer::patternBytes(0, 60'000);
        h.server.setRoute(QStringLiteral("/a.bin"), Route{.size = content.size(), .etag = "\"v1\""});
        // Two folder levels are missing in the fresh case, so they have to be made before a part
        // can be written there.
        const QString target = h.dir.filePath(resumed ? QStringLiteral("a.bin") : QStringLiteral("new/sub/a.bin"));
        DownloadNode* node = h.add(QStringLiteral("a.bin"), h.server.urlString(QStringLiteral("/a.bin")), target);
        if (resumed) {
            // The part holds the first 20,000 of 60,000 bytes and the validator equals the route's
            // etag, quotes included, so the part counts as the same content.
            writeFile(h.part(node), content.left(20'000));
            node->validator = QStringLiteral("\"v1\"");
        }
        h.units = {{node}};
        // Watching starts after the part is written, which keeps the setup's own calls out of the
        // list.
        watchFolder(h.dir.path());
        h.manager->start();
        QTRY_COMPARE_WITH_TIMEOUT(node->status, S::completed, 20'000);
        // Must come before readFile(), which touches the target on the main thread.
        const std::vector<Noted> noted = stopWatching();
        QCOMPARE(readFile(target), content);

        QVERIFY2(!noted.empty(), "the disk calls were seen");
        for (const Noted& n : noted)
            QVERIFY2(!n.onMainThread, qPrintable(QStringLiteral("touched on the window's thread: %1")
                                                     .arg(QString::fromStdString(n.path))));
    }
};

// The tests run on the process's main thread, which here plays the window's thread; onMainThread()
// relies on that.
QTEST_GUILESS_MAIN(TestWindowThreadFiles)
#include "tst_window_thread_files.moc"
