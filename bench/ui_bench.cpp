// Times the home screen's UI thread on big download lists: 50 courses × 4 folders × 50 files
// (10,000 files) and 500 courses (100,000 files), every folder open, six files receiving
// progress reports:
//   notify_ms_10k       one store notification at 10k: every listener (list, bars, counters,
//                       the watcher of finished downloads), then a forced repaint of the list's
//                       visible rows and whatever else the notification marked dirty (ms, median)
//   busy_percent_10k    the UI thread's CPU time over 10 s of wall time while the six files
//                       report progress at the engine's cadence through the store's real
//                       coalescing timer and the real event loop (%)
//   notify_ms_100k      as notify_ms_10k with 100,000 files
//   page_scroll_ms_10k  scrolling the list down by one page and repainting it (ms, median)
//   notify_shape_ms_100k  as notify_ms_100k, but a notification that may have changed the
//                       tree's shape (an import, a removal, a folder opened): every row again
//   listeners_ms_10k    of notify_ms_10k, the listeners alone (store, list model, bars, counters,
//                       watcher) before the repaint: the rest is Qt painting the visible rows
// Prints one line per measure, "<measure> <value>".
//
// Runs on the offscreen platform unless QT_QPA_PLATFORM says otherwise. The download folder is
// a temporary folder and the queue file lives in Qt's test-mode data folder.

#include "store_fakes.h"

#include "app/system_notifier.h"
#include "models/download_node.h"
#include "screens/home_screen.h"
#include "services/course_site.h"
#include "services/persistence_service.h"
#include "state/download_store.h"
#include "theme/app_theme.h"
#include "utils/time_source.h"
#include "widgets/download_tree_view.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QListView>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

// The store's entry point for the engine's reports.
class DownloadStoreTestAccess
{
public:
    static void nodeChanged(DownloadStore& s, DownloadNode& n) { s._onNodeChanged(n); }
    // The coalesced notification of the reports so far, now rather than on the store's timer.
    static void sendPendingNotify(DownloadStore& s) { s._sendPendingNotify(); }
};

