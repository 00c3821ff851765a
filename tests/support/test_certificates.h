#pragma once

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A throw-away certificate authority and server certificates signed by it, made with the
// openssl command in a temporary folder that goes away with the object. Nothing here is
// trusted by the system: a client trusts the CA only through configuration().
class TestCertificates
{
public:
    // Server names that every certificate of make() covers unless told otherwise.
    static QStringList loopbackNames() { return {QStringLiteral("localhost"), QStringLiteral("127.0.0.1")}; }

    TestCertificates();

    // Creates the CA. On false, errorString() says why (e.g. openssl missing).
    bool create();
    QString errorString() const { return _error; }

    QString caFile() const;
    QSslCertificate caCertificate() const;
    // The system's trust store and full verification, plus this CA.
    QSslConfiguration configuration() const;

    // A server certificate for `names` (host names or IP addresses) signed by this CA: its
    // files are `<name>.pem` and `<name>.key`; false on failure.
    bool make(const QString& name, const QStringList& names = loopbackNames());
    QString certFile(const QString& name) const;
    QString keyFile(const QString& name) const;

private:
    bool _run(const QStringList& arguments);

    QTemporaryDir _dir;
    QString _error;
    int _serial = 1;
};
