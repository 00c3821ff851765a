#include "state/save_scheduler.h"

#include <algorithm>

namespace {

// A save comes this long after the last change of a burst, and at most this long after a file's
// end (completed, failed, paused, existing) however busy the other files are.
constexpr qint64 kPersistDelayMs = 2000;
// Changes that keep coming (progress, many times a second) are saved at least this often, so
// that a crash in the middle of a long run loses little.
constexpr qint64 kPersistLongestDelayMs = 10000;

} // namespace

SaveScheduler::SaveScheduler(TimeSource& time, QObject& context, std::function<void()> save)
    : _time(time), _context(context), _save(std::move(save))
{
}

void SaveScheduler::schedule(bool fileEnded)
{
    // Progress reports come many times a second, and a run can last for hours: each report
    // moves the save to 2 s after it, but never past the deadline set by the first change not
    // yet saved (10 s after it) or by a file's end (2 s after it). The moment therefore only
    // ever moves later, and instead of a new timer per report, the pending timer is told the
    // new moment and, when it fires early, re-arms itself for the rest.
    const qint64 now = _time.now();
    const bool first = !_timer.isPending();
    if (first)
        _latest = now + kPersistLongestDelayMs;
    if (fileEnded)
        _latest = std::min(_latest, now + kPersistDelayMs);
    _due = std::min(now + kPersistDelayMs, _latest);
    if (first)
        _timer = _time.after(_due - now, &_context, [this] { _onTimer(); });
}

void SaveScheduler::_onTimer()
{
    // Keeps the firing handle alive until this returns.
    TimerHandle fired = std::move(_timer);
    const qint64 rest = _due - _time.now();
    if (rest > 0) {
        _timer = _time.after(rest, &_context, [this] { _onTimer(); });
        return;
    }
    _save();
}
