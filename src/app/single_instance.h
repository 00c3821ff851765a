#pragma once

#include "app/command_line.h"

#include <QLockFile>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class QLocalServer;
class QLocalSocket;

// One running Velmora per user. The first start holds a lock file and listens on a local socket
// in the user's private runtime folder (never a shared one); a later start sends its arguments there and ends. A lock left by
// a killed instance is taken over (its process is gone) and its socket file replaced.
//
// Wire format of a hand-over: a 4-byte big-endian length, then that many bytes of UTF-8, the
// arguments separated by NUL. The first instance answers one byte, `ackByte`, and closes; a
// message longer than it takes is answered `refusedByte` as soon as its length is read, and not
// read any further.
class SingleInstance final : public QObject
{
    Q_OBJECT

public:
    enum class Role {
        first,     // this process runs the program and listens
        handedOver, // another instance runs and received the arguments
        failed,    // another instance holds the lock but never answered
        refused,   // another instance runs and refused the message: longer than it takes
    };

    static constexpr char ackByte = 'A';
    static constexpr char refusedByte = 'R';
    // The longest message taken: the most link text one start may bring (maxLinkTextBytes of
    // UTF-8) and room for the words around it. The whole of it is held while it is read.
    static constexpr quint32 maxMessageBytes = quint32(maxLinkTextBytes) + 256;
    // No message of ours has more arguments; one with more is not taken (splitting it would cost
    // more than the text it carries).
    static constexpr qsizetype maxMessageArguments = 256;

    // `key` names the lock and the socket; by default the application's identifier and the user.
    explicit SingleInstance(QString key = defaultKey(), QObject* parent = nullptr);
    ~SingleInstance() override;

    static QString applicationId() { return QStringLiteral("org.velmora.Velmora"); }
    static QString defaultKey();
    // Where the lock and the socket live: the per-user runtime folder when it is a directory of
    // this user's with mode 0700, else "velmora-runtime" (0700) in the user's cache folder; empty
    // when neither is private. Owner and mode are checked before each use.
    static QString runtimeFolder();
    QString socketPath() const;
    QString lockPath() const;

    // Decides who runs. Blocks at most about `timeoutMs` when another instance is there.
    Role claim(const QStringList& arguments, int timeoutMs = 5000);

    // In the first instance: later starts are no longer answered (the program is ending); they
    // find the lock still held and report that nothing took their message.
    void stopListening();

    // Encodes arguments as sent on the socket.
    static QByteArray encode(const QStringList& arguments);

Q_SIGNALS:
    // In the first instance: a later start handed over these arguments.
    void activationRequested(const QStringList& arguments);

private:
    bool _listen();
    // The instance's answer to `arguments`, or 0 when none came.
    char _handOver(const QStringList& arguments, int timeoutMs);
    void _onNewConnection();
    void _onReadyRead(QLocalSocket* socket);

    QString _key;
    QString _folder;
    std::unique_ptr<QLockFile> _lock;
    QLocalServer* _server = nullptr;
};
