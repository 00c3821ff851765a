#pragma once

#include "support/byte_pattern.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QUrl>

#include <memory>
#include <utility>

// A small HTTP/1.1 server on 127.0.0.1 that serves pattern bodies and misbehaves on demand.
// It runs in the thread that owns it (the test's thread), so the test must spin the event
// loop (QTRY_*, QSignalSpy::wait) while a client talks to it. Connections are kept alive
// between requests and bodies are written in chunks as the socket drains.
class FaultHttpServer : public QObject
{
    Q_OBJECT

public:
    // What happens after a given number of body bytes of one response.
    enum class Fault {
        none,
        stall, // send nothing more, keep the connection open
        close, // close cleanly: the body ends short of its Content-Length
        reset, // abort the connection (TCP reset)
    };

    struct Route
    {
        qint64 size = 0;            // body length; the body is BytePattern from offset 0
        qint64 patternOffset = 0;   // ... or from this offset: another value serves other bytes
        int status = 0;             // non-zero: answer with this status and an HTML error page
        qint64 errorPageSize = -1;  // >= 0 with status: the page is this many bytes, sent like a
                                    // file body (bytesPerTick and stallAfter apply)
        qint64 unsatisfiedTotal = -1; // with status 416: the N in "Content-Range: bytes */N" (-1: size)
        bool ignoreRange = false;   // answer range requests with 200 and the whole body
        qint64 wrongRangeStart = -1; // >= 0: a range request gets a 206 starting at this offset instead
        qint64 stallAfter = -1;     // >= 0: fault after this many body bytes of the response
        qint64 closeAfter = -1;
        qint64 resetAfter = -1;
        bool noContentLength = false; // no Content-Length; the body ends when the connection closes
        bool chunked = false;       // no Content-Length; the body is sent in chunks
                                    // (Transfer-Encoding: chunked) on a connection kept alive
        QString redirectTo;         // non-empty: redirect here (a path on this server or a full URL)
        int redirectStatus = 302;
        qint64 bytesPerTick = 0;    // > 0: slow body, this many bytes every tickMs
        int tickMs = 10;
        int headerDelayMs = 0;      // wait this long before answering
        int failFirstN = 0;         // the first N requests to this path fail, later ones are served
        int failStatus = 503;       // ... with this status and an error page
        Fault failFault = Fault::none; // ... or, when set, with the normal answer and this fault
        qint64 failFaultAfter = 0;  //     after this many body bytes
        QByteArray contentType = "application/octet-stream";
        QList<std::pair<QByteArray, QByteArray>> extraHeaders;
        // Versions of a file: another patternOffset is another file with the same size. A range
        // request with an If-Range that names neither this etag (strong comparison) nor this
        // lastModified gets the whole body with 200.
        QByteArray etag;            // non-empty: sent as ETag with 200, 206 and 416 answers
        QByteArray lastModified;    // non-empty: sent as Last-Modified with 200, 206 and 416 answers
        bool ignoreIfRange = false; // serve the range whatever If-Range says, as old servers do
        // Counted over the requests to this path, from 1: the request with this number ignores
        // its Range header (200 and the whole body, as a server behind a misbehaving cache does);
        // 0: none does.
        int ignoreRangeOnRequest = 0;
        // The request with this number is answered with `statusOnRequestCode` and an error page.
        int statusOnRequest = 0;
        int statusOnRequestCode = 403;
        // The request with this number stalls after `stallOnRequestAfter` body bytes.
        int stallOnRequest = 0;
        qint64 stallOnRequestAfter = 0;
        // Every 416 goes out without "Content-Range: bytes */N", as HTTP allows.
        bool bareUnsatisfied = false;
        // >= 0: a range request from this byte on is answered 416, as by a server that takes its
        // file for shorter than it is; ranges that start before it are served as usual.
        qint64 unsatisfiableFrom = -1;
        // Sent as Content-Encoding whatever the request's Accept-Encoding asks for. "gzip" and
        // "deflate" compress the body, and ranges then count bytes of the compressed body, as
        // HTTP has it; any other value only labels the plain body.
        QByteArray contentEncoding;
    };

    struct Request
    {
        QByteArray requestLine; // the first line exactly as received, without its line break
        QByteArray method;
        QString path;   // without the query
        QString target; // as sent, query included
        QByteArray version;
        QMap<QByteArray, QByteArray> headers; // lower-case names; repeated headers joined by ", "
        int connectionId = 0; // requests on one TCP connection share this number
        QByteArray header(const QByteArray& name) const { return headers.value(name.toLower()); }
    };

    explicit FaultHttpServer(QObject* parent = nullptr);
    ~FaultHttpServer() override;

    bool isListening() const { return _server.isListening(); }
    quint16 port() const { return _server.serverPort(); }
    QUrl url(const QString& path) const;
    QString urlString(const QString& path) const;

    // Replacing a route also restarts its failFirstN count.
    void setRoute(const QString& path, const Route& route);
    void removeRoute(const QString& path);
    // Builds a chain of `hops` redirects starting at `firstPath` and ending at `target`:
    // firstPath -> firstPath/2 -> ... -> firstPath/hops -> target. Returns firstPath.
    QString addRedirectChain(const QString& firstPath, int hops, const QString& target);

    QList<Request> requests() const { return _requests; }
    QList<Request> requestsFor(const QString& path) const;
    void clearRequests() { _requests.clear(); }
    // Body bytes handed to the sockets since the server started, over every response.
    qint64 bodyBytesSent() const { return _bodyBytesSent; }

    int openConnections() const;
    // Aborts every open connection (stalled ones included).
    void closeAllConnections();

    static QByteArray patternBytes(qint64 offset, qint64 length) { return BytePattern::bytes(offset, length); }

Q_SIGNALS:
    void requestReceived(const QString& path);

private:
    class Connection;
    friend class Connection;

    struct Reply
    {
        QByteArray head;         // status line, headers and any small fixed body
        qint64 bodyStart = 0;    // pattern body [bodyStart, bodyStart + bodyLength)
        qint64 patternOffset = 0; // added to every pattern index
        qint64 bodyLength = 0;
        bool closeWhenDone = false;
        bool chunked = false;    // the body in chunks, then the last (empty) chunk
        Fault fault = Fault::none;
        qint64 faultAfter = -1;
        qint64 bytesPerTick = 0;
        int tickMs = 10;
        int headerDelayMs = 0;
        std::shared_ptr<const QByteArray> body; // set: the body's bytes, instead of the pattern
    };

    void _acceptConnections();
    Reply _answer(const Request& request);
    Reply _errorPage(int status, const QByteArray& extraHeader, bool close) const;

    QTcpServer _server;
    QHash<QString, Route> _routes;
    QHash<QString, int> _hits;
    QList<Request> _requests;
    QList<Connection*> _connections; // open ones only
    int _nextConnectionId = 1;
    qint64 _bodyBytesSent = 0;
};

using Route = FaultHttpServer::Route;
