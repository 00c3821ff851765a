// Hands one large batch of links to a running Velmora, the way a later start does, and measures
// what it costs the window's thread:
//   import_ms        from the later start until the import's notice is shown
//   longest_gap_ms   the longest gap between two ticks of a 5 ms timer on the window's thread,
//                    from the later start until 1 s after the notice (the longest the window
//                    could not repaint or take input)
//   rss_before_mb    the resident memory of this process before the batch arrives
//   peak_rss_mb      its peak resident memory once the save the import asked for is written
// Prints one line per measure, "<measure> <value>", and the notice.
//
//   inbox_bench [--links N] [--velmora PATH]
//
// This process is the first instance: the program's own start (runVelmora), its home screen and
// store, in a temporary home folder (runtime folder, data folder, downloads) on the offscreen
// platform unless QT_QPA_PLATFORM says otherwise. The batch (N links, 100,000 by default) goes
// through `velmora --import FILE`: half of it links of 40 courses (10 folders of 250 files, every
// tenth a subtitle), half links of plain files on four hosts, about 3.5 MB in all.

#include "app/app.h"
#include "screens/home_screen.h"
#include "services/course_site.h"
#include "services/persistence_service.h"
#include "state/download_store.h"
#include "widgets/snack_bar.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <memory>

#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr int kTickMs = 5;
constexpr int kSettleMs = 1000;

QString batchText(int count)
{
    const QString tag = CourseSite::tag.toString();
    QString text;
    text.reserve(qsizetype(count) * 36);
    for (int i = 0; i < count; ++i) {
        const int k = i / 2;
        if (i % 2 == 0) {
            const int file = k % 250;
            const QString name = file % 10 == 9 ? QStringLiteral("%1.fa.srt").arg(file - 1)
                                                : QStringLiteral("%1.mp4").arg(file);
            text += QStringLiteral("http://d.x/%1-c-%2/s%3/%4\n").arg(k / 2500 + 1).arg(tag).arg((k / 250) % 10).arg(name);
        } else {
            text += QStringLiteral("http://h%1.x/f%2.pdf\n").arg(k % 4).arg(k);
        }
    }
    return text;
}

double residentMb()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? double(fields.at(1).toLongLong()) * double(::sysconf(_SC_PAGESIZE)) / 1048576.0 : 0;
}

double peakResidentMb()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

struct Run
{
    QString velmora;
    QString linkFile;
    qint64 linkBytes = 0;
    int links = 0;
};

Run g_run;

// The home screen as main.cpp builds it, with the probe and the later start wired to it.
QWidget* benchScreen(VelmoraApp& app)
{
    auto* screen = new HomeScreen([&app]() -> DownloadStore& { return app.store(); }, app.time());
    screen->ensureBuilt();
    DownloadStore& store = app.store();

    struct Probe
    {
        QElapsedTimer clock;
        qint64 lastTick = -1;
        qint64 longestGap = 0;
        qint64 noticeAt = -1;
        double rssBefore = 0;
        bool started = false;
        QString notice;
        QProcess later;
    };
    auto probe = std::make_shared<Probe>();
    auto* tick = new QTimer(screen);
    tick->setTimerType(Qt::PreciseTimer);
    tick->setInterval(kTickMs);
    QObject::connect(tick, &QTimer::timeout, screen, [probe] {
        const qint64 now = probe->clock.elapsed();
        if (probe->lastTick >= 0)
            probe->longestGap = std::max(probe->longestGap, now - probe->lastTick);
        probe->lastTick = now;
        if (probe->noticeAt >= 0 && now - probe->noticeAt >= kSettleMs) {
            PersistenceService::waitForPendingSaves();
            std::printf("links %d bytes %lld\n", g_run.links, qlonglong(g_run.linkBytes));
            std::printf("import_ms %lld\n", qlonglong(probe->noticeAt));
            std::printf("longest_gap_ms %lld\n", qlonglong(probe->longestGap));
            std::printf("rss_before_mb %.1f\n", probe->rssBefore);
            std::printf("peak_rss_mb %.1f\n", peakResidentMb());
            std::printf("notice %s\n", probe->notice.toUtf8().constData());
            std::fflush(stdout);
            probe->noticeAt = -1;
            QCoreApplication::exit(0);
        }
    });
    QObject::connect(screen->snackBarHost(), &SnackBarHost::messageShown, screen, [probe](const QString& message) {
        if (!probe->started || probe->noticeAt >= 0 || !probe->notice.isEmpty())
            return;
        probe->notice = message;
        probe->noticeAt = probe->clock.elapsed();
    });
    // Once the list is loaded and the folder settled, as the inbox waits for it.
    auto start = [probe, tick, &store] {
        if (probe->started || !store.downloadRoot())
            return;
        probe->started = true;
        probe->rssBefore = residentMb();
        probe->later.setProcessChannelMode(QProcess::ForwardedChannels);
        probe->clock.start();
        tick->start();
        probe->later.start(g_run.velmora, {QStringLiteral("--import"), g_run.linkFile});
    };
    QObject::connect(&store, &DownloadStore::changed, screen, start);
    QTimer::singleShot(0, screen, start);
    return screen;
}

} // namespace

int main(int argc, char** argv)
{
    g_run.links = 100000;
    g_run.velmora = QStringLiteral(VELMORA_BINARY);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--links") == 0 && i + 1 < argc) {
            g_run.links = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--velmora") == 0 && i + 1 < argc) {
            g_run.velmora = QString::fromLocal8Bit(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: inbox_bench [--links N] [--velmora PATH]\n");
            return 2;
        }
    }

    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    const QString runtime = home.filePath(QStringLiteral("runtime"));
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QDir().mkpath(home.filePath(QStringLiteral("Downloads")));
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.filePath(QStringLiteral("data"))));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(QStringLiteral("config"))));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(home.filePath(QStringLiteral("cache"))));
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    g_run.linkFile = home.filePath(QStringLiteral("links.txt"));
    {
        QFile file(g_run.linkFile);
        if (!file.open(QIODevice::WriteOnly))
            return 1;
        g_run.linkBytes = file.write(batchText(g_run.links).toUtf8());
    }

    int programArgc = 1;
    char name[] = "velmora";
    char* programArgv[] = {name, nullptr};
    return runVelmora(programArgc, programArgv, benchScreen);
}
