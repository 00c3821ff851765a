// Drives the download engine headless over a list of URLs, for timing against other clients.
//
//   engine_bench --out DIR [--limit N] [--connections N] [--max-rate BYTES_PER_S] [--stall-ms MS]
//                [--retry-scale F] [--no-sync] [--ca FILE] [--http2]
//                [--ui-latency] (URL | --list FILE)...
//
// Each URL becomes one file node and one queue unit, in the given order. When the queue has
// drained, one line per node is printed: "<status> <receivedBytes> <totalBytes> <savePath>".
// An expired link is reported as "expired <savePath>" when it happens. With --ui-latency, a 5 ms
// repeating timer runs on the main thread (the window's thread in the program) during the run,
// and the largest lateness of its ticks is printed last: "ui_latency_max_ms <ms>".

#include "models/download_node.h"
#include "models/download_status.h"
#include "engine/download_manager.h"
#include "utils/allocator_tuning.h"
#include "utils/time_source.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

namespace {

constexpr int kExitUsage = 2;

void printUsage()
{
    std::fputs("usage: engine_bench --out DIR [--limit N] [--connections N] [--max-rate BYTES_PER_S] [--stall-ms MS] [--retry-scale F] [--no-sync] "
               "[--ca FILE] [--http2] [--ui-latency] (URL | --list FILE)...\n",
               stderr);
}

int usageError(const QString& message)
{
    std::fprintf(stderr, "engine_bench: %s\n", qPrintable(message));
    printUsage();
    return kExitUsage;
}

struct Options
{
    QString outDir;
    qint64 limit = 2;
    int connections = 1; // per file, as the settings set it
    qint64 maxRate = 0; // bytes per second for all transfers together; 0: no limit
    std::optional<qint64> stallMs;
    double retryScale = 1.0;
    bool syncToDisk = true;
    bool http2 = false;
    bool uiLatency = false;
    QList<QSslCertificate> extraCa;
    QStringList urls;
};

// The file name for a URL: its last non-empty path segment, percent-decoded, made safe to
// join onto the output folder.
QString fileNameFor(const QString& url)
{
    const QUrl parsed(url);
    // Split before decoding, so that an encoded "/" stays inside its segment.
    const QString encodedPath = parsed.path(QUrl::FullyEncoded);
    const QStringList segments = encodedPath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString name = segments.isEmpty() ? QString()
                                      : QUrl::fromPercentEncoding(segments.last().toUtf8());
    // A decoded separator or NUL would leave the folder or cut the name short.
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    name.replace(QLatin1Char('\\'), QLatin1Char('_'));
    name.replace(QChar(0), QLatin1Char('_'));
    if (name.isEmpty())
        return QStringLiteral("_");
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return QString(name.size(), QLatin1Char('_'));
    return name;
}

NodeType nodeTypeFor(const QString& fileName)
{
    static const QStringList videoSuffixes = {
        QStringLiteral("mp4"), QStringLiteral("mkv"), QStringLiteral("webm"), QStringLiteral("mov"),
        QStringLiteral("avi"), QStringLiteral("m4v"), QStringLiteral("flv"),  QStringLiteral("wmv"),
        QStringLiteral("ts"),  QStringLiteral("mpg"), QStringLiteral("mpeg"),
    };
    const QString suffix = QFileInfo(fileName).suffix().toLower();
    return videoSuffixes.contains(suffix) ? NodeType::video : NodeType::other;
}

// Appends the URLs of a list file, one per non-empty line; false when it cannot be read.
bool readListFile(const QString& path, QStringList& urls)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (!line.isEmpty())
            urls.append(line);
    }
    return file.error() == QFileDevice::NoError;
}

// Parses the command line by hand: URLs and list files keep their relative order.
std::optional<QString> parseArguments(const QStringList& args, Options& options)
{
    bool optionsEnded = false;
    for (qsizetype i = 1; i < args.size(); ++i) {
        QString arg = args.at(i);
        if (optionsEnded || !arg.startsWith(QLatin1String("--"))) {
            options.urls.append(arg);
            continue;
        }
        if (arg == QLatin1String("--")) {
            optionsEnded = true;
            continue;
        }
        if (arg == QLatin1String("--help")) {
            printUsage();
            return QString(); // an empty problem: the caller exits successfully
        }
        if (arg == QLatin1String("--no-sync")) {
            // Only to measure what flushing finished files to disk costs.
            options.syncToDisk = false;
            continue;
        }
        if (arg == QLatin1String("--ui-latency")) {
            // How late a 5 ms timer of the main thread gets while the engine works.
            options.uiLatency = true;
            continue;
        }
        if (arg == QLatin1String("--http2")) {
            // The engine's other connection policy: transfers to one host share one connection.
            options.http2 = true;
            continue;
        }
        QString value;
        const qsizetype eq = arg.indexOf(QLatin1Char('='));
        if (eq > 0) {
            value = arg.mid(eq + 1);
            arg.truncate(eq);
        } else {
            if (i + 1 >= args.size())
                return QStringLiteral("%1 needs a value").arg(arg);
            value = args.at(++i);
        }

        bool ok = false;
        if (arg == QLatin1String("--out")) {
            if (value.isEmpty())
                return QStringLiteral("--out needs a folder");
            options.outDir = value;
        } else if (arg == QLatin1String("--limit")) {
            options.limit = value.toLongLong(&ok);
            if (!ok || options.limit < 1)
                return QStringLiteral("--limit wants a positive whole number, not \"%1\"").arg(value);
        } else if (arg == QLatin1String("--connections")) {
            options.connections = value.toInt(&ok);
            if (!ok || options.connections < 1 || options.connections > DownloadManager::maxConnectionsPerFile)
                return QStringLiteral("--connections wants a whole number from 1 to %1, not \"%2\"")
                    .arg(DownloadManager::maxConnectionsPerFile)
                    .arg(value);
        } else if (arg == QLatin1String("--max-rate")) {
            options.maxRate = value.toLongLong(&ok);
            if (!ok || options.maxRate < 0)
                return QStringLiteral("--max-rate wants bytes per second (0: no limit), not \"%1\"").arg(value);
        } else if (arg == QLatin1String("--stall-ms")) {
            const qint64 ms = value.toLongLong(&ok);
            if (!ok || ms < 1)
                return QStringLiteral("--stall-ms wants a positive whole number, not \"%1\"").arg(value);
            options.stallMs = ms;
        } else if (arg == QLatin1String("--retry-scale")) {
            options.retryScale = value.toDouble(&ok);
            if (!ok || !(options.retryScale > 0))
                return QStringLiteral("--retry-scale wants a positive number, not \"%1\"").arg(value);
        } else if (arg == QLatin1String("--ca")) {
            const QList<QSslCertificate> found = QSslCertificate::fromPath(value);
            if (found.isEmpty())
                return QStringLiteral("no PEM certificate in \"%1\"").arg(value);
            options.extraCa += found;
        } else if (arg == QLatin1String("--list")) {
            if (!readListFile(value, options.urls))
                return QStringLiteral("cannot read list file \"%1\"").arg(value);
        } else {
            return QStringLiteral("unknown option %1").arg(arg);
        }
    }
    if (options.outDir.isEmpty())
        return QStringLiteral("--out is required");
    if (options.urls.isEmpty())
        return QStringLiteral("no URL given");
    return std::nullopt;
}

} // namespace

