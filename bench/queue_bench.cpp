// Times the queue file and the link parser on lists of 10,000 and 20,000 files:
// the tree snapshot taken on the caller's thread, the serialisation and the write done by the
// save worker, a whole save through the worker, a load, and the cutting and parsing of the same
// number of copied links. Prints the median of several runs in milliseconds, as wall time and as
// the measuring thread's CPU time (which other programs on the machine do not inflate), and the
// ratio of the large list to the small one, which should stay close to 2 (linear growth).
//
// Files go to a temporary folder and, for save(), to Qt's test-mode data folder; the user's own
// folders are never touched.

#include "services/course_site.h"
#include "services/course_url_parser.h"
#include "services/persistence_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

namespace {

constexpr int kFoldersPerCourse = 4;
constexpr int kFilesPerFolder = 50;
constexpr int kRuns = 9;
const std::optional<QString> kDownloadRoot = QStringLiteral("C:/Users/Ali/Downloads/Velmora");

using Courses = std::vector<std::unique_ptr<DownloadNode>>;

const QStringList kTopics = {
    QStringLiteral("python-advanced"), QStringLiteral("web-design"), QStringLiteral("docker-basics"),
    QStringLiteral("machine-learning"), QStringLiteral("react-native")};
const QStringList kPersianTopics = {
    QStringLiteral("پایتون پیشرفته"), QStringLiteral("طراحی وب"), QStringLiteral("مبانی داکر"),
    QStringLiteral("یادگیری ماشین"), QStringLiteral("ری‌اکت نیتیو")};

QString courseSegment(int course)
{
    return QStringLiteral("%1-%2-%3").arg(1000 + course).arg(kTopics[course % kTopics.size()],
                                                           CourseSite::tag.toString());
}

QString linkFor(int course, int folder, int file)
{
    const bool subtitle = file % 5 == 4;
    return QStringLiteral("https://dl.coursesite.example/courses/%1/season-%2/lesson-%3%4")
        .arg(courseSegment(course))
        .arg(folder + 1)
        .arg(file + 1, 3, 10, QLatin1Char('0'))
        .arg(subtitle ? QStringLiteral(".fa.srt") : QStringLiteral(".mp4"));
}

Courses buildTree(int courseCount)
{
    static const DownloadStatus kStatuses[] = {DownloadStatus::queued, DownloadStatus::completed,
                                               DownloadStatus::paused, DownloadStatus::existing,
                                               DownloadStatus::downloading, DownloadStatus::error};
    const QString downloads = QStringLiteral("C:/Users/Ali/Downloads/Velmora");
    Courses courses;
    int nextId = 0;
    for (int c = 0; c < courseCount; ++c) {
        const QString courseName = QStringLiteral("%1 - %2").arg(
            courseSegment(c), kPersianTopics[c % kPersianTopics.size()]);
        auto course = std::make_unique<DownloadNode>(QString::number(nextId++), courseName,
                                                     NodeType::folder);
        for (int f = 0; f < kFoldersPerCourse; ++f) {
            const QString folderName = QStringLiteral("فصل %1 - Season %2").arg(f + 1).arg(f + 1);
            DownloadNode* folder = course->appendChild(std::make_unique<DownloadNode>(
                QString::number(nextId++), folderName, NodeType::folder,
                DownloadNode::Options{.isExpanded = f == 0}));
            for (int i = 0; i < kFilesPerFolder; ++i) {
                const bool subtitle = i % 5 == 4;
                const QString fileName =
                    QStringLiteral("%1 - درس %2 - Lesson %3%4")
                        .arg(i + 1, 2, 10, QLatin1Char('0'))
                        .arg(i + 1)
                        .arg(i + 1)
                        .arg(subtitle ? QStringLiteral(".fa.srt") : QStringLiteral(".mp4"));
                folder->appendChild(std::make_unique<DownloadNode>(
                    QString::number(nextId++), fileName,
                    subtitle ? NodeType::subtitle : NodeType::video,
                    DownloadNode::Options{
                        .url = linkFor(c, f, i),
                        .savePath = QStringLiteral("%1/%2/%3/%4")
                                        .arg(downloads, courseName, folderName, fileName),
                        .status = kStatuses[(c + f + i) % 6]}));
            }
        }
        courses.push_back(std::move(course));
    }
    return courses;
}

QString linkText(int courseCount)
{
    QStringList lines;
    for (int c = 0; c < courseCount; ++c)
        for (int f = 0; f < kFoldersPerCourse; ++f)
            for (int i = 0; i < kFilesPerFolder; ++i)
                lines << linkFor(c, f, i);
    return lines.join(QLatin1Char('\n'));
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// CPU time of the calling thread; unlike wall time it does not grow when other programs
// compete for the cores.
double threadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Samples of one measurement for both list sizes.
struct Samples
{
    std::vector<double> wall[2];
    std::vector<double> cpu[2];
};

// One list of files with everything a measurement needs.
struct Workload
{
    int courses = 0;
    int files = 0;
    Courses tree;
    PersistenceService::Snapshot snapshot;
    QString path;
    QString links;
    QStringList urls;
    qint64 bytes = 0;
};

Workload prepare(int courseCount, const QString& folder)
{
    Workload w;
    w.courses = courseCount;
    w.files = courseCount * kFoldersPerCourse * kFilesPerFolder;
    w.tree = buildTree(courseCount);
    w.snapshot = PersistenceService::takeSnapshot(w.tree, kDownloadRoot, 3);
    w.path = QDir(folder).filePath(QStringLiteral("queue_%1.json").arg(courseCount));
    w.links = linkText(courseCount);
    w.bytes = PersistenceService::serialize(w.snapshot).size();
    if (!PersistenceService::writeFile(w.path, w.snapshot))
        std::fprintf(stderr, "write to %s failed\n", qPrintable(w.path));
    w.urls = CourseUrlParser::extractUrls(w.links);
    if (w.urls.size() != w.files)
        std::fprintf(stderr, "extractUrls found %lld links, expected %d\n",
                     static_cast<long long>(w.urls.size()), w.files);
    return w;
}

// Runs `step` on both workloads, alternating sizes on every round so that a burst of load from
// elsewhere hits both alike; the step records its own samples for size `i`.
Samples measure(Workload (&w)[2], const std::function<void(Workload&, Samples&, int)>& step)
{
    Samples s;
    for (int r = 0; r < kRuns; ++r) {
        for (int i = 0; i < 2; ++i)
            step(w[i], s, i);
    }
    return s;
}

// The common case: time the whole step on this thread.
Samples measureHere(Workload (&w)[2], const std::function<void(Workload&)>& run)
{
    return measure(w, [&](Workload& wl, Samples& s, int i) {
        QElapsedTimer timer;
        const double cpu0 = threadCpuMs();
        timer.start();
        run(wl);
        s.wall[i].push_back(double(timer.nsecsElapsed()) / 1e6);
        s.cpu[i].push_back(threadCpuMs() - cpu0);
    });
}

void row(const char* what, const Samples& s)
{
    const double w0 = median(s.wall[0]), w1 = median(s.wall[1]);
    std::printf("%-30s %9.2f %9.2f %7.2f", what, w0, w1, w0 > 0 ? w1 / w0 : 0.0);
    if (!s.cpu[0].empty()) {
        const double c0 = median(s.cpu[0]), c1 = median(s.cpu[1]);
        std::printf(" %9.2f %9.2f %7.2f", c0, c1, c0 > 0 ? c1 / c0 : 0.0);
    }
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // save() writes to the application-data folder: keep it inside Qt's test area.
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication::setOrganizationName(QStringLiteral("VelmoraBench"));
    QCoreApplication::setApplicationName(QStringLiteral("queue_bench"));

    QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }

    Workload w[2] = {prepare(50, dir.path()), prepare(100, dir.path())};

    std::printf("median of %d runs; wall time and the measuring thread's CPU time in ms\n", kRuns);
    std::printf("%-30s %9d %9d %7s %9s %9s %7s\n", "file nodes", w[0].files, w[1].files, "ratio",
                "cpu 10k", "cpu 20k", "ratio");
    std::printf("%-30s %9lld %9lld %7.2f\n", "queue file bytes", static_cast<long long>(w[0].bytes),
                static_cast<long long>(w[1].bytes), double(w[1].bytes) / double(w[0].bytes));

    // Only the taking: in a real save the copy is released later, on the worker.
    row("snapshot (caller thread)", measure(w, [](Workload& wl, Samples& s, int i) {
            QElapsedTimer timer;
            const double cpu0 = threadCpuMs();
            timer.start();
            const auto snapshot = PersistenceService::takeSnapshot(wl.tree, kDownloadRoot, 3);
            s.wall[i].push_back(double(timer.nsecsElapsed()) / 1e6);
            s.cpu[i].push_back(threadCpuMs() - cpu0);
        }));

    // What the worker does for one save, timed on this thread.
    row("serialise", measureHere(w, [](Workload& wl) {
            (void)PersistenceService::serialize(wl.snapshot);
        }));
    row("serialise + write", measureHere(w, [](Workload& wl) {
            if (!PersistenceService::writeFile(wl.path, wl.snapshot))
                std::fprintf(stderr, "write to %s failed\n", qPrintable(wl.path));
        }));

    // A real save: the call returns after the snapshot, the worker thread does the rest.
    Samples call;
    const Samples whole = measure(w, [&call](Workload& wl, Samples& s, int i) {
        QElapsedTimer timer;
        timer.start();
        const double cpu0 = threadCpuMs();
        PersistenceService::save(wl.tree, kDownloadRoot, 3);
        call.wall[i].push_back(double(timer.nsecsElapsed()) / 1e6);
        call.cpu[i].push_back(threadCpuMs() - cpu0);
        PersistenceService::waitForPendingSaves();
        s.wall[i].push_back(double(timer.nsecsElapsed()) / 1e6);
    });
    row("save() returns", call);
    row("save() until written (wall)", whole);

    row("load (read + parse + build)", measureHere(w, [](Workload& wl) {
            const auto state = PersistenceService::loadFile(wl.path);
            if (!state || int(state->courses.size()) != wl.courses)
                std::fprintf(stderr, "load of %s failed\n", qPrintable(wl.path));
        }));

    row("extractUrls", measureHere(w, [](Workload& wl) {
            wl.urls = CourseUrlParser::extractUrls(wl.links);
        }));
    row("parse every link", measureHere(w, [](Workload& wl) {
            int parsed = 0;
            for (const QString& url : std::as_const(wl.urls))
                parsed += CourseUrlParser::parse(url).has_value() ? 1 : 0;
            if (parsed != wl.files)
                std::fprintf(stderr, "parse accepted %d links, expected %d\n", parsed, wl.files);
        }));
    row("extractUrls + parse", measureHere(w, [](Workload& wl) {
            for (const QString& url : CourseUrlParser::extractUrls(wl.links))
                (void)CourseUrlParser::parse(url);
        }));

    const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir(appData).removeRecursively();
    QDir().rmdir(QFileInfo(appData).path());
    return 0;
}
