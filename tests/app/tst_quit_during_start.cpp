// Quitting the real program while it is still loading a long list: SIGTERM at any moment of the
// start-up leaves the queue file holding the whole list, and the program ends promptly.
//
// The queue file holds 100,000 files; the program is the velmora binary itself, with a home,
// data and runtime folders of its own.
#include "models/download_node.h"
#include "services/persistence_service.h"
#include "support/program_home.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

constexpr int kCourses = 100;
constexpr int kFoldersPerCourse = 10;
constexpr int kFilesPerFolder = 100; // 100,000 files in all
// From the signal to the end of the process. Quitting during the load gives it up at once;
// after it, one look at the list (written again only if it changed). Room is left for the
// slowest builds (sanitizers); a normal build ends in well under a second.
constexpr qint64 kPromptExitMs = 8000;

// The list a user of many courses has: finished, paused, failed and waiting files.
QByteArray bigQueueFile(const QString& downloads)
{
    std::vector<std::unique_ptr<DownloadNode>> courses;
    qint64 id = 0;
    const DownloadStatus statuses[] = {DownloadStatus::completed, DownloadStatus::paused, DownloadStatus::queued,
                                       DownloadStatus::error, DownloadStatus::existing};
    for (int c = 0; c < kCourses; ++c) {
        const QString course = QStringLiteral("course-%1").arg(c);
        auto root = std::make_unique<DownloadNode>(QString::number(id++), course, NodeType::folder);
        for (int f = 0; f < kFoldersPerCourse; ++f) {
            const QString folder = QStringLiteral("part %1").arg(f);
            auto* sub = root->appendChild(std::make_unique<DownloadNode>(
                QString::number(id++), folder, NodeType::folder, DownloadNode::Options{.isExpanded = false}));
            for (int n = 0; n < kFilesPerFolder; ++n) {
                const QString name = QStringLiteral("lesson %1.mp4").arg(n);
                sub->appendChild(std::make_unique<DownloadNode>(
                    QString::number(id++), name, NodeType::video,
                    DownloadNode::Options{
                        .url = QStringLiteral("http://127.0.0.1:9/%1/%2/%3").arg(course, folder, name),
                        .savePath = QStringLiteral("%1/%2/%3/%4").arg(downloads, course, folder, name),
                        .status = statuses[(c + f + n) % 5]}));
            }
        }
        courses.push_back(std::move(root));
    }
    return PersistenceService::serialize(PersistenceService::takeSnapshot(courses, downloads + QStringLiteral("/mine"), 4));
}

} // namespace

class TestQuitDuringStart : public QObject
{
    Q_OBJECT

private:
    QByteArray _queue;
    QString _downloads = QStringLiteral("/nonexistent/Downloads");

private Q_SLOTS:
    void initTestCase()
    {
        _queue = bigQueueFile(_downloads);
        QVERIFY(!_queue.isEmpty());
    }

    void sigtermWhileLoading_keepsTheWholeList_data()
    {
        QTest::addColumn<int>("delayMs");
        for (int delay : {50, 100, 200, 300, 500, 750, 1000, 1500})
            QTest::addRow("SIGTERM %d ms after start: is the list still whole?", delay) << delay;
    }
    void sigtermWhileLoading_keepsTheWholeList()
    {
        QFETCH(int, delayMs);
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString runtime = home.path() + QStringLiteral("/runtime");
        const QString data = home.path() + QStringLiteral("/data/velmora");
        QVERIFY(makeRuntimeFolder(runtime));
        QVERIFY(QDir().mkpath(data));
        const QString queuePath = data + QStringLiteral("/velmora_queue.json");
        {
            QFile queue(queuePath);
            QVERIFY(queue.open(QIODevice::WriteOnly));
            QCOMPARE(queue.write(_queue), qint64(_queue.size()));
        }

        QProcess program;
        program.setProcessEnvironment(programEnvironment(home.path(), runtime));
        program.setProcessChannelMode(QProcess::ForwardedChannels);
        program.start(QStringLiteral(VELMORA_BINARY), QStringList{});
        QVERIFY(program.waitForStarted(30000));
        QTest::qWait(delayMs);
        QCOMPARE(program.state(), QProcess::Running);

        QElapsedTimer sinceSignal;
        sinceSignal.start();
        ::kill(pid_t(program.processId()), SIGTERM);
        QVERIFY(program.waitForFinished(int(kPromptExitMs)));
        qInfo("ended %lld ms after the signal", sinceSignal.elapsed());
        // A signal before the program listens for it ends it at once; afterwards it quits cleanly.
        if (program.exitStatus() == QProcess::NormalExit)
            QCOMPARE(program.exitCode(), 0);

        // The program may have written the list again, but it holds the same list: same bytes.
        QFile queue(queuePath);
        QVERIFY(queue.open(QIODevice::ReadOnly));
        const QByteArray after = queue.readAll();
        QCOMPARE(after.size(), _queue.size());
        QVERIFY(after == _queue);
        QVERIFY(QDir(data).entryList({QStringLiteral("velmora_queue.unreadable-*")}, QDir::Files).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestQuitDuringStart)
#include "tst_quit_during_start.moc"
