/*
 * Drives a download manager against a real nginx over TLS, and in places through a forward proxy,
 * to check what reaches the disk, what nginx logged and which state each node ends in. A test sets
 * up the server first, then builds a harness, adds nodes, groups them into units, starts the
 * manager and waits for the queue to drain or a node to change state. Time-outs and retries run on
 * the harness's manual clock, so tests step through them by advancing it instead of waiting. Where
 * the log is checked, the manager is destroyed first, because nginx writes an entry only after its
 * connection is done with the request.
 */
#include "engine/download_manager.h"

#include "support/engine_harness.h"
#include "support/fault_http_server.h"
#include "support/forward_proxy.h"
#include "support/manual_time_source.h"
#include "support/nginx_fixture.h"
#include "support/read_file.h"
#include "support/test_certificates.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

using S = DownloadStatus;
using Policy = DownloadManager::ConnectionPolicy;

// Lets the policy travel through the test tables, whose columns are stored as variants. It has to
// stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Policy)

namespace {

// The engine trusting the test CA, a folder to download into and file nodes (its fault server
// stays idle: these tests serve through nginx).
struct Harness : EngineHarness
{
    explicit Harness(const TestCertificates& certs, qint64 limit = 6) : EngineHarness(limit)
    {
        // Set before a test can add or start anything, so the first handshake already knows the
        // test CA. A test that wants other trust replaces it afterwards, still before start().
        manager->setTlsConfiguration(certs.configuration());
    }

    // The name doubles as the file name in the harness's folder, so two nodes of one harness need
    // different names. The URL may end in something else: the redirect test fetches go.mp4 into
    // v.mp4.
    DownloadNode* add(const QString& name, const QString& url, NodeType type = NodeType::other, S status = S::queued)
    {
        return EngineHarness::add(name, url, dir.filePath(name), type, status);
    }
};

// A loopback port where nothing listens.
quint16 closedPort()
{
    QTcpServer probe;
    // Port 0 lets the system pick a free port. The number is read before the probe is destroyed on
    // return, and that destruction closes the listener, so a connection to the port is refused.
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Also listed among the names of the "server" certificate, so the host check passes when a test
// reaches nginx under this name. The .test domain is reserved and has no public address.
const QString kCdnHost = QStringLiteral("cdn.velmora.test");

} // namespace

// Qt Test runs each private slot as a test, once per row of the slot with the same name plus
// _data. The certificates are shared by all tests; servers and harness are local to each. The
// harness is declared after the servers, so it is destroyed before them and no transfer outlives
// its server.
class TestDownloadManagerHttps : public QObject
{
    Q_OBJECT

    TestCertificates _certs;

    // nginx over HTTPS with the test CA's certificate `cert`, after `setup` added its files.
    void startNginx(NginxFixture& nginx, bool http2, const QString& cert = QStringLiteral("server"))
    {
        // TLS has to be configured before start(). The name must be one that initTestCase() has
        // made a certificate for.
        nginx.setTls(_certs.certFile(cert), _certs.keyFile(cert), http2);
        if (!nginx.start())
            QFAIL(qPrintable(nginx.errorString()));
    }

    static QSet<QByteArray> protocolsOf(const NginxFixture& nginx)
    {
        // Duplicates collapse in the set, so comparing it with a one-element set proves two things
        // at once: something was logged, and no request used another protocol.
        QSet<QByteArray> protocols;
        for (const NginxFixture::LogEntry& e : nginx.accessLog())
            protocols.insert(e.protocol);
        return protocols;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Runs once before the tests. A failure here makes Qt Test skip them all, since none could
        // serve HTTPS without these files.
        QVERIFY2(_certs.create(), qPrintable(_certs.errorString()));
        QVERIFY2(_certs.make(QStringLiteral("server"), TestCertificates::loopbackNames() + QStringList{kCdnHost}),
                 qPrintable(_certs.errorString()));
        // Signed by the same CA but without the loopback names, so the only thing wrong with it is
        // the host it was made for.
        QVERIFY2(_certs.make(QStringLiteral("elsewhere"), {QStringLiteral("elsewhere.velmora.test")}),
                 qPrintable(_certs.errorString()));
    }

