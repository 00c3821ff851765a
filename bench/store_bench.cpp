// Times the download store on lists of 10,000 and 20,000 file nodes (50 and 100 courses × 4
// folders × 50 files, every video with two subtitles):
//   import        all links into an empty store (disk checks included)
//   reimport      the same links again: every course already listed, each question answered no
//   queue_units   one build of the queue units
//   file_lists    the allFiles / visibleFiles rebuild after the tree changed
//   node_changed  one change report for a file of a 500-file course (ms per call)
//   delete_course deleteNodes of one course with unfinished files, waits included
//   save_now      a synchronous save of the whole list
// Prints one line per measure, "<measure> <ms at 10k> <ms at 20k>", medians of several runs;
// wall time, or CPU time with --cpu.
//
// The download folder is a temporary folder and the queue file lives in Qt's test-mode data
// folder; the user's own folders are never touched. Waits of the store run on a clock that the
// benchmark moves by hand, so they cost nothing.

#include "store_fakes.h"

#include "services/course_site.h"
#include "services/persistence_service.h"
#include "state/download_store.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <cstdio>
#include <map>
#include <vector>

// The store's private steps, for timing them one by one.
class DownloadStoreTestAccess
{
public:
    static QList<QueueUnit> buildQueueUnits(const DownloadStore& s) { return s._buildQueueUnits(); }
    static void nodeChanged(DownloadStore& s, DownloadNode& n) { s._onNodeChanged(n); }
    static void invalidateFileCache(DownloadStore& s) { s._invalidateFileCache(); }
};

