#pragma once

// What the window's thread makes of a transfer's reports besides the node's fields: how fast it
// goes.

#include <QtGlobal>

// A transfer's speed, from its bytes at one moment and the next, taken at most every 200 ms.
class SpeedTracker
{
public:
    SpeedTracker(qint64 startBytes, qint64 nowMs) : _lastBytes(startBytes), _lastTime(nowMs) {}
    qint64 update(qint64 receivedBytes, qint64 nowMs);

private:
    qint64 _lastBytes;
    qint64 _lastTime;
    qint64 _speed = 0;
};
