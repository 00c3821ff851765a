#include "app/single_instance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QThread>
#include <QTimer>
#include <QtEndian>

#include <unistd.h>

namespace {

// A client that connected but does not finish its message within this time is dropped.
constexpr int clientReadTimeoutMs = 5000;

QString userName()
{
    QString name = qEnvironmentVariable("USER");
    if (name.isEmpty())
        name = QString::number(::getuid());
    return name;
}

} // namespace

SingleInstance::SingleInstance(QString key, QObject* parent) : QObject(parent), _key(std::move(key)) {}

SingleInstance::~SingleInstance()
{
    if (_server) {
        _server->close();
        // Removes the socket file while the lock still marks it as ours.
        QLocalServer::removeServer(socketPath());
    }
}

QString SingleInstance::defaultKey()
{
    // The user's name may hold characters a file name should not; a short hash keeps it safe.
    const QByteArray user = QCryptographicHash::hash(userName().toUtf8(), QCryptographicHash::Sha1).toHex().left(12);
    return applicationId() + QLatin1Char('-') + QString::fromLatin1(user);
}

QString SingleInstance::runtimeFolder()
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    QDir().mkpath(folder);
    return folder;
}

QString SingleInstance::socketPath() const
{
    return runtimeFolder() + QLatin1Char('/') + _key + QStringLiteral(".socket");
}

QString SingleInstance::lockPath() const
{
    return runtimeFolder() + QLatin1Char('/') + _key + QStringLiteral(".lock");
}

QByteArray SingleInstance::encode(const QStringList& arguments)
{
    const QByteArray payload = arguments.join(QChar(0)).toUtf8();
    QByteArray message(4, '\0');
    qToBigEndian(quint32(payload.size()), message.data());
    return message + payload;
}

SingleInstance::Role SingleInstance::claim(const QStringList& arguments, int timeoutMs)
{
    _lock = std::make_unique<QLockFile>(lockPath());
    // No age limit: a lock is stale only when the process that wrote it is gone.
    _lock->setStaleLockTime(0);
    const QDeadlineTimer deadline(timeoutMs);
    while (true) {
        if (_lock->tryLock(0)) {
            // Without the socket (a runtime path too long for one, say) the program still runs;
            // the lock keeps it single, later starts only cannot bring it forward.
            _listen();
            return Role::first;
        }
        // The holder may still be starting: try its socket until it answers or time runs out.
        if (_handOver(arguments, int(qMax<qint64>(deadline.remainingTime(), 1))))
            return Role::handedOver;
        if (deadline.hasExpired())
            return Role::failed;
        QThread::msleep(50);
    }
}

bool SingleInstance::_listen()
{
    // We hold the lock, so any socket file left here belongs to a dead instance.
    QLocalServer::removeServer(socketPath());
    _server = new QLocalServer(this);
    _server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(_server, &QLocalServer::newConnection, this, &SingleInstance::_onNewConnection);
    return _server->listen(socketPath());
}

bool SingleInstance::_handOver(const QStringList& arguments, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (!socket.waitForConnected(int(qMax<qint64>(deadline.remainingTime(), 1))))
        return false;
    socket.write(encode(arguments));
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(int(qMax<qint64>(deadline.remainingTime(), 1))))
            return false;
    }
    while (socket.bytesAvailable() < 1) {
        if (!socket.waitForReadyRead(int(qMax<qint64>(deadline.remainingTime(), 1))))
            return false;
    }
    char answer = 0;
    return socket.getChar(&answer) && answer == ackByte;
}

void SingleInstance::_onNewConnection()
{
    while (QLocalSocket* socket = _server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { _onReadyRead(socket); });
        QTimer::singleShot(clientReadTimeoutMs, socket, [socket] { socket->abort(); });
    }
}

void SingleInstance::_onReadyRead(QLocalSocket* socket)
{
    if (socket->bytesAvailable() < 4)
        return;
    char header[4];
    socket->peek(header, 4);
    const quint32 length = qFromBigEndian<quint32>(header);
    if (length > maxMessageBytes) {
        socket->abort();
        return;
    }
    if (socket->bytesAvailable() < qint64(4 + length))
        return;
    socket->skip(4);
    const QByteArray payload = socket->read(length);
    // Anything after the message, or text that is not UTF-8, means the sender is not one of us.
    auto decoder = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(payload);
    if (socket->bytesAvailable() > 0 || decoder.hasError()) {
        socket->abort();
        return;
    }
    socket->putChar(ackByte);
    socket->flush();
    socket->disconnectFromServer();
    Q_EMIT activationRequested(payload.isEmpty() ? QStringList() : text.split(QChar(0)));
}
