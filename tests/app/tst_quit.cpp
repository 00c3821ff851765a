// Quitting the real program while files download: "exit" from the tray, SIGTERM, closing the
// window on a desktop without a tray and the session's quit all leave a queue file with the last
// changes and the partial file for the next resume.
//
// The child is this executable started again with VELMORA_QUIT_CHILD set: it runs the program's
// own runVelmora() with a screen that imports two links from a server in the parent and starts.
// VELMORA_QUIT_TRAY says whether the desktop shows a tray (off screen there is none).
#include "app/app.h"
#include "app/window_service.h"
#include "state/download_store.h"
#include "support/fault_http_server.h"
#include "support/program_home.h"

#include <QAction>
#include <QApplication>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <unistd.h>

namespace {

constexpr int processTimeoutMs = 30000;
const qint64 smallSize = 20 * 1024;
const qint64 largeSize = 64 * 1024 * 1024;

// ---- The child ------------------------------------------------------------------------------

void startDownloads(DownloadStore& store)
{
    const QStringList urls = qEnvironmentVariable("VELMORA_QUIT_LINKS").split(QLatin1Char('\n'));
    auto yes = [](auto, std::function<void(bool)> answer) { answer(true); };
    store.addLinksWithDuplicateHandling(urls, yes, yes, [&store](ImportResult) { store.togglePrimaryAction(); });
}

QWidget* childScreen(VelmoraApp& app)
{
    DownloadStore& store = app.store();
    auto started = std::make_shared<bool>(false);
    auto go = [&store, started] {
        if (*started || !store.downloadRoot())
            return;
        *started = true;
        startDownloads(store);
    };
    QObject::connect(&store, &DownloadStore::changed, &store, go);
    go();
    const bool tray = qEnvironmentVariable("VELMORA_QUIT_TRAY") == QLatin1String("1");
    WindowService::instance().trayAvailable = [tray] { return tray; };
    // A line on standard input says how to quit: "exit" chooses "خروج کامل" in the tray menu,
    // "close" closes the window, "session" delivers the quit of an ending session (as the X11
    // session manager does) and "quit" asks the application to quit.
    auto* input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &app);
    QObject::connect(input, &QSocketNotifier::activated, &app, [input] {
        input->setEnabled(false);
        char line[32] = {};
        const ssize_t n = ::read(STDIN_FILENO, line, sizeof line - 1);
        const QByteArray how = QByteArray(line, int(qMax<ssize_t>(n, 0))).trimmed();
        WindowService& windows = WindowService::instance();
        if (how == "exit") {
            for (QAction* action : windows.trayMenu()->actions()) {
                if (action->data().toString() == QLatin1String("exit"))
                    action->trigger();
            }
        } else if (how == "close") {
            windows.window()->close();
        } else if (how == "session") {
            QEvent quit(QEvent::Quit);
            QCoreApplication::sendEvent(QCoreApplication::instance(), &quit);
        } else if (how == "quit") {
            QCoreApplication::quit();
        }
    });
    return new QLabel(QStringLiteral("ولمورا"));
}

// ---- The test -------------------------------------------------------------------------------

QJsonObject findFile(const QJsonArray& nodes, const QString& name)
{
    for (const QJsonValue& value : nodes) {
        const QJsonObject node = value.toObject();
        if (node.value(QStringLiteral("name")).toString() == name)
            return node;
        const QJsonObject below = findFile(node.value(QStringLiteral("children")).toArray(), name);
        if (!below.isEmpty())
            return below;
    }
    return {};
}

qint64 partialBytes(const QString& folder)
{
    QDirIterator it(folder, {QStringLiteral("large.mp4.part")}, QDir::Files, QDirIterator::Subdirectories);
    return it.hasNext() ? QFileInfo(it.next()).size() : -1;
}

bool fileExistsBelow(const QString& folder, const QString& name)
{
    QDirIterator it(folder, {name}, QDir::Files, QDirIterator::Subdirectories);
    return it.hasNext();
}

} // namespace

