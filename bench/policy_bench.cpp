// Compares the engine's two connection policies over HTTPS: HTTP/2 multiplexing (every transfer
// to a host on one connection) against one HTTP/1.1 connection per transfer, with N transfers at
// limit N, once behind a relay that caps every connection (as shaping CDNs and gateways do) and
// once on plain loopback. One run of each; prints times, throughput and the ratios.
//
//   policy_bench [--files N] [--capped-mib MIB] [--loopback-mib MIB] [--cap-kib KIB]
//
// Everything stays on 127.0.0.1: a private nginx (HTTPS, HTTP/2 on) with a throw-away CA, and
// the capped relay in front of it on its own thread.

#include "models/download_node.h"
#include "engine/download_manager.h"
#include "support/byte_pattern.h"
#include "support/nginx_fixture.h"
#include "support/rate_capped_relay.h"
#include "support/test_certificates.h"
#include "utils/time_source.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

using Policy = DownloadManager::ConnectionPolicy;

// The sizes are per file, and parse() overwrites a default only with a number of at least 1.
struct Options
{
    // Also the number of simultaneous transfers, since runOnce() sets the limit to the URL count.
    int files = 6;
    qint64 cappedMib = 8;
    qint64 loopbackMib = 64;
    // KiB per second for each connection. With the defaults, six 8 MiB files sharing one
    // connection need about 48 / 2 = 24 s, while six connections need about 8 / 2 = 4 s.
    qint64 capKib = 2048;
};

// The rate covers all files of a run together; `ok` stays false until runOnce() has checked what
// was downloaded.
struct Result
{
    double seconds = 0;
    double mibPerSecond = 0;
    bool ok = false;
};

