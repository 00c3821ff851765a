// The store keeps the user's settings in the queue file and hands the speed limit to the engine.

#include "state/store_harness.h"

#include <QTemporaryFile>

#include <cstdio>
#include <unistd.h>

using namespace store_test;
using namespace Qt::StringLiterals;

namespace {

// What this process writes to standard error while it lives.
class StderrCapture
{
public:
    StderrCapture()
    {
        std::fflush(stderr);
        if (_file.open()) {
            _saved = ::dup(STDERR_FILENO);
            if (_saved >= 0 && ::dup2(_file.handle(), STDERR_FILENO) < 0) {
                ::close(_saved);
                _saved = -1;
            }
        }
    }
    ~StderrCapture() { text(); }

    QByteArray text()
    {
        if (_saved >= 0) {
            std::fflush(stderr);
            ::dup2(_saved, STDERR_FILENO);
            ::close(_saved);
            _saved = -1;
            _file.seek(0);
            _text = _file.readAll();
        }
        return _text;
    }

private:
    QTemporaryFile _file;
    int _saved = -1;
    QByteArray _text;
};

} // namespace

class TestStoreSettings : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { useTestDataFolder(u"store_settings"_s); }
    void init() { removeQueueFile(); }
    void cleanupTestCase()
    {
        removeQueueFile();
        QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).removeRecursively();
    }

    // The connections per file reach the engine when set, and again after a restart.
    void connectionsPerFileReachTheEngine()
    {
        StoreHarness h;
        h.useTempFolder();
        QCOMPARE(DownloadStoreTestAccess::manager(*h.store).connectionsPerFile(), 1);
        AppSettings settings;
        settings.connectionsPerFile = 6;
        h.store->setSettings(settings);
        QCOMPARE(DownloadStoreTestAccess::manager(*h.store).connectionsPerFile(), 6);
        PersistenceService::waitForPendingSaves();
        QVERIFY(readBytes(queueFilePath()).contains(R"("connectionsPerFile":6)"));
        QVERIFY(h.create());
        QCOMPARE(h.store->settings().connectionsPerFile, 6);
        QCOMPARE(DownloadStoreTestAccess::manager(*h.store).connectionsPerFile(), 6);
        h.store->dispose();
    }

    void settingsSurviveARestart()
    {
        StoreHarness h;
        h.useTempFolder();
        QCOMPARE(h.import({u"http://h.a.b/1-TAG/a.mp4"_s}).added, 1);
        AppSettings settings;
        settings.maxRate = 2 * 1024 * 1024;
        settings.schedule.enabled = true;
        settings.schedule.start = QTime(0, 30);
        settings.schedule.stop = QTime(8, 0);
        settings.runEndAction = RunEndAction::suspend;
        const int changesBefore = h.changes;
        h.newSaves(); // the saves of the import and the folder are not counted below
        h.store->setSettings(settings);
        QVERIFY(h.changes > changesBefore);
        QCOMPARE(DownloadStoreTestAccess::manager(*h.store).maxRate(), settings.maxRate);
        // Written at once, beside the list.
        QCOMPARE(h.newSaves(), quint64(1));
        const QByteArray text = readBytes(queueFilePath());
        QVERIFY(text.contains(R"("maxRate":2097152)"));
        QVERIFY(text.contains(R"("runEndAction":"suspend")"));

        // The same settings again change nothing and write nothing.
        h.store->setSettings(settings);
        QCOMPARE(h.newSaves(), quint64(0));

        QVERIFY(h.create());
        QCOMPARE(h.store->settings(), settings);
        QCOMPARE(DownloadStoreTestAccess::manager(*h.store).maxRate(), settings.maxRate);
        QCOMPARE(describeFiles(*h.store).size(), 1);

        // A later save of the list (a change of the limit) keeps the settings in the file.
        h.store->setMaxConcurrent(4);
        PersistenceService::waitForPendingSaves();
        QVERIFY(readBytes(queueFilePath()).contains(R"("maxRate":2097152)"));
        h.store->dispose();
    }

    void unreadableSettingIsReportedAndTheListKept()
    {
        writeBytes(queueFilePath(),
                   t(u"{\"downloadRoot\":null,\"maxConcurrent\":4,\"courses\":[{\"id\":\"0\",\"name\":\"c\","
                     u"\"type\":\"folder\",\"children\":[{\"id\":\"1\",\"name\":\"a.mp4\",\"type\":\"video\","
                     u"\"url\":\"http://h.a.b/1-TAG/a.mp4\",\"savePath\":\"/tmp/a.mp4\",\"status\":\"paused\"}]}],"
                     u"\"maxRate\":-1,\"runEndAction\":\"suspend\"}"_s)
                       .toUtf8());
        StderrCapture errors;
        StoreHarness h;
        const QByteArray text = errors.text();
        QCOMPARE(describeFiles(*h.store), QStringList{u"c/a.mp4=paused"_s});
        QCOMPARE(h.store->maxConcurrent(), 4);
        QCOMPARE(h.store->settings().maxRate, 0);
        QCOMPARE(h.store->settings().runEndAction, RunEndAction::suspend);
        // One line names the setting; the file is not set aside.
        QCOMPARE(text.count("velmora: "), 1);
        QVERIFY2(text.contains("\"maxRate\""), text.constData());
        QVERIFY(QFile::exists(queueFilePath()));
        h.store->dispose();
    }

    void olderFileStartsWithTheDefaults()
    {
        writeBytes(queueFilePath(),
                   R"({"downloadRoot":null,"maxConcurrent":5,"courses":[]})");
        StoreHarness h;
        QCOMPARE(h.store->maxConcurrent(), 5);
        QCOMPARE(h.store->settings(), AppSettings{});
        QCOMPARE(DownloadStoreTestAccess::manager(*h.store).maxRate(), 0);
        // Untouched settings leave the file in its old form.
        h.store->setMaxConcurrent(3);
        PersistenceService::waitForPendingSaves();
        const QByteArray text = readBytes(queueFilePath());
        QVERIFY2(text.endsWith(R"("maxConcurrent":3,"courses":[]})"), text.constData());
        h.store->dispose();
    }
};

QTEST_GUILESS_MAIN(TestStoreSettings)
#include "tst_store_settings.moc"
