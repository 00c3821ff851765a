/*
 * Each accepted client socket gets a Tunnel, which collects bytes until a full request head is
 * there, records the request and asks _portFor() for a loopback port. A plain request is rewritten
 * and sent on; after CONNECT, bytes pass through unparsed once the upstream socket is connected.
 * Bytes bound for upstream before that wait in a buffer. When either side closes, the other is
 * closed too, and the client's disconnected signal is what ends the Tunnel.
 */
#include "support/forward_proxy.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpSocket>
#include <QUrl>

// One client connection and the upstream connection it is passed on to.
class ForwardProxy::Tunnel : public QObject
{
public:
    Tunnel(ForwardProxy* proxy, QTcpSocket* client, int id) : QObject(proxy), _proxy(proxy), _client(client), _id(id)
    {
        // The tunnel owns the client socket, as it does the upstream one, so deleting the tunnel
        // deletes both.
        client->setParent(this);
        connect(client, &QTcpSocket::readyRead, this, &Tunnel::_onClientData);
        connect(client, &QTcpSocket::disconnected, this, &Tunnel::_close);
        // Bytes may have arrived before readyRead was connected, so look once without waiting for
        // the signal.
        _onClientData();
    }

private:
    void _onClientData()
    {
        _pending += _client->readAll();
        if (_tunnelling) {
            _toUpstream(std::exchange(_pending, {}));
            return;
        }
        // One read can bring several heads or only part of one; an unfinished head stays in
        // _pending for the next read.
        for (;;) {
            const qsizetype end = _pending.indexOf("\r\n\r\n");
            if (end < 0 || !_client)
                return;
            const QByteArray head = _pending.left(end + 4);
            _pending.remove(0, end + 4);
            _onRequestHead(head);
            if (_tunnelling) {
                _toUpstream(std::exchange(_pending, {}));
                return;
            }
        }
    }

    void _onRequestHead(const QByteArray& head)
    {
        const qsizetype lineEnd = head.indexOf("\r\n");
        const QList<QByteArray> parts = head.left(lineEnd).split(' ');
        if (parts.size() != 3)
            return _fail();
        const QByteArray method = parts[0];
        const QByteArray target = parts[1];
        _proxy->_requests.append(Request{method, target, _id});
        // Ids count from 1, so with _dropFirst at 2, connections 1 and 2 are aborted and 3 is
        // served. The request is recorded first, so dropped ones show up in requests() too.
        if (_id <= _proxy->_dropFirst) {
            _client->abort();
            return;
        }

        QString host;
        int port = -1;
        QByteArray forwarded;
        if (method == "CONNECT") {
            const qsizetype colon = target.lastIndexOf(':');
            host = QString::fromLatin1(target.left(colon));
            port = target.mid(colon + 1).toInt();
        } else {
            const QUrl url(QString::fromLatin1(target));
            host = url.host();
            // Without a port in the target the scheme decides. Host a.b, port 8080, path /x and
            // query y=1 go on as "GET /x?y=1" to the port found for a.b:8080.
            port = url.port(url.scheme() == QLatin1String("https") ? 443 : 80);
            QByteArray path = url.path(QUrl::FullyEncoded).toLatin1();
            if (path.isEmpty())
                path = "/";
            if (url.hasQuery())
                path += '?' + url.query(QUrl::FullyEncoded).toLatin1();
            // Origin form, without the headers meant for the proxy.
            forwarded = method + ' ' + path + ' ' + parts[2] + "\r\n";
            // Trimming also takes off the carriage return left by the split. Blank lines are
            // dropped here, so the one that ends the head is added after the loop.
            for (const QByteArray& line : head.mid(lineEnd + 2).split('\n')) {
                const QByteArray l = line.trimmed();
                if (!l.isEmpty() && !l.toLower().startsWith("proxy-"))
                    forwarded += l + "\r\n";
            }
            forwarded += "\r\n";
        }
        const quint16 upstreamPort = _proxy->_portFor(host, port);
        if (upstreamPort == 0)
            return _fail();
        if (!_upstream) {
            _upstream = new QTcpSocket(this);
            // The 200 reply waits for the real connection, so a failed connect can still be
            // answered with 502. _tunnelling must be set before _onClientData() runs, which then
            // passes early client bytes on raw.
            connect(_upstream, &QTcpSocket::connected, this, [this, connectMethod = method == "CONNECT"]() {
                _connected = true;
                _upstream->write(std::exchange(_waiting, {}));
                if (connectMethod && _client) {
                    _client->write("HTTP/1.1 200 Connection established\r\n\r\n");
                    _tunnelling = true;
                    _onClientData();
                }
            });
            connect(_upstream, &QTcpSocket::readyRead, this, [this]() {
                if (_client)
                    _client->write(_upstream->readAll());
            });
            connect(_upstream, &QTcpSocket::disconnected, this, [this]() {
                if (_client)
                    _client->disconnectFromHost();
            });
            // After the connection is up a 502 could land in the middle of a response, so later
            // errors are left to the disconnected handler.
            connect(_upstream, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
                if (!_connected)
                    _fail();
            });
            _upstream->connectToHost(QHostAddress::LocalHost, upstreamPort);
        }
        // Empty for CONNECT, whose head is meant for the proxy alone.
        if (!forwarded.isEmpty())
            _toUpstream(forwarded);
    }

    void _toUpstream(const QByteArray& bytes)
    {
        if (bytes.isEmpty())
            return;
        if (_connected)
            _upstream->write(bytes);
        else
            _waiting += bytes;
    }

    void _fail()
    {
        if (!_client)
            return;
        _client->write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        // Closes only after the buffered reply is written; abort() would discard it.
        _client->disconnectFromHost();
    }

    void _close()
    {
        if (_upstream)
            _upstream->abort();
        // Runs inside a signal of a socket this object owns, so deletion is left to the event
        // loop.
        deleteLater();
    }

    ForwardProxy* _proxy;
    QPointer<QTcpSocket> _client;
    QTcpSocket* _upstream = nullptr;
    int _id;
    QByteArray _pending;
    // Bytes for upstream, in order, until _connected is set.
    QByteArray _waiting;
    bool _tunnelling = false;
    bool _connected = false;
};

ForwardProxy::ForwardProxy(QObject* parent) : QObject(parent)
{
    connect(&_server, &QTcpServer::newConnection, this, &ForwardProxy::_accept);
}

ForwardProxy::~ForwardProxy() = default;

bool ForwardProxy::listen()
{
    // Port 0 lets the system choose a free port, which port() then reports.
    return _server.listen(QHostAddress::LocalHost, 0);
}

QNetworkProxy ForwardProxy::proxy() const
{
    return QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), port());
}

void ForwardProxy::route(const QString& authority, quint16 loopbackPort)
{
    _routes.insert(authority.toLower(), loopbackPort);
}

quint16 ForwardProxy::_portFor(const QString& host, int port) const
{
    // Routes are looked up first, so a mapped "localhost:80" goes to its mapped port and not to
    // port 80.
    const QString key = host.toLower() + QLatin1Char(':') + QString::number(port);
    if (const auto it = _routes.constFind(key); it != _routes.constEnd())
        return *it;
    if ((host == QLatin1String("127.0.0.1") || host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        && port > 0 && port < 65536)
        return quint16(port);
    return 0;
}

void ForwardProxy::_accept()
{
    while (QTcpSocket* socket = _server.nextPendingConnection())
        new Tunnel(this, socket, ++_connections);
}