// Downloads `urls` into `out` with `files` units at limit `files`; the time until drained.
Result runOnce(const QStringList& urls, qint64 size, Policy policy, const QSslConfiguration& tls, const QString& out)
{
    // Owns the nodes that the units point to by raw pointer. Declared before the manager, so the
    // nodes are destroyed after it.
    std::vector<std::unique_ptr<DownloadNode>> nodes;
    QList<QueueUnit> units;
    for (qsizetype i = 0; i < urls.size(); ++i) {
        const QString name = QStringLiteral("f%1.mp4").arg(i);
        nodes.push_back(std::make_unique<DownloadNode>(
            QString::number(i), name, NodeType::video,
            DownloadNode::Options{.url = urls.at(i), .savePath = QDir(out).filePath(name)}));
        units.append(QueueUnit{nodes.back().get()});
    }
    SystemTimeSource time;
    QEventLoop loop;
    DownloadManager manager(qint64(urls.size()), [](DownloadNode&) {}, [&loop]() { loop.quit(); }, time);
    manager.setMaxConcurrent(qint64(urls.size()));
    manager.setConnectionPolicy(policy);
    manager.setTlsConfiguration(tls);
    manager.setStallTimeout(120'000);
    manager.buildQueueUnits = [&units]() { return units; };
    QElapsedTimer clock;
    clock.start();
    // Start from inside the loop: the queue may drain within start(), and a quit() sent before
    // exec() would be lost, leaving the loop waiting forever.
    QTimer::singleShot(0, &manager, [&manager]() { manager.start(); });
    loop.exec();
    Result r;
    r.seconds = double(clock.nsecsElapsed()) / 1e9;
    r.ok = true;
    // A completed status is not enough: the file on disk must also have exactly the served size,
    // so a short file fails the run.
    for (const auto& node : nodes)
        r.ok = r.ok && node->status == DownloadStatus::completed && QFileInfo(*node->savePath).size() == size;
    // For example, 6 files of 8 MiB in 24 s give 2.00 MiB/s.
    r.mibPerSecond = double(size) * double(urls.size()) / (1024.0 * 1024.0) / r.seconds;
    // All runs share one output folder and the same names, so each run has to leave it empty for
    // the next.
    for (const auto& node : nodes)
        QFile::remove(*node->savePath);
    return r;
}

// Reads strict flag and value pairs. On false, `o` may already hold values from earlier pairs, so
// the caller must not go on with it.
bool parse(const QStringList& args, Options& o)
{
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        bool ok = false;
        const qint64 v = args.at(i + 1).toLongLong(&ok);
        if (!ok || v < 1)
            return false;
        if (args.at(i) == QLatin1String("--files"))
            o.files = int(v);
        else if (args.at(i) == QLatin1String("--capped-mib"))
            o.cappedMib = v;
        else if (args.at(i) == QLatin1String("--loopback-mib"))
            o.loopbackMib = v;
        else if (args.at(i) == QLatin1String("--cap-kib"))
            o.capKib = v;
        else
            return false;
    }
    // The program name plus whole pairs is an odd count. "--files 4" gives 3 and passes; a flag
    // left without its value gives 4 and is refused, though the loop never looked at it.
    return args.size() % 2 == 1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    Options o;
    if (!parse(QCoreApplication::arguments(), o)) {
        std::fputs("usage: policy_bench [--files N] [--capped-mib MIB] [--loopback-mib MIB] [--cap-kib KIB]\n", stderr);
        return 2;
    }

    TestCertificates certs;
    if (!certs.create() || !certs.make(QStringLiteral("server"))) {
        std::fprintf(stderr, "policy_bench: %s\n", qPrintable(certs.errorString()));
        return 1;
    }
    NginxFixture nginx;
    const qint64 cappedSize = o.cappedMib * 1024 * 1024;
    const qint64 loopbackSize = o.loopbackMib * 1024 * 1024;
    for (int i = 0; i < o.files; ++i) {
        // The folder and file names must match those that the `urls` lambda builds below.
        if (!nginx.addFile(QStringLiteral("capped/f%1.mp4").arg(i), BytePattern::bytes(qint64(i) * 7919, cappedSize))
            || !nginx.addFile(QStringLiteral("loopback/f%1.mp4").arg(i), BytePattern::bytes(qint64(i) * 7919, loopbackSize))) {
            std::fputs("policy_bench: cannot write the served files\n", stderr);
            return 1;
        }
    }
    nginx.setTls(certs.certFile(QStringLiteral("server")), certs.keyFile(QStringLiteral("server")), true);
    if (!nginx.start()) {
        std::fprintf(stderr, "policy_bench: %s\n", qPrintable(nginx.errorString()));
        return 1;
    }

    // The relay ticks on its own thread, so that the engine's work never delays it.
    QThread relayThread;
    // The thread must be running before the blocking call below, which waits for its event loop to
    // answer.
    relayThread.start();
    RateCappedRelay* relay = nullptr;
    bool listening = false;
    auto* anchor = new QObject; // the relay thread's context for calls into it
    anchor->moveToThread(&relayThread);
    // Creating the relay inside the call makes it belong to the relay thread. The blocking
    // connection keeps the captured locals valid and has `relay` and `listening` set when it
    // returns.
    QMetaObject::invokeMethod(
        anchor,
        [&]() {
            relay = new RateCappedRelay(nginx.port(), o.capKib * 1024);
            listening = relay->listen();
        },
        Qt::BlockingQueuedConnection);
    if (!listening) {
        std::fputs("policy_bench: the relay cannot listen\n", stderr);
        return 1;
    }

    QTemporaryDir out;
    const QSslConfiguration tls = certs.configuration();
    // Both routes use the same host and differ only in port and folder, so one server certificate
    // serves for both.
    auto urls = [&](quint16 port, const QString& folder) {
        QStringList list;
        for (int i = 0; i < o.files; ++i)
            list.append(QStringLiteral("https://127.0.0.1:%1/%2/f%3.mp4").arg(port).arg(folder).arg(i));
        return list;
    };
    struct Row
    {
        const char* path;
        const char* policy;
        Result result;
    };
    std::vector<Row> rows;
    const QStringList cappedUrls = urls(relay->port(), QStringLiteral("capped"));
    const QStringList loopbackUrls = urls(nginx.port(), QStringLiteral("loopback"));
    // The runs go one after another, and the ratios below index the rows by this order:
    // multiplexed first, then per transfer, for each path.
    rows.push_back({"capped", "http2-multiplexed", runOnce(cappedUrls, cappedSize, Policy::multiplexed, tls, out.path())});
    rows.push_back({"capped", "http1-per-transfer", runOnce(cappedUrls, cappedSize, Policy::connectionPerTransfer, tls, out.path())});
    rows.push_back({"loopback", "http2-multiplexed", runOnce(loopbackUrls, loopbackSize, Policy::multiplexed, tls, out.path())});
    rows.push_back({"loopback", "http1-per-transfer", runOnce(loopbackUrls, loopbackSize, Policy::connectionPerTransfer, tls, out.path())});

    std::printf("%d transfers at limit %d over HTTPS (nginx 127.0.0.1, HTTP/2 on); capped relay: %lld KiB/s per "
                "connection; one run each\n",
                o.files, o.files, static_cast<long long>(o.capKib));
    std::printf("%-9s %-19s %9s %9s %9s\n", "path", "policy", "MiB", "seconds", "MiB/s");
    bool allOk = true;
    for (const Row& r : rows) {
        // Wrapped in QByteArray to compare the text; == on two char pointers would compare
        // addresses.
        const qint64 mib = (QByteArray(r.path) == "capped" ? o.cappedMib : o.loopbackMib) * o.files;
        std::printf("%-9s %-19s %9lld %9.2f %9.2f%s\n", r.path, r.policy, static_cast<long long>(mib), r.result.seconds,
                    r.result.mibPerSecond, r.result.ok ? "" : "  FAILED");
        allOk = allOk && r.result.ok;
    }
    // Above 1 means that one connection per transfer was faster.
    const double cappedRatio = rows[1].result.mibPerSecond / rows[0].result.mibPerSecond;
    const double loopbackRatio = rows[3].result.mibPerSecond / rows[2].result.mibPerSecond;
    std::printf("throughput per-transfer / multiplexed: capped %.2fx, loopback %.2fx\n", cappedRatio, loopbackRatio);
    // A policy wins if it is faster through the cap and keeps at least 0.9 of the other's loopback
    // throughput. Capped 5.80 with loopback 0.95 picks HTTP/1.1; 5.80 with 0.80 is undecided; 0.90
    // with 1.05 picks HTTP/2, as 1 / 1.05 is about 0.95.
    std::printf("better policy: %s\n", cappedRatio > 1.0 && loopbackRatio >= 0.9 ? "one HTTP/1.1 connection per transfer"
                                       : cappedRatio < 1.0 && 1.0 / loopbackRatio >= 0.9 ? "HTTP/2 multiplexing"
                                                                                          : "undecided");

    // The relay is destroyed on the thread it lives on, as Qt requires for objects with timers or
    // sockets, and while that thread still handles events.
    QMetaObject::invokeMethod(
        anchor,
        [&]() {
            delete relay;
            anchor->deleteLater(); // runs when the thread finishes
        },
        Qt::BlockingQueuedConnection);
    relayThread.quit();
    // A QThread must not be destroyed while running, so wait for it to end before leaving main().
    relayThread.wait();
    // A failed run still gets its row, marked FAILED, and shows in the exit code.
    return allOk ? 0 : 1;
}
