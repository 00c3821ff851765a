// What a failed download tells the user: each way of failing, met for real (a refused port, a
// server that resets or cuts the connection, error answers from the fault server and nginx, a
// folder that cannot be written, a full disk), leaves on its node the reason the row shows, the
// detail its tooltip adds and, while a retry is pending, when that retry comes.
#include "engine/download_manager.h"
#include "engine/transfer_failure.h"
#include "utils/formatters.h"

#include "support/fault_http_server.h"
#include "support/manual_time_source.h"
#include "support/nginx_fixture.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>

using S = DownloadStatus;
using Route = FaultHttpServer::Route;
using R = FailureReason;

// QTest keeps each cell of a data table in a QVariant, so every custom column type has to be
// declared as a meta type before addColumn and QFETCH can use it. The macro specializes a Qt
// template and so must stand at global scope.
Q_DECLARE_METATYPE(Route)

namespace {

// Binding to port 0 lets the system pick a free port. Once the probe is closed nothing listens
// there, so a connection to that port is refused at once instead of timing out.
QString refusedUrl()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    // Read while the probe still listens: a closed QTcpServer reports port 0.
    const quint16 port = probe.serverPort();
    probe.close();
    return QStringLiteral("http://127.0.0.1:%1/x.bin").arg(port);
}

// Where a file cannot be written even by root: the kernel's read-only tree.
QString unwritableFolder()
{
    return QStringLiteral("/sys/velmora-test-unwritable/course");
}

// Decides how the test prepares the save path: normal leaves it in the temporary folder,
// unwritableFolder moves it under a folder that cannot be created, and fullDisk plants a link
// where the partial file goes.
enum class Place { normal, unwritableFolder, fullDisk };

} // namespace

// Declared after the unnamed namespace closes, because the macro cannot be used inside one. The
// type is still visible here, as it belongs to the same source file.
Q_DECLARE_METATYPE(Place)
Q_DECLARE_METATYPE(FailureReason)
Q_DECLARE_METATYPE(TransferFailure::Kind)

