// The single-instance guard: the flag, the hand-over between two real processes, recovery from a
// killed instance and what happens to messages that are not a hand-over.
#include "app/app.h"
#include "app/command_line.h"
#include "app/single_instance.h"
#include "support/program_home.h"

#include <QCoreApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QMap>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <csignal>
#include <cstdio>
#include <optional>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A loaded machine can take seconds to start a Qt program.
constexpr int processTimeoutMs = 30000;

// A user that is not us: the one that owns nothing.
constexpr uid_t otherUid = 65534;
constexpr gid_t otherGid = 65534;

// The name Qt gives the fallback runtime folder under the temporary folder: "runtime-<user>".
QString qtFallbackName()
{
    const passwd* entry = ::getpwuid(::geteuid());
    return QStringLiteral("runtime-") + (entry ? QString::fromLocal8Bit(entry->pw_name) : QString());
}

bool isPrivateFolderOfOurs(const QString& path)
{
    struct stat info = {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

// Sets environment variables for one test and puts the old values back at its end.
class EnvironmentScope
{
public:
    ~EnvironmentScope()
    {
        for (auto it = _saved.cbegin(); it != _saved.cend(); ++it) {
            if (it.value())
                qputenv(it.key().constData(), *it.value());
            else
                qunsetenv(it.key().constData());
        }
    }
    void set(const char* name, const QString& value)
    {
        remember(name);
        qputenv(name, QFile::encodeName(value));
    }
    void unset(const char* name)
    {
        remember(name);
        qunsetenv(name);
    }

private:
    void remember(const char* name)
    {
        if (!_saved.contains(name))
            _saved.insert(name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
    }
    QMap<QByteArray, std::optional<QByteArray>> _saved;
};

// Another local user's program: it holds Velmora's lock and answers on Velmora's socket in the
// folder it is given, recording what it hears in the file "heard" there.
int runOtherUsersListener(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString folder = qEnvironmentVariable("VELMORA_LISTENER_FOLDER");
    const QString key = qEnvironmentVariable("VELMORA_LISTENER_KEY");
    QLockFile lock(folder + QLatin1Char('/') + key + QStringLiteral(".lock"));
    lock.setStaleLockTime(0);
    if (!lock.tryLock(0))
        return 2;
    QLocalServer server;
    server.setSocketOptions(QLocalServer::WorldAccessOption);
    if (!server.listen(folder + QLatin1Char('/') + key + QStringLiteral(".socket")))
        return 3;
    QObject::connect(&server, &QLocalServer::newConnection, &server, [&server, folder] {
        while (QLocalSocket* socket = server.nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, folder] {
                QFile heard(folder + QStringLiteral("/heard"));
                if (heard.open(QIODevice::Append))
                    heard.write(socket->readAll());
                socket->putChar(SingleInstance::ackByte);
                socket->flush();
            });
        }
    });
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    return QCoreApplication::exec();
}

} // namespace

