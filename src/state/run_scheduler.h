#pragma once

#include "models/app_settings.h"
#include "utils/time_source.h"

#include <QDateTime>
#include <QObject>

#include <optional>

class DownloadStore;
class WallClock;

// Runs the store's daily schedule (its settings). At a start time, when something is unfinished
// and no run is going, the run starts as the start button starts it; at a stop time a going run
// stops as the stop button stops it (partial files kept). A start missed while the computer slept
// starts the run on waking, if its window is still open; a stop missed that way stops the run.
//
// Only moments that pass while the program runs count: a program started inside a window waits
// for the next start. The local clock is read at each start and stop and at least every
// `recheckMs`, so sleeping, a clock that is set and a change of time zone are noticed.
class RunScheduler final : public QObject
{
    Q_OBJECT

public:
    static constexpr qint64 recheckMs = 30'000;

    // `store`, `time` and `clock` must outlive the scheduler.
    RunScheduler(DownloadStore& store, TimeSource& time, WallClock& clock, QObject* parent = nullptr);

    // The next start of the schedule; nothing while it is off.
    std::optional<QDateTime> nextStart() const;

    // Reads the clock now and starts or stops what fell due since the last look (the computer
    // woke up, say). Also runs on its own timer.
    void check();

private:
    void _onStoreChanged();
    void _arm(const QDateTime& now);
    bool _anythingUnfinished() const;

    DownloadStore& _store;
    TimeSource& _time;
    WallClock& _clock;
    RunSchedule _schedule;
    // When the clock was last looked at: starts and stops after it and up to now are due.
    QDateTime _lastCheck;
    TimerHandle _timer;
};
