// The program's end right after the transfer thread gave a finished file its final name, before
// the window's thread heard of it: the last save has the file completed, not paused.
//
// The root is the program's own VelmoraApp, ended by its shutdown() as runVelmora() ends it,
// with a manual clock and a scripted folder picker. The data of the finished file is held at its
// sync until the test lets it go; from then on the event loop never runs, so the report of the
// final name is still on its way when the program ends, however busy the machine is.
#include "app/app.h"
#include "engine/curl_session.h"
#include "engine/download_manager.h"
#include "engine/part_file.h"
#include "state/store_harness.h"
#include "support/download_manager_test_access.h"
#include "support/fault_http_server.h"
#include "support/held_sync.h"
#include "support/saved_queue.h"

#include <QElapsedTimer>
#include <QTest>

#include <atomic>
#include <chrono>
#include <thread>

using namespace store_test;

class TestQuitAfterFinalName : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { useTestDataFolder(QStringLiteral("quit_after_final_name")); }
    void cleanupTestCase()
    {
        removeQueueFile();
        QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).removeRecursively();
    }

    void quitBeforeTheReportOfTheFinalName_savesTheFileCompleted()
    {
        FaultHttpServer server;
        QVERIFY(server.isListening());
        const QString course = QStringLiteral("/1-shell-") + CourseUrlParser::siteTag;
        const qint64 smallSize = 20 * 1024;
        server.setRoute(course + QStringLiteral("/small.mp4"), Route{.size = smallSize});
        server.setRoute(course + QStringLiteral("/large.mp4"),
                        Route{.size = 64 * 1024 * 1024, .bytesPerTick = 8 * 1024, .tickMs = 20});
        QTemporaryDir downloads;
        QVERIFY(downloads.isValid());

        HeldSync sync; // outlives the engine that calls it
        ManualTimeSource time;
        ScriptedClipboard clipboard;
        ScriptedFolderPicker picker;
        picker.answer = downloads.path();
        VelmoraApp app(time, clipboard, picker);
        DownloadStore& store = app.store();
        QTRY_VERIFY(store.isLoaded());
        store.pickDownloadPath();
        DownloadManagerTestAccess::setSyncData(DownloadStoreTestAccess::manager(store), sync.hook());
        bool imported = false;
        auto yes = [](auto, std::function<void(bool)> answer) { answer(true); };
        store.addLinksWithDuplicateHandling(
            {server.urlString(course + QStringLiteral("/small.mp4")), server.urlString(course + QStringLiteral("/large.mp4"))},
            yes, yes, [&imported](ImportResult) { imported = true; });
        QTRY_VERIFY_WITH_TIMEOUT(imported, 10000);
        QCOMPARE(store.allFiles().size(), 2);
        const QString target = *store.allFiles().front()->savePath;
        store.togglePrimaryAction();
        QVERIFY(store.isRunning());
        QTRY_COMPARE(sync.entered.load(), 1);

        // The small file's data reaches the disk and it takes its final name on the transfer
        // thread; the window's thread is busy elsewhere meanwhile.
        sync.released = true;
        QElapsedTimer waited;
        waited.start();
        while (!QFile::exists(target) && waited.elapsed() < 20'000)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        QVERIFY(QFile::exists(target));

        app.shutdown();
        QCOMPARE(savedFileStatuses(queueFilePath()), (QStringList{QStringLiteral("small.mp4=completed"), QStringLiteral("large.mp4=paused")}));
        QCOMPARE(readBytes(target), FaultHttpServer::patternBytes(0, smallSize));
    }
};

QTEST_GUILESS_MAIN(TestQuitAfterFinalName)

#include "tst_quit_after_final_name.moc"
