// The single-instance guard: the flag, the hand-over between two real processes, recovery from a
// killed instance and what happens to messages that are not a hand-over.
#include "app/app.h"
#include "app/single_instance.h"

#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <csignal>

namespace {

// A loaded machine can take seconds to start a Qt program.
constexpr int processTimeoutMs = 30000;

} // namespace

class TestSingleInstance : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir _home;
    QString _runtime;

    QProcessEnvironment childEnvironment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), _home.path());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), _runtime);
        env.insert(QStringLiteral("XDG_DATA_HOME"), _home.path() + QStringLiteral("/data"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), _home.path() + QStringLiteral("/config"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        return env;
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
        QVERIFY(QDir().mkpath(_runtime));
        QVERIFY(QFile::setPermissions(_runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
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

    void secondStartHandsOverItsArgumentsAndEndsWithZero()
    {
        // This test process is the first instance; the real program is the second.
        SingleInstance first;
        QCOMPARE(first.claim({}), SingleInstance::Role::first);
        QSignalSpy activations(&first, &SingleInstance::activationRequested);

        auto second = startVelmora({QStringLiteral("--minimized"), QStringLiteral("یک")});
        QTRY_COMPARE_WITH_TIMEOUT(second->state(), QProcess::NotRunning, processTimeoutMs);
        QCOMPARE(second->exitStatus(), QProcess::NormalExit);
        QCOMPARE(second->exitCode(), 0);
        QCOMPARE(activations.size(), 1);
        QCOMPARE(activations.at(0).at(0).toStringList(),
                 (QStringList{QStringLiteral("--minimized"), QStringLiteral("یک")}));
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
        QCOMPARE(next->state(), QProcess::Running);
        stop(*next);
        QCOMPARE(next->exitCode(), 0);
    }

    void malformedMessageIsIgnored_data()
    {
        QTest::addColumn<QByteArray>("message");
        QByteArray tooLong(4, '\0');
        qToBigEndian(quint32(SingleInstance::maxMessageBytes + 1), tooLong.data());
        QByteArray huge(4, '\0');
        qToBigEndian(quint32(0xFFFFFFFFu), huge.data());
        QTest::newRow("length above the limit") << tooLong;
        QTest::newRow("length of 4 GiB") << huge;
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

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_single_instance.moc"
