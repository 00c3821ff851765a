/*
 * Runs a real nginx on a loopback port, with its config, logs and served files in a temporary
 * folder. The setters only collect settings and location blocks; start() turns them into a config
 * file, launches the process and waits until the port accepts a connection. Settings changed while
 * nginx runs therefore reach it at the next start after a stop(). The access log is written in a
 * fixed format that accessLog() parses back, so the two must change together.
 */
#include "support/nginx_fixture.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace {

constexpr int kStartAttempts = 5;
constexpr int kReadyTimeoutMs = 5000;

// Binds port 0 to have the system choose, then frees the port for nginx to bind. Returns 0 when
// even that fails.
quint16 pickFreePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

QString urlStringFor(bool tls, quint16 port, const QString& path)
{
    // The path goes in last, so a percent escape in it, such as %20, is not taken for a place
    // marker by a later arg(). It must bring its own leading slash.
    return QStringLiteral("%1://127.0.0.1:%2%3").arg(tls ? QStringLiteral("https") : QStringLiteral("http")).arg(port).arg(path);
}

// Lets a path with spaces stand as one parameter in the nginx config.
QString quoted(const QString& path)
{
    return QLatin1Char('"') + path + QLatin1Char('"');
}

} // namespace

NginxFixture::NginxFixture() = default;

NginxFixture::~NginxFixture()
{
    stop();
}

QString NginxFixture::nginxBinary()
{
    QString found = QStandardPaths::findExecutable(QStringLiteral("nginx"));
    if (found.isEmpty()) {
        // Debian keeps it in sbin, which is often not on a normal user's PATH.
        found = QStandardPaths::findExecutable(QStringLiteral("nginx"),
                                               {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin"),
                                                QStringLiteral("/usr/local/nginx/sbin")});
    }
    return found;
}

QString NginxFixture::root() const
{
    return _dir.filePath(QStringLiteral("www"));
}

QUrl NginxFixture::url(const QString& path) const
{
    return QUrl(urlString(path));
}

QString NginxFixture::urlString(const QString& path) const
{
    // A certificate set with setTls() is what switches the scheme to https. The port is that of
    // the last successful start, so ask for URLs after start().
    return urlStringFor(!_certFile.isEmpty(), _port, path);
}