    void protocols_downloadAndResumeByteExact_data()
    {
        QTest::addColumn<bool>("serverHttp2");
        QTest::addColumn<Policy>("policy");
        QTest::addColumn<QByteArray>("protocol");
        QTest::newRow("HTTP/1.1 server") << false << Policy::connectionPerTransfer << QByteArray("HTTP/1.1");
        QTest::newRow("HTTP/2 server, multiplexed") << true << Policy::multiplexed << QByteArray("HTTP/2.0");
        // The server offers HTTP/2 here as in the row above. Only the policy differs, so the
        // expected HTTP/1.1 shows that the manager's choice decides and not the server's offer.
        QTest::newRow("HTTP/2 server, a connection per transfer: HTTP/1.1")
            << true << Policy::connectionPerTransfer << QByteArray("HTTP/1.1");
    }

    // One file starts from nothing and the other from a partial file, both in the same run. The
    // contents prove the result, and nginx's log proves how it was reached.
    void protocols_downloadAndResumeByteExact()
    {
        QFETCH(bool, serverHttp2);
        QFETCH(Policy, policy);
        QFETCH(QByteArray, protocol);
        const qint64 size = 1'500'000;
        const QByteArray content = FaultHttpServer::patternBytes(0, size);
        NginxFixture nginx;
        QVERIFY(nginx.addFile(QStringLiteral("c/a.mp4"), content));
        QVERIFY(nginx.addFile(QStringLiteral("c/b.mp4"), content));
        startNginx(nginx, serverHttp2);

        Harness h(_certs);
        h.manager->setConnectionPolicy(policy);
        DownloadNode* fresh = h.add(QStringLiteral("a.mp4"), nginx.urlString(QStringLiteral("/c/a.mp4")), NodeType::video);
        DownloadNode* resumed = h.add(QStringLiteral("b.mp4"), nginx.urlString(QStringLiteral("/c/b.mp4")),
                                      NodeType::video, S::paused);
        // Stands for an earlier, interrupted download: the first 456,789 bytes of the right
        // content. It must be written and closed before start(), so that the manager finds the
        // full length on disk.
        QFile part(h.part(resumed));
        QVERIFY(part.open(QIODevice::WriteOnly));
        QCOMPARE(part.write(content.left(456'789)), 456'789);
        part.close();
        // Each node is a unit of its own. The second was added as paused and is still expected to
        // run, since it is listed here.
        h.units = {{fresh}, {resumed}};
        h.manager->start();
        QTRY_COMPARE_WITH_TIMEOUT(h.drained, 1, 20'000);
        for (DownloadNode* n : {fresh, resumed}) {
            QCOMPARE(n->status, S::completed);
            QCOMPARE(n->totalBytes, size);
            QVERIFY(readFile(*n->savePath) == content);
        }
        h.manager.reset(); // nginx logs a request once its connection is done with it
        // Two entries for two files also means that neither needed a second request.
        QTRY_COMPARE(nginx.accessLog().size(), 2);
        QCOMPARE(protocolsOf(nginx), QSet<QByteArray>{protocol});
        // The two transfers overlap, so their order in the log is not fixed and the entry is
        // looked up by path. The local copy makes sure begin() and end() belong to the same
        // container.
        const auto log = nginx.accessLog();
        const auto resumedEntry = std::find_if(log.begin(), log.end(), [](const auto& e) { return e.path == QStringLiteral("/c/b.mp4"); });
        QVERIFY(resumedEntry != log.end());
        // A restart from zero would give the same file, so only the log can tell. A real resume is
        // a 206 carrying the remainder: 1,500,000 - 456,789 = 1,043,211 bytes.
        QCOMPARE(resumedEntry->status, 206);
        QCOMPARE(resumedEntry->bodyBytesSent, size - 456'789);
    }

    void connectionPolicy_sixTransfers_data()
    {
        QTest::addColumn<Policy>("policy");
        QTest::addColumn<int>("connections");
        QTest::addColumn<QByteArray>("protocol");
        QTest::newRow("default: a connection of its own for each") << Policy::connectionPerTransfer << 6 << QByteArray("HTTP/1.1");
        QTest::newRow("multiplexed: all on one") << Policy::multiplexed << 1 << QByteArray("HTTP/2.0");
    }

    // nginx offers HTTP/2 in both rows, and connections are counted from its side by the
    // connection number in each log entry.
    void connectionPolicy_sixTransfers()
    {
        QFETCH(Policy, policy);
        QFETCH(int, connections);
        QFETCH(QByteArray, protocol);
        // Large enough that the six run side by side even when their starts are spread over a
        // few turns of a busy event loop: a connection freed by a finished transfer may serve
        // the next one, which is not what this counts.
        const QByteArray content = FaultHttpServer::patternBytes(0, 16'000'000);
        NginxFixture nginx;
        for (int i = 0; i < 6; ++i)
            QVERIFY(nginx.addFile(QStringLiteral("c/%1.mp4").arg(i), content));
        startNginx(nginx, true);

        Harness h(_certs);
        // The setter is skipped when the manager already has the wanted policy, so a row naming
        // the default runs on a manager whose policy was never touched.
        if (policy != h.manager->connectionPolicy())
            h.manager->setConnectionPolicy(policy);
        for (int i = 0; i < 6; ++i)
            h.units.append({h.add(QStringLiteral("%1.mp4").arg(i), nginx.urlString(QStringLiteral("/c/%1.mp4").arg(i)), NodeType::video)});
        h.manager->start();
        QTRY_COMPARE_WITH_TIMEOUT(h.drained, 1, 20'000);
        for (const QueueUnit& unit : h.units)
            QVERIFY(readFile(*unit.first()->savePath) == content);
        h.manager.reset();
        QTRY_COMPARE(nginx.accessLog().size(), 6);
        // Six log entries shrink to the distinct connection numbers: six when each transfer has
        // its own connection, one when all share it.
        QSet<qint64> used;
        for (const NginxFixture::LogEntry& e : nginx.accessLog())
            used.insert(e.connection);
        QCOMPARE(used.size(), connections);
        QCOMPARE(protocolsOf(nginx), QSet<QByteArray>{protocol});
    }

    void stalledTransferBesideOthers_timesOut_data()
    {
        QTest::addColumn<Policy>("policy");
        QTest::newRow("HTTP/1.1") << Policy::connectionPerTransfer;
        QTest::newRow("HTTP/2, one connection for the unit") << Policy::multiplexed;
    }

    // A stalled transfer has to time out by itself even though another one in the same unit, and
    // over HTTP/2 on the same connection, went well.
    void stalledTransferBesideOthers_timesOut()
    {
        QFETCH(Policy, policy);
        // The subtitle's answer never comes: nginx waits for an upstream that never answers.
        FaultHttpServer upstream;
        // Ten minutes of delay, far beyond the 20-second waits below, so the answer cannot arrive
        // while the test runs.
        upstream.setRoute(QStringLiteral("/slow/v.fa.srt"), Route{.size = 1000, .headerDelayMs = 600'000});
        const QByteArray content = FaultHttpServer::patternBytes(0, 300'000);
        NginxFixture nginx;
        QVERIFY(nginx.addFile(QStringLiteral("c/v.mp4"), content));
        nginx.addProxyPass(QStringLiteral("/slow/"), upstream.urlString(QString()));
        startNginx(nginx, true);

        Harness h(_certs);
        h.manager->setConnectionPolicy(policy);
        // Measured on the manual clock, so the real time spent waiting for nginx below does not
        // count towards it.
        h.manager->setStallTimeout(20'000);
        DownloadNode* video = h.add(QStringLiteral("v.mp4"), nginx.urlString(QStringLiteral("/c/v.mp4")), NodeType::video);
        DownloadNode* subtitle = h.add(QStringLiteral("v.fa.srt"), nginx.urlString(QStringLiteral("/slow/v.fa.srt")),
                                       NodeType::subtitle);
        h.units = {{video, subtitle}};
        h.manager->start();
        // The clock may move only once the subtitle's request has reached the upstream and the
        // video is done. Advancing earlier could time out the video or a request still on its way.
        QTRY_COMPARE_WITH_TIMEOUT(upstream.requestsFor(QStringLiteral("/slow/v.fa.srt")).size(), 1, 20'000);
        QTRY_COMPARE_WITH_TIMEOUT(video->status, S::completed, 20'000);
        QCOMPARE(subtitle->status, S::downloading);
        // Checks the exact edge: at 19,999 ms the transfer still counts as alive, and one more
        // millisecond reaches the limit of 20,000 and fails it.
        h.time.advance(19'999);
        QCOMPARE(subtitle->status, S::downloading);
        h.time.advance(1);
        QCOMPARE(subtitle->status, S::error);
        // A stall is treated as temporary: a retry is due in 5000 ms.
        QCOMPARE(h.time.nextDelay(), 5000);
        // QFileInfo gives size 0 for a missing file too, so this holds whether or not a part file
        // was created.
        QCOMPARE(QFileInfo(h.part(subtitle)).size(), 0);
        // With a retry pending the queue has not drained, so the test ends the run itself.
        h.manager->stop();
        h.manager.reset();
        QTRY_VERIFY(!nginx.accessLog().isEmpty());
        // Either of the two requests may be logged first. Both follow the same policy, so the
        // first entry is enough.
        QCOMPARE(nginx.accessLog().first().protocol,
                 QByteArray(policy == Policy::multiplexed ? "HTTP/2.0" : "HTTP/1.1"));
    }

    void expiredLink_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("http2");
        QTest::newRow("403 over HTTP/1.1") << 403 << false;
        QTest::newRow("410 over HTTP/2") << 410 << true;
    }

    // 403 and 410 mean that the link is dead, not that the network failed: the node ends in error,
    // its id is reported as expired and no retry is scheduled.
    void expiredLink()
    {
        QFETCH(int, status);
        QFETCH(bool, http2);
        NginxFixture nginx;
        nginx.addStatus(QStringLiteral("/c/gone.mp4"), status);
        startNginx(nginx, http2);
        Harness h(_certs);
        h.manager->setConnectionPolicy(http2 ? Policy::multiplexed : Policy::connectionPerTransfer);
        DownloadNode* node = h.add(QStringLiteral("gone.mp4"), nginx.urlString(QStringLiteral("/c/gone.mp4")), NodeType::video);
        h.units = {{node}};
        h.manager->start();
        QTRY_COMPARE_WITH_TIMEOUT(h.drained, 1, 20'000);
        QCOMPARE(node->status, S::error);
        QCOMPARE(h.expired, QStringList{node->id});
        // -1 means that the clock has nothing scheduled, where a temporary failure would show
        // 5000.
        QCOMPARE(h.time.nextDelay(), -1);
        // Whatever body comes with the refusal must not be stored as the start of the file, or a
        // later resume would continue from it.
        QCOMPARE(readFile(h.part(node)), QByteArray());
    }

    void badCertificate_errorWithoutRetryOrBytes_data()
    {
        QTest::addColumn<QString>("cert");
        QTest::addColumn<bool>("trustTestCa");
        // Each row breaks one condition only. Here the host name fits but the issuer is unknown;
        // in the next the issuer is known but the name does not fit.
        QTest::newRow("signed by an authority the system does not trust") << QStringLiteral("server") << false;
        QTest::newRow("made for another host") << QStringLiteral("elsewhere") << true;
    }

    void badCertificate_errorWithoutRetryOrBytes()
    {
        QFETCH(QString, cert);
        QFETCH(bool, trustTestCa);
        NginxFixture nginx;
        QVERIFY(nginx.addFile(QStringLiteral("c/v.mp4"), FaultHttpServer::patternBytes(0, 50'000)));
        startNginx(nginx, true, cert);
        Harness h(_certs);
        // Replaces the configuration set by the harness with Qt's default one, which does not
        // include the test CA.
        if (!trustTestCa)
            h.manager->setTlsConfiguration(QSslConfiguration::defaultConfiguration());
        DownloadNode* node = h.add(QStringLiteral("v.mp4"), nginx.urlString(QStringLiteral("/c/v.mp4")), NodeType::video);
        h.units = {{node}};
        h.manager->start();
        QTRY_COMPARE_WITH_TIMEOUT(h.drained, 1, 20'000);
        QCOMPARE(node->status, S::error);
        // The row says so: the server's certificate is not trusted.
        QCOMPARE(node->failure, FailureReason::certificate);
        QCOMPARE(h.time.nextDelay(), -1);
        // A certificate failure must not be reported as an expired link: the address may be fine,
        // and it is the server's identity that could not be confirmed.
        QVERIFY(h.expired.isEmpty());
        QVERIFY(!QFile::exists(*node->savePath));
        QCOMPARE(readFile(h.part(node)), QByteArray());
        h.manager.reset();
        QVERIFY(nginx.accessLog().isEmpty()); // no request ever got through
    }

    void redirect_leavingTlsRefusedStayingFollowed_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("toPlainHttp");
        QTest::newRow("302 to http: refused") << 302 << true;
        QTest::newRow("301 to http: refused") << 301 << true;
        QTest::newRow("307 to http: refused") << 307 << true;
        QTest::newRow("302 to another https path: followed") << 302 << false;
    }

    // A redirect may change the path but must not lead from https to http. Both outcomes drain the
    // queue once, so the status, the files and the two servers' records tell them apart.
    void redirect_leavingTlsRefusedStayingFollowed()
    {
        QFETCH(int, status);
        QFETCH(bool, toPlainHttp);
        const QByteArray content = FaultHttpServer::patternBytes(0, 400'000);
        // The plain server would hand out the very file: only the refusal keeps it from the disk.
        FaultHttpServer plain;
        // The test later relies on this server having received nothing, which would prove little
        // if it had not been listening.
        QVERIFY(plain.isListening());
        plain.setRoute(QStringLiteral("/c/v.mp4"), Route{.size = content.size()});
        NginxFixture nginx;
        QVERIFY(nginx.addFile(QStringLiteral("c/moved/v.mp4"), content));
        nginx.addRedirect(QStringLiteral("/c/go.mp4"),
                          toPlainHttp ? plain.urlString(QStringLiteral("/c/v.mp4")) : QStringLiteral("/c/moved/v.mp4"),
                          status);
        startNginx(nginx, false);

        Harness h(_certs);
        DownloadNode* node = h.add(QStringLiteral("v.mp4"), nginx.urlString(QStringLiteral("/c/go.mp4")), NodeType::video);
        h.units = {{node}};
        h.manager->start();
        QTRY_COMPARE_WITH_TIMEOUT(h.drained, 1, 20'000);
        QVERIFY(h.expired.isEmpty());
        if (!toPlainHttp) {
            QCOMPARE(node->status, S::completed);
            QVERIFY(readFile(*node->savePath) == content);
            // On completion the part file is gone and only the final file remains.
            QVERIFY(!QFile::exists(h.part(node)));
        } else {
            QCOMPARE(node->status, S::error);
            QCOMPARE(h.time.nextDelay(), -1);
            // Well past the longest back-off: nothing comes back to life.
            h.time.advance(10 * 60'000);
            QCOMPARE(node->status, S::error);
            QCOMPARE(h.drained, 1);
            QVERIFY(h.expired.isEmpty());
            // A request that was wrongly sent would need the event loop to arrive; its absence
            // cannot be waited for, so give it a moment.
            QTest::qWait(300);
            QCOMPARE(node->status, S::error);
            QVERIFY(!QFile::exists(*node->savePath));
            QCOMPARE(readFile(h.part(node)), QByteArray());
        }
        // Holds for both rows: the refused redirect must not reach the plain server, and the
        // followed one never points to it.
        QVERIFY(plain.requests().isEmpty());
        h.manager.reset(); // nginx logs a request once its connection is done with it
        // A refused redirect leaves only the request for go.mp4. A followed one adds the request
        // for the new path, which can only come after the first answer, so the log's order is
        // fixed.
        QTRY_COMPARE(nginx.accessLog().size(), toPlainHttp ? 1 : 2);
        const auto log = nginx.accessLog();
        QCOMPARE(log.first().path, QStringLiteral("/c/go.mp4"));
        QCOMPARE(log.first().status, status);
        if (!toPlainHttp) {
            QCOMPARE(log.last().path, QStringLiteral("/c/moved/v.mp4"));
            QCOMPARE(log.last().status, 200);
            QCOMPARE(log.last().bodyBytesSent, content.size());
        }
    }

    // ---- proxies ----------------------------------------------------------------------------

    void proxy_carriesPlainAndTlsRequests_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::addColumn<QByteArray>("method");
        QTest::newRow("plain HTTP: passed on") << false << QByteArray("GET");
        QTest::newRow("HTTPS: tunnelled with CONNECT") << true << QByteArray("CONNECT");
    }

    // The proxy sees different things in each case: a plain request arrives as a GET it can read,
    // while for HTTPS it sees only the CONNECT that opens the tunnel, and the GET inside stays
    // encrypted.
    void proxy_carriesPlainAndTlsRequests()
    {
        QFETCH(bool, tls);
        QFETCH(QByteArray, method);
        const QByteArray content = FaultHttpServer::patternBytes(0, 700'000);
        NginxFixture nginx;
        QVERIFY(nginx.addFile(QStringLiteral("c/v.mp4"), content));
        if (tls)
            startNginx(nginx, true);
        else if (!nginx.start())
            QFAIL(qPrintable(nginx.errorString()));
        ForwardProxy proxy;
        QVERIFY(proxy.listen());

        Harness h(_certs);
        h.manager->setProxy(proxy.proxy());
        DownloadNode* node = h.add(QStringLiteral("v.mp4"), nginx.urlString(QStringLiteral("/c/v.mp4")), NodeType::video);
        h.units = {{node}};
        h.manager->start();
        QTRY_COMPARE_WITH_TIMEOUT(h.drained, 1, 20'000);
        QCOMPARE(node->status, S::completed);
        QVERIFY(readFile(*node->savePath) == content);
        QCOMPARE(proxy.requests().size(), 1);
        QCOMPARE(proxy.requests().first().method, method);
    }

    void proxyFailures_retriedLikeNetworkFailures_data()
    {
        QTest::addColumn<bool>("refuses");
        QTest::newRow("proxy refuses the connection") << true;
        QTest::newRow("proxy drops the connection") << false;
    }

    // Fails the first attempt at the proxy in one of two ways, then checks that the normal retry
    // completes the download.
    void proxyFailures_retriedLikeNetworkFailures()
    {
        QFETCH(bool, refuses);
        const QByteArray content = FaultHttpServer::patternBytes(0, 100'000);
        NginxFixture nginx;
        QVERIFY(nginx.addFile(QStringLiteral("c/v.mp4"), content));
        startNginx(nginx, false);
        ForwardProxy proxy;
        QVERIFY(proxy.listen());

        Harness h(_certs);
        // The clock stands still until the retry, so the first error cannot come from this
        // time-out; it has to come from the broken connection.
        h.manager->setStallTimeout(20'000);
        // A copy, so changing its port leaves the real proxy listening and ready for the retry.
        QNetworkProxy setting = proxy.proxy();
        if (refuses)
            setting.setPort(closedPort());
        else
            proxy.setDropFirst(1);
        h.manager->setProxy(setting);
        DownloadNode* node = h.add(QStringLiteral("v.mp4"), nginx.urlString(QStringLiteral("/c/v.mp4")), NodeType::video);
        h.units = {{node}};
        h.manager->start();
        // A dropped connection is a network failure like a refused one, reported at once.
        QTRY_COMPARE_WITH_TIMEOUT(node->status, S::error, 20'000);
        // A refused connection never reached this proxy, while the dropped one was recorded before
        // it was cut.
        QCOMPARE(proxy.requests().size(), refuses ? 0 : 1);
        QCOMPARE(h.time.nextDelay(), 5000);
        // A node waiting for its retry keeps the queue running, even though its status is already
        // error.
        QVERIFY(h.manager->isRunning());
        // The proxy is back (or no longer drops): the retry gets the file.
        h.manager->setProxy(proxy.proxy());
        h.time.advance(5000);
        QTRY_COMPARE_WITH_TIMEOUT(h.drained, 1, 20'000);
        QCOMPARE(node->status, S::completed);
        QVERIFY(readFile(*node->savePath) == content);
        // The retry adds one request to the earlier count: 0 + 1 after a refusal, 1 + 1 after a
        // drop.
        QCOMPARE(proxy.requests().size(), refuses ? 1 : 2);
    }

    // No setProxy() call here: the proxy must be picked up from the environment variable alone.
    void environmentProxy_isHonoured()
    {
        // The site's host name never reaches a resolver: the proxy gets it and connects to nginx.
        const QByteArray content = FaultHttpServer::patternBytes(0, 300'000);
        NginxFixture nginx;
        QVERIFY(nginx.addFile(QStringLiteral("c/v.mp4"), content));
        startNginx(nginx, false);
        ForwardProxy proxy;
        QVERIFY(proxy.listen());
        // Sends the tunnel for the made-up host to nginx's real port on this machine. The key must
        // match the CONNECT target, host and port included.
        proxy.route(kCdnHost + QStringLiteral(":443"), nginx.port());
        const QByteArray proxyUrl = "http://127.0.0.1:" + QByteArray::number(proxy.port());
        const QByteArray saved = qgetenv("https_proxy");
        qputenv("https_proxy", proxyUrl);
        // The guard restores the variable on every way out, including the early return of a failed
        // check, so later tests do not inherit the proxy. The harness is declared after it and
        // thus destroyed first, so the variable stays set for the manager's whole life.
        const auto restore = qScopeGuard([&] {
            if (saved.isEmpty())
                qunsetenv("https_proxy");
            else
                qputenv("https_proxy", saved);
        });

        Harness h(_certs);
        DownloadNode* node = h.add(QStringLiteral("v.mp4"), QStringLiteral("https://%1/c/v.mp4").arg(kCdnHost), NodeType::video);
        h.units = {{node}};
        h.manager->start();
        QTRY_COMPARE_WITH_TIMEOUT(h.drained, 1, 20'000);
        QCOMPARE(node->status, S::completed);
        QVERIFY(readFile(*node->savePath) == content);
        QCOMPARE(proxy.requests().size(), 1);
        // The URL names no port, so the target carries the https default, 443. It holds the host
        // name and not an address, which shows that the name was left for the proxy to resolve.
        QCOMPARE(proxy.requests().first().target, kCdnHost.toLatin1() + ":443");
    }
};

// Runs with a core application: the event loop that networking needs, but no display. The moc
// output is included below because the Q_OBJECT class is defined in a source file, not a header.
QTEST_GUILESS_MAIN(TestDownloadManagerHttps)
#include "tst_download_manager_https.moc"
