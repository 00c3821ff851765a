#pragma once

#include "support/manual_time_source.h"
#include "utils/wall_clock.h"

#include <QDateTime>
#include <QTimeZone>

// A local clock that moves with a ManualTimeSource, in a chosen time zone. sleep() moves the
// local clock alone, as a computer that slept finds it on waking: the span clock (and so every
// pending timer) stood still meanwhile.
class ManualWallClock final : public WallClock
{
public:
    ManualWallClock(ManualTimeSource& time, const QDateTime& start)
        : _time(time), _zone(start.timeZone()), _base(start.toUTC().addMSecs(-time.now()))
    {
    }

    QDateTime now() const override { return _base.addMSecs(_time.now() + _slept).toTimeZone(_zone); }

    // The computer sleeps for `ms`.
    void sleep(qint64 ms) { _slept += ms; }

private:
    ManualTimeSource& _time;
    QTimeZone _zone;
    QDateTime _base;
    qint64 _slept = 0;
};