namespace {

constexpr int kFoldersPerCourse = 4;
constexpr int kFilesPerFolder = 50;
constexpr int kRuns = 7;
constexpr int kNodeChangedCalls = 20000;

// A clock that moves only when told to.
class HandClock final : public TimeSource
{
public:
    qint64 now() const override { return _now; }
    TimerHandle after(qint64 delayMs, QObject* context, std::function<void()> callback) override
    {
        auto entry = std::make_shared<Entry>(Entry{context, context != nullptr, std::move(callback)});
        _entries.emplace(std::make_pair(_now + std::max<qint64>(delayMs, 0), _seq++), entry);
        return TimerHandle(std::make_unique<Handle>(entry));
    }
    void advance(qint64 ms)
    {
        const qint64 target = _now + ms;
        while (!_entries.empty() && _entries.begin()->first.first <= target) {
            auto it = _entries.begin();
            std::shared_ptr<Entry> entry = it->second;
            _now = it->first.first;
            _entries.erase(it);
            if (entry->cancelled || (entry->hadContext && !entry->context))
                continue;
            entry->cancelled = true;
            entry->callback();
        }
        _now = target;
    }

private:
    struct Entry
    {
        QPointer<QObject> context;
        bool hadContext;
        std::function<void()> callback;
        bool cancelled = false;
    };
    struct Handle final : TimerHandle::Impl
    {
        explicit Handle(std::weak_ptr<Entry> e) : entry(std::move(e)) {}
        void cancel() override
        {
            if (auto e = entry.lock())
                e->cancelled = true;
        }
        bool isPending() const override
        {
            auto e = entry.lock();
            return e && !e->cancelled;
        }
        std::weak_ptr<Entry> entry;
    };
    qint64 _now = 0;
    quint64 _seq = 0;
    std::map<std::pair<qint64, quint64>, std::shared_ptr<Entry>> _entries;
};

QString courseSegment(int course)
{
    return QStringLiteral("%1-course-%2-%3").arg(1000 + course).arg(course).arg(CourseSite::tag.toString());
}

// 16 videos with a Persian and an English subtitle each, and two other files, per folder.
QString fileName(int i)
{
    if (i >= 48)
        return QStringLiteral("notes-%1.pdf").arg(i);
    const QString base = QStringLiteral("lesson-%1").arg(i / 3 + 1, 3, 10, QLatin1Char('0'));
    switch (i % 3) {
    case 0:
        return base + QStringLiteral(".mp4");
    case 1:
        return base + QStringLiteral(".fa.srt");
    default:
        return base + QStringLiteral(".en.srt");
    }
}

QStringList linksFor(int firstCourse, int courseCount, int folders, int filesPerFolder)
{
    QStringList links;
    for (int c = firstCourse; c < firstCourse + courseCount; ++c) {
        for (int f = 0; f < folders; ++f) {
            for (int i = 0; i < filesPerFolder; ++i) {
                links.append(QStringLiteral("https://dl.coursesite.example/courses/%1/season-%2/%3")
                                 .arg(courseSegment(c))
                                 .arg(f + 1)
                                 .arg(i < 50 ? fileName(i) : QStringLiteral("extra-%1.mp4").arg(i)));
            }
        }
    }
    return links;
}

// Wall time, or with --cpu the CPU time of this thread (of the whole process where the work
// continues on the save worker), which other programs on a busy machine do not inflate.
bool g_cpu = false;

double cpuMs(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

class Stopwatch
{
public:
    explicit Stopwatch(bool wholeProcess = false)
        : _clock(wholeProcess ? CLOCK_PROCESS_CPUTIME_ID : CLOCK_THREAD_CPUTIME_ID)
    {
        start();
    }
    void start()
    {
        _wall.start();
        _cpuStart = cpuMs(_clock);
    }
    double ms() const { return g_cpu ? cpuMs(_clock) - _cpuStart : double(_wall.nsecsElapsed()) / 1e6; }

private:
    clockid_t _clock;
    QElapsedTimer _wall;
    double _cpuStart = 0;
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

QString queueFilePath()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
        .filePath(QStringLiteral("velmora_queue.json"));
}

struct Figures
{
    std::vector<double> import, reimport, queueUnits, fileLists, nodeChanged, deleteCourse, saveNow;
};

void runOnce(int courseCount, Figures& out)
{
    PersistenceService::waitForPendingSaves();
    QFile::remove(queueFilePath());

    QTemporaryDir dir;
    HandClock clock;
    NoClipboard clipboard;
    FixedFolder picker;
    picker.folder = dir.path();
    DownloadStore store(clock, clipboard, picker);
    bool started = false;
    QObject::connect(&store, &DownloadStore::changed, &store, [&] { started = true; });
    while (!started)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    store.pickDownloadPath();

    const QStringList links = linksFor(0, courseCount, kFoldersPerCourse, kFilesPerFolder);
    const auto no = [](const QString&, std::function<void(bool)> answer) { answer(false); };
    const auto noFiles = [](int, std::function<void(bool)> answer) { answer(false); };

    Stopwatch timer;
    ImportResult result;
    // The disk is asked on the disk worker: an import ends once its answers are in.
    bool imported = false;
    const auto waitForImport = [&imported] {
        while (!imported)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        imported = false;
    };
    timer.start();
    store.addLinksWithDuplicateHandling(links, no, noFiles, [&](ImportResult r) { result = r; imported = true; });
    waitForImport();
    out.import.push_back(timer.ms());
    if (store.allFiles().size() != links.size())
        std::fprintf(stderr, "import: %lld nodes for %lld links\n", qlonglong(store.allFiles().size()),
                     qlonglong(links.size()));
    PersistenceService::waitForPendingSaves();

    timer.start();
    store.addLinksWithDuplicateHandling(links, no, noFiles, [&](ImportResult r) { result = r; imported = true; });
    waitForImport();
    out.reimport.push_back(timer.ms());
    if (result.added != 0 || result.restored != 0)
        std::fprintf(stderr, "reimport added %d\n", result.added);

    timer.start();
    const QList<QueueUnit> units = DownloadStoreTestAccess::buildQueueUnits(store);
    out.queueUnits.push_back(timer.ms());

    DownloadStoreTestAccess::invalidateFileCache(store);
    timer.start();
    const qsizetype visible = store.visibleFiles().size() + store.allFiles().size();
    out.fileLists.push_back(timer.ms());
    Q_UNUSED(visible);

    // One more course of 500 files (4 folders of 125), a file of which reports progress.
    store.addLinksWithDuplicateHandling(linksFor(courseCount, 1, 4, 125), no, noFiles,
                                        [&](ImportResult) { imported = true; });
    waitForImport();
    PersistenceService::waitForPendingSaves();
    DownloadNode* big = store.courses().back().get();
    DownloadNode* file = big->children[2]->children[60].get();
    file->status = DownloadStatus::downloading;
    timer.start();
    for (int i = 0; i < kNodeChangedCalls; ++i) {
        file->receivedBytes = i;
        DownloadStoreTestAccess::nodeChanged(store, *file);
    }
    out.nodeChanged.push_back(timer.ms() / kNodeChangedCalls);
    clock.advance(3000); // the redraw and the save it scheduled
    PersistenceService::waitForPendingSaves();

    // A course from the middle, all its files unfinished.
    DownloadNode* victim = store.courses()[store.courses().size() / 2].get();
    bool deleted = false;
    timer.start();
    store.deleteNodes({victim}, [&] { deleted = true; });
    clock.advance(120);
    out.deleteCourse.push_back(timer.ms());
    if (!deleted)
        std::fprintf(stderr, "delete_course did not finish\n");
    PersistenceService::waitForPendingSaves();

    // A change the file does not hold yet, so that the whole list is written (the same list
    // again would not be).
    file->status = DownloadStatus::paused;
    Stopwatch saveTimer(true);
    store.saveNow();
    out.saveNow.push_back(saveTimer.ms());
    store.dispose();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    for (int i = 1; i < argc; ++i)
        g_cpu = g_cpu || std::strcmp(argv[i], "--cpu") == 0;
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication::setOrganizationName(QStringLiteral("VelmoraBench"));
    QCoreApplication::setApplicationName(QStringLiteral("store_bench"));

    Figures small, large;
    for (int run = 0; run < kRuns; ++run) {
        runOnce(50, small);
        runOnce(100, large);
    }
    PersistenceService::waitForPendingSaves();
    QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).removeRecursively();

    const auto line = [](const char* name, const std::vector<double>& a, const std::vector<double>& b) {
        std::printf("%s %.4f %.4f\n", name, median(a), median(b));
    };
    line("import", small.import, large.import);
    line("reimport", small.reimport, large.reimport);
    line("queue_units", small.queueUnits, large.queueUnits);
    line("file_lists", small.fileLists, large.fileLists);
    line("node_changed", small.nodeChanged, large.nodeChanged);
    line("delete_course", small.deleteCourse, large.deleteCourse);
    line("save_now", small.saveNow, large.saveNow);
    return 0;
}
