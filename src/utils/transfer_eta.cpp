#include "utils/transfer_eta.h"

#include <algorithm>
#include <cmath>

void TransferEta::sample(qint64 nowMs, qint64 receivedBytes)
{
    if (_firstMs < 0 || receivedBytes < _lastBytes || nowMs < _lastMs) {
        *this = TransferEta();
        _firstMs = _lastMs = nowMs;
        _lastBytes = receivedBytes;
        return;
    }
    const qint64 gap = nowMs - _lastMs;
    if (gap < kMinSampleGapMs)
        return;
    const double current = double(receivedBytes - _lastBytes) * 1000.0 / double(gap);
    if (_hasSpeed) {
        // The weight of a sample grows with the time it covers, so bursty reports weigh fairly.
        const double weight = 1.0 - std::exp(-double(gap) / kTimeConstantMs);
        _speed += weight * (current - _speed);
    } else {
        _speed = current;
        _hasSpeed = true;
    }
    _lastMs = nowMs;
    _lastBytes = receivedBytes;
}

bool TransferEta::isSettled() const
{
    return _hasSpeed && _lastMs - _firstMs >= kSettleMs;
}

std::optional<qint64> TransferEta::secondsLeft(qint64 receivedBytes, qint64 totalBytes) const
{
    // Below a byte a second the estimate would mean nothing.
    if (!isSettled() || totalBytes <= 0 || _speed < 1.0)
        return std::nullopt;
    const double remaining = double(std::max<qint64>(0, totalBytes - receivedBytes));
    return qint64(std::ceil(remaining / _speed));
}