namespace {

constexpr int kFoldersPerCourse = 4;
constexpr int kFilesPerFolder = 50;
constexpr int kNotifyRuns = 15;
constexpr int kScrollRuns = 15;
constexpr int kBusySeconds = 10;
// The engine reports after every read of a transfer; on a fast link that is every few
// milliseconds, and it samples the speed every 200 ms.
constexpr int kReportEveryMs = 10;
constexpr int kSpeedEveryMs = 200;
constexpr qint64 kFileSize = qint64(700) << 20;
constexpr qint64 kBytesPerReport = 16 * 1024;

// 16 videos with a Persian and an English subtitle each, and two other files, per folder.
QString fileName(int i)
{
    if (i >= 48)
        return QStringLiteral("notes-%1.pdf").arg(i);
    const QString base = QStringLiteral("lesson-%1").arg(i / 3 + 1, 3, 10, QLatin1Char('0'));
    switch (i % 3) {
    case 0: return base + QStringLiteral(".mp4");
    case 1: return base + QStringLiteral(".fa.srt");
    default: return base + QStringLiteral(".en.srt");
    }
}

QStringList linksFor(int courseCount)
{
    QStringList links;
    links.reserve(courseCount * kFoldersPerCourse * kFilesPerFolder);
    for (int c = 0; c < courseCount; ++c) {
        const QString course =
            QStringLiteral("%1-course-%2-%3").arg(1000 + c).arg(c).arg(CourseSite::tag.toString());
        for (int f = 0; f < kFoldersPerCourse; ++f) {
            for (int i = 0; i < kFilesPerFolder; ++i)
                links.append(QStringLiteral("https://dl.coursesite.example/courses/%1/season-%2/%3")
                                 .arg(course)
                                 .arg(f + 1)
                                 .arg(fileName(i)));
        }
    }
    return links;
}

void openAll(DownloadNode& node)
{
    if (node.type != NodeType::folder)
        return;
    node.isExpanded = true;
    for (const auto& child : node.children)
        openAll(*child);
}

double threadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// The UI thread's CPU time by default: other programs on a busy machine inflate wall time, not
// this. --wall times by the wall clock instead.
bool g_wall = false;

class Stopwatch
{
public:
    Stopwatch()
    {
        _wall.start();
        _cpuStart = threadCpuMs();
    }
    double ms() const { return g_wall ? double(_wall.nsecsElapsed()) / 1e6 : threadCpuMs() - _cpuStart; }

private:
    QElapsedTimer _wall;
    double _cpuStart = 0;
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// A store filled with `courseCount` courses, all folders open, and the home screen over it.
class Scene
{
public:
    explicit Scene(int courseCount)
    {
        picker.folder = dir.path();
        store = std::make_unique<DownloadStore>(time, clipboard, picker);
        bool started = false;
        const auto startUp =
            QObject::connect(store.get(), &DownloadStore::changed, store.get(), [&] { started = true; });
        while (!started)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QObject::disconnect(startUp);
        store->pickDownloadPath();
        const auto no = [](const QString&, std::function<void(bool)> answer) { answer(false); };
        const auto noFiles = [](int, std::function<void(bool)> answer) { answer(false); };
        // A long import works in slices between turns of the event loop.
        bool imported = false;
        store->addLinksWithDuplicateHandling(linksFor(courseCount), no, noFiles, [&](ImportResult) { imported = true; });
        while (!imported)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        for (const auto& course : store->courses())
            openAll(*course);
        // The first six videos in queue order: the ones that would be downloading.
        for (DownloadNode* file : store->allFiles()) {
            if (file->type != NodeType::video)
                continue;
            file->status = DownloadStatus::downloading;
            file->totalBytes = kFileSize;
            running.push_back(file);
            if (running.size() == 6)
                break;
        }

        // As the program's main window builds it: the screen, and the watcher that announces
        // finished downloads on the desktop, which looks at every notification too.
        screen = std::make_unique<HomeScreen>([this]() -> DownloadStore& { return *store; }, time);
        screen->setDesktopNotifier(std::make_unique<SystemNotifier>());
        screen->resize(1100, 720);
        screen->show();
        store->notifyListeners();
        QCoreApplication::processEvents();
        list = screen->treeView()->listView();
        if (screen->treeView()->model()->rowCount() < store->visibleFiles().size())
            std::fprintf(stderr, "only %d rows for %lld files\n", screen->treeView()->model()->rowCount(),
                         qlonglong(store->visibleFiles().size()));
    }

    ~Scene()
    {
        screen.reset();
        store->dispose();
        store.reset();
        PersistenceService::waitForPendingSaves();
    }

    // One progress report of every running file, as the engine makes it.
    void report(qint64 nowMs, bool sampleSpeed)
    {
        for (DownloadNode* file : running) {
            file->receivedBytes = (file->receivedBytes + kBytesPerReport) % kFileSize;
            file->progress = double(file->receivedBytes) / double(kFileSize);
            if (sampleSpeed)
                file->speed = 3'000'000 + (nowMs % 997) * 1000;
            DownloadStoreTestAccess::nodeChanged(*store, *file);
        }
    }

    // Milliseconds of one notification with the repaint it causes: the coalesced one of the
    // engine's progress reports, or with `shape` one that may change every row (as an import,
    // a removal or a folder opened sends).
    double timeNotification(int run, bool shape = false, double* listenersMs = nullptr)
    {
        // Reports through the store, whose timer sends the coalesced notification; that one
        // passes untimed, so that no timer of the store fires inside the timed part.
        report(run * 37, true);
        bool notified = false;
        const auto seen = QObject::connect(store.get(), &DownloadStore::changed, [&] { notified = true; });
        while (!notified)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QObject::disconnect(seen);
        QCoreApplication::processEvents();
        // New figures, as the next reports bring them.
        for (DownloadNode* file : running) {
            file->receivedBytes = (file->receivedBytes + kBytesPerReport) % kFileSize;
            file->progress = double(file->receivedBytes) / double(kFileSize);
            file->speed += 1000;
            if (!shape)
                DownloadStoreTestAccess::nodeChanged(*store, *file);
        }
        const Stopwatch timer;
        if (shape)
            store->notifyListeners();
        else
            DownloadStoreTestAccess::sendPendingNotify(*store);
        if (listenersMs)
            *listenersMs = timer.ms();
        list->viewport()->repaint();
        // Whatever else the notification marked dirty (counters, bars) paints now too.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        return timer.ms();
    }

