#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>

// A private nginx serving the static files under root() on 127.0.0.1, with nginx's own
// Range handling. Everything it writes (config, logs, pid, temp folders) stays in a
// temporary folder that goes away with the fixture.
class NginxFixture
{
public:
    // One line of the access log: what nginx answered and how many bytes it wrote for it.
    struct LogEntry
    {
        QByteArray method;
        QString path;
        int status = 0;
        qint64 bytesSent = 0;     // status line, headers and body, as written to the socket
        qint64 bodyBytesSent = 0; // the body alone
        qint64 connection = 0;    // nginx's serial number of the TCP connection
        QByteArray protocol;      // "HTTP/1.1", "HTTP/2.0", ...
    };

    NginxFixture();
    ~NginxFixture();
    NginxFixture(const NginxFixture&) = delete;
    NginxFixture& operator=(const NginxFixture&) = delete;

    // Starts nginx and waits until it accepts connections. On false, errorString() says why
    // (e.g. nginx not installed), so a test can QSKIP with it.
    bool start();
    void stop();
    bool isRunning() const;

    // Serves HTTPS with this certificate and key instead of plain HTTP, with or without HTTP/2.
    // Takes effect at the next start().
    void setTls(const QString& certFile, const QString& keyFile, bool http2);

    quint16 port() const { return _port; }
    QString root() const; // the document root; fill it before or after start()
    QUrl url(const QString& path) const;
    QString urlString(const QString& path) const;
    QString errorString() const { return _error; }

    // Writes a file below root(), creating folders as needed.
    bool addFile(const QString& relativePath, const QByteArray& content);
    // Answers `fromPath` with `status` and a Location of `toPath` on this server, or of `toPath`
    // itself when it is a full URL (another server, another scheme). Takes effect at the next
    // start().
    void addRedirect(const QString& fromPath, const QString& toPath, int status = 302);
    // Answers `path` with `status` and nginx's own error page. Takes effect at the next start().
    void addStatus(const QString& path, int status);
    // Passes requests below `prefix` on to `upstream` (e.g. "http://127.0.0.1:8080") unbuffered,
    // so that the upstream's pace (a stall, say) reaches the client. Takes effect at the next
    // start().
    void addProxyPass(const QString& prefix, const QString& upstream);

    // The requests nginx has finished so far, oldest first (nginx logs a request when it is done
    // with it, an aborted one included).
    QList<LogEntry> accessLog() const;

    // The nginx executable found on this machine, or empty.
    static QString nginxBinary();

private:
    bool _startOnce(quint16 port);
    QString _readErrorLog() const;

    struct Redirect
    {
        QString from;
        QString to;
        int status = 302;
    };

    QTemporaryDir _dir;
    QList<Redirect> _redirects;
    QString _locations; // further location blocks
    QString _certFile;
    QString _keyFile;
    bool _http2 = false;
    std::unique_ptr<QProcess> _process;
    quint16 _port = 0;
    QString _error;
};
