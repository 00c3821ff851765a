#pragma once

#include <QtGlobal>

#include <optional>

// The time left of one transfer, from a smoothed speed. Samples of the bytes received so far
// feed an exponential average of the speed; the estimate stays hidden until the transfer has
// been watched long enough for the average to settle, so it does not jump about at the start.
class TransferEta
{
public:
    // Samples closer together than this are skipped: the engine reports in bursts.
    static constexpr qint64 kMinSampleGapMs = 200;
    // How quickly the average follows a change of speed.
    static constexpr double kTimeConstantMs = 4000;
    // The average counts as settled after this much watching.
    static constexpr qint64 kSettleMs = 3000;

    // The bytes received so far at `nowMs`. Fewer bytes than before mean the transfer started
    // again from zero: the watch starts over.
    void sample(qint64 nowMs, qint64 receivedBytes);

    // Bytes per second, 0 before two samples.
    double smoothedSpeed() const { return _speed; }
    bool isSettled() const;
    // Whole seconds until `totalBytes` arrive, rounded up; nothing while unsettled, while the
    // size is unknown (0 or less) or while nothing arrives.
    std::optional<qint64> secondsLeft(qint64 receivedBytes, qint64 totalBytes) const;

private:
    qint64 _firstMs = -1;
    qint64 _lastMs = -1;
    qint64 _lastBytes = 0;
    double _speed = 0;
    bool _hasSpeed = false;
};
