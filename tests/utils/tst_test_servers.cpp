/*
 * Tries out two HTTP servers for tests: a scripted one whose routes can fail, stall or answer
 * wrongly on request, and a real nginx. Each test starts its own server, fetches through one
 * shared QNetworkAccessManager and compares status, headers or body, the body with a byte pattern
 * computed from the offset, so that data from a wrong position shows. Most go through fetch(),
 * which waits for the reply to finish; a transfer that never ends has to be followed by hand
 * through readyRead. Files and redirects for nginx are added before it starts.
 */
#include "support/fault_http_server.h"
#include "support/nginx_fixture.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

#include <memory>

namespace {

using Fault = FaultHttpServer::Fault;

// Holds copies of what the checks need from a reply, because fetch() deletes the reply when it
// returns.
struct Fetched
{
    bool finished = false;
    // Stays 0 when no status line arrived: the missing attribute is an invalid QVariant, which
    // toInt() turns into 0.
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray body;
    QByteArray contentRange;
    // Kept as text, so a missing header (empty) can be told from a length of zero.
    QByteArray contentLength;
    QUrl finalUrl;
};

// readAll() takes the data out of the reply, so this works once per reply and gives the whole body
// only after it has finished and if nobody read from it before.
Fetched collect(QNetworkReply* reply)
{
    Fetched f;
    f.finished = reply->isFinished();
    f.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    f.error = reply->error();
    f.body = reply->readAll();
    f.contentRange = reply->rawHeader("Content-Range");
    f.contentLength = reply->rawHeader("Content-Length");
    // After redirects this is the address of the last hop, not the one first asked for.
    f.finalUrl = reply->url();
    return f;
}

QNetworkRequest makeRequest(const QUrl& url, const QByteArray& range = {}, const QByteArray& ifRange = {})
{
    QNetworkRequest request(url);
    // Without this Qt asks for compression itself and unpacks the answer, and then the body and
    // Content-Length no longer describe the same bytes.
    request.setRawHeader("Accept-Encoding", "identity");
    // The redirect test depends on this limit: its chain of three passes, its chain of six fails.
    request.setMaximumRedirectsAllowed(5);
    // An empty argument means no header at all, not a header with an empty value.
    if (!range.isEmpty())
        request.setRawHeader("Range", range);
    if (!ifRange.isEmpty())
        request.setRawHeader("If-Range", ifRange);
    return request;
}

// Runs one GET to completion (real sockets, so the event loop must spin).
Fetched fetch(QNetworkAccessManager& nam, const QUrl& url, const QByteArray& range = {},
              const QByteArray& ifRange = {})
{
    // The caller of get() has to delete the reply. The spy is declared after it and so is
    // destroyed first, while the reply still exists.
    std::unique_ptr<QNetworkReply> reply(nam.get(makeRequest(url, range, ifRange)));
    QSignalSpy done(reply.get(), &QNetworkReply::finished);
    // A finished reply does not emit the signal again, so waiting on one would use up the full
    // time. After 20 seconds the wait gives up and collect() takes what there is, so callers must
    // check status and body.
    if (!reply->isFinished())
        done.wait(20000);
    return collect(reply.get());
}

} // namespace

class TestTestServers : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void fullGet_bodyMatchesPattern();
    void rangeRequest_answersPartialContent_data();
    void rangeRequest_answersPartialContent();
    void rangeBeyondEnd_answers416WithTotal();
    void ignoreRange_sendsWholeBody();
    void patternOffset_servesOtherBytes();
    void wrongRangeStart_answersAtOtherOffset();
    void ifRange_rangeOnlyForTheSameVersion_data();
    void ifRange_rangeOnlyForTheSameVersion();
    void noContent_answersWithoutBody();
    void statusOverride_sendsErrorPage_data();
    void statusOverride_sendsErrorPage();
    void errorPageSize_sendsTheHeadThenTheBodyLikeAFile();
    void stallAfter_holdsConnectionWithoutMoreBytes();
    void closeAfter_endsBodyShort();
    void resetAfter_abortsTransfer();
    void noContentLength_bodyEndsAtClose();
    void redirectChain_leadsToTarget();
    void failFirstN_thenServesNormally();
    void slowBody_arrivesComplete();
    void sequentialRequests_reuseConnection();
    void unknownPath_answers404();
    void nginx_servesRangesFromRoot();
    void nginx_redirectsAndLogsBytesSent();

