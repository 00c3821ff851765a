#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QNetworkProxy>
#include <QObject>
#include <QString>
#include <QTcpServer>

// A small forward HTTP proxy on 127.0.0.1: plain requests in absolute form are passed on in
// origin form, CONNECT opens a tunnel (for HTTPS). It only ever connects to 127.0.0.1: a
// request for an authority mapped with route() goes to that loopback port, one for 127.0.0.1
// or localhost to its own port, any other gets 502. Runs in its owner's thread.
class ForwardProxy : public QObject
{
    Q_OBJECT

public:
    struct Request
    {
        QByteArray method; // "GET", "CONNECT", ...
        QByteArray target; // as sent: "http://host:port/path" or "host:port"
        int connectionId = 0;
    };

    explicit ForwardProxy(QObject* parent = nullptr);
    ~ForwardProxy() override;

    bool listen();
    quint16 port() const { return _server.serverPort(); }
    // This proxy as Qt names it.
    QNetworkProxy proxy() const;
    // "host:port" (lower case host) is served by 127.0.0.1:loopbackPort.
    void route(const QString& authority, quint16 loopbackPort);
    // The first `n` connections are dropped as soon as their first request has arrived, as a
    // failing proxy does.
    void setDropFirst(int n) { _dropFirst = n; }

    QList<Request> requests() const { return _requests; }

private:
    class Tunnel;
    friend class Tunnel;

    void _accept();
    // The loopback port for a request's authority; 0 when none.
    quint16 _portFor(const QString& host, int port) const;

    QTcpServer _server;
    QHash<QString, quint16> _routes;
    QList<Request> _requests;
    int _dropFirst = 0;
    int _connections = 0;
};