class TestQuit : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void quitKeepsEveryChangeAndThePartialFile_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("tray");
        QTest::newRow("tray exit") << QStringLiteral("exit") << true;
        QTest::newRow("SIGTERM") << QStringLiteral("term") << false;
        QTest::newRow("SIGINT") << QStringLiteral("int") << false;
        QTest::newRow("closing the window without a tray?") << QStringLiteral("close") << false;
        QTest::newRow("session ends, with a tray?") << QStringLiteral("session") << true;
        QTest::newRow("session ends, without a tray?") << QStringLiteral("session") << false;
        QTest::newRow("application quit, with a tray?") << QStringLiteral("quit") << true;
        QTest::newRow("application quit, without a tray?") << QStringLiteral("quit") << false;
    }

    void quitKeepsEveryChangeAndThePartialFile()
    {
        QFETCH(QString, how);
        QFETCH(bool, tray);
        FaultHttpServer server;
        QVERIFY(server.isListening());
        server.setRoute(QStringLiteral("/1-shell-COURSESITE.EXAMPLE/small.mp4"), Route{.size = smallSize});
        // Slow enough to be running for the whole test, fast enough to change all the time.
        server.setRoute(QStringLiteral("/1-shell-COURSESITE.EXAMPLE/large.mp4"),
                        Route{.size = largeSize, .bytesPerTick = 8 * 1024, .tickMs = 20});

        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString downloads = home.path() + QStringLiteral("/Downloads");
        const QString runtime = home.path() + QStringLiteral("/runtime");
        QVERIFY(QDir().mkpath(downloads));
        QVERIFY(makeRuntimeFolder(runtime));

        QProcessEnvironment env = programEnvironment(home.path(), runtime);
        env.insert(QStringLiteral("VELMORA_QUIT_CHILD"), QStringLiteral("1"));
        env.insert(QStringLiteral("VELMORA_QUIT_TRAY"), tray ? QStringLiteral("1") : QStringLiteral("0"));
        env.insert(QStringLiteral("VELMORA_QUIT_LINKS"),
                   server.urlString(QStringLiteral("/1-shell-COURSESITE.EXAMPLE/small.mp4")) + QLatin1Char('\n') +
                       server.urlString(QStringLiteral("/1-shell-COURSESITE.EXAMPLE/large.mp4")));
        env.remove(QStringLiteral("http_proxy"));
        env.remove(QStringLiteral("HTTP_PROXY"));

        QProcess child;
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QCoreApplication::applicationFilePath(), QStringList{});
        QVERIFY(child.waitForStarted(processTimeoutMs));

        // The small file is finished and the large one is under way: two changes that only the
        // delayed save would write, and that delay never ends while bytes keep coming.
        QTRY_VERIFY_WITH_TIMEOUT(fileExistsBelow(downloads, QStringLiteral("small.mp4")), processTimeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(partialBytes(downloads) > 0, processTimeoutMs);
        QCOMPARE(child.state(), QProcess::Running);

        if (how == QLatin1String("term") || how == QLatin1String("int"))
            ::kill(pid_t(child.processId()), how == QLatin1String("term") ? SIGTERM : SIGINT);
        else
            child.write((how + QLatin1Char('\n')).toUtf8());
        QTRY_COMPARE_WITH_TIMEOUT(child.state(), QProcess::NotRunning, processTimeoutMs);
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);

        QFile queue(home.path() + QStringLiteral("/data/velmora/velmora_queue.json"));
        QVERIFY2(queue.open(QIODevice::ReadOnly), qPrintable(queue.fileName()));
        const QJsonObject state = QJsonDocument::fromJson(queue.readAll()).object();
        const QJsonArray courses = state.value(QStringLiteral("courses")).toArray();
        QCOMPARE(findFile(courses, QStringLiteral("small.mp4")).value(QStringLiteral("status")).toString(),
                 QStringLiteral("completed"));
        QCOMPARE(findFile(courses, QStringLiteral("large.mp4")).value(QStringLiteral("status")).toString(),
                 QStringLiteral("paused"));
        // The partial file stays for the next resume, and the target does not exist yet.
        QVERIFY(partialBytes(downloads) > 0);
        QVERIFY(!fileExistsBelow(downloads, QStringLiteral("large.mp4")));
    }
};

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsSet("VELMORA_QUIT_CHILD"))
        return runVelmora(argc, argv, childScreen);
    QApplication app(argc, argv);
    TestQuit test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_quit.moc"
