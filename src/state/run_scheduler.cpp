#include "state/run_scheduler.h"

#include "services/run_schedule.h"
#include "state/download_store.h"
#include "utils/wall_clock.h"

#include <algorithm>

RunScheduler::RunScheduler(DownloadStore& store, TimeSource& time, WallClock& clock, QObject* parent)
    : QObject(parent), _store(store), _time(time), _clock(clock), _schedule(store.settings().schedule),
      _lastCheck(clock.now())
{
    connect(&_store, &DownloadStore::changed, this, &RunScheduler::_onStoreChanged);
    _arm(_lastCheck);
}

std::optional<QDateTime> RunScheduler::nextStart() const
{
    return ScheduleTimes::nextStart(_store.settings().schedule, _clock.now());
}

void RunScheduler::_onStoreChanged()
{
    const RunSchedule& schedule = _store.settings().schedule;
    if (schedule == _schedule)
        return;
    _schedule = schedule;
    // A schedule counts from the moment it is set: nothing before now is due.
    _lastCheck = _clock.now();
    _arm(_lastCheck);
}

void RunScheduler::check()
{
    // Keeps the firing handle alive until this returns.
    TimerHandle fired = std::move(_timer);
    const QDateTime now = _clock.now();
    // A clock set back makes nothing due; the moments in between may come again.
    if (_schedule.enabled && now > _lastCheck) {
        const std::optional<QDateTime> start = ScheduleTimes::lastStartIn(_schedule, _lastCheck, now);
        const std::optional<QDateTime> stop = ScheduleTimes::lastStopIn(_schedule, _lastCheck, now);
        // Only the latest of what fell due counts (after a long sleep, say).
        if (start && (!stop || *stop <= *start)) {
            if (now < ScheduleTimes::windowEnd(_schedule, *start) && !_store.isRunning() &&
                _anythingUnfinished())
                _store.togglePrimaryAction();
        } else if (stop && _store.isRunning()) {
            _store.togglePrimaryAction();
        }
    }
    _lastCheck = now;
    _arm(now);
}

void RunScheduler::_arm(const QDateTime& now)
{
    if (!_schedule.enabled) {
        _timer.cancel();
        return;
    }
    qint64 delay = recheckMs;
    for (const std::optional<QDateTime>& next :
         {ScheduleTimes::nextStart(_schedule, now), ScheduleTimes::nextStop(_schedule, now)}) {
        if (next)
            delay = std::min(delay, now.msecsTo(*next));
    }
    _timer = _time.after(std::max<qint64>(delay, 0), this, [this] { check(); });
}

bool RunScheduler::_anythingUnfinished() const
{
    const QList<DownloadNode*>& files = _store.allFiles();
    return std::any_of(files.cbegin(), files.cend(),
                       [](const DownloadNode* file) { return !isFinished(file->status); });
}