bool NginxFixture::addFile(const QString& relativePath, const QByteArray& content)
{
    // Creates missing parent folders, www included, so files can be added before start(). An
    // existing file is overwritten.
    const QString path = QDir(root()).filePath(relativePath);
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

void NginxFixture::setTls(const QString& certFile, const QString& keyFile, bool http2)
{
    _certFile = certFile;
    _keyFile = keyFile;
    _http2 = http2;
}

void NginxFixture::addStatus(const QString& path, int status)
{
    // The "=" matches this exact path only. Both values go into one arg() call, so percent escapes
    // in the path are not read as markers.
    _locations += QStringLiteral("    location = %1 { return %2; }\n").arg(path, QString::number(status));
}

void NginxFixture::addProxyPass(const QString& prefix, const QString& upstream)
{
    // Matches by prefix, unlike the exact locations. With buffering off, the client gets bytes as
    // the upstream sends them, and the long read timeout lets an upstream stall for up to ten
    // minutes without nginx giving up.
    _locations += QStringLiteral("    location %1 { proxy_pass %2; proxy_buffering off; proxy_http_version 1.1;"
                                 " proxy_set_header Connection \"\"; proxy_read_timeout 600s; }\n")
                      .arg(prefix, upstream);
}

void NginxFixture::addRedirect(const QString& fromPath, const QString& toPath, int status)
{
    // Kept as data rather than config text, because a target that is only a path needs the port,
    // which is not known until start().
    _redirects.append(Redirect{fromPath, toPath, status});
}

QList<NginxFixture::LogEntry> NginxFixture::accessLog() const
{
    QList<LogEntry> entries;
    QFile log(_dir.filePath(QStringLiteral("logs/access.log")));
    if (!log.open(QIODevice::ReadOnly))
        return entries;
    while (!log.atEnd()) {
        // The "velmora" log format: six fields without spaces, then the decoded path, which
        // may hold spaces.
        QByteArray line = log.readLine();
        if (!line.endsWith('\n'))
            break; // a line nginx is still writing
        line.chop(1);
        const QList<QByteArray> f = line.split(' ');
        if (f.size() < 7)
            continue;
        // Sizes of the six fields plus the six spaces after them. For "GET 200 1234 1000 7
        // HTTP/1.1 /a b.mp4" that is 3+3+4+4+1+8+6 = 29, where the path starts; joining f[6] alone
        // would lose " b.mp4".
        const qsizetype pathStart = f[0].size() + f[1].size() + f[2].size() + f[3].size() + f[4].size() + f[5].size() + 6;
        entries.append(LogEntry{.method = f[0],
                                .path = QString::fromUtf8(line.mid(pathStart)),
                                .status = f[1].toInt(),
                                .bytesSent = f[2].toLongLong(),
                                .bodyBytesSent = f[3].toLongLong(),
                                .connection = f[4].toLongLong(),
                                .protocol = f[5]});
    }
    return entries;
}

bool NginxFixture::isRunning() const
{
    return _process && _process->state() == QProcess::Running;
}

bool NginxFixture::start()
{
    if (isRunning())
        return true;
    _error.clear();
    if (!_dir.isValid()) {
        _error = QStringLiteral("cannot create a temporary folder for nginx");
        return false;
    }
    if (nginxBinary().isEmpty()) {
        _error = QStringLiteral("nginx is not installed (install the \"nginx\" package)");
        return false;
    }
    QDir base(_dir.path());
    for (const char* sub : {"www", "logs", "tmp"}) {
        if (!base.mkpath(QLatin1String(sub))) {
            _error = QStringLiteral("cannot create %1 in %2").arg(QLatin1String(sub), _dir.path());
            return false;
        }
    }
    // Another process can take the probed port before nginx binds it; try a fresh one then.
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        // A failed port probe uses up an attempt as well.
        const quint16 port = pickFreePort();
        if (port != 0 && _startOnce(port))
            return true;
    }
    // A failed _startOnce() leaves its own, more exact message; this one is for when no port could
    // be picked at all.
    if (_error.isEmpty())
        _error = QStringLiteral("nginx did not start");
    return false;
}