class TestFailureReasons : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each row gives the cause (route, refused, place) and then what the node must show for it.
    // The values of a row must follow the order and the types of the columns.
    void eachCause_hasItsReasonAndHint_data()
    {
        QTest::addColumn<Route>("route");
        QTest::addColumn<bool>("refused");
        QTest::addColumn<Place>("place");
        QTest::addColumn<R>("reason");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<bool>("retry");

        const QString noDetail;
        // The route stays at its defaults because this row's link never points at the fault
        // server. The detail is libcurl's own wording for its result 7.
        QTest::newRow("is a refused connection 'server unreachable', retried in 5 s?")
            << Route{} << true << Place::normal << R::unreachable << QStringLiteral("سرور در دسترس نیست")
            << QString::fromUtf8("Couldn't connect to server") << true;
        // The empty detail here means that the detail is not compared, not that it must be empty.
        QTest::newRow("is a reset mid-body 'connection lost', retried?")
            << Route{.size = 90'000, .resetAfter = 30'000} << false << Place::normal << R::connectionLost
            << QStringLiteral("اتصال قطع شد") << QString() << true;
        // The same 30,000 of 90,000 bytes as the row above, but ended by a close instead of a
        // reset: the body is 60,000 bytes short, and that has to count as a lost connection too.
        QTest::newRow("is a body cut short 'connection lost', retried?")
            << Route{.size = 90'000, .closeAfter = 30'000} << false << Place::normal << R::connectionLost
            << QStringLiteral("اتصال قطع شد") << QString() << true;
        QTest::newRow("is a 404 'not found on the server', with its status?")
            << Route{.size = 100, .status = 404} << false << Place::normal << R::notFound
            << QStringLiteral("فایل روی سرور پیدا نشد") << QStringLiteral("HTTP 404") << false;
        // Unlike a broken connection, a server error gets no timed retry: the file ends in error
        // and the queue drains.
        QTest::newRow("is a 500 'server error', with its status?")
            << Route{.size = 100, .status = 500} << false << Place::normal << R::serverError
            << QStringLiteral("خطای سرور") << QStringLiteral("HTTP 500") << false;
        QTest::newRow("is a 503 a server error too?")
            << Route{.size = 100, .status = 503} << false << Place::normal << R::serverError
            << QStringLiteral("خطای سرور") << QStringLiteral("HTTP 503") << false;
        QTest::newRow("is a 403 'link expired'?")
            << Route{.size = 100, .status = 403} << false << Place::normal << R::linkExpired
            << QStringLiteral("لینک منقضی شده است") << QStringLiteral("HTTP 403") << false;
        // 416 stands for the statuses with no reason of their own, being neither 403, 404 nor one
        // of the 5xx rows above.
        QTest::newRow("is another status 'invalid answer'?")
            << Route{.size = 100, .status = 416} << false << Place::normal << R::httpError
            << QStringLiteral("پاسخ نامعتبر از سرور") << QStringLiteral("HTTP 416") << false;
        QTest::newRow("is an answer compressed in a way not undone 'compressed answer unreadable'?")
            << Route{.size = 1000, .contentEncoding = "x-foo"} << false << Place::normal << R::unreadableEncoding
            << QStringLiteral("پاسخ فشرده‌ی سرور خوانا نیست") << QString() << false;
        // The detail is left empty because its wording is the system's; the test only demands that
        // there is one.
        QTest::newRow("is a folder that cannot be made 'folder not writable'?")
            << Route{.size = 1000} << false << Place::unwritableFolder << R::folderNotWritable
            << QStringLiteral("پوشه قابل نوشتن نیست") << QString() << false;
        // The expected detail is built from strerror at run time, so it follows the C library and
        // the locale of the machine instead of one fixed wording.
        QTest::newRow("is a write that finds no space 'disk full'?")
            << Route{.size = 200'000} << false << Place::fullDisk << R::diskFull
            << QStringLiteral("فضای دیسک پر است") << QString::fromLocal8Bit(std::strerror(ENOSPC)) << false;
    }

    // Runs a one-file queue through a real DownloadManager until the node fails, compares reason,
    // text and detail, and then checks either the pending retry or the drained queue. Where the
    // fault lies in the route alone, it is then cured and the same node must complete.
    void eachCause_hasItsReasonAndHint()
    {
        QFETCH(Route, route);
        QFETCH(bool, refused);
        QFETCH(Place, place);
        QFETCH(R, reason);
        QFETCH(QString, text);
        QFETCH(QString, detail);
        QFETCH(bool, retry);

        // The retry delay is measured on this clock, which the test moves by hand, so the 5 s
        // retry does not start while the checks run and retryAt can be compared exactly. It is
        // declared before the manager, so it also outlives it.
        ManualTimeSource time;
        FaultHttpServer server;
        QTemporaryDir dir;
        server.setRoute(QStringLiteral("/f.bin"), route);
        QString savePath = dir.filePath(QStringLiteral("f.bin"));
        if (place == Place::unwritableFolder) {
            savePath = unwritableFolder() + QStringLiteral("/f.bin");
        } else if (place == Place::fullDisk) {
            // The partial file leads to a device that is always full: every write fails as a
            // full disk does.
            QVERIFY(QFile::link(QStringLiteral("/dev/full"), savePath + QStringLiteral(".part")));
        }
        // The root owns the node through a unique_ptr, and the raw pointer below is valid only as
        // long as the root lives. Declared before the manager, the root is destroyed after it.
        DownloadNode root(QStringLiteral("r"), QStringLiteral("course"), NodeType::folder);
        DownloadNode* node = root.appendChild(std::make_unique<DownloadNode>(
            QStringLiteral("1"), QStringLiteral("f.bin"), NodeType::video,
            DownloadNode::Options{.url = refused ? refusedUrl() : server.urlString(QStringLiteral("/f.bin")),
                                  .savePath = savePath}));
        int drained = 0;
        DownloadManager manager(2, [](DownloadNode&) {}, [&drained] { ++drained; }, time);
        // One unit holding one node, built anew on each call, so the second start() below can be
        // given the same file again.
        manager.buildQueueUnits = [node] { return QList<QueueUnit>{{node}}; };
        manager.start();
        // These 20 s are real time, since the sockets and the transfer do not run on the manual
        // clock.
        QTRY_VERIFY_WITH_TIMEOUT(node->status == S::error, 20'000);

        QCOMPARE(node->failure, reason);
        QCOMPARE(Formatters::failureReason(node->failure), text);
        if (!detail.isEmpty())
            QCOMPARE(node->failureDetail, detail);
        else if (place == Place::unwritableFolder)
            QVERIFY(!node->failureDetail.isEmpty()); // the system's word for it
        if (retry) {
            // The retry comes after the first delay; the hint counts down with the clock.
            QCOMPARE(node->retryAt, time.now() + 5000);
            QCOMPARE(Formatters::retryHint(node->retryAt - time.now()), QStringLiteral("تلاش دوباره تا 5 ثانیه‌ی دیگر"));
            time.advance(2500);
            // 2500 ms are left and the hint says 3, so a part of a second is not cut off.
            QCOMPARE(Formatters::retryHint(node->retryAt - time.now()), QStringLiteral("تلاش دوباره تا 3 ثانیه‌ی دیگر"));
        } else {
            // Zero means that no retry is pending. With nothing left to wait for, the queue
            // reports itself drained, exactly once.
            QCOMPARE(node->retryAt, 0);
            QTRY_COMPARE(drained, 1);
        }
        manager.stop();
        // A new attempt forgets the old reason.
        if (place == Place::normal && !refused) {
            // Only the route is replaced, by a plain 1000-byte answer. The refused port and the
            // two bad save paths would fail again whatever the server sent, which is why those
            // rows skip this part.
            server.setRoute(QStringLiteral("/f.bin"), Route{.size = 1000});
            manager.start();
            QTRY_COMPARE_WITH_TIMEOUT(node->status, S::completed, 20'000);
            QCOMPARE(node->failure, R::none);
            QVERIFY(node->failureDetail.isEmpty());
            QCOMPARE(node->retryAt, 0);
        }
    }

    // Checks that a real server's 404 page leads to the same reason and detail as the fault
    // server's bare status.
    void nginxMissingFile_isNotFound()
    {
        NginxFixture nginx;
        // A neighbour that does exist puts the folder c on the server, so the 404 concerns the
        // file alone.
        QVERIFY(nginx.addFile(QStringLiteral("c/there.mp4"), FaultHttpServer::patternBytes(0, 1000)));
        if (!nginx.start())
            QFAIL(qPrintable(nginx.errorString()));
        ManualTimeSource time;
        QTemporaryDir dir;
        DownloadNode root(QStringLiteral("r"), QStringLiteral("course"), NodeType::folder);
        DownloadNode* node = root.appendChild(std::make_unique<DownloadNode>(
            QStringLiteral("1"), QStringLiteral("gone.mp4"), NodeType::video,
            DownloadNode::Options{.url = nginx.urlString(QStringLiteral("/c/gone.mp4")),
                                  .savePath = dir.filePath(QStringLiteral("gone.mp4"))}));
        DownloadManager manager(2, [](DownloadNode&) {}, [] {}, time);
        manager.buildQueueUnits = [node] { return QList<QueueUnit>{{node}}; };
        manager.start();
        QTRY_VERIFY_WITH_TIMEOUT(node->status == S::error, 20'000);
        QCOMPARE(node->failure, R::notFound);
        QCOMPARE(node->failureDetail, QStringLiteral("HTTP 404"));
        QCOMPARE(node->retryAt, 0);
    }

    // The reason is decided with the verdict, one table for every kind the engine knows.
    void reasonOfEachVerdict_data()
    {
        using K = TransferFailure::Kind;
        // The kind comes first, then the HTTP status, the errno and the libcurl result that refine
        // it; 0 means that the failure carries none.
        QTest::addColumn<K>("kind");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("systemError");
        QTest::addColumn<int>("curlCode");
        QTest::addColumn<R>("reason");
        QTest::newRow("stalled: no answer") << K::stalled << 0 << 0 << 0 << R::timedOut;
        QTest::newRow("short body: connection lost") << K::shortBody << 0 << 0 << 0 << R::connectionLost;
        QTest::newRow("host not found") << K::hostNotFound << 0 << 0 << 6 << R::hostNotFound;
        // This row and the next share one kind: only the libcurl result, 60 or 35, tells a
        // certificate problem from a failed handshake.
        QTest::newRow("untrusted certificate") << K::secureConnection << 0 << 0 << 60
                                               << R::certificate;
        QTest::newRow("handshake failed") << K::secureConnection << 0 << 0 << 35
                                          << R::secureConnection;
        QTest::newRow("redirect to http refused") << K::redirectRefused << 0 << 0 << 1
                                                  << R::redirectRefused;
        QTest::newRow("410: expired") << K::badStatus << 410 << 0 << 0 << R::linkExpired;
        // The kind outranks the status: a 200 received before the break must not turn this into a
        // bad answer.
        QTest::newRow("a connection broken under a 200 answer: connection lost")
            << K::connectionClosed << 200 << 0 << 56 << R::connectionLost;
        // For file errors the errno decides. EROFS blames the folder, EDQUOT counts as a full disk
        // just as ENOSPC does, and others such as EIO fall back to the general file error.
        QTest::newRow("read-only file system") << K::fileError << 0 << EROFS << 0 << R::folderNotWritable;
        QTest::newRow("quota exceeded: full") << K::fileError << 0 << EDQUOT << 0 << R::diskFull;
        QTest::newRow("another file error") << K::fileError << 0 << EIO << 0 << R::fileError;
        QTest::newRow("no link") << K::noUrl << 0 << 0 << 0 << R::badLink;
        QTest::newRow("a range that cannot be placed") << K::badRange << 0 << 0 << 0 << R::badAnswer;
        QTest::newRow("a body whose compression cannot be undone") << K::badEncoding << 200 << 0 << 0
                                                                   << R::unreadableEncoding;
        QTest::newRow("cancelled: no failure") << K::cancelled << 0 << 0 << 0 << R::none;
    }

    // No transfer runs here: the failure is filled in by hand and reason() must derive the answer
    // from these four fields.
    void reasonOfEachVerdict()
    {
        QFETCH(TransferFailure::Kind, kind);
        QFETCH(int, status);
        QFETCH(int, systemError);
        QFETCH(int, curlCode);
        QFETCH(R, reason);
        const TransferFailure failure{
            .kind = kind, .httpStatus = status, .systemError = systemError, .curlCode = curlCode};
        QCOMPARE(failure.reason(), reason);
    }

    // libcurl's result for a connection that failed, as the transfer thread reports it: the
    // reason its row shows, whether the file is tried again, and the detail its tooltip adds.
    void curlResult_data()
    {
        QTest::addColumn<int>("curlCode");
        QTest::addColumn<R>("reason");
        QTest::addColumn<bool>("retried");
        QTest::newRow("refused (7): unreachable, tried again?") << 7 << R::unreachable << true;
        QTest::newRow("unknown host (6): host not found, tried again?") << 6 << R::hostNotFound << true;
        QTest::newRow("unknown proxy (5): unreachable, tried again?") << 5 << R::unreachable << true;
        QTest::newRow("timed out (28): timed out, tried again?") << 28 << R::timedOut << true;
        QTest::newRow("body cut short (18): connection lost, tried again?") << 18 << R::connectionLost << true;
        QTest::newRow("reset while receiving (56): connection lost, tried again?") << 56 << R::connectionLost << true;
        QTest::newRow("proxy failed (97): connection lost, tried again?") << 97 << R::connectionLost << true;
        // Result 23 alone does not blame the disk; the disk's own reasons come from the fileError
        // kind and its errno.
        QTest::newRow("write refused (23): connection lost, tried again?") << 23 << R::connectionLost << true;
        QTest::newRow("redirect to another protocol (1): refused, never again?") << 1 << R::redirectRefused << false;
        QTest::newRow("too many redirects (47): refused, never again?") << 47 << R::redirectRefused << false;
        QTest::newRow("untrusted certificate (60): certificate, never again?") << 60 << R::certificate << false;
        QTest::newRow("handshake failed (35): secure connection, never again?") << 35 << R::secureConnection << false;
        QTest::newRow("malformed link (3): bad link, never again?") << 3 << R::badLink << false;
        // The same reason as for 18 and 56, yet not retried: whether a file is tried again cannot
        // be read off the reason alone.
        QTest::newRow("unreadable answer (8): connection lost, never again?") << 8 << R::connectionLost << false;
    }

    // Starts from the bare libcurl number, so it also covers the step that turns the number into a
    // kind, which reasonOfEachVerdict takes as given.
    void curlResult()
    {
        QFETCH(int, curlCode);
        QFETCH(R, reason);
        QFETCH(bool, retried);
        TransferFailure failure = TransferFailure::ofCurl(curlCode);
        // The head of a 200 answer was taken before the connection broke: its status counts for
        // nothing here.
        failure.httpStatus = 200;
        QCOMPARE(failure.reason(), reason);
        QCOMPARE(failure.isRetried(), retried);
        // An expired link is a matter of the server's status, such as 403 or 410, so no libcurl
        // result may pass for one.
        QVERIFY(!failure.isExpiredLink());
        QVERIFY(!failure.detail().isEmpty());
        // With the status set to 200, a detail built from the status would read "HTTP 200" and
        // hide what really broke.
        QVERIFY(!failure.detail().startsWith(QStringLiteral("HTTP")));
    }
};

// Supplies main() with an application object; the event loop that the QTRY checks spin is what
// lets the fault server and the manager make progress within a test.
QTEST_MAIN(TestFailureReasons)
#include "tst_failure_reasons.moc"