private:
    // One manager for all the tests keeps connections open between fetches; the checks that two
    // requests had the same connectionId need both to go through it.
    QNetworkAccessManager _nam;
};

void TestTestServers::fullGet_bodyMatchesPattern()
{
    FaultHttpServer server;
    const qint64 size = 3 * 1024 * 1024 + 17; // several chunks and socket drains
    server.setRoute(QStringLiteral("/a.bin"), Route{.size = size});
    const Fetched f = fetch(_nam, server.url(QStringLiteral("/a.bin")));
    QCOMPARE(f.error, QNetworkReply::NoError);
    QCOMPARE(f.status, 200);
    QCOMPARE(f.contentLength, QByteArray::number(size));
    QVERIFY(f.body == FaultHttpServer::patternBytes(0, size));
    // A shifted pattern is different, so wrong resume offsets can't go unnoticed.
    QVERIFY(FaultHttpServer::patternBytes(65536, 4096) != FaultHttpServer::patternBytes(0, 4096));
    QCOMPARE(server.requestsFor(QStringLiteral("/a.bin")).value(0).header("accept-encoding"), QByteArray("identity"));
}

// first and last are the inclusive positions expected in the answer for a file of 100000 bytes, so
// an open end becomes 99999.
void TestTestServers::rangeRequest_answersPartialContent_data()
{
    QTest::addColumn<QByteArray>("range");
    QTest::addColumn<qint64>("first");
    QTest::addColumn<qint64>("last");
    QTest::newRow("open-ended from the middle") << QByteArray("bytes=40000-") << 40000LL << 99999LL;
    QTest::newRow("closed range") << QByteArray("bytes=10-19") << 10LL << 19LL;
    QTest::newRow("end past the size is clipped") << QByteArray("bytes=99990-200000") << 99990LL << 99999LL;
    QTest::newRow("only the last byte") << QByteArray("bytes=99999-") << 99999LL << 99999LL;
}

void TestTestServers::rangeRequest_answersPartialContent()
{
    QFETCH(QByteArray, range);
    QFETCH(qint64, first);
    QFETCH(qint64, last);
    FaultHttpServer server;
    server.setRoute(QStringLiteral("/a.bin"), Route{.size = 100000});
    const Fetched f = fetch(_nam, server.url(QStringLiteral("/a.bin")), range);
    QCOMPARE(f.status, 206);
    QCOMPARE(f.contentRange, QByteArrayLiteral("bytes %1-%2/100000").replace("%1", QByteArray::number(first)).replace("%2", QByteArray::number(last)));
    // Both ends count: 10 to 19 is 19 - 10 + 1 = 10 bytes.
    QVERIFY(f.body == FaultHttpServer::patternBytes(first, last - first + 1));
    QCOMPARE(server.requests().last().header("range"), range);
}

// The last byte of the file is at 4999, so 5000 is the smallest start that cannot be served. The
// answer carries the real size after the slash, from which a client can learn it.
void TestTestServers::rangeBeyondEnd_answers416WithTotal()
{
    FaultHttpServer server;
    server.setRoute(QStringLiteral("/a.bin"), Route{.size = 5000});
    const Fetched f = fetch(_nam, server.url(QStringLiteral("/a.bin")), "bytes=5000-");
    QCOMPARE(f.status, 416);
    QCOMPARE(f.contentRange, QByteArray("bytes */5000"));
}

// A server may ignore Range. A client that resumes at 1000 can tell only from the 200 and the
// missing Content-Range that the body starts at 0, and appending it would spoil the file.
void TestTestServers::ignoreRange_sendsWholeBody()
{
    FaultHttpServer server;
    server.setRoute(QStringLiteral("/a.bin"), Route{.size = 5000, .ignoreRange = true});
    const Fetched f = fetch(_nam, server.url(QStringLiteral("/a.bin")), "bytes=1000-");
    QCOMPARE(f.status, 200);
    QVERIFY(f.contentRange.isEmpty());
    QVERIFY(f.body == FaultHttpServer::patternBytes(0, 5000));
}

