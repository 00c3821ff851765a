/*
 * Builds a small certificate authority and signs server certificates with it by running the
 * openssl command in a temporary folder. create() must succeed before make(), since make() signs
 * with the ca.key and ca.pem that create() leaves there. Both go through _run(), which returns
 * whether openssl succeeded and leaves the reason for a failure in _error. A client takes the CA
 * from configuration(), a server its files from certFile() and keyFile().
 */
#include "support/test_certificates.h"

#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QStandardPaths>

namespace {

constexpr int kOpensslTimeoutMs = 30'000;

// Elliptic-curve keys: made in milliseconds, unlike RSA keys.
const QStringList kNewKey = {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                             QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};

} // namespace

TestCertificates::TestCertificates() = default;

// Runs openssl to its end, blocking the caller, and counts anything but a normal exit with code 0
// as failure, a timeout or a failed launch included.
bool TestCertificates::_run(const QStringList& arguments)
{
    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    if (openssl.isEmpty()) {
        _error = QStringLiteral("openssl is not installed (install the \"openssl\" package)");
        return false;
    }
    QProcess process;
    // The arguments name ca.key and ca.pem without a folder, so they resolve only with the
    // temporary folder as working directory.
    process.setWorkingDirectory(_dir.path());
    // Puts openssl's error output into the same channel, so that readAll() below finds it for
    // _error.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(openssl, arguments);
    if (!process.waitForFinished(kOpensslTimeoutMs) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        _error = QStringLiteral("openssl %1 failed: %2")
                     .arg(arguments.join(QLatin1Char(' ')), QString::fromLocal8Bit(process.readAll()).trimmed());
        return false;
    }
    return true;
}

bool TestCertificates::create()
{
    if (!_dir.isValid()) {
        _error = QStringLiteral("cannot create a temporary folder for certificates");
        return false;
    }
    return _run(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + kNewKey
                + QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"),
                              QStringLiteral("ca.pem"), QStringLiteral("-days"), QStringLiteral("2"),
                              QStringLiteral("-subj"), QStringLiteral("/CN=Velmora test CA"), QStringLiteral("-addext"),
                              QStringLiteral("basicConstraints=critical,CA:TRUE"), QStringLiteral("-addext"),
                              QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")});
}

QString TestCertificates::caFile() const
{
    return _dir.filePath(QStringLiteral("ca.pem"));
}

QSslCertificate TestCertificates::caCertificate() const
{
    const QList<QSslCertificate> found = QSslCertificate::fromPath(caFile());
    return found.isEmpty() ? QSslCertificate() : found.first();
}

QSslConfiguration TestCertificates::configuration() const
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // Changes a copy; the process-wide default configuration stays as it was.
    configuration.addCaCertificate(caCertificate());
    return configuration;
}

bool TestCertificates::make(const QString& name, const QStringList& names)
{
    QStringList alternatives;
    for (const QString& n : names)
        alternatives.append((QHostAddress(n).isNull() ? QStringLiteral("DNS:") : QStringLiteral("IP:")) + n);
    const QString extensions = _dir.filePath(name + QStringLiteral(".ext"));
    QFile ext(extensions);
    const QByteArray text = "subjectAltName=" + alternatives.join(QLatin1Char(',')).toUtf8()
        + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    if (!ext.open(QIODevice::WriteOnly | QIODevice::Truncate) || ext.write(text) != text.size()) {
        _error = QStringLiteral("cannot write %1").arg(extensions);
        return false;
    }
    ext.close();
    const QString csr = name + QStringLiteral(".csr");
    // First a new key and a signing request, then the CA's signature over it; && skips the second
    // step when the first fails. The common name is the first of names, or name when that list is
    // empty. The serial is raised before use, so the first certificate gets 2 and later ones
    // differ from it.
    return _run(QStringList{QStringLiteral("req"), QStringLiteral("-new")} + kNewKey
                + QStringList{QStringLiteral("-keyout"), keyFile(name), QStringLiteral("-out"), csr,
                              QStringLiteral("-subj"), QStringLiteral("/CN=") + names.value(0, name)})
        && _run({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), csr, QStringLiteral("-CA"),
                 QStringLiteral("ca.pem"), QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
                 QStringLiteral("-set_serial"), QString::number(++_serial), QStringLiteral("-days"),
                 QStringLiteral("2"), QStringLiteral("-extfile"), extensions, QStringLiteral("-out"),
                 certFile(name)});
}

QString TestCertificates::certFile(const QString& name) const
{
    return _dir.filePath(name + QStringLiteral(".pem"));
}

QString TestCertificates::keyFile(const QString& name) const
{
    return _dir.filePath(name + QStringLiteral(".key"));
}
