#include "utils/transfer_eta.h"

#include <QTest>

// The time left of a transfer from its received bytes over time: hidden until the speed has
// settled, then following the smoothed speed.
class TestTransferEta : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void steadySpeed_givesTheTimeLeft_onceSettled()
    {
        TransferEta eta;
        const qint64 total = 1000 * 1000;
        // 10 000 bytes a second, reported every 500 ms.
        for (qint64 ms = 0; ms < TransferEta::kSettleMs; ms += 500) {
            eta.sample(ms, ms * 10);
            QVERIFY(!eta.secondsLeft(ms * 10, total));
        }
        eta.sample(3000, 30000);
        QVERIFY(eta.isSettled());
        QCOMPARE(eta.smoothedSpeed(), 10000.0);
        QCOMPARE(eta.secondsLeft(30000, total), std::optional<qint64>(97));
        QCOMPARE(eta.secondsLeft(total, total), std::optional<qint64>(0));
    }

    void unknownSize_orNothingArriving_givesNoEstimate()
    {
        TransferEta eta;
        for (qint64 ms = 0; ms <= 4000; ms += 500)
            eta.sample(ms, 0);
        QVERIFY(eta.isSettled());
        QVERIFY(!eta.secondsLeft(0, 1000));
        TransferEta sized;
        for (qint64 ms = 0; ms <= 4000; ms += 500)
            sized.sample(ms, ms);
        QVERIFY(sized.secondsLeft(4000, 10000));
        QVERIFY(!sized.secondsLeft(4000, 0));
    }

    void burstsCloserThanTheSampleGap_areSkipped()
    {
        TransferEta eta;
        eta.sample(0, 0);
        eta.sample(500, 5000);
        QCOMPARE(eta.smoothedSpeed(), 10000.0);
        // 100 ms later a burst would read 10x the speed: it waits for the next sample.
        eta.sample(600, 15000);
        QCOMPARE(eta.smoothedSpeed(), 10000.0);
        eta.sample(1000, 15000);
        QCOMPARE(eta.smoothedSpeed(), 10000.0 + (1.0 - std::exp(-500.0 / TransferEta::kTimeConstantMs)) * (20000.0 - 10000.0));
    }

    void aSpeedChange_isFollowedSmoothly()
    {
        TransferEta eta;
        qint64 bytes = 0;
        for (qint64 ms = 0; ms <= 10000; ms += 500) {
            eta.sample(ms, bytes);
            bytes += 5000; // 10 KB/s
        }
        // Now 20 KB/s: one sample moves the average only part of the way...
        eta.sample(10500, bytes + 5000);
        bytes += 5000;
        QVERIFY(eta.smoothedSpeed() > 10000.0 && eta.smoothedSpeed() < 12000.0);
        // ... twenty seconds later it has arrived.
        for (qint64 ms = 11000; ms <= 30000; ms += 500) {
            bytes += 10000;
            eta.sample(ms, bytes);
        }
        QVERIFY(qAbs(eta.smoothedSpeed() - 20000.0) < 200.0);
    }

    void restartFromZero_startsTheWatchAgain()
    {
        TransferEta eta;
        for (qint64 ms = 0; ms <= 4000; ms += 500)
            eta.sample(ms, ms * 10);
        QVERIFY(eta.isSettled());
        eta.sample(4500, 100);
        QVERIFY(!eta.isSettled());
        QVERIFY(!eta.secondsLeft(100, 1000000));
    }
};

QTEST_GUILESS_MAIN(TestTransferEta)
#include "tst_transfer_eta.moc"
