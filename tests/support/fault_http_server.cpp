/*
 * Answers HTTP requests on a loopback port, each path following its Route, and can stall, cut off
 * or reset a reply at a chosen body byte. A Connection collects input until a request head is
 * complete, records the request, emits requestReceived and asks the server's _answer for a Reply.
 * It then streams that Reply from _pump, driven by the socket's bytesWritten signal and, for slow
 * bodies, by a timer. Replies on one connection go out strictly in turn. The request log, the hit
 * counts per path and the body byte total are shared by the connections.
 */
#include "support/fault_http_server.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <optional>
#include <utility>

#include <zlib.h>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#endif

namespace {

constexpr qint64 kChunk = 64 * 1024;
// Keep at most this much queued in the socket so huge bodies never sit in memory.
constexpr qint64 kHighWater = 256 * 1024;
// Input that grows past this without a complete request head gets the connection aborted.
constexpr qsizetype kMaxHeadSize = 64 * 1024;

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

struct ByteRange
{
    // Both ends are inclusive, as in the header: "bytes=100-199" gives 100 and 199, which is 100
    // bytes.
    qint64 first = 0;
    qint64 last = -1; // -1: to the end
};

// Only the single-range forms "bytes=N-" and "bytes=N-M"; anything else is ignored like nginx does.
std::optional<ByteRange> parseRange(const QByteArray& value)
{
    const QByteArray v = value.trimmed();
    if (!v.startsWith("bytes=") || v.contains(','))
        return std::nullopt;
    const QByteArray rangeText = v.mid(6).trimmed();
    const qsizetype dash = rangeText.indexOf('-');
    // A dash at position 0 is the suffix form "bytes=-500"; it is ignored too, so the client gets
    // the whole body.
    if (dash <= 0)
        return std::nullopt;
    bool ok = false;
    ByteRange range;
    range.first = rangeText.left(dash).trimmed().toLongLong(&ok);
    if (!ok || range.first < 0)
        return std::nullopt;
    const QByteArray lastText = rangeText.mid(dash + 1).trimmed();
    // With nothing after the dash, `last` keeps -1 and _answer serves to the end of the body.
    if (!lastText.isEmpty()) {
        range.last = lastText.toLongLong(&ok);
        if (!ok || range.last < range.first)
            return std::nullopt;
    }
    return range;
}

// `data` compressed as a gzip member (`gzip`) or a zlib stream, as HTTP's "deflate" is.
QByteArray compressed(const QByteArray& data, bool gzip)
{
    z_stream stream{};
    // Window bits of 15 give a zlib stream; adding 16 makes zlib write a gzip header and trailer
    // instead.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzip ? 15 + 16 : 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    // deflateBound gives the worst-case output size, so the single deflate call with Z_FINISH can
    // complete without a loop. The buffer is cut to the real size afterwards.
    QByteArray out(qsizetype(deflateBound(&stream, uLong(data.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    const int rc = deflate(&stream, Z_FINISH);
    out.resize(qsizetype(stream.total_out));
    deflateEnd(&stream);
    // Anything but Z_STREAM_END means the stream is incomplete, and an empty array is returned
    // rather than a truncated body.
    return rc == Z_STREAM_END ? out : QByteArray();
}

QByteArray statusLine(int status)
{
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
}

} // namespace

// One accepted socket: parses requests one after another and streams each reply.
class FaultHttpServer::Connection : public QObject
{
public:
    Connection(FaultHttpServer* server, QTcpSocket* socket, int id)
        : QObject(server), _server(server), _socket(socket), _id(id)
    {
        server->_connections.append(this);
        // The socket arrives as a child of the QTcpServer. Taking it over ties its lifetime to
        // this object, so deleting the connection also deletes the socket.
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this] { _readInput(); });
        connect(socket, &QTcpSocket::bytesWritten, this, [this] { _pump(); });
        connect(socket, &QTcpSocket::disconnected, this, [this] { _finish(); });
        // Each tick adds to the allowance even while the socket's queue is full, so unused
        // allowance carries over to later ticks.
        connect(&_tick, &QTimer::timeout, this, [this] {
            _budget += _reply.bytesPerTick;
            _pump();
        });
        // A socket that dropped before the signals were connected will not emit disconnected
        // again, so the clean-up is scheduled by hand. Likewise, bytes that arrived earlier may
        // bring no further readyRead, so a live socket is read once right away.
        if (socket->state() != QAbstractSocket::ConnectedState)
            QTimer::singleShot(0, this, [this] { _finish(); });
        else
            _readInput();
    }

    void abort()
    {
        // Aborting an open socket emits disconnected, which already runs _finish; the second call
        // covers a socket that was closed before and emits nothing.
        _socket->abort();
        _finish();
    }

private:
    void _finish()
    {
        // May be reached twice for one connection, so only the first call acts. Deletion is
        // deferred because the call can come from inside one of this object's own methods or a
        // signal of its socket.
        if (_finished)
            return;
        _finished = true;
        _tick.stop();
        _server->_connections.removeOne(this);
        deleteLater();
    }

    void _readInput()
    {
        _input += _socket->readAll();
        _nextRequest();
    }

    void _nextRequest()
    {
        // While a reply is under way, further input just waits in _input; _pump calls back here
        // once the reply is complete. This keeps pipelined requests in order.
        while (!_busy && !_finished) {
            const qsizetype end = _input.indexOf("\r\n\r\n");
            if (end < 0) {
                if (_input.size() > kMaxHeadSize)
                    abort();
                return;
            }
            const QByteArray head = _input.left(end);
            _input.remove(0, end + 4);
            std::optional<Request> request = _parse(head);
            if (!request) {
                // After a malformed head there is no telling where the next request begins, so the
                // 400 page also closes the connection.
                _start(_server->_errorPage(400, {}, true));
                return;
            }
            // Request bodies are not used by any route; skip them.
            const qint64 bodyLength = request->header("content-length").toLongLong();
            _input.remove(0, std::min<qint64>(bodyLength, _input.size()));

            // Recorded before the signal, so a handler already finds this request in requests().
            // The route is looked up only after the signal, so a handler can still change how this
            // very request is answered.
            _server->_requests.append(*request);
            QPointer<Connection> self(this);
            Q_EMIT _server->requestReceived(request->path);
            // A handler may have closed or destroyed this connection, for instance through
            // closeAllConnections(); no member may be touched before `self` is checked.
            if (!self || _finished)
                return;
            Reply reply = _server->_answer(*request);
            // HTTP/1.0 closes by default, and a 1.1 client may ask for it. _answer does not look
            // at either, so its finished head is patched here; the text replaced must match what
            // _answer and _errorPage write.
            const bool clientCloses = request->version == "HTTP/1.0"
                || request->header("connection").toLower().contains("close");
            if (clientCloses && !reply.closeWhenDone) {
                reply.closeWhenDone = true;
                reply.head.replace("Connection: keep-alive\r\n", "Connection: close\r\n");
            }
            // The head keeps the headers a GET would get, but no streamed body follows. Chunking
            // is turned off too, or _pump would send the closing "0" chunk, which the client would
            // read as the start of the next reply.
            if (request->method == "HEAD") {
                reply.bodyLength = 0;
                reply.chunked = false;
            }
            _start(std::move(reply));
        }
    }

    std::optional<Request> _parse(const QByteArray& head) const
    {
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> parts = lines.value(0).trimmed().split(' ');
        if (parts.size() != 3 || !parts[2].startsWith("HTTP/"))
            return std::nullopt;
        Request request;
        // Kept apart from the trimmed copy used for parsing, so that tests can check the line as
        // received; only the CR left over from splitting at LF is dropped.
        request.requestLine = lines.value(0);
        if (request.requestLine.endsWith('\r'))
            request.requestLine.chop(1);
        request.method = parts[0];
        request.target = QString::fromLatin1(parts[1]);
        request.path = request.target.section(QLatin1Char('?'), 0, 0);
        request.version = parts[2];
        request.connectionId = _id;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                continue;
            const QByteArray name = line.left(colon).trimmed().toLower();
            const QByteArray value = line.mid(colon + 1).trimmed();
            QByteArray& slot = request.headers[name];
            // A repeated header is joined to the earlier value: "a" and then "b" become "a, b".
            slot = slot.isEmpty() ? value : slot + ", " + value;
        }
        return request;
    }

    void _start(Reply reply)
    {
        // Resets the state of the previous reply. _busy stays true until _pump has sent this one
        // completely, and for good if the reply ends in a fault or a close.
        _busy = true;
        _reply = std::move(reply);
        _sent = 0;
        _budget = 0;
        _headSent = false;
        _stalled = false;
        _resetPending = false;
        // The flag holds _pump back during the delay; a late bytesWritten from the previous reply
        // would otherwise send the head early.
        _delaying = _reply.headerDelayMs > 0;
        if (_delaying) {
            QTimer::singleShot(_reply.headerDelayMs, this, [this] {
                _delaying = false;
                _beginBody();
                _pump();
            });
            return;
        }
        _beginBody();
        _pump();
    }

    void _beginBody()
    {
        // The allowance starts at 0, so a slow reply sends its head at once and its first body
        // bytes one tick later. The interval is at least 1 ms, since a zero timer would fire on
        // every pass of the event loop.
        if (_reply.bytesPerTick > 0)
            _tick.start(std::max(1, _reply.tickMs));
    }

    void _pump()
    {
        // Called from several places (a new reply, a drained socket, a tick, the end of a delay),
        // so it must be harmless at any moment and resume from _sent.
        if (!_busy || _finished || _delaying || _stalled)
            return;
        if (_resetPending) {
            _resetIfDrained();
            return;
        }
        if (!_headSent) {
            _socket->write(_reply.head);
            _headSent = true;
        }
        // A fault applies only if it falls inside this response's body. With a body of 100 bytes,
        // faultAfter 99 cuts off the last byte, while 100 lets the reply end normally. The count
        // starts at the response's first byte, not at the file's, so a resumed range counts
        // afresh.
        const bool faulty = _reply.fault != Fault::none && _reply.faultAfter < _reply.bodyLength;
        const qint64 stopAt = faulty ? std::max<qint64>(0, _reply.faultAfter) : _reply.bodyLength;
        // Stops when enough is queued; bytesWritten calls _pump again as the socket drains.
        while (_sent < stopAt && _socket->bytesToWrite() < kHighWater) {
            qint64 n = std::min(kChunk, stopAt - _sent);
            if (_reply.bytesPerTick > 0)
                n = std::min(n, _budget);
            if (n <= 0)
                break;
            const QByteArray bytes = _reply.body
                ? _reply.body->mid(_reply.bodyStart + _sent, n)
                : BytePattern::bytes(_reply.patternOffset + _reply.bodyStart + _sent, n);
            // Each chunk is framed by its size in hex: a full 65536-byte chunk starts with
            // "10000". The framing is not counted in _sent or _bodyBytesSent.
            if (_reply.chunked)
                _socket->write(QByteArray::number(n, 16) + "\r\n" + bytes + "\r\n");
            else
                _socket->write(bytes);
            _sent += n;
            _server->_bodyBytesSent += n;
            if (_reply.bytesPerTick > 0)
                _budget -= n;
        }
        // Waiting for the socket to drain or for the next tick; either one calls _pump again.
        if (_sent < stopAt)
            return;
        _tick.stop();
        if (faulty) {
            switch (_reply.fault) {
            case Fault::stall:
                // _busy stays set as well, so later requests on this connection go unanswered
                // until one side closes it.
                _stalled = true;
                return;
            case Fault::close:
                // Stay busy: nothing more is read from a closing connection.
                _socket->disconnectFromHost();
                return;
            case Fault::reset:
                _resetPending = true;
                _resetIfDrained();
                return;
            case Fault::none:
                break;
            }
        }
        // Reached only without a fault, so a chunked body that was cut short never gets its end
        // marker and the client can tell.
        if (_reply.chunked)
            _socket->write("0\r\n\r\n");
        if (_reply.closeWhenDone) {
            _socket->disconnectFromHost();
            return;
        }
        // The next request may already be in _input, and no new readyRead would announce it.
        _busy = false;
        _nextRequest();
    }

    // The bytes before the fault must reach the kernel first, or the reset would discard them.
    void _resetIfDrained()
    {
        // While bytes remain queued, _resetPending makes the next bytesWritten come back here
        // through _pump.
        if (_socket->bytesToWrite() > 0)
            return;
#ifdef Q_OS_UNIX
        const qintptr fd = _socket->socketDescriptor();
        if (fd >= 0) {
            // Lingering switched on with a timeout of 0 makes the close send a TCP reset instead
            // of an orderly end.
            struct linger hard = {1, 0};
            ::setsockopt(int(fd), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
#endif
        abort();
    }

    FaultHttpServer* _server;
    QTcpSocket* _socket;
    int _id;
    // Bytes received but not yet parsed; may hold part of a head or several requests.
    QByteArray _input;
    QTimer _tick;
    Reply _reply;
    qint64 _sent = 0;
    // Body bytes that may still be sent now; used only when bytesPerTick is above 0.
    qint64 _budget = 0;
    bool _busy = false;
    bool _headSent = false;
    bool _delaying = false;
    bool _stalled = false;
    bool _resetPending = false;
    bool _finished = false;
};

FaultHttpServer::FaultHttpServer(QObject* parent)
    : QObject(parent)
{
    connect(&_server, &QTcpServer::newConnection, this, [this] { _acceptConnections(); });
    // Port 0 lets the system pick a free port, so parallel test runs do not collide. A failure is
    // only logged; isListening() tells the test.
    if (!_server.listen(QHostAddress::LocalHost, 0))
        qWarning("FaultHttpServer: cannot listen: %s", qPrintable(_server.errorString()));
}

FaultHttpServer::~FaultHttpServer()
{
    // As children of the server the connections would be deleted by QObject anyway, but only after
    // the server's own members are gone. They are deleted here while those still exist, from a
    // list that nothing else can change meanwhile.
    _server.close();
    // Deleting a connection deletes its socket, which aborts it.
    const QList<Connection*> all = std::exchange(_connections, {});
    qDeleteAll(all);
}

QUrl FaultHttpServer::url(const QString& path) const
{
    return QUrl(urlString(path));
}

QString FaultHttpServer::urlString(const QString& path) const
{
    // The path goes in last, so a percent escape in it, such as "%20", is not taken for a place
    // marker.
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(path);
}

void FaultHttpServer::setRoute(const QString& path, const Route& route)
{
    _routes.insert(path, route);
    // The count also drives statusOnRequest, stallOnRequest and ignoreRangeOnRequest, so these
    // start again from request 1. Replies already under way are unaffected, as they hold copies of
    // what they need.
    _hits.remove(path);
}

void FaultHttpServer::removeRoute(const QString& path)
{
    _routes.remove(path);
    _hits.remove(path);
}

QString FaultHttpServer::addRedirectChain(const QString& firstPath, int hops, const QString& target)
{
    QString from = firstPath;
    for (int hop = 1; hop <= hops; ++hop) {
        // With "/a", 3 hops and "/f", the routes are /a to /a/2, /a/2 to /a/3 and /a/3 to /f. With
        // 0 hops no route is added.
        const QString next = hop == hops ? target : QStringLiteral("%1/%2").arg(firstPath).arg(hop + 1);
        setRoute(from, Route{.redirectTo = next});
        from = next;
    }
    return firstPath;
}

QList<FaultHttpServer::Request> FaultHttpServer::requestsFor(const QString& path) const
{
    QList<Request> out;
    for (const Request& r : _requests) {
        // Compared without the query, so a request for "/f?x=1" is found under "/f".
        if (r.path == path)
            out.append(r);
    }
    return out;
}

int FaultHttpServer::openConnections() const
{
    return int(_connections.size());
}

void FaultHttpServer::closeAllConnections()
{
    // Iterates over a copy, because each abort removes its connection from _connections.
    const QList<Connection*> all = _connections;
    for (Connection* c : all)
        c->abort();
}

void FaultHttpServer::_acceptConnections()
{
    // One newConnection signal may stand for several waiting sockets, so the queue is emptied.
    // Each Connection adds itself to _connections and deletes itself when its socket closes.
    while (QTcpSocket* socket = _server.nextPendingConnection())
        new Connection(this, socket, _nextConnectionId++);
}

FaultHttpServer::Reply FaultHttpServer::_errorPage(int status, const QByteArray& extraHeader, bool close) const
{
    // The whole page travels in `head` with a bodyLength of 0, so it is sent in one piece, without
    // pacing or faults, and is not counted in bodyBytesSent().
    Reply reply;
    reply.closeWhenDone = close;
    if (status == 204) {
        // No body may follow, not even an empty Content-Length.
        reply.head = statusLine(status) + extraHeader
            + (close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n");
        return reply;
    }
    const QByteArray title = QByteArray::number(status) + ' ' + reasonPhrase(status);
    const QByteArray body = "<!DOCTYPE html>\n<html><head><title>" + title + "</title></head>\n<body><h1>" + title
        + "</h1><p>This page is an error report, not file content.</p></body></html>\n";
    reply.head = statusLine(status) + "Content-Type: text/html; charset=utf-8\r\n" + extraHeader
        + "Content-Length: " + QByteArray::number(body.size()) + "\r\n"
        + (close ? "Connection: close\r\n" : "Connection: keep-alive\r\n") + "\r\n" + body;
    return reply;
}

FaultHttpServer::Reply FaultHttpServer::_answer(const Request& request)
{
    const auto it = _routes.constFind(request.path);
    if (it == _routes.constEnd())
        return _errorPage(404, {}, false);
    const Route& route = *it;
    // Counts from 1, so failFirstN 2 fails requests 1 and 2 and serves the third, and a request
    // number of 0 in a route never matches. The checks below run in order of precedence: failing
    // status, statusOnRequest, redirect, fixed status, then the file itself.
    const int hit = ++_hits[request.path];
    const bool failing = hit <= route.failFirstN;

    Reply reply;
    reply.headerDelayMs = route.headerDelayMs;
    if (failing && route.failFault == Fault::none) {
        reply = _errorPage(route.failStatus, {}, false);
        // _errorPage returns a fresh Reply, so the delay set above has to be set again.
        reply.headerDelayMs = route.headerDelayMs;
        return reply;
    }
    if (hit == route.statusOnRequest) {
        reply = _errorPage(route.statusOnRequestCode, {}, false);
        reply.headerDelayMs = route.headerDelayMs;
        return reply;
    }
    if (!route.redirectTo.isEmpty()) {
        // A path on this server becomes a full URL; anything else goes out as given.
        const QString location = route.redirectTo.startsWith(QLatin1Char('/')) ? urlString(route.redirectTo)
                                                                                : route.redirectTo;
        const QByteArray body = "<html><body>Moved</body></html>\n";
        reply.head = statusLine(route.redirectStatus) + "Location: " + location.toUtf8()
            + "\r\nContent-Type: text/html\r\nContent-Length: " + QByteArray::number(body.size())
            + "\r\nConnection: keep-alive\r\n\r\n" + body;
        return reply;
    }
    if (route.status != 0) {
        QByteArray extra;
        if (route.status == 416 && !route.bareUnsatisfied) {
            const qint64 total = route.unsatisfiedTotal >= 0 ? route.unsatisfiedTotal : route.size;
            extra = "Content-Range: bytes */" + QByteArray::number(total) + "\r\n";
        }
        if (route.errorPageSize < 0) {
            reply = _errorPage(route.status, extra, false);
            reply.headerDelayMs = route.headerDelayMs;
            return reply;
        }
        // A page that trickles, or stops: its head is complete, its body is not.
        reply.head = statusLine(route.status) + "Content-Type: text/html; charset=utf-8\r\n" + extra
            + "Content-Length: " + QByteArray::number(route.errorPageSize) + "\r\nConnection: keep-alive\r\n\r\n";
        // The body is pattern bytes despite the HTML content type, sent by _pump like a file so
        // that it can be paced or stalled.
        reply.bodyLength = route.errorPageSize;
        reply.bytesPerTick = route.bytesPerTick;
        reply.tickMs = route.tickMs;
        if (route.stallAfter >= 0) {
            reply.fault = Fault::stall;
            reply.faultAfter = route.stallAfter;
        }
        return reply;
    }

    // A compressed body is another representation of the file, with its own length.
    std::shared_ptr<const QByteArray> encoded;
    if (route.contentEncoding == "gzip" || route.contentEncoding == "deflate") {
        // Compressed anew for each request, but the same input gives the same bytes, so a resumed
        // range fits the earlier part. The shared pointer keeps the data alive while the reply is
        // being streamed.
        encoded = std::make_shared<const QByteArray>(
            compressed(BytePattern::bytes(route.patternOffset, route.size), route.contentEncoding == "gzip"));
    }
    const qint64 total = encoded ? encoded->size() : route.size;
    int status = 200;
    qint64 first = 0;
    // Inclusive, so an empty file gives -1 here and the length computed below comes to 0.
    qint64 last = total - 1;
    std::optional<ByteRange> range = route.ignoreRange || hit == route.ignoreRangeOnRequest
        ? std::nullopt
        : parseRange(request.header("range"));
    const QByteArray ifRange = request.header("if-range");
    if (range && !ifRange.isEmpty() && !route.ignoreIfRange) {
        // Strong comparison: a weak tag never matches, a date only the exact Last-Modified.
        const bool sameVersion = ifRange.startsWith('"') ? !route.etag.isEmpty() && ifRange == route.etag
                                                         : !route.lastModified.isEmpty() && ifRange == route.lastModified;
        if (!sameVersion)
            range.reset();
    }
    QByteArray validators;
    if (!route.etag.isEmpty())
        validators += "ETag: " + route.etag + "\r\n";
    if (!route.lastModified.isEmpty())
        validators += "Last-Modified: " + route.lastModified + "\r\n";
    if (range) {
        // With 1000 bytes, "bytes=999-" still yields the last byte, while "bytes=1000-" is
        // answered 416.
        if (range->first >= total || (route.unsatisfiableFrom >= 0 && range->first >= route.unsatisfiableFrom)) {
            const QByteArray unsatisfied =
                route.bareUnsatisfied ? QByteArray() : "Content-Range: bytes */" + QByteArray::number(total) + "\r\n";
            reply = _errorPage(416, unsatisfied + validators, false);
            reply.headerDelayMs = route.headerDelayMs;
            return reply;
        }
        status = 206;
        first = range->first;
        // An end past the file is cut back: "bytes=900-5000" of 1000 bytes serves 900 to 999.
        if (range->last >= 0)
            last = std::min(range->last, total - 1);
        if (route.wrongRangeStart >= 0) {
            // Content-Range and body agree with each other but not with the request. For 1000
            // bytes and a wrong start of 100, a request for 500-599 gets 100-599; one for 0-49
            // would end before it starts, so it gets 100-999.
            first = std::min(route.wrongRangeStart, total - 1);
            if (first > last)
                last = total - 1;
        }
    }

    reply.bodyStart = first;
    reply.patternOffset = route.patternOffset;
    reply.body = encoded;
    reply.bodyLength = std::max<qint64>(0, last - first + 1);
    reply.closeWhenDone = route.noContentLength;
    reply.bytesPerTick = route.bytesPerTick;
    reply.tickMs = route.tickMs;
    // Only one fault fits in a reply, so the first match wins. `failing` here implies that
    // failFault is set, since the plain failing status has already returned above.
    if (failing) {
        reply.fault = route.failFault;
        reply.faultAfter = route.failFaultAfter;
    } else if (hit == route.stallOnRequest) {
        reply.fault = Fault::stall;
        reply.faultAfter = route.stallOnRequestAfter;
    } else if (route.stallAfter >= 0) {
        reply.fault = Fault::stall;
        reply.faultAfter = route.stallAfter;
    } else if (route.closeAfter >= 0) {
        reply.fault = Fault::close;
        reply.faultAfter = route.closeAfter;
    } else if (route.resetAfter >= 0) {
        reply.fault = Fault::reset;
        reply.faultAfter = route.resetAfter;
    }

    QByteArray head = statusLine(status) + "Content-Type: " + route.contentType + "\r\n";
    if (!route.ignoreRange)
        head += "Accept-Ranges: bytes\r\n";
    if (status == 206) {
        head += "Content-Range: bytes " + QByteArray::number(first) + '-' + QByteArray::number(last) + '/'
            + QByteArray::number(total) + "\r\n";
    }
    // noContentLength wins over chunked: its body is ended by closing the connection, so no chunk
    // framing is used.
    reply.chunked = route.chunked && !route.noContentLength;
    if (reply.chunked)
        head += "Transfer-Encoding: chunked\r\n";
    else if (!route.noContentLength)
        head += "Content-Length: " + QByteArray::number(reply.bodyLength) + "\r\n";
    head += validators;
    if (!route.contentEncoding.isEmpty())
        head += "Content-Encoding: " + route.contentEncoding + "\r\n";
    for (const auto& [name, value] : route.extraHeaders)
        head += name + ": " + value + "\r\n";
    // Must agree with closeWhenDone set above, since without a length the close is the only end
    // mark the client gets.
    head += route.noContentLength ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
    reply.head = head;
    return reply;
}
