// A second start brings the running program's window forward: the first instance is the
// program's own runVelmora() (this executable started again with VELMORA_SECOND_START_CHILD set),
// the second the real velmora binary. Off screen there is no tray, so "--minimized" starts the
// window minimised rather than hidden.
#include "app/app.h"
#include "app/window_service.h"
#include "support/program_home.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QLabel>
#include <QMainWindow>
#include <QProcess>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

#include <unistd.h>

namespace {

// Plays two roles, chosen in main(): with the child variable set it runs the program with
// childScreen() as its screen, otherwise it runs the test. The two talk over pipes: the child
// prints "ready" once, then answers what it reads with one line from windowState(). The test asks
// before and after a second process has come and gone, and compares the answers.
constexpr int processTimeoutMs = 30000;

// ---- The child: answers each line on standard input with the window's state ------------------

QByteArray windowState()
{
    const QMainWindow* window = WindowService::instance().window();
    return QByteArray("visible=") + (window->isVisible() ? "1" : "0") + " minimized=" +
           (window->isMinimized() ? "1" : "0") + "\n";
}

QWidget* childScreen(VelmoraApp& app)
{
    auto* input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &app);
    QObject::connect(input, &QSocketNotifier::activated, &app, [input] {
        char buffer[64];
        // Zero means the pipe was closed. A closed pipe stays readable, so the notifier would fire
        // without end if left enabled. The bytes themselves are not looked at: one read gives one
        // answer, which is why ask() waits for its reply.
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
            input->setEnabled(false);
            return;
        }
        const QByteArray state = windowState();
        std::fwrite(state.constData(), 1, size_t(state.size()), stdout);
        // Output to a pipe is held in a buffer, so without the flush the asking side would wait in
        // vain.
        std::fflush(stdout);
    });
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    return new QLabel(QStringLiteral("ولمورا"));
}

} // namespace

class TestSecondStart : public QObject
{
    Q_OBJECT

private:
    static QByteArray ask(QProcess& child)
    {
        child.write("state\n");
        QDeadlineTimer deadline(processTimeoutMs);
        // Data can arrive in pieces, so it waits for a full line. The lower bound of 1 ms covers a
        // deadline that passes between the check and the call. With no answer the result is empty,
        // and the comparison fails.
        while (!child.canReadLine() && !deadline.hasExpired())
            child.waitForReadyRead(int(qMax<qint64>(deadline.remainingTime(), 1)));
        return child.readLine().trimmed();
    }

private Q_SLOTS:
    void secondStartShowsTheMinimisedWindow()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString runtime = home.path() + QStringLiteral("/runtime");
        QVERIFY(makeRuntimeFolder(runtime));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/data"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));

        QProcess first;
        // A copy, so that the child variable does not reach the second process, while both share
        // the runtime folder through which they meet.
        QProcessEnvironment firstEnv = env;
        firstEnv.insert(QStringLiteral("VELMORA_SECOND_START_CHILD"), QStringLiteral("1"));
        first.setProcessEnvironment(firstEnv);
        first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        first.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--minimized")});
        QTRY_VERIFY_WITH_TIMEOUT(first.canReadLine(), processTimeoutMs);
        QCOMPARE(first.readLine().trimmed(), QByteArray("ready"));
        QCOMPARE(ask(first), QByteArray("visible=1 minimized=1"));

        QProcess second;
        second.setProcessEnvironment(env);
        second.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        second.start(QStringLiteral(VELMORA_BINARY), {QStringLiteral("--minimized")});
        QTRY_COMPARE_WITH_TIMEOUT(second.state(), QProcess::NotRunning, processTimeoutMs);
        QCOMPARE(second.exitCode(), 0);

        // Asks afresh on each try, because the second process may end before the window has been
        // restored. The second start's own "--minimized" does not keep the window down.
        QTRY_COMPARE_WITH_TIMEOUT(ask(first), QByteArray("visible=1 minimized=0"), processTimeoutMs);

        first.terminate();
        QTRY_COMPARE_WITH_TIMEOUT(first.state(), QProcess::NotRunning, processTimeoutMs);
        QCOMPARE(first.exitCode(), 0);
    }
};

int main(int argc, char** argv)
{
    // Decided before the QApplication below exists, since a process can hold only one application
    // object.
    if (qEnvironmentVariableIsSet("VELMORA_SECOND_START_CHILD"))
        return runVelmora(argc, argv, childScreen);
    QApplication app(argc, argv);
    TestSecondStart test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_second_start.moc"