    QTemporaryDir dir;
    SystemTimeSource time;
    NoClipboard clipboard;
    FixedFolder picker;
    std::unique_ptr<DownloadStore> store;
    std::unique_ptr<HomeScreen> screen;
    QListView* list = nullptr;
    std::vector<DownloadNode*> running;
};

std::vector<double> notifications(Scene& scene, bool shape = false, std::vector<double>* listeners = nullptr)
{
    std::vector<double> out;
    for (int run = 0; run < kNotifyRuns + 2; ++run) {
        double listenersMs = 0;
        const double ms = scene.timeNotification(run, shape, &listenersMs);
        if (run >= 2) { // the first ones warm caches and glyphs
            out.push_back(ms);
            if (listeners)
                listeners->push_back(listenersMs);
        }
    }
    return out;
}

// Six files reporting every few milliseconds for `seconds`; the store's timer coalesces the
// notifications. Returns the UI thread's CPU share in percent.
double busyShare(Scene& scene, int seconds)
{
    QTimer feed;
    feed.setTimerType(Qt::PreciseTimer);
    QElapsedTimer clock;
    qint64 lastSpeed = 0;
    QObject::connect(&feed, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        const bool sample = now - lastSpeed >= kSpeedEveryMs;
        if (sample)
            lastSpeed = now;
        scene.report(now, sample);
    });
    int notificationsSeen = 0;
    const auto counter = QObject::connect(scene.store.get(), &DownloadStore::changed, [&] { ++notificationsSeen; });
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    clock.start();
    const double cpuStart = threadCpuMs();
    feed.start(kReportEveryMs);
    loop.exec();
    const double cpu = threadCpuMs() - cpuStart;
    const double wall = double(clock.elapsed());
    feed.stop();
    QObject::disconnect(counter);
    std::fprintf(stderr, "busy run: %d notifications in %.0f ms\n", notificationsSeen, wall);
    return 100.0 * cpu / wall;
}

std::vector<double> pageScrolls(Scene& scene)
{
    // No delayed save may fall into the timed part.
    scene.store->saveNow();
    QScrollBar* bar = scene.list->verticalScrollBar();
    bar->setValue(bar->maximum() / 3);
    scene.list->viewport()->repaint();
    std::vector<double> out;
    for (int run = 0; run < kScrollRuns + 2; ++run) {
        const Stopwatch timer;
        bar->setValue(bar->value() + bar->pageStep());
        scene.list->viewport()->repaint();
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        if (run >= 2)
            out.push_back(timer.ms());
    }
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    g_wall = QCoreApplication::arguments().contains(QStringLiteral("--wall"));
    AppTheme::apply(app);
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication::setOrganizationName(QStringLiteral("VelmoraBench"));
    QCoreApplication::setApplicationName(QStringLiteral("ui_bench"));

    double notify10k = 0, listeners10k = 0, busy10k = 0, scroll10k = 0, notify100k = 0, shape100k = 0;
    {
        Scene scene(50);
        std::vector<double> listeners;
        notify10k = median(notifications(scene, false, &listeners));
        listeners10k = median(listeners);
        scroll10k = median(pageScrolls(scene));
        scene.list->verticalScrollBar()->setValue(0);
        busy10k = busyShare(scene, kBusySeconds);
    }
    {
        Scene scene(500);
        notify100k = median(notifications(scene));
        shape100k = median(notifications(scene, true));
    }
    QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).removeRecursively();

    std::printf("notify_ms_10k %.2f\n", notify10k);
    std::printf("busy_percent_10k %.1f\n", busy10k);
    std::printf("notify_ms_100k %.2f\n", notify100k);
    std::printf("page_scroll_ms_10k %.2f\n", scroll10k);
    std::printf("notify_shape_ms_100k %.2f\n", shape100k);
    std::printf("listeners_ms_10k %.2f\n", listeners10k);
    return 0;
}
