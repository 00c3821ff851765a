#include "utils/disk_worker.h"

#include <QObject>
#include <QTest>

#include <atomic>
#include <memory>
#include <vector>

// The disk worker runs jobs in the order they were given, answers on the thread that made it,
// drops the answer of a context that is gone, and runs what is queued before it ends.
class TestDiskWorker : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void jobsRunInOrder_answersOnTheWindowThread()
    {
        DiskWorker worker;
        QObject context;
        std::vector<int> ran; // written by the worker only, read after the answers
        std::vector<int> answered;
        std::vector<bool> onWorker;
        for (int i = 0; i < 50; ++i) {
            worker.run(
                &context,
                [&ran, &worker, i] {
                    ran.push_back(i);
                    return worker.isWorkerThread() ? i : -1;
                },
                [&answered, &onWorker, &worker](int i) {
                    answered.push_back(i);
                    onWorker.push_back(worker.isWorkerThread());
                });
        }
        QTRY_COMPARE_WITH_TIMEOUT(answered.size(), std::size_t(50), 30'000);
        for (int i = 0; i < 50; ++i) {
            QCOMPARE(ran[i], i);
            QCOMPARE(answered[i], i);
            QVERIFY(!onWorker[i]);
        }
    }

    void contextGoneBeforeTheAnswer_isTheAnswerDropped()
    {
        DiskWorker worker;
        auto context = std::make_unique<QObject>();
        bool answered = false;
        std::atomic<bool> ran = false;
        worker.run(context.get(), [&ran] { ran = true; }, [&answered] { answered = true; });
        QVERIFY(worker.drain(30'000));
        QVERIFY(ran);
        context.reset();
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        QVERIFY(!answered);
    }

    void workerEnds_doesItRunWhatIsQueued()
    {
        std::atomic<int> ran = 0;
        {
            DiskWorker worker;
            for (int i = 0; i < 200; ++i)
                worker.post([&ran] { ++ran; });
        }
        QCOMPARE(ran.load(), 200);
    }
};

QTEST_GUILESS_MAIN(TestDiskWorker)
#include "tst_disk_worker.moc"
