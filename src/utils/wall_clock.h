#pragma once

#include <QDateTime>

// The local date and time, for what happens at a time of day (the daily schedule). Kept apart
// from TimeSource, whose clock only measures spans and does not move while the computer sleeps.
class WallClock
{
public:
    virtual ~WallClock() = default;
    // Now, in the local time zone (Qt::TimeZone, so that the zone's rules come with it).
    virtual QDateTime now() const = 0;
};

// The system's clock and time zone.
class SystemWallClock final : public WallClock
{
public:
    QDateTime now() const override;
};