void TestTestServers::patternOffset_servesOtherBytes()
{
    FaultHttpServer server;
    server.setRoute(QStringLiteral("/a.bin"), Route{.size = 5000});
    server.setRoute(QStringLiteral("/b.bin"), Route{.size = 5000, .patternOffset = 1'000'000});
    const Fetched whole = fetch(_nam, server.url(QStringLiteral("/b.bin")));
    QVERIFY(whole.body == FaultHttpServer::patternBytes(1'000'000, 5000));
    QVERIFY(whole.body != fetch(_nam, server.url(QStringLiteral("/a.bin"))).body);
    // Ranges count from the file's own start.
    const Fetched tail = fetch(_nam, server.url(QStringLiteral("/b.bin")), "bytes=1000-");
    QCOMPARE(tail.contentRange, QByteArray("bytes 1000-4999/5000"));
    // 1'000'000 for the route plus 1000 for the range gives 1'001'000; 5000 - 1000 bytes are left.
    QVERIFY(tail.body == FaultHttpServer::patternBytes(1'001'000, 4000));
}

// The status says partial content as hoped, but the bytes begin at 0 instead of 1000;
// Content-Range is the only header checked here that shows it.
void TestTestServers::wrongRangeStart_answersAtOtherOffset()
{
    FaultHttpServer server;
    server.setRoute(QStringLiteral("/a.bin"), Route{.size = 5000, .wrongRangeStart = 0});
    const Fetched f = fetch(_nam, server.url(QStringLiteral("/a.bin")), "bytes=1000-");
    QCOMPARE(f.status, 206);
    QCOMPARE(f.contentRange, QByteArray("bytes 0-4999/5000"));
    QVERIFY(f.body == FaultHttpServer::patternBytes(0, 5000));
}

// If-Range asks for the range only if the file is still the named version, by ETag or by date;
// otherwise the whole file comes with 200.
void TestTestServers::ifRange_rangeOnlyForTheSameVersion_data()
{
    QTest::addColumn<QByteArray>("ifRange");
    QTest::addColumn<bool>("ignoreIfRange");
    QTest::addColumn<int>("status");
    QTest::newRow("same strong ETag: the range") << QByteArray("\"v2\"") << false << 206;
    QTest::newRow("another ETag: the whole file") << QByteArray("\"v1\"") << false << 200;
    // If-Range needs a strong match, so a weak tag fails even when the quoted part is equal.
    QTest::newRow("weak form of the same tag: the whole file") << QByteArray("W/\"v2\"") << false << 200;
    QTest::newRow("same date: the range") << QByteArray("Tue, 02 Jan 2024 10:00:00 GMT") << false << 206;
    QTest::newRow("another date: the whole file") << QByteArray("Mon, 01 Jan 2024 10:00:00 GMT") << false << 200;
    QTest::newRow("another ETag to a server that ignores it: the range") << QByteArray("\"v1\"") << true << 206;
}

void TestTestServers::ifRange_rangeOnlyForTheSameVersion()
{
    QFETCH(QByteArray, ifRange);
    QFETCH(bool, ignoreIfRange);
    QFETCH(int, status);
    FaultHttpServer server;
    const Route route{.size = 5000, .patternOffset = 777, .etag = "\"v2\"",
                      .lastModified = "Tue, 02 Jan 2024 10:00:00 GMT", .ignoreIfRange = ignoreIfRange};
    server.setRoute(QStringLiteral("/a.bin"), route);
    const Fetched f = fetch(_nam, server.url(QStringLiteral("/a.bin")), "bytes=1000-", ifRange);
    QCOMPARE(f.status, status);
    // The offset shows which answer came: 206 starts at 777 + 1000 and has 4000 bytes, 200 starts
    // at 777 and has all 5000.
    if (status == 206)
        QVERIFY(f.body == FaultHttpServer::patternBytes(777 + 1000, 4000));
    else
        QVERIFY(f.body == FaultHttpServer::patternBytes(777, 5000));
    QCOMPARE(server.requests().last().header("if-range"), ifRange);

    // Without If-Range the range is served; another version is other bytes throughout.
    QVERIFY(fetch(_nam, server.url(QStringLiteral("/a.bin")), "bytes=1000-").body
            == FaultHttpServer::patternBytes(777 + 1000, 4000));
    QVERIFY(FaultHttpServer::patternBytes(777, 5000) != FaultHttpServer::patternBytes(0, 5000));
}

