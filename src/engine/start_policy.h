#pragma once

#include "models/download_node.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

// A video with the subtitles that belong to it, or one file on its own. The first node is the
// lead node; its id is the unit key.
using QueueUnit = QList<DownloadNode*>;

// Which files may start: the one place that answers it. The rules, by the reason a file is kept
// out:
//   - paused from its row: out until it is resumed, or until everything is started;
//   - a run started from row menus: only the files resumed so, until the run ends;
//   - its folder cannot be written: out for the rest of the run;
//   - leaving the list (between its cancellation and its removal): in no queue unit at all, so
//     that nothing starts it again;
//   - refused for want of space: out for the rest of the run, or until it is resumed; a unit
//     whose lead is refused stays out whole.
// A unit whose lead is kept out for any of the first three reasons is left out whole; otherwise
// only the kept-out files leave it. Knows ids only: what files there are is the list's business.
class StartPolicy final
{
public:
    // A file paused from its row.
    void pause(const QString& id);
    // Files resumed from their rows. With nothing `running`, the run is limited to them.
    void resume(const QList<QString>& ids, bool running);
    // A start of everything (the bottom bar): paused files go too, and no limit applies.
    void startEverything();
    // Files of this run whose folder cannot be written.
    void keepOutUnwritable(const QSet<QString>& ids);
    // The run ended or was stopped: a run of a few files is over.
    void runEnded() { _runOnly.clear(); }

    // Files leaving the list, counted: a file withheld twice is released twice.
    void withhold(const QString& id) { ++_withheld[id]; }
    void release(const QString& id);
    bool isWithheld(const QString& id) const { return !_withheld.isEmpty() && _withheld.contains(id); }

    // Files refused for want of space in this run.
    void holdForSpace(const QString& id) { _heldForSpace.insert(id); }
    // A file resumed, retried or cancelled is no longer held for space.
    void releaseFromSpace(const QString& id) { _heldForSpace.remove(id); }
    // A new run tries again every file the last one had no room for.
    void newRun() { _heldForSpace.clear(); }
    bool isHeldForSpace(const QString& id) const { return _heldForSpace.contains(id); }

    // The units that may run, with the files kept out taken out of them; units of withheld files
    // never reach this (see isWithheld).
    QList<QueueUnit> filter(QList<QueueUnit> units) const;

private:
    bool _keptOut(const QString& id) const { return _paused.contains(id) || _unwritable.contains(id); }

    QSet<QString> _paused;
    QSet<QString> _runOnly;
    QSet<QString> _unwritable;
    QHash<QString, int> _withheld;
    QSet<QString> _heldForSpace;
};