class TestSingleInstance : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir _home;
    QString _runtime;

    QProcessEnvironment childEnvironment() const
    {
        return programEnvironment(_home.path(), _runtime);
    }

    std::unique_ptr<QProcess> startVelmora(const QStringList& arguments) const
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(childEnvironment());
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(QStringLiteral(VELMORA_BINARY), arguments);
        return process;
    }

    // Waits until a running instance answers hand-overs on the socket.
    static bool instanceAnswers()
    {
        SingleInstance probe;
        return probe.claim({}, 500) == SingleInstance::Role::handedOver;
    }

    static void stop(QProcess& process)
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(processTimeoutMs))
            process.kill();
        process.waitForFinished();
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_home.isValid());
        _runtime = _home.path() + QStringLiteral("/runtime");
        QVERIFY(makeRuntimeFolder(_runtime));
        // This process and its children share one runtime folder, away from the real one.
        qputenv("XDG_RUNTIME_DIR", _runtime.toLocal8Bit());
    }

    void minimizedFlag_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("minimized");
        QTest::newRow("no arguments") << QStringList{} << false;
        QTest::newRow("exactly --minimized") << QStringList{QStringLiteral("--minimized")} << true;
        QTest::newRow("among other arguments")
            << QStringList{QStringLiteral("x"), QStringLiteral("--minimized"), QStringLiteral("y")} << true;
        QTest::newRow("capital letter?") << QStringList{QStringLiteral("--Minimized")} << false;
        QTest::newRow("all capitals?") << QStringList{QStringLiteral("--MINIMIZED")} << false;
        QTest::newRow("one dash?") << QStringList{QStringLiteral("-minimized")} << false;
        QTest::newRow("three dashes?") << QStringList{QStringLiteral("---minimized")} << false;
        QTest::newRow("no dashes?") << QStringList{QStringLiteral("minimized")} << false;
        QTest::newRow("with a value?") << QStringList{QStringLiteral("--minimized=1")} << false;
        QTest::newRow("surrounded by spaces?") << QStringList{QStringLiteral(" --minimized ")} << false;
        QTest::newRow("British spelling?") << QStringList{QStringLiteral("--minimised")} << false;
    }

    void minimizedFlag()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, minimized);
        QCOMPARE(hasStartMinimizedFlag(arguments), minimized);
    }

    void lockAndSocketLiveInTheUsersRuntimeFolder()
    {
        SingleInstance guard;
        QVERIFY(guard.socketPath().startsWith(_runtime + QLatin1Char('/')));
        QVERIFY(guard.lockPath().startsWith(_runtime + QLatin1Char('/')));
        QVERIFY(SingleInstance::defaultKey().startsWith(SingleInstance::applicationId() + QLatin1Char('-')));
    }

    void runtimeFolderIsAlwaysPrivate_data()
    {
        QTest::addColumn<bool>("xdgSet");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QStringList>("allowed");
        // Where the guard may go: "desktop" the runtime folder the desktop names, "fallback" Qt's
        // own under the temporary folder (made by Qt with mode 0700), "own" our folder in the
        // cache folder. Qt may mend the mode of a folder that is ours; it never is another's.
        const QString desktop = QStringLiteral("desktop");
        const QString fallback = QStringLiteral("fallback");
        const QString own = QStringLiteral("own");
        QTest::newRow("unset, Qt's folder not there yet?") << false << QStringLiteral("absent") << QStringList{fallback};
        QTest::newRow("unset, Qt's folder belongs to another user?")
            << false << QStringLiteral("foreign") << QStringList{own};
        QTest::newRow("unset, Qt's folder is ours but open to all?")
            << false << QStringLiteral("open") << QStringList{fallback, own};
        QTest::newRow("unset, Qt's folder is ours and private?") << false << QStringLiteral("ours") << QStringList{fallback};
        QTest::newRow("set to another user's folder?") << true << QStringLiteral("foreign") << QStringList{fallback, own};
        QTest::newRow("set to a folder of ours open to all?")
            << true << QStringLiteral("open") << QStringList{desktop, fallback, own};
        QTest::newRow("set to a private folder of ours?") << true << QStringLiteral("ours") << QStringList{desktop};
    }

    void runtimeFolderIsAlwaysPrivate()
    {
        QFETCH(bool, xdgSet);
        QFETCH(QString, state);
        QFETCH(QStringList, allowed);
        if (state == QLatin1String("foreign") && ::geteuid() != 0)
            QSKIP("giving a folder to another user needs root");

        QTemporaryDir base;
        QVERIFY(base.isValid());
        const QString shared = base.path() + QStringLiteral("/tmp");
        QVERIFY(QDir().mkpath(shared));
        QCOMPARE(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
        EnvironmentScope env;
        env.set("TMPDIR", shared);
        env.set("XDG_CACHE_HOME", base.path() + QStringLiteral("/cache"));
        const QString fallback = shared + QLatin1Char('/') + qtFallbackName();
        const QString own = base.path() + QStringLiteral("/cache/velmora-runtime");
        QString desktop = fallback;
        if (xdgSet) {
            desktop = base.path() + QStringLiteral("/xdg");
            env.set("XDG_RUNTIME_DIR", desktop);
        } else {
            env.unset("XDG_RUNTIME_DIR");
        }
        const QByteArray desktopPath = QFile::encodeName(desktop);
        if (state != QLatin1String("absent"))
            QCOMPARE(::mkdir(desktopPath.constData(), 0700), 0);
        if (state == QLatin1String("foreign"))
            QCOMPARE(::chown(desktopPath.constData(), otherUid, otherGid), 0);
        if (state == QLatin1String("open"))
            QCOMPARE(::chmod(desktopPath.constData(), 0777), 0);

        const QString folder = SingleInstance::runtimeFolder();
        QVERIFY2(isPrivateFolderOfOurs(folder), qPrintable(folder));
        QStringList allowedFolders;
        for (const QString& name : allowed)
            allowedFolders.append(name == QLatin1String("desktop") ? desktop
                                  : name == QLatin1String("fallback") ? fallback
                                                                        : own);
        QVERIFY2(allowedFolders.contains(folder), qPrintable(folder + QStringLiteral(" not in ") + allowedFolders.join(u',')));

        // The guard's files go there, and nowhere else.
        SingleInstance guard(QStringLiteral("velmora-test-folder"));
        QCOMPARE(guard.claim({}), SingleInstance::Role::first);
        QCOMPARE(QFileInfo(guard.lockPath()).absolutePath(), folder);
        QCOMPARE(QFileInfo(guard.socketPath()).absolutePath(), folder);
        QVERIFY(QFile::exists(guard.lockPath()));
        QVERIFY(QDir(shared).entryList(QDir::Files | QDir::System | QDir::Hidden).isEmpty());
    }

    void ownFolderMadeBySomeoneElseIsRefused()
    {
        if (::geteuid() != 0)
            QSKIP("giving a folder to another user needs root");
        QTemporaryDir base;
        QVERIFY(base.isValid());
        const QString desktop = base.path() + QStringLiteral("/xdg");
        QVERIFY(QDir().mkpath(desktop));
        QVERIFY(QDir().mkpath(base.path() + QStringLiteral("/cache/velmora-runtime")));
        QCOMPARE(::chown(QFile::encodeName(desktop).constData(), otherUid, otherGid), 0);
        QCOMPARE(::chown(QFile::encodeName(base.path() + QStringLiteral("/cache/velmora-runtime")).constData(),
                         otherUid, otherGid),
                 0);
        // Qt's own fallback under the temporary folder is another's as well.
        const QString shared = base.path() + QStringLiteral("/tmp");
        const QString fallback = shared + QLatin1Char('/') + qtFallbackName();
        QVERIFY(QDir().mkpath(fallback));
        QCOMPARE(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
        QCOMPARE(::chown(QFile::encodeName(fallback).constData(), otherUid, otherGid), 0);
        EnvironmentScope env;
        env.set("XDG_RUNTIME_DIR", desktop);
        env.set("TMPDIR", shared);
        env.set("XDG_CACHE_HOME", base.path() + QStringLiteral("/cache"));
        QCOMPARE(SingleInstance::runtimeFolder(), QString());
        // Without a private folder the program runs unguarded: no lock, no socket anywhere.
        SingleInstance guard(QStringLiteral("velmora-test-unguarded"));
        QCOMPARE(guard.claim({}), SingleInstance::Role::first);
        QVERIFY(guard.lockPath().isEmpty());
        QVERIFY(guard.socketPath().isEmpty());
    }

    // Another local user prepares the shared temporary folder: Qt's runtime folder of ours made
    // theirs, Velmora's lock held and its socket answered there. Velmora must neither hand its
    // arguments over nor give up: it runs, and a later start of ours still finds it.
    void anotherUsersSharedFolderIsNeverUsed()
    {
        if (::geteuid() != 0)
            QSKIP("acting as a second user needs root");
        const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        if (setpriv.isEmpty())
            QSKIP("setpriv is not installed");

        QTemporaryDir base;
        QVERIFY(base.isValid());
        QCOMPARE(::chmod(QFile::encodeName(base.path()).constData(), 0755), 0);
        const QString shared = base.path() + QStringLiteral("/tmp");
        QVERIFY(QDir().mkpath(shared));
        QCOMPARE(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
        const QString theirs = shared + QLatin1Char('/') + qtFallbackName();
        QCOMPARE(::mkdir(QFile::encodeName(theirs).constData(), 0700), 0);
        QCOMPARE(::chown(QFile::encodeName(theirs).constData(), otherUid, otherGid), 0);

        // The other user's listener is this test program, run as that user.
        QProcess listener;
        QProcessEnvironment listenerEnv = QProcessEnvironment::systemEnvironment();
        listenerEnv.insert(QStringLiteral("VELMORA_LISTENER_FOLDER"), shared);
        listenerEnv.insert(QStringLiteral("VELMORA_LISTENER_KEY"), SingleInstance::defaultKey());
        listenerEnv.insert(QStringLiteral("HOME"), shared);
        listener.setProcessEnvironment(listenerEnv);
        listener.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        listener.start(setpriv, {QStringLiteral("--reuid=%1").arg(otherUid), QStringLiteral("--regid=%1").arg(otherGid),
                                 QStringLiteral("--clear-groups"), QCoreApplication::applicationFilePath()});
        QVERIFY(listener.waitForStarted(processTimeoutMs));
        const bool ready = listener.waitForReadyRead(processTimeoutMs) && listener.readLine().trimmed() == "ready";
        if (!ready) {
            listener.kill();
            listener.waitForFinished();
            QSKIP("the second user cannot run this test program (its folder is not open to others)");
        }

        QProcessEnvironment env = childEnvironment();
        env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        env.insert(QStringLiteral("TMPDIR"), shared);
        env.insert(QStringLiteral("XDG_CACHE_HOME"), base.path() + QStringLiteral("/cache"));
        auto startInShared = [&env](const QStringList& arguments) {
            auto process = std::make_unique<QProcess>();
            process->setProcessEnvironment(env);
            process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
            process->start(QStringLiteral(VELMORA_BINARY), arguments);
            return process;
        };
        auto first = startInShared({QStringLiteral("--minimized"), QStringLiteral("secret")});
        QVERIFY(first->waitForStarted(processTimeoutMs));

        // A later start of ours reaches the first through our private folder.
        EnvironmentScope scope;
        scope.unset("XDG_RUNTIME_DIR");
        scope.set("TMPDIR", shared);
        scope.set("XDG_CACHE_HOME", base.path() + QStringLiteral("/cache"));
        QTRY_VERIFY_WITH_TIMEOUT(first->state() != QProcess::Running || instanceAnswers(), processTimeoutMs);
        QCOMPARE(first->state(), QProcess::Running);
        QVERIFY(isPrivateFolderOfOurs(SingleInstance::runtimeFolder()));
        auto second = startInShared({QStringLiteral("again")});
        QTRY_COMPARE_WITH_TIMEOUT(second->state(), QProcess::NotRunning, processTimeoutMs);
        QCOMPARE(second->exitCode(), 0);
        QCOMPARE(first->state(), QProcess::Running);

        // The other user heard nothing.
        QVERIFY(!QFile::exists(shared + QStringLiteral("/heard")));
        stop(*first);
        QCOMPARE(first->exitCode(), 0);
        listener.kill();
        listener.waitForFinished();
    }

    void secondStartHandsOverItsLinksAndEndsWithZero()
    {
        // This test process is the first instance; the real program is the second.
        SingleInstance first;
        QCOMPARE(first.claim({}), SingleInstance::Role::first);
        QSignalSpy activations(&first, &SingleInstance::activationRequested);

        auto second = startVelmora({QStringLiteral("--minimized"), QStringLiteral("یک"), QStringLiteral("دو")});
        QTRY_COMPARE_WITH_TIMEOUT(second->state(), QProcess::NotRunning, processTimeoutMs);
        QCOMPARE(second->exitStatus(), QProcess::NormalExit);
        QCOMPARE(second->exitCode(), 0);
        QCOMPARE(activations.size(), 1);
        // The links as text for the import; the flag stays with the start that got it.
        QCOMPARE(linkTextOf(activations.at(0).at(0).toStringList()), std::optional<QString>(QStringLiteral("یک\nدو")));
    }

    void runningProgramAnswersLaterStarts()
    {
        auto first = startVelmora({QStringLiteral("--minimized")});
        QTRY_VERIFY_WITH_TIMEOUT(instanceAnswers(), processTimeoutMs);

        auto second = startVelmora({});
        QTRY_COMPARE_WITH_TIMEOUT(second->state(), QProcess::NotRunning, processTimeoutMs);
        QCOMPARE(second->exitCode(), 0);
        QCOMPARE(first->state(), QProcess::Running);

        stop(*first);
        QCOMPARE(first->exitStatus(), QProcess::NormalExit);
        QCOMPARE(first->exitCode(), 0);
    }

    void killedInstanceDoesNotBlockTheNextStart()
    {
        auto killed = startVelmora({QStringLiteral("--minimized")});
        QTRY_VERIFY_WITH_TIMEOUT(instanceAnswers(), processTimeoutMs);
        ::kill(pid_t(killed->processId()), SIGKILL);
        QVERIFY(killed->waitForFinished(processTimeoutMs));
        // Its lock and socket files are left behind.
        SingleInstance names;
        QVERIFY(QFile::exists(names.lockPath()));
        QVERIFY(QFile::exists(names.socketPath()));

        auto next = startVelmora({QStringLiteral("--minimized")});
        QTRY_VERIFY_WITH_TIMEOUT(instanceAnswers(), processTimeoutMs);
        // The program may answer before this process has seen it start.
        QVERIFY(next->waitForStarted(processTimeoutMs));
        QCOMPARE(next->state(), QProcess::Running);
        stop(*next);
        QCOMPARE(next->exitCode(), 0);
    }

    void malformedMessageIsIgnored_data()
    {
        QTest::addColumn<QByteArray>("message");
        QStringList manyArguments;
        for (int i = 0; i < SingleInstance::maxMessageArguments + 1; ++i)
            manyArguments.append(QStringLiteral("a"));
        QTest::newRow("more arguments than any start sends") << SingleInstance::encode(manyArguments);
        QTest::newRow("not UTF-8") << (QByteArray::fromHex("00000002") + QByteArray::fromHex("c328"));
        QTest::newRow("bytes after the message") << (SingleInstance::encode({QStringLiteral("a")}) + "junk");
        QTest::newRow("shorter than announced") << QByteArray::fromHex("0000001061");
        QTest::newRow("half a header") << QByteArray::fromHex("0000");
    }

    void malformedMessageIsIgnored()
    {
        QFETCH(QByteArray, message);
        SingleInstance first;
        QCOMPARE(first.claim({}), SingleInstance::Role::first);
        QSignalSpy activations(&first, &SingleInstance::activationRequested);

        QLocalSocket client;
        client.connectToServer(first.socketPath());
        QVERIFY(client.waitForConnected(5000));
        client.write(message);
        client.flush();
        // Either the instance drops the connection at once, or it waits for the rest and drops it
        // after its read time-out; it never answers and never shows the window.
        QTRY_COMPARE_WITH_TIMEOUT(client.state(), QLocalSocket::UnconnectedState, 15000);
        QCOMPARE(client.bytesAvailable(), 0);
        QCOMPARE(activations.size(), 0);

        // The instance still serves a real hand-over afterwards.
        QLocalSocket good;
        good.connectToServer(first.socketPath());
        QVERIFY(good.waitForConnected(5000));
        good.write(SingleInstance::encode({QStringLiteral("--minimized")}));
        QTRY_COMPARE_WITH_TIMEOUT(activations.size(), 1, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(good.bytesAvailable(), 1, 5000);
        QCOMPARE(good.read(1), QByteArray(1, SingleInstance::ackByte));
    }

    // A message longer than the instance takes is refused as soon as its length is read, and the
    // rest is not read: the sender, still writing, is told at once. Nothing is shown.
    void longMessageIsRefusedUnread_data()
    {
        QTest::addColumn<quint32>("announced");
        QTest::addColumn<qint64>("sent");
        QTest::newRow("one byte over the limit, sent whole?")
            << quint32(SingleInstance::maxMessageBytes + 1) << qint64(SingleInstance::maxMessageBytes + 1);
        QTest::newRow("16 MiB, sent whole?") << quint32(16 << 20) << qint64(16 << 20);
        QTest::newRow("4 GiB announced, three bytes sent?") << quint32(0xFFFFFFFFu) << qint64(3);
    }

    void longMessageIsRefusedUnread()
    {
        QFETCH(quint32, announced);
        QFETCH(qint64, sent);
        SingleInstance first;
        QCOMPARE(first.claim({}), SingleInstance::Role::first);
        QSignalSpy activations(&first, &SingleInstance::activationRequested);

        QLocalSocket client;
        client.connectToServer(first.socketPath());
        QVERIFY(client.waitForConnected(5000));
        QByteArray header(4, '\0');
        qToBigEndian(announced, header.data());
        client.write(header + QByteArray(sent, 'x'));
        QTRY_COMPARE_WITH_TIMEOUT(client.bytesAvailable(), 1, 15000);
        QCOMPARE(client.read(1), QByteArray(1, SingleInstance::refusedByte));
        // Most of a long message never left the sender: the instance stopped reading it.
        if (sent > 1024 * 1024)
            QVERIFY2(client.bytesToWrite() > sent / 2, qPrintable(QString::number(client.bytesToWrite())));
        QCOMPARE(activations.size(), 0);
        client.abort();

        // The instance still serves a real hand-over afterwards.
        QLocalSocket good;
        good.connectToServer(first.socketPath());
        QVERIFY(good.waitForConnected(5000));
        good.write(SingleInstance::encode({QStringLiteral("--minimized")}));
        QTRY_COMPARE_WITH_TIMEOUT(activations.size(), 1, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(good.bytesAvailable(), 1, 5000);
        QCOMPARE(good.read(1), QByteArray(1, SingleInstance::ackByte));
    }

    // The other side: a start whose message the running program refuses learns it at once (its
    // claim does not wait out the time-out as if nobody answered), and the program goes on.
    void startWhoseMessageIsRefusedLearnsIt()
    {
        auto first = startVelmora({QStringLiteral("--minimized")});
        QTRY_VERIFY_WITH_TIMEOUT(instanceAnswers(), processTimeoutMs);

        SingleInstance later;
        const QString tooLong(SingleInstance::maxMessageBytes, u'x');
        QCOMPARE(later.claim(handOverMessage(tooLong), processTimeoutMs), SingleInstance::Role::refused);
        QCOMPARE(first->state(), QProcess::Running);
        QVERIFY(instanceAnswers());

        stop(*first);
        QCOMPARE(first->exitCode(), 0);
    }

    // What a start accepts, the running program takes whole: the limit counts the text as it is
    // handed over (UTF-8, the link arguments too, a byte that is not UTF-8 as the three bytes
    // of its replacement), so that nothing a start sends is refused there.
    void linksUpToTheLimitAreHandedOverWhole_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<bool>("taken");
        const qint64 limit = maxLinkTextBytes;
        const QByteArray line = "https://h.example/some/lesson.mp4\n";
        const auto ascii = [&line](qint64 size) { return line.repeated(size / line.size() + 1).left(size); };
        // U+0634, two bytes of UTF-8 and one unit of UTF-16.
        const QByteArray twoByteLetter = QString(QChar(0x0634)).toUtf8();
        QTest::newRow("4 MiB of links in a file: taken?") << QStringList{} << ascii(limit) << true;
        QTest::newRow("4 MiB of two-byte letters in a file: taken?")
            << QStringList{} << twoByteLetter.repeated(limit / 2) << true;
        QTest::newRow("a link argument and a file, 4 MiB together: taken?")
            << QStringList{QStringLiteral("a")} << ascii(limit - 2) << true;
        QTest::newRow("one byte more in a file: refused by the start?") << QStringList{} << ascii(limit + 1) << false;
        QTest::newRow("a link argument and a full file: refused by the start?")
            << QStringList{QStringLiteral("a")} << ascii(limit) << false;
        QTest::newRow("a byte that is not UTF-8 makes it longer: refused by the start?")
            << QStringList{} << (ascii(limit - 1) + QByteArray(1, char(0xff))) << false;
    }

    void linksUpToTheLimitAreHandedOverWhole()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, file);
        QFETCH(bool, taken);
        // This test process is the first instance; the real program is the later start.
        SingleInstance first;
        QCOMPARE(first.claim({}), SingleInstance::Role::first);
        QSignalSpy activations(&first, &SingleInstance::activationRequested);
        const QString path = _home.filePath(QStringLiteral("links.txt"));
        {
            QFile links(path);
            QVERIFY(links.open(QIODevice::WriteOnly | QIODevice::Truncate));
            QCOMPARE(links.write(file), file.size());
        }

        auto later = std::make_unique<QProcess>();
        later->setProcessEnvironment(childEnvironment());
        later->start(QStringLiteral(VELMORA_BINARY), arguments + QStringList{QStringLiteral("--import"), path});
        QTRY_COMPARE_WITH_TIMEOUT(later->state(), QProcess::NotRunning, processTimeoutMs);
        const QString err = QString::fromLocal8Bit(later->readAllStandardError());
        QCOMPARE(later->exitStatus(), QProcess::NormalExit);
        if (!taken) {
            QCOMPARE(later->exitCode(), 1);
            QVERIFY2(err.contains(QStringLiteral("4 MiB")), qPrintable(err));
            QCOMPARE(activations.size(), 0);
            return;
        }
        QVERIFY2(later->exitCode() == 0, qPrintable(err));
        QCOMPARE(activations.size(), 1);
        QStringList parts = arguments;
        parts.append(QString::fromUtf8(file));
        const std::optional<QString> text = linkTextOf(activations.at(0).at(0).toStringList());
        QVERIFY(text);
        QCOMPARE(text->toUtf8().size(), maxLinkTextBytes);
        QVERIFY(*text == parts.join(u'\n'));
    }

    void secondGuardInOneProcessIsNotFirst()
    {
        SingleInstance first;
        QCOMPARE(first.claim({}), SingleInstance::Role::first);
        QSignalSpy activations(&first, &SingleInstance::activationRequested);
        // The hand-over below blocks this thread, so the first cannot answer: no acknowledgement
        // within the time-out means failure, never a second "first".
        SingleInstance second;
        QCOMPARE(second.claim({}, 300), SingleInstance::Role::failed);
    }
};

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsSet("VELMORA_LISTENER_FOLDER"))
        return runOtherUsersListener(argc, argv);
    QCoreApplication app(argc, argv);
    TestSingleInstance test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_single_instance.moc"