int main(int argc, char** argv)
{
    // Process-wide allocator setting for streaming downloads; the program's entry point makes the same call.
    tuneAllocatorForStreaming();
    QCoreApplication app(argc, argv);

    Options options;
    if (const std::optional<QString> problem = parseArguments(QCoreApplication::arguments(), options)) {
        if (problem->isEmpty())
            return 0;
        return usageError(*problem);
    }

    const QDir out(options.outDir);
    if (!QDir().mkpath(out.absolutePath())) {
        std::fprintf(stderr, "engine_bench: cannot create %s\n", qPrintable(out.absolutePath()));
        return kExitUsage;
    }

    std::vector<std::unique_ptr<DownloadNode>> nodes;
    nodes.reserve(std::size_t(options.urls.size()));
    for (qsizetype i = 0; i < options.urls.size(); ++i) {
        const QString& url = options.urls.at(i);
        const QString name = fileNameFor(url);
        nodes.push_back(std::make_unique<DownloadNode>(
            QString::number(i), name, nodeTypeFor(name),
            DownloadNode::Options{.url = url, .savePath = QDir::cleanPath(out.absoluteFilePath(name))}));
    }
    QList<QueueUnit> units;
    units.reserve(qsizetype(nodes.size()));
    for (const auto& node : nodes)
        units.append(QueueUnit{node.get()});

    SystemTimeSource time(options.retryScale);
    bool drained = false;
    // Called for every progress report of every transfer: it must stay this cheap.
    DownloadManager::NodeCallback onChanged = [](DownloadNode&) {};
    DownloadManager manager(options.limit, std::move(onChanged), [&drained]() {
        drained = true;
        QCoreApplication::exit(0);
    }, time);
    manager.setMaxConcurrent(options.limit);
    manager.setMaxRate(options.maxRate);
    manager.setConnectionsPerFile(options.connections);
    if (options.stallMs)
        manager.setStallTimeout(*options.stallMs);
    manager.setSyncToDisk(options.syncToDisk);
    if (!options.extraCa.isEmpty()) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(options.extraCa);
        manager.setTlsConfiguration(tls);
    }
    if (options.http2)
        manager.setConnectionPolicy(DownloadManager::ConnectionPolicy::multiplexed);
    manager.onExpiredLink = [](DownloadNode& node) {
        std::printf("expired %s\n", qPrintable(node.savePath.value_or(QString())));
        std::fflush(stdout);
    };
    manager.buildQueueUnits = [&units]() { return units; };

    // The main thread's responsiveness: each tick of a 5 ms timer should come 5 ms after the
    // last one; the largest delay beyond that is what a window would have stood still.
    constexpr qint64 kTickNs = 5'000'000;
    QTimer ticker;
    QElapsedTimer clock;
    qint64 lastTickNs = 0;
    qint64 maxLatenessNs = 0;
    if (options.uiLatency) {
        ticker.setTimerType(Qt::PreciseTimer);
        ticker.setInterval(int(kTickNs / 1'000'000));
        QObject::connect(&ticker, &QTimer::timeout, [&]() {
            const qint64 now = clock.nsecsElapsed();
            maxLatenessNs = std::max(maxLatenessNs, now - lastTickNs - kTickNs);
            lastTickNs = now;
        });
        clock.start();
        ticker.start();
    }

    manager.start();
    // The queue may already have drained inside start(), before any event loop ran.
    if (!drained)
        app.exec();

    for (const auto& node : nodes) {
        std::printf("%s %lld %lld %s\n", qPrintable(downloadStatusName(node->status)),
                    static_cast<long long>(node->receivedBytes), static_cast<long long>(node->totalBytes),
                    qPrintable(node->savePath.value_or(QString())));
    }
    if (options.uiLatency)
        std::printf("ui_latency_max_ms %.1f\n", double(maxLatenessNs) / 1e6);
    std::fflush(stdout);
    return 0;
}
