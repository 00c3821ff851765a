#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QTcpServer>
#include <QTimer>

class QTcpSocket;

// A TCP relay on 127.0.0.1 in front of a loopback port that caps what each connection receives
// from the server at a fixed rate, the way shaping CDNs and gateways limit every connection on
// its own. What the client sends passes unlimited. Runs in the thread it lives in; give it a
// thread of its own when the client's work could delay its ticks.
class RateCappedRelay : public QObject
{
    Q_OBJECT

public:
    RateCappedRelay(quint16 targetPort, qint64 bytesPerSecond, QObject* parent = nullptr);
    ~RateCappedRelay() override;

    bool listen();
    quint16 port() const { return _server.serverPort(); }
    // How many connections were accepted so far.
    int connectionsAccepted() const { return _accepted; }
    // How many bytes it has passed from the server to its clients so far, heads included.
    qint64 bytesRelayed() const { return _relayed; }
    // Held, it passes nothing more towards the clients (what it has passed may still be on its
    // way); released, it goes on at its rate.
    void hold(bool held) { _held = held; }
    // Whether everything passed so far has been read by the clients: nothing waits in the relay,
    // in the kernel's buffers of its connections or in those of the clients' ends (on loopback the
    // kernel's table of TCP sockets shows both). True where that table cannot be read.
    bool allTakenByClients() const;

private:
    struct Link;

    void _accept();
    void _tick();
    void _drop(Link* link);

    QTcpServer _server;
    quint16 _targetPort;
    qint64 _bytesPerSecond;
    QTimer _timer;
    QElapsedTimer _clock;
    qint64 _lastTick = 0;
    QList<Link*> _links;
    int _accepted = 0;
    qint64 _relayed = 0;
    bool _held = false;
};
