/*
 * Pending callbacks sit in a map keyed by due time, then by arming order, so those due together
 * fire in the order they were armed. Handles keep only a weak reference: cancel() marks the entry,
 * and advance() later drops it unfired.
 */
#include "support/manual_time_source.h"

#include <algorithm>

class ManualTimeSource::Impl final : public TimerHandle::Impl
{
public:
    explicit Impl(std::weak_ptr<Entry> entry) : _entry(std::move(entry)) {}
    void cancel() override
    {
        if (auto e = _entry.lock())
            e->cancelled = true;
    }
    bool isPending() const override
    {
        auto e = _entry.lock();
        return e && !e->cancelled;
    }

private:
    std::weak_ptr<Entry> _entry;
};

TimerHandle ManualTimeSource::after(qint64 delayMs, QObject* context, std::function<void()> callback)
{
    // A negative delay counts as 0. hadContext tells a destroyed context from one never given, as
    // both leave a null pointer.
    auto entry = std::make_shared<Entry>(
        Entry{_now + std::max<qint64>(delayMs, 0), _seq++, context, context != nullptr, std::move(callback)});
    _entries.emplace(std::make_pair(entry->due, entry->seq), entry);
    return TimerHandle(std::make_unique<Impl>(entry));
}

void ManualTimeSource::advance(qint64 ms)
{
    const qint64 target = _now + ms;
    for (;;) {
        auto it = _entries.begin();
        while (it != _entries.end() && it->second->cancelled)
            it = _entries.erase(it);
        if (it == _entries.end() || it->first.first > target)
            break;
        std::shared_ptr<Entry> entry = it->second;
        // Taken out before the callback runs, as the callback may arm further timers.
        _entries.erase(it);
        // Reads of now() may have moved the clock past this due time already; it must not go back.
        _now = std::max(_now, entry->due);
        if (entry->hadContext && !entry->context)
            continue;
        entry->cancelled = true; // fired: no longer pending
        entry->callback();
    }
    _now = std::max(_now, target);
}

QList<qint64> ManualTimeSource::pendingDueTimes() const
{
    QList<qint64> result;
    for (const auto& [key, entry] : _entries) {
        if (!entry->cancelled && (!entry->hadContext || entry->context))
            result.append(key.first);
    }
    return result;
}

qint64 ManualTimeSource::nextDelay() const
{
    const QList<qint64> due = pendingDueTimes();
    return due.isEmpty() ? -1 : due.first() - _now;
}
