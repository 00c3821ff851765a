// The store keeps the user's settings in the queue file and hands the speed limit to the engine.

#include "state/store_harness.h"

using namespace store_test;
using namespace Qt::StringLiterals;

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