void TestTestServers::noContent_answersWithoutBody()
{
    FaultHttpServer server;
    // The route has a size and the request a range, yet 204 must win over both: such an answer
    // never has a body.
    server.setRoute(QStringLiteral("/empty"), Route{.size = 5000, .status = 204});
    server.setRoute(QStringLiteral("/a.bin"), Route{.size = 3000});
    const Fetched f = fetch(_nam, server.url(QStringLiteral("/empty")), "bytes=100-");
    QCOMPARE(f.status, 204);
    QCOMPARE(f.error, QNetworkReply::NoError);
    QVERIFY(f.body.isEmpty());
    // The connection stays usable: nothing was sent after the head.
    QVERIFY(fetch(_nam, server.url(QStringLiteral("/a.bin"))).body == FaultHttpServer::patternBytes(0, 3000));
    QCOMPARE(server.requests().at(1).connectionId, server.requests().at(0).connectionId);
}

void TestTestServers::statusOverride_sendsErrorPage_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentRange");
    QTest::newRow("forbidden") << 403 << QByteArray();
    QTest::newRow("gone") << 410 << QByteArray();
    QTest::newRow("not found") << 404 << QByteArray();
    QTest::newRow("server error") << 500 << QByteArray();
    QTest::newRow("unsatisfiable with a chosen total") << 416 << QByteArray("bytes */777");
    QTest::newRow("accepted, a success status with a message") << 202 << QByteArray();
}

void TestTestServers::statusOverride_sendsErrorPage()
{
    QFETCH(int, status);
    QFETCH(QByteArray, contentRange);
    FaultHttpServer server;
    // unsatisfiedTotal is set for every row but may show only in the 416 answer, where it replaces
    // the real size of 5000; the others expect no Content-Range.
    server.setRoute(QStringLiteral("/a.bin"), Route{.size = 5000, .status = status, .unsatisfiedTotal = 777});
    const Fetched f = fetch(_nam, server.url(QStringLiteral("/a.bin")), "bytes=100-");
    QCOMPARE(f.status, status);
    // Compares two booleans: for 403 both are true, for 202 both are false, as Qt reports no error
    // for a success status.
    QCOMPARE(f.error != QNetworkReply::NoError, status >= 300);
    QCOMPARE(f.contentRange, contentRange);
    QVERIFY(f.body.contains("<html>"));
}

void TestTestServers::errorPageSize_sendsTheHeadThenTheBodyLikeAFile()
{
    FaultHttpServer server;
    // 3000 bytes at 300 per tick take ten ticks of 5 ms, so the body arrives in pieces after the
    // head.
    server.setRoute(QStringLiteral("/slow"),
                    Route{.status = 403, .errorPageSize = 3000, .bytesPerTick = 300, .tickMs = 5});
    server.setRoute(QStringLiteral("/stops"), Route{.status = 410, .errorPageSize = 3000, .stallAfter = 100});

    const Fetched slow = fetch(_nam, server.url(QStringLiteral("/slow")));
    QCOMPARE(slow.status, 403);
    QCOMPARE(slow.contentLength, QByteArray("3000"));
    QVERIFY(slow.body == FaultHttpServer::patternBytes(0, 3000));

    // fetch() would sit out its 20 seconds on a reply that never ends, so the bytes are gathered
    // as they come.
    std::unique_ptr<QNetworkReply> reply(_nam.get(makeRequest(server.url(QStringLiteral("/stops")))));
    QByteArray received;
    connect(reply.get(), &QIODevice::readyRead, this, [&] { received += reply->readAll(); });
    QTRY_COMPARE(received.size(), 100);
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 410);
    // The head promises 3000 bytes while 100 came, which is why the reply is still open.
    QCOMPARE(reply->rawHeader("Content-Length"), QByteArray("3000"));
    QVERIFY(!reply->isFinished());
    reply->abort();
}

