#include "app/single_instance.h"

#include "platform/runtime_folder.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QThread>
#include <QTimer>
#include <QtEndian>

#include <cstdio>

namespace {

// A client that connected but does not finish its message within this time is dropped.
constexpr int clientReadTimeoutMs = 5000;
// While a hand-over is written, how often the sender looks for an answer that came early.
constexpr int answerPollMs = 50;

// Our own folder when the desktop offers no private runtime folder: in the user's cache folder,
// made with mode 0700. One that someone else made, or that others may enter and is not ours to
// mend, is refused.
QString ownPrivateFolder()
{
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (cache.isEmpty())
        return {};
    QDir().mkpath(cache);
    return Platform::makePrivateFolder(cache + QStringLiteral("/velmora-runtime"));
}

} // namespace

SingleInstance::SingleInstance(QString key, QObject* parent)
    : QObject(parent), _key(std::move(key)), _folder(runtimeFolder())
{
}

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
    const QByteArray user =
        QCryptographicHash::hash(Platform::userName().toUtf8(), QCryptographicHash::Sha1).toHex().left(12);
    return applicationId() + QLatin1Char('-') + QString::fromLatin1(user);
}

QString SingleInstance::runtimeFolder()
{
    // The desktop's runtime folder ($XDG_RUNTIME_DIR, or Qt's own under the temporary folder),
    // used only when it is private to us; then one of our own. Never a folder others can write
    // to: there another user could hold the lock or answer on the socket.
    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (Platform::isPrivateFolder(desktop))
        return desktop;
    return ownPrivateFolder();
}

QString SingleInstance::socketPath() const
{
    return _folder.isEmpty() ? QString() : _folder + QLatin1Char('/') + _key + QStringLiteral(".socket");
}

QString SingleInstance::lockPath() const
{
    return _folder.isEmpty() ? QString() : _folder + QLatin1Char('/') + _key + QStringLiteral(".lock");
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
    if (!Platform::isPrivateFolder(_folder)) {
        // Nowhere private to meet: run unguarded rather than trust a shared folder.
        std::fputs("Velmora: no private runtime folder; a second start will not find this one.\n", stderr);
        return Role::first;
    }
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
        const char answer = _handOver(arguments, int(qMax<qint64>(deadline.remainingTime(), 1)));
        if (answer == ackByte)
            return Role::handedOver;
        if (answer == refusedByte)
            return Role::refused;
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

void SingleInstance::stopListening()
{
    if (_server)
        _server->close();
}

char SingleInstance::_handOver(const QStringList& arguments, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    const auto remaining = [&deadline] { return int(qMax<qint64>(deadline.remainingTime(), 1)); };
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (!socket.waitForConnected(remaining()))
        return 0;
    socket.write(encode(arguments));
    // A refusal comes before the message is read whole, and the rest is never read: look for an
    // answer while writing, not only after the last byte went.
    while (socket.bytesToWrite() > 0 && socket.bytesAvailable() < 1) {
        if (deadline.hasExpired() || socket.state() != QLocalSocket::ConnectedState)
            return 0;
        socket.waitForBytesWritten(qMin(answerPollMs, remaining()));
    }
    while (socket.bytesAvailable() < 1) {
        if (!socket.waitForReadyRead(remaining()))
            return 0;
    }
    char answer = 0;
    return socket.getChar(&answer) ? answer : 0;
}

void SingleInstance::_onNewConnection()
{
    while (QLocalSocket* socket = _server->nextPendingConnection()) {
        // Never more than the longest message is held, whatever a client sends.
        socket->setReadBufferSize(4 + qint64(maxMessageBytes) + 1);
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
        // Refused unread, and the sender told so at once: it may still be writing. Nothing more
        // is taken in; the connection ends when the sender closes it, or at the read time-out.
        disconnect(socket, &QLocalSocket::readyRead, this, nullptr);
        socket->setReadBufferSize(1);
        socket->putChar(refusedByte);
        socket->flush();
        return;
    }
    if (socket->bytesAvailable() < qint64(4 + length))
        return;
    socket->skip(4);
    const QByteArray payload = socket->read(length);
    if (payload.count('\0') >= maxMessageArguments) {
        socket->abort();
        return;
    }
    // Each argument decoded on its own, with no copy of the whole text: a NUL is never part of
    // a UTF-8 sequence, so the verdict is the same as for the whole message. Anything after the
    // message, or text that is not UTF-8, means the sender is not one of us.
    QStringList arguments;
    auto decoder = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    for (qsizetype from = 0; !payload.isEmpty() && !decoder.hasError();) {
        const qsizetype end = payload.indexOf('\0', from);
        arguments.append(decoder(QByteArrayView(payload).sliced(from, (end < 0 ? payload.size() : end) - from)));
        if (end < 0)
            break;
        from = end + 1;
    }
    if (socket->bytesAvailable() > 0 || decoder.hasError()) {
        socket->abort();
        return;
    }
    socket->putChar(ackByte);
    socket->flush();
    socket->disconnectFromServer();
    Q_EMIT activationRequested(arguments);
}
