#include "support/rate_capped_relay.h"

#include <QFile>
#include <QHostAddress>
#include <QTcpSocket>

#include <algorithm>
#include <utility>

namespace {

constexpr int kTickMs = 5;
// What Qt may hold of the server's data per connection: the rest waits in the kernel, and TCP
// flow control slows the server down.
constexpr qint64 kUpstreamBuffer = 64 * 1024;
// Unsent data towards the client beyond which a link waits for the client to read.
constexpr qint64 kClientBacklog = 256 * 1024;

} // namespace

struct RateCappedRelay::Link
{
    QTcpSocket* client = nullptr;
    QTcpSocket* upstream = nullptr;
    QByteArray toUpstream; // sent by the client before the upstream connection was up
    bool upstreamUp = false;
    bool upstreamGone = false;
    double budget = 0; // bytes this link may still pass towards the client
};

RateCappedRelay::RateCappedRelay(quint16 targetPort, qint64 bytesPerSecond, QObject* parent)
    : QObject(parent), _server(this), _targetPort(targetPort), _bytesPerSecond(bytesPerSecond), _timer(this)
{
    connect(&_server, &QTcpServer::newConnection, this, &RateCappedRelay::_accept);
    _timer.setTimerType(Qt::PreciseTimer);
    _timer.setInterval(kTickMs);
    connect(&_timer, &QTimer::timeout, this, &RateCappedRelay::_tick);
}

RateCappedRelay::~RateCappedRelay()
{
    // Taken out first: aborting a socket reports its disconnection at once, which would drop the
    // link under the loop's feet.
    const QList<Link*> links = std::exchange(_links, {});
    for (Link* link : links) {
        QObject::disconnect(link->client, nullptr, this, nullptr);
        QObject::disconnect(link->upstream, nullptr, this, nullptr);
        link->client->abort();
        link->upstream->abort();
        delete link->client;
        delete link->upstream;
        delete link;
    }
}

bool RateCappedRelay::listen()
{
    if (!_server.listen(QHostAddress::LocalHost, 0))
        return false;
    _clock.start();
    _lastTick = 0;
    _timer.start();
    return true;
}

void RateCappedRelay::_accept()
{
    while (QTcpSocket* client = _server.nextPendingConnection()) {
        ++_accepted;
        auto* link = new Link;
        link->client = client;
        client->setParent(nullptr);
        link->upstream = new QTcpSocket;
        link->upstream->setReadBufferSize(kUpstreamBuffer);
        _links.append(link);
        connect(client, &QTcpSocket::readyRead, this, [link]() {
            const QByteArray bytes = link->client->readAll();
            if (link->upstreamUp)
                link->upstream->write(bytes);
            else
                link->toUpstream += bytes;
        });
        connect(client, &QTcpSocket::disconnected, this, [this, link]() { _drop(link); });
        connect(link->upstream, &QTcpSocket::connected, this, [link]() {
            link->upstreamUp = true;
            link->upstream->write(std::exchange(link->toUpstream, {}));
        });
        connect(link->upstream, &QTcpSocket::disconnected, this, [link]() { link->upstreamGone = true; });
        connect(link->upstream, &QTcpSocket::errorOccurred, this, [link](QAbstractSocket::SocketError) {
            link->upstreamGone = true;
        });
        link->upstream->connectToHost(QHostAddress::LocalHost, _targetPort);
    }
}

void RateCappedRelay::_tick()
{
    const qint64 now = _clock.elapsed();
    const double earned = double(_bytesPerSecond) * double(now - _lastTick) / 1000.0;
    _lastTick = now;
    // A link that had nothing to send may not save up more than a few ticks' worth.
    const double maxBudget = double(_bytesPerSecond) * 4 * kTickMs / 1000.0;
    const QList<Link*> links = _links;
    for (Link* link : links) {
        link->budget = _held ? 0 : std::min(link->budget + earned, maxBudget);
        if (!_held && link->client->bytesToWrite() < kClientBacklog) {
            const qint64 n = std::min<qint64>(qint64(link->budget), link->upstream->bytesAvailable());
            if (n > 0) {
                link->client->write(link->upstream->read(n));
                link->budget -= double(n);
                _relayed += n;
            }
        }
        if (link->upstreamGone && link->upstream->bytesAvailable() == 0)
            link->client->disconnectFromHost();
    }
}

bool RateCappedRelay::allTakenByClients() const
{
    for (const Link* link : _links) {
        if (link->client->bytesToWrite() > 0)
            return false;
    }
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return true;
    // "sl local_address rem_address st tx_queue:rx_queue ...", addresses as HEX_IP:HEX_PORT.
    const QByteArray port = QByteArray::number(_server.serverPort(), 16).toUpper().rightJustified(4, '0');
    table.readLine();
    while (!table.atEnd()) {
        const QList<QByteArray> fields = table.readLine().simplified().split(' ');
        if (fields.size() < 5 || fields[3] == "0A") // a listening socket counts its backlog there
            continue;
        if (!fields[1].endsWith(':' + port) && !fields[2].endsWith(':' + port))
            continue;
        const QList<QByteArray> queues = fields[4].split(':');
        if (queues.size() != 2 || queues[0].toLongLong(nullptr, 16) != 0 || queues[1].toLongLong(nullptr, 16) != 0)
            return false;
    }
    return true;
}

void RateCappedRelay::_drop(Link* link)
{
    _links.removeOne(link);
    QObject::disconnect(link->client, nullptr, this, nullptr);
    QObject::disconnect(link->upstream, nullptr, this, nullptr);
    link->upstream->abort();
    link->client->deleteLater();
    link->upstream->deleteLater();
    delete link;
}