void TestTestServers::stallAfter_holdsConnectionWithoutMoreBytes()
{
    FaultHttpServer server;
    server.setRoute(QStringLiteral("/stall"), Route{.size = 500000, .stallAfter = 70000});
    server.setRoute(QStringLiteral("/other"), Route{.size = 300000});
    std::unique_ptr<QNetworkReply> reply(_nam.get(makeRequest(server.url(QStringLiteral("/stall")))));
    QByteArray received;
    connect(reply.get(), &QIODevice::readyRead, this, [&] { received += reply->readAll(); });
    QTRY_COMPARE(received.size(), 70000);
    // A whole second transfer through the same server gives the stalled one every chance to move.
    QCOMPARE(fetch(_nam, server.url(QStringLiteral("/other"))).body.size(), 300000);
    QVERIFY(!reply->isFinished());
    QCOMPARE(received.size(), 70000);
    QVERIFY(received == FaultHttpServer::patternBytes(0, 70000));
    // At least one, not exactly one, because the finished transfer's connection may be kept open
    // for reuse.
    QVERIFY(server.openConnections() >= 1);
    // Ends the held transfer while the variables the lambda refers to still exist.
    reply->abort();
}

void TestTestServers::closeAfter_endsBodyShort()
{
    FaultHttpServer server;
    server.setRoute(QStringLiteral("/a.bin"), Route{.size = 400000, .closeAfter = 150000});
    std::unique_ptr<QNetworkReply> reply(_nam.get(makeRequest(server.url(QStringLiteral("/a.bin")))));
    QByteArray received;
    connect(reply.get(), &QIODevice::readyRead, this, [&] { received += reply->readAll(); });
    QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 20000);
    // Picks up bytes that were left without another readyRead.
    received += reply->readAll();
    // Qt mostly reports the early close as an error, but now and then ends the reply as if the
    // close marked the end of the body: only the announced length tells a client it is short.
    QCOMPARE(reply->rawHeader("Content-Length"), QByteArray("400000"));
    QVERIFY(received == FaultHttpServer::patternBytes(0, 150000));
    // Retried, since the count may drop only a moment after the client's reply has finished.
    QTRY_COMPARE(server.openConnections(), 0);
}

void TestTestServers::resetAfter_abortsTransfer()
{
    FaultHttpServer server;
    server.setRoute(QStringLiteral("/a.bin"), Route{.size = 400000, .resetAfter = 100000});
    std::unique_ptr<QNetworkReply> reply(_nam.get(makeRequest(server.url(QStringLiteral("/a.bin")))));
    QByteArray received;
    connect(reply.get(), &QIODevice::readyRead, this, [&] { received += reply->readAll(); });
    QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 20000);
    received += reply->readAll();
    QVERIFY(reply->error() != QNetworkReply::NoError);
    // A reset can throw away bytes that were sent but not yet read, so the exact count is not
    // fixed; whatever did arrive must be a correct beginning.
    QVERIFY(received.size() <= 100000);
    QVERIFY(received == FaultHttpServer::patternBytes(0, received.size()));
}

// Without a length the close is the regular end of the body, so the same event that cuts
// closeAfter's transfer short is no error here.
void TestTestServers::noContentLength_bodyEndsAtClose()
{
    FaultHttpServer server;
    server.setRoute(QStringLiteral("/a.bin"), Route{.size = 200000, .noContentLength = true});
    const Fetched f = fetch(_nam, server.url(QStringLiteral("/a.bin")));
    QCOMPARE(f.error, QNetworkReply::NoError);
    QCOMPARE(f.status, 200);
    QVERIFY(f.contentLength.isEmpty());
    QVERIFY(f.body == FaultHttpServer::patternBytes(0, 200000));
}

void TestTestServers::redirectChain_leadsToTarget()
{
    FaultHttpServer server;
    server.setRoute(QStringLiteral("/target.bin"), Route{.size = 1234});
    // Three hops are /r, /r/2 and /r/3, and the last of them points to the target.
    server.addRedirectChain(QStringLiteral("/r"), 3, QStringLiteral("/target.bin"));
    const Fetched f = fetch(_nam, server.url(QStringLiteral("/r")));
    QCOMPARE(f.status, 200);
    QCOMPARE(f.finalUrl, server.url(QStringLiteral("/target.bin")));
    QVERIFY(f.body == FaultHttpServer::patternBytes(0, 1234));
    // Qt may send a hop a second time, at any later point of the chain: the previous hop's
    // worker in Qt's network thread can still be listening when the next hop starts, and then
    // repeats its own request. So only first visits are compared; their order is fixed, since
    // a hop's address is known only from the answer to the one before.
    QStringList firstVisits;
    for (const FaultHttpServer::Request& r : server.requests()) {
        if (!firstVisits.contains(r.path))
            firstVisits << r.path;
    }
    QCOMPARE(firstVisits, QStringList({QStringLiteral("/r"), QStringLiteral("/r/2"), QStringLiteral("/r/3"),
                                       QStringLiteral("/target.bin")}));

    // Six hops are one more than a client capped at five accepts.
    server.addRedirectChain(QStringLiteral("/long"), 6, QStringLiteral("/target.bin"));
    QCOMPARE(fetch(_nam, server.url(QStringLiteral("/long"))).error, QNetworkReply::TooManyRedirectsError);
}

