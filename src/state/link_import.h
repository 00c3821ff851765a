#pragma once

#include "state/import_run.h"
#include "utils/time_source.h"

#include <QObject>
#include <QStringList>

#include <deque>
#include <memory>
#include <vector>

class DiskWorker;

// The imports of the store: one after another, in the order they were asked for, each working in
// slices of a few milliseconds on the store's clock and asking the disk on the disk worker, so
// that the window keeps drawing and answering. Imports asked for before the list was loaded wait
// here for it.
class LinkImport final
{
public:
    // An import asked for before the list was loaded.
    struct Deferred
    {
        QStringList urls;
        ImportRun::CourseQuestion onDuplicateCourse;
        ImportRun::NormalFilesQuestion onDuplicateNormalFiles;
        ImportRun::ImportDone done;
    };

    // `downloadFolder` tells the folder of the moment an import begins. Answers of the disk come
    // back through `context` (the store), which must outlive this.
    LinkImport(TimeSource& time, ImportTarget& target, DiskWorker& disk, QObject& context,
               std::function<QString()> downloadFolder);
    ~LinkImport();
    LinkImport(const LinkImport&) = delete;
    LinkImport& operator=(const LinkImport&) = delete;

    void enqueue(std::shared_ptr<ImportRun> run);
    void defer(Deferred import) { _deferred.push_back(std::move(import)); }
    bool hasDeferred() const { return !_deferred.empty(); }
    std::vector<Deferred> takeDeferred() { return std::exchange(_deferred, {}); }
    // The end of the program: finishes every import, without its questions, asking the disk on
    // this thread.
    void finishNow();
    // Drops every import; nothing answered later touches the store.
    void dispose();

private:
    void _startNext();
    // Works on the import until it is over, waits for an answer or its slice is used up.
    void _run(const std::shared_ptr<ImportRun>& run);
    void _resumeLater(const std::shared_ptr<ImportRun>& run);
    void _probe(const std::shared_ptr<ImportRun>& run);
    void _end(const std::shared_ptr<ImportRun>& run);

    TimeSource& _time;
    ImportTarget& _target;
    DiskWorker& _disk;
    QObject& _context;
    std::function<QString()> _downloadFolder;

    std::vector<Deferred> _deferred;
    // The import under way and those waiting for their turn; the next slice of the one under
    // way, and whether slices run on without a break (at the end of the program).
    std::shared_ptr<ImportRun> _active;
    std::deque<std::shared_ptr<ImportRun>> _waiting;
    TimerHandle _resume;
    // The disk's answer the import under way waits for; an older one is dropped.
    quint64 _probeSerial = 0;
    bool _inOneGo = false;
    bool _starting = false;
    bool _disposed = false;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};
