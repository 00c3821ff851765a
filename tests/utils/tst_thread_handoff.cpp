#include "utils/thread_handoff.h"

#include <QCoreApplication>
#include <QObject>
#include <QTest>
#include <QThreadPool>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

// Work handed to another thread through Qt runs there with all that the sending thread wrote
// before, and is destroyed there when it never runs. In the ThreadSanitizer build (the tsan
// preset) a hand-over that the sanitizer cannot follow ends the test with its report; elsewhere
// the test checks that the work is the work.
class TestThreadHandoff : public QObject
{
    Q_OBJECT

    static constexpr qint64 kCount = 4096;
    static constexpr qint64 kSum = kCount * (kCount + 1) / 2;

    static std::vector<qint64> written()
    {
        std::vector<qint64> values(kCount);
        std::iota(values.begin(), values.end(), 1);
        return values;
    }

    // What a pool thread leaves for the test's thread, under a lock the sanitizer follows, so
    // that only the hand-over itself is left to the marks.
    struct Outcome
    {
        std::mutex mutex;
        std::condition_variable ready;
        std::optional<qint64> sum;

        void set(qint64 value)
        {
            std::lock_guard lock(mutex);
            sum = value;
            ready.notify_all();
        }
        std::optional<qint64> wait()
        {
            std::unique_lock lock(mutex);
            ready.wait_for(lock, std::chrono::seconds(60), [this] { return sum.has_value(); });
            return sum;
        }
    };

    // Tells the destruction of what the work holds.
    struct Probe
    {
        std::vector<qint64> values = written();
        bool* destroyed = nullptr;
        ~Probe()
        {
            if (destroyed)
                *destroyed = std::accumulate(values.begin(), values.end(), qint64(0)) == kSum;
        }
    };

private Q_SLOTS:
    void handedOverWork_seesWhatTheSenderWrote_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("a queued call from a thread of its own: does it see the sender's values?")
            << QStringLiteral("queued");
        QTest::newRow("a thread pool's task: does it see the values written before it was queued?")
            << QStringLiteral("pool");
        QTest::newRow("a queued call whose receiver is gone: is the work destroyed there, unrun?")
            << QStringLiteral("unrun");
    }

    void handedOverWork_seesWhatTheSenderWrote()
    {
        QFETCH(QString, how);
        if (how == QLatin1String("queued")) {
            QObject receiver;
            std::optional<qint64> sum;
            std::atomic<bool> queued{false};
            std::thread sender([&receiver, &sum, &queued] {
                QMetaObject::invokeMethod(
                    &receiver, handedOver([values = written(), &sum] {
                        sum = std::accumulate(values.begin(), values.end(), qint64(0));
                    }),
                    Qt::QueuedConnection);
                queued.store(true, std::memory_order_relaxed);
            });
            while (!queued.load(std::memory_order_relaxed))
                std::this_thread::yield();
            // Straight from the queue, not through the event loop's wake-up, which the sanitizer
            // would count as an order of its own.
            QCoreApplication::sendPostedEvents(&receiver, QEvent::MetaCall);
            QVERIFY(sum.has_value());
            QCOMPARE(*sum, kSum);
            sender.join();
        } else if (how == QLatin1String("pool")) {
            QThreadPool pool;
            pool.setMaxThreadCount(1);
            // The pool's thread is busy with a first task while the second is queued: it takes
            // the second from Qt's queue, not through a wake-up the sanitizer would count.
            std::atomic<bool> busy{false};
            std::atomic<bool> letGo{false};
            pool.start([&busy, &letGo] {
                busy.store(true, std::memory_order_relaxed);
                while (!letGo.load(std::memory_order_relaxed))
                    std::this_thread::yield();
            });
            while (!busy.load(std::memory_order_relaxed))
                std::this_thread::yield();
            Outcome outcome;
            std::vector<qint64> values = written();
            pool.start(handedOver([values = std::move(values), &outcome] {
                outcome.set(std::accumulate(values.begin(), values.end(), qint64(0)));
            }));
            letGo.store(true, std::memory_order_relaxed);
            QCOMPARE(outcome.wait(), std::optional<qint64>(kSum));
        } else {
            auto receiver = std::make_unique<QObject>();
            QObject* target = receiver.get();
            bool ran = false;
            bool destroyed = false;
            // Relaxed: the test's thread learns that the call is queued without an order the
            // sanitizer would count.
            std::atomic<bool> queued{false};
            std::thread sender([target, &ran, &destroyed, &queued] {
                auto probe = std::make_unique<Probe>();
                probe->destroyed = &destroyed;
                QMetaObject::invokeMethod(target, handedOver([probe = std::move(probe), &ran] { ran = true; }),
                                          Qt::QueuedConnection);
                queued.store(true, std::memory_order_relaxed);
            });
            while (!queued.load(std::memory_order_relaxed))
                std::this_thread::yield();
            // Its queued calls go with it, here on the test's thread.
            receiver.reset();
            QVERIFY(destroyed);
            QVERIFY(!ran);
            sender.join();
        }
    }
};

QTEST_GUILESS_MAIN(TestThreadHandoff)
#include "tst_thread_handoff.moc"
