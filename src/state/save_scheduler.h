#pragma once

#include "utils/time_source.h"

#include <functional>

class QObject;

// The delayed save of the queue file: armed by the first change not yet saved, it comes as a
// burst of changes ends, at most a while after the first of them, and soon after a file's end.
class SaveScheduler final
{
public:
    // `save` writes the file; `context` (the store) must outlive this.
    SaveScheduler(TimeSource& time, QObject& context, std::function<void()> save);

    // A change to save later; `fileEnded` when a file has just ended (completed, failed, paused,
    // existing), which is saved soon whatever else keeps changing.
    void schedule(bool fileEnded);
    // Drops the pending save: the change is saved now, or never.
    void cancel() { _timer.cancel(); }

private:
    void _onTimer();

    TimeSource& _time;
    QObject& _context;
    std::function<void()> _save;
    // `_due` moves with every change up to `_latest`, and the timer re-arms itself until that
    // moment has come.
    TimerHandle _timer;
    qint64 _due = 0;
    qint64 _latest = 0;
};
