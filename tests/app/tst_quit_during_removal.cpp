// Quitting the real program in the middle of a deletion or a clearing, while it waits for the
// cancelled transfers to end: the rows the user removed stay removed, and their partial files
// are gone, at the next start as much as now.
//
// The child is this executable started again with VELMORA_REMOVAL_CHILD set: it runs the
// program's own runVelmora() with a screen that imports links from a server in the parent and
// starts; a line on standard input removes rows and sends the program SIGTERM at once.
#include "app/app.h"
#include "services/persistence_service.h"
#include "state/download_store.h"
#include "support/fault_http_server.h"
#include "support/program_home.h"
#include "support/saved_queue.h"

#include <QApplication>
#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <unistd.h>

namespace {

// Each wait gets this limit on its own, so one data row can use it three times: for the start, the
// first bytes and the exit.
constexpr int processTimeoutMs = 30000;

// ---- The child ------------------------------------------------------------------------------

DownloadNode* rootNamed(DownloadStore& store, const QString& name)
{
    // Only top-level rows are compared, not the files below them. The first match wins, the store
    // keeps ownership of the node, and no match gives null.
    for (const auto& root : store.courses()) {
        if (root->name == name)
            return root.get();
    }
    return nullptr;
}

QWidget* childScreen(VelmoraApp& app)
{
    DownloadStore& store = app.store();
    // The lambda stays connected after this function returns, so the flag lives in shared memory
    // that the lambda holds.
    auto started = std::make_shared<bool>(false);
    auto go = [&store, started] {
        // The store's change signal can come many times. The flag is set before the import, so a
        // change reported during the import cannot start a second one.
        if (*started || !store.isLoaded())
            return;
        *started = true;
        const QStringList urls = qEnvironmentVariable("VELMORA_REMOVAL_LINKS").split(QLatin1Char('\n'));
        auto yes = [](auto, std::function<void(bool)> answer) { answer(true); };
        // Both questions are answered with yes, so the import needs no user. The downloads start
        // in the final callback, when the rows exist.
        store.addLinksWithDuplicateHandling(urls, yes, yes, [&store](ImportResult) { store.togglePrimaryAction(); });
    };
    QObject::connect(&store, &DownloadStore::changed, &store, go);
    // Called once directly as well, in case the store loaded before the connection was made.
    go();
    // "delete": the first course's row; "clear": stop, then the whole list. The signal follows
    // at once, well inside the removal's wait.
    auto* input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &app);
    QObject::connect(input, &QSocketNotifier::activated, &app, [input, &store] {
        // At most 15 bytes are read into 16 zeroed ones, so the text stays terminated; "delete"
        // and its newline take 7.
        char buffer[16] = {};
        if (::read(STDIN_FILENO, buffer, sizeof buffer - 1) <= 0)
            return;
        // One command per child: later input is not looked at.
        input->setEnabled(false);
        if (QByteArray(buffer).startsWith("delete")) {
            store.deleteNodes({rootNamed(store, qEnvironmentVariable("VELMORA_REMOVAL_COURSE"))});
        } else {
            // The primary action is a toggle, so without this check it could start a stopped
            // queue.
            if (store.isRunning())
                store.togglePrimaryAction();
            store.clearAll();
        }
        ::kill(::getpid(), SIGTERM);
    });
    return new QLabel(QStringLiteral("ولمورا"));
}

// ---- The test -------------------------------------------------------------------------------

qint64 fileSize(const QString& folder, const QString& name)
{
    // -1 means no such file, while an empty file gives 0. The search goes into subfolders, so
    // callers need not know where the file is placed.
    QDirIterator it(folder, {name}, QDir::Files, QDirIterator::Subdirectories);
    return it.hasNext() ? QFileInfo(it.next()).size() : -1;
}


} // namespace