// Failures are counted per route: three requests to /s leave the single failure of /f still to
// come.
void TestTestServers::failFirstN_thenServesNormally()
{
    FaultHttpServer server;
    server.setRoute(QStringLiteral("/s"), Route{.size = 3000, .failFirstN = 2, .failStatus = 503});
    server.setRoute(QStringLiteral("/f"),
                    Route{.size = 3000, .failFirstN = 1, .failFault = Fault::close, .failFaultAfter = 1000});
    QCOMPARE(fetch(_nam, server.url(QStringLiteral("/s"))).status, 503);
    QCOMPARE(fetch(_nam, server.url(QStringLiteral("/s"))).status, 503);
    QVERIFY(fetch(_nam, server.url(QStringLiteral("/s"))).body == FaultHttpServer::patternBytes(0, 3000));

    const Fetched broken = fetch(_nam, server.url(QStringLiteral("/f")));
    QVERIFY(broken.error != QNetworkReply::NoError);
    QCOMPARE(broken.body.size(), 1000);
    const Fetched whole = fetch(_nam, server.url(QStringLiteral("/f")));
    QCOMPARE(whole.error, QNetworkReply::NoError);
    QVERIFY(whole.body == FaultHttpServer::patternBytes(0, 3000));
}

void TestTestServers::slowBody_arrivesComplete()
{
    FaultHttpServer server;
    // The range leaves 19500 bytes, so at 4000 per tick the fifth and last piece is 3500; before
    // that the head is held back for 10 ms.
    server.setRoute(QStringLiteral("/slow"), Route{.size = 20000, .bytesPerTick = 4000, .tickMs = 5, .headerDelayMs = 10});
    const Fetched f = fetch(_nam, server.url(QStringLiteral("/slow")), "bytes=500-");
    QCOMPARE(f.status, 206);
    QVERIFY(f.body == FaultHttpServer::patternBytes(500, 19500));
}

