// The real program killed in the middle of a long run (kill -9, as an OOM kill or a crash would
// end it): the files it finished before are in the queue file as completed, and the next start
// does not fetch them again.
//
// The child is this executable started again with VELMORA_KILL_CHILD set: it runs the program's
// own runVelmora() with a screen that, once the list is loaded, imports the links it is given
// (none at the restart) and starts a run.
#include "app/app.h"
#include "services/course_url_parser.h"
#include "services/persistence_service.h"
#include "state/download_store.h"
#include "support/fault_http_server.h"
#include "support/program_home.h"
#include "support/saved_queue.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

constexpr int processTimeoutMs = 30000;
const qint64 smallSize = 20 * 1024;
const qint64 largeSize = 64 * 1024 * 1024;

// ---- The child ------------------------------------------------------------------------------

QWidget* childScreen(VelmoraApp& app)
{
    DownloadStore& store = app.store();
    auto started = std::make_shared<bool>(false);
    auto go = [&store, started] {
        if (*started || !store.isLoaded() || !store.downloadRoot())
            return;
        *started = true;
        const QString links = qEnvironmentVariable("VELMORA_KILL_LINKS");
        if (links.isEmpty()) {
            store.togglePrimaryAction();
            return;
        }
        auto yes = [](auto, std::function<void(bool)> answer) { answer(true); };
        store.addLinksWithDuplicateHandling(links.split(QLatin1Char('\n')), yes, yes,
                                            [&store](ImportResult) { store.togglePrimaryAction(); });
    };
    QObject::connect(&store, &DownloadStore::changed, &store, go);
    go();
    return new QLabel(QStringLiteral("ولمورا"));
}

// ---- The test -------------------------------------------------------------------------------

QString fileBelow(const QString& folder, const QString& name)
{
    QDirIterator it(folder, {name}, QDir::Files, QDirIterator::Subdirectories);
    return it.hasNext() ? it.next() : QString();
}

qint64 sizeBelow(const QString& folder, const QString& name)
{
    const QString path = fileBelow(folder, name);
    return path.isEmpty() ? -1 : QFileInfo(path).size();
}


} // namespace

class TestKillDuringRun : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> _home;

    QString downloads() const { return _home->path() + QStringLiteral("/Downloads"); }
    QString queuePath() const { return _home->path() + QStringLiteral("/data/velmora/velmora_queue.json"); }

    std::unique_ptr<QProcess> startChild(const QString& links) const
    {
        QProcessEnvironment env = programEnvironment(_home->path(), _home->path() + QStringLiteral("/runtime"));
        env.insert(QStringLiteral("VELMORA_KILL_CHILD"), QStringLiteral("1"));
        env.insert(QStringLiteral("VELMORA_KILL_LINKS"), links);
        env.remove(QStringLiteral("http_proxy"));
        env.remove(QStringLiteral("HTTP_PROXY"));
        auto child = std::make_unique<QProcess>();
        child->setProcessEnvironment(env);
        child->setProcessChannelMode(QProcess::ForwardedChannels);
        child->start(QCoreApplication::applicationFilePath(), QStringList{});
        return child;
    }

private Q_SLOTS:
    void init()
    {
        _home = std::make_unique<QTemporaryDir>();
        QVERIFY(_home->isValid());
        const QString runtime = _home->path() + QStringLiteral("/runtime");
        QVERIFY(makeRuntimeFolder(runtime));
        QVERIFY(QDir().mkpath(downloads()));
    }

    void killedDuringARun_keepsWhatItFinished()
    {
        FaultHttpServer server;
        QVERIFY(server.isListening());
        const QString course = QStringLiteral("/1-shell-") + CourseUrlParser::siteTag;
        const QString small = course + QStringLiteral("/small.mp4");
        const QString large = course + QStringLiteral("/large.mp4");
        server.setRoute(small, Route{.size = smallSize});
        // Slow enough to be running for the whole first start, reporting progress all along.
        server.setRoute(large, Route{.size = largeSize, .bytesPerTick = 8 * 1024, .tickMs = 20});

        const std::unique_ptr<QProcess> first =
            startChild(server.urlString(small) + QLatin1Char('\n') + server.urlString(large));
        QVERIFY(first->waitForStarted(processTimeoutMs));
        QTRY_COMPARE_WITH_TIMEOUT(sizeBelow(downloads(), QStringLiteral("small.mp4")), smallSize, processTimeoutMs);
        QElapsedTimer sinceFinished;
        sinceFinished.start();
        // The small file's end is saved while the large one goes on (a few seconds at most); the
        // kill comes no sooner than 5 s after the small file took its name.
        QTRY_VERIFY_WITH_TIMEOUT(savedFileStatuses(queuePath()).contains(QStringLiteral("small.mp4=completed")),
                                 processTimeoutMs);
        const qint64 savedAfterMs = sinceFinished.elapsed();
        if (savedAfterMs < 5000)
            QTest::qWait(int(5000 - savedAfterMs));
        QVERIFY(sizeBelow(downloads(), QStringLiteral("large.mp4.part")) > 0);
        QCOMPARE(sizeBelow(downloads(), QStringLiteral("large.mp4")), -1);
        QCOMPARE(first->state(), QProcess::Running);
        first->kill();
        QVERIFY(first->waitForFinished(processTimeoutMs));
        QCOMPARE(first->exitStatus(), QProcess::CrashExit);
        qInfo("small.mp4 saved as completed %lld ms after it took its name", savedAfterMs);

        QCOMPARE(savedFileStatuses(queuePath()), (QStringList{QStringLiteral("small.mp4=completed"),
                                                       QStringLiteral("large.mp4=paused")}));
        QCOMPARE(server.requestsFor(small).size(), 1);

        // The next start runs again: only the large file is fetched, now at full speed.
        server.setRoute(large, Route{.size = largeSize});
        server.clearRequests();
        const std::unique_ptr<QProcess> second = startChild(QString());
        QVERIFY(second->waitForStarted(processTimeoutMs));
        QTRY_COMPARE_WITH_TIMEOUT(savedFileStatuses(queuePath()), (QStringList{QStringLiteral("small.mp4=completed"),
                                                                         QStringLiteral("large.mp4=completed")}),
                                  processTimeoutMs * 2);
        QCOMPARE(server.requestsFor(small).size(), 0);
        QCOMPARE(sizeBelow(downloads(), QStringLiteral("small.mp4")), smallSize);
        QCOMPARE(sizeBelow(downloads(), QStringLiteral("large.mp4")), largeSize);
        second->terminate();
        QTRY_COMPARE_WITH_TIMEOUT(second->state(), QProcess::NotRunning, processTimeoutMs);
        QCOMPARE(second->exitCode(), 0);
    }
};

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsSet("VELMORA_KILL_CHILD"))
        return runVelmora(argc, argv, childScreen);
    QCoreApplication app(argc, argv);
    TestKillDuringRun test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_kill_during_run.moc"