class TestQuitDuringRemoval : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void quitDuringTheWait_removalStands_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QStringList>("saved");
        QTest::addColumn<bool>("otherPartialKept");
        // Only the first course is deleted, so the second one's file must be saved as paused and
        // keep its partial data.
        QTest::newRow("SIGTERM during a deletion's wait: row and partial file stay gone?")
            << QStringLiteral("delete") << QStringList{QStringLiteral("b.mp4=paused")} << true;
        QTest::newRow("SIGTERM during a clearing's wait: list empty, partial files gone?")
            << QStringLiteral("clear") << QStringList{} << false;
    }
    void quitDuringTheWait_removalStands()
    {
        QFETCH(QString, operation);
        FaultHttpServer server;
        QVERIFY(server.isListening());
        const QString course = QStringLiteral("1-") + CourseUrlParser::siteTag;
        const QString other = QStringLiteral("2-") + CourseUrlParser::siteTag;
        // 64 MiB at 8 KiB per 20 ms takes 8192 ticks, about 164 seconds. That is longer than the
        // three 30 second waits together, so neither file completes.
        const Route slow{.size = 64 * 1024 * 1024, .bytesPerTick = 8 * 1024, .tickMs = 20};
        server.setRoute(u'/' + course + QStringLiteral("/a.mp4"), slow);
        server.setRoute(u'/' + other + QStringLiteral("/b.mp4"), slow);

        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString downloads = home.path() + QStringLiteral("/Downloads");
        const QString runtime = home.path() + QStringLiteral("/runtime");
        QVERIFY(QDir().mkpath(downloads));
        QVERIFY(makeRuntimeFolder(runtime));

        QProcessEnvironment env = programEnvironment(home.path(), runtime);
        env.insert(QStringLiteral("VELMORA_REMOVAL_CHILD"), QStringLiteral("1"));
        env.insert(QStringLiteral("VELMORA_REMOVAL_LINKS"),
                   server.urlString(u'/' + course + QStringLiteral("/a.mp4")) + QLatin1Char('\n') +
                       server.urlString(u'/' + other + QStringLiteral("/b.mp4")));
        // The same string forms the link's folder and the row's name, which is how the child finds
        // the row to delete.
        env.insert(QStringLiteral("VELMORA_REMOVAL_COURSE"), course);
        env.remove(QStringLiteral("http_proxy"));
        env.remove(QStringLiteral("HTTP_PROXY"));

        // Declared after the server and the home folder, so it is destroyed first: if a check
        // fails, the child is killed before they go away.
        QProcess child;
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QCoreApplication::applicationFilePath(), QStringList{});
        QVERIFY(child.waitForStarted(processTimeoutMs));
        // Both transfers must have written data before the command is sent, or the removal would
        // have nothing to cancel.
        QTRY_VERIFY_WITH_TIMEOUT(fileSize(downloads, QStringLiteral("a.mp4.part")) > 0
                                     && fileSize(downloads, QStringLiteral("b.mp4.part")) > 0,
                                 processTimeoutMs);

        child.write(operation.toUtf8() + '\n');
        QTRY_COMPARE_WITH_TIMEOUT(child.state(), QProcess::NotRunning, processTimeoutMs);
        // A SIGTERM left to its default action would end the child as a crash exit, so this shows
        // that the program handled the signal.
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);

        QTEST(savedFileStatuses(home.path() + QStringLiteral("/data/velmora/velmora_queue.json")), "saved");
        QCOMPARE(fileSize(downloads, QStringLiteral("a.mp4.part")), -1);
        QFETCH(bool, otherPartialKept);
        // After "delete" the size is above 0 and true is expected; after "clear" it is -1, which
        // gives false.
        QCOMPARE(fileSize(downloads, QStringLiteral("b.mp4.part")) > 0, otherPartialKept);
    }
};

int main(int argc, char** argv)
{
    // Decided before the test's own QApplication is built, so the child runs only the program and
    // no tests.
    if (qEnvironmentVariableIsSet("VELMORA_REMOVAL_CHILD"))
        return runVelmora(argc, argv, childScreen);
    QApplication app(argc, argv);
    TestQuitDuringRemoval test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_quit_during_removal.moc"