void TestTestServers::sequentialRequests_reuseConnection()
{
    FaultHttpServer server;
    server.setRoute(QStringLiteral("/a"), Route{.size = 1000});
    server.setRoute(QStringLiteral("/b"), Route{.size = 2000});
    QVERIFY(fetch(_nam, server.url(QStringLiteral("/a"))).body == FaultHttpServer::patternBytes(0, 1000));
    QVERIFY(fetch(_nam, server.url(QStringLiteral("/b"))).body == FaultHttpServer::patternBytes(0, 2000));
    // Reuse also shows that the first answer ended exactly where its length said, or the second
    // could not be read from the same connection.
    QCOMPARE(server.requests().at(1).connectionId, server.requests().at(0).connectionId);

    // Two requests written back to back on one raw socket are answered in order.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, server.port());
    QVERIFY(socket.waitForConnected(5000));
    // Only the second request asks for a close, so the server must answer both before it hangs up,
    // and the disconnect then marks the end of all data.
    socket.write("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    QByteArray raw;
    connect(&socket, &QIODevice::readyRead, this, [&] { raw += socket.readAll(); });
    QTRY_COMPARE(socket.state(), QAbstractSocket::UnconnectedState);
    raw += socket.readAll();
    // Searching from 1 skips the status line at position 0 and finds that of the second answer.
    const qsizetype second = raw.indexOf("HTTP/1.1 200", 1);
    QVERIFY(second > 0);
    // What stands before the second head must end with the complete body of /a.
    QVERIFY(raw.left(second).endsWith(FaultHttpServer::patternBytes(0, 1000)));
    QVERIFY(raw.endsWith(FaultHttpServer::patternBytes(0, 2000)));
}

// The query is not part of the path that is logged, while target keeps the text as it was sent.
void TestTestServers::unknownPath_answers404()
{
    FaultHttpServer server;
    const Fetched f = fetch(_nam, server.url(QStringLiteral("/nothing?x=1")));
    QCOMPARE(f.status, 404);
    QCOMPARE(server.requests().value(0).path, QStringLiteral("/nothing"));
    QCOMPARE(server.requests().value(0).target, QStringLiteral("/nothing?x=1"));
}

void TestTestServers::nginx_servesRangesFromRoot()
{
    NginxFixture nginx;
    const qint64 size = 1024 * 1024 + 3;
    QVERIFY(nginx.addFile(QStringLiteral("course/v.mp4"), FaultHttpServer::patternBytes(0, size)));
    QVERIFY2(nginx.start(), qPrintable(nginx.errorString()));
    const Fetched whole = fetch(_nam, nginx.url(QStringLiteral("/course/v.mp4")));
    QCOMPARE(whole.status, 200);
    QVERIFY(whole.body == FaultHttpServer::patternBytes(0, size));

    const Fetched part = fetch(_nam, nginx.url(QStringLiteral("/course/v.mp4")), "bytes=1000000-");
    QCOMPARE(part.status, 206);
    // size is 1048579, so the last position is 1048578.
    QCOMPARE(part.contentRange, QByteArray("bytes 1000000-1048578/1048579"));
    QVERIFY(part.body == FaultHttpServer::patternBytes(1000000, size - 1000000));

    QCOMPARE(fetch(_nam, nginx.url(QStringLiteral("/course/v.mp4")), "bytes=2000000-").status, 416);

    // If-Range: the range only for the version named, else the whole file.
    std::unique_ptr<QNetworkReply> head(_nam.head(makeRequest(nginx.url(QStringLiteral("/course/v.mp4")))));
    QTRY_VERIFY(head->isFinished());
    const QByteArray etag = head->rawHeader("ETag");
    // A strong tag begins with the quote, a weak one with W/; the If-Range request below would get
    // 200 for a weak one.
    QVERIFY2(etag.startsWith('"'), etag.constData());
    QCOMPARE(fetch(_nam, nginx.url(QStringLiteral("/course/v.mp4")), "bytes=1000000-", etag).status, 206);
    QCOMPARE(fetch(_nam, nginx.url(QStringLiteral("/course/v.mp4")), "bytes=1000000-", "\"other\"").status, 200);
    QCOMPARE(fetch(_nam, nginx.url(QStringLiteral("/missing.mp4"))).status, 404);
}

void TestTestServers::nginx_redirectsAndLogsBytesSent()
{
    NginxFixture nginx;
    const qint64 size = 300000;
    QVERIFY(nginx.addFile(QStringLiteral("course/v.mp4"), FaultHttpServer::patternBytes(0, size)));
    nginx.addRedirect(QStringLiteral("/go"), QStringLiteral("/course/v.mp4"));
    QVERIFY2(nginx.start(), qPrintable(nginx.errorString()));
    const Fetched f = fetch(_nam, nginx.url(QStringLiteral("/go")));
    QCOMPARE(f.status, 200);
    QCOMPARE(f.finalUrl, nginx.url(QStringLiteral("/course/v.mp4")));
    QVERIFY(f.body == FaultHttpServer::patternBytes(0, size));

    // nginx writes a log line once it is done with a request, which may be just after the
    // client has the last byte.
    const auto bodyEntry = [&] {
        for (const NginxFixture::LogEntry& e : nginx.accessLog()) {
            if (e.path == QStringLiteral("/course/v.mp4"))
                return e;
        }
        // No such line yet; the caller below keeps asking until a status of 200 turns up or the
        // time runs out.
        return NginxFixture::LogEntry{};
    };
    QTRY_COMPARE_WITH_TIMEOUT(bodyEntry().status, 200, 10000);
    const NginxFixture::LogEntry body = bodyEntry();
    QCOMPARE(body.method, QByteArray("GET"));
    QCOMPARE(body.bodyBytesSent, size);
    QVERIFY(body.bytesSent > size); // the status line and headers count too
    const QList<NginxFixture::LogEntry> log = nginx.accessLog();
    QVERIFY(!log.isEmpty());
    // The client learns the target only from the redirect, so /go is logged before it.
    QCOMPARE(log.first().path, QStringLiteral("/go"));
    QCOMPARE(log.first().status, 302);
}

QTEST_GUILESS_MAIN(TestTestServers)
#include "tst_test_servers.moc"
