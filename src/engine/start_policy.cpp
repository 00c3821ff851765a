#include "engine/start_policy.h"

#include <algorithm>

void StartPolicy::pause(const QString& id)
{
    _paused.insert(id);
    _runOnly.remove(id);
}

void StartPolicy::resume(const QList<QString>& ids, bool running)
{
    if (!running) {
        // A run of only these files: the rest of the list waits for the bottom bar.
        _runOnly.clear();
        _unwritable.clear();
    }
    for (const QString& id : ids) {
        _paused.remove(id);
        if (!running || !_runOnly.isEmpty())
            _runOnly.insert(id);
    }
}

void StartPolicy::startEverything()
{
    _paused.clear();
    _runOnly.clear();
    _unwritable.clear();
}

void StartPolicy::keepOutUnwritable(const QSet<QString>& ids)
{
    _unwritable.unite(ids);
}

void StartPolicy::release(const QString& id)
{
    auto it = _withheld.find(id);
    if (it != _withheld.end() && --it.value() <= 0)
        _withheld.erase(it);
}

QList<QueueUnit> StartPolicy::filter(QList<QueueUnit> units) const
{
    if (_paused.isEmpty() && _runOnly.isEmpty() && _unwritable.isEmpty())
        return units;
    QList<QueueUnit> kept;
    kept.reserve(units.size());
    for (QueueUnit& unit : units) {
        // A unit goes when its lead is kept out; its other files follow their lead.
        if (unit.isEmpty() || _keptOut(unit.first()->id))
            continue;
        if (!_runOnly.isEmpty()) {
            const bool wanted = std::any_of(unit.cbegin(), unit.cend(),
                                            [this](const DownloadNode* n) { return _runOnly.contains(n->id); });
            if (!wanted)
                continue;
        }
        unit.removeIf([this](const DownloadNode* n) { return _keptOut(n->id); });
        kept.append(std::move(unit));
    }
    return kept;
}