// Makes one attempt on the given port. _port is set only on success; on failure _error says why
// and no process is left in _process.
bool NginxFixture::_startOnce(quint16 port)
{
    const QString dir = _dir.path();
    const QString tmp = dir + QStringLiteral("/tmp");
    QString redirects;
    for (const Redirect& r : _redirects) {
        // Uses the port of this attempt, as _port still holds the value from before. A target with
        // "://" is taken as a full URL and left alone.
        const QString to = r.to.contains(QStringLiteral("://")) ? r.to : urlStringFor(!_certFile.isEmpty(), port, r.to);
        redirects += QStringLiteral("    location = %1 { return %2 %3; }\n").arg(r.from, QString::number(r.status), to);
    }
    redirects += _locations;
    QString listen = QStringLiteral("127.0.0.1:%1").arg(port);
    if (!_certFile.isEmpty()) {
        listen += _http2 ? QStringLiteral(" ssl http2") : QStringLiteral(" ssl");
        redirects += QStringLiteral("    ssl_certificate %1;\n    ssl_certificate_key %2;\n"
                                    "    ssl_protocols TLSv1.2 TLSv1.3;\n")
                         .arg(quoted(_certFile), quoted(_keyFile));
    }
    QString config;
#ifdef Q_OS_UNIX
    // As root, nginx would otherwise try to switch to an unprivileged user that cannot read
    // the private temporary folder.
    if (::geteuid() == 0)
        config += QStringLiteral("user root;\n");
#endif
    // Without daemon and master process, the process QProcess started is the server itself, so
    // isRunning() and stop() act on it directly. The temp paths keep nginx from needing its
    // compiled-in folders. The first arg() call fills %1 to %9 and the second %10 and %11; the
    // location text goes in last so that its percent escapes are not replaced.
    config += QStringLiteral(
                  "daemon off;\n"
                  "master_process off;\n"
                  "worker_processes 1;\n"
                  "pid %1;\n"
                  "error_log %2 info;\n"
                  "events { worker_connections 128; }\n"
                  "http {\n"
                  "  log_format velmora '$request_method $status $bytes_sent $body_bytes_sent $connection $server_protocol $uri';\n"
                  "  access_log %3 velmora;\n"
                  "  client_body_temp_path %4;\n"
                  "  proxy_temp_path %5;\n"
                  "  fastcgi_temp_path %6;\n"
                  "  uwsgi_temp_path %7;\n"
                  "  scgi_temp_path %8;\n"
                  "  default_type application/octet-stream;\n"
                  "  sendfile on;\n"
                  "  keepalive_timeout 30s;\n"
                  "  server {\n"
                  "    listen %9;\n"
                  "    server_name localhost;\n"
                  "    root %10;\n"
                  "    location / { }\n"
                  "%11"
                  "  }\n"
                  "}\n")
                  .arg(quoted(dir + QStringLiteral("/nginx.pid")), quoted(dir + QStringLiteral("/logs/error.log")),
                       quoted(dir + QStringLiteral("/logs/access.log")), quoted(tmp + QStringLiteral("/client_body")),
                       quoted(tmp + QStringLiteral("/proxy")), quoted(tmp + QStringLiteral("/fastcgi")),
                       quoted(tmp + QStringLiteral("/uwsgi")), quoted(tmp + QStringLiteral("/scgi")),
                       listen)
                  .arg(quoted(root()), redirects);
    const QString configPath = dir + QStringLiteral("/nginx.conf");
    QFile file(configPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(config.toUtf8()) < 0) {
        _error = QStringLiteral("cannot write %1").arg(configPath);
        return false;
    }
    // Flushes the config to disk before nginx reads it.
    file.close();

    _process = std::make_unique<QProcess>();
    // nginx reports startup errors on stderr; merging the channels lets the readAll() below pick
    // them up.
    _process->setProcessChannelMode(QProcess::MergedChannels);
    // -e keeps even the messages logged before the config is read out of /var/log.
    _process->start(nginxBinary(), {QStringLiteral("-p"), dir + QLatin1Char('/'), QStringLiteral("-c"), configPath,
                                    QStringLiteral("-e"), dir + QStringLiteral("/logs/error.log")});
    if (!_process->waitForStarted(kReadyTimeoutMs)) {
        _error = QStringLiteral("cannot run nginx: %1").arg(_process->errorString());
        _process.reset();
        return false;
    }

    const QDeadlineTimer deadline(kReadyTimeoutMs);
    while (!deadline.hasExpired()) {
        // Doubles as the pause between polls and as the check that nginx is still alive.
        if (_process->waitForFinished(20))
            break;
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, port);
        if (probe.waitForConnected(200)) {
            probe.abort();
            _port = port;
            return true;
        }
    }
    // Must be read before stop(), which destroys the process object and its buffered output.
    const QString output = QString::fromLocal8Bit(_process->readAll()).trimmed();
    _error = QStringLiteral("nginx did not come up on port %1: %2 %3").arg(port).arg(output, _readErrorLog());
    stop();
    return false;
}

void NginxFixture::stop()
{
    if (!_process)
        return;
    // The process may have ended by itself, for example when it could not bind its port; then
    // there is only the object to drop. Otherwise it gets three seconds to leave before it is
    // killed, so the call can block for about six in all.
    if (_process->state() != QProcess::NotRunning) {
        _process->terminate(); // SIGTERM: fast shutdown
        if (!_process->waitForFinished(3000)) {
            _process->kill();
            _process->waitForFinished(3000);
        }
    }
    _process.reset();
}

QString NginxFixture::_readErrorLog() const
{
    QFile log(_dir.filePath(QStringLiteral("logs/error.log")));
    if (!log.open(QIODevice::ReadOnly))
        return {};
    // Only the last 2000 bytes, to keep the error message short; the newest lines are at the end.
    return QString::fromLocal8Bit(log.readAll().right(2000)).trimmed();
}
