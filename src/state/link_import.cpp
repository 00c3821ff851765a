// Imports run one after another. A long one (a batch of many thousand links from the command
// line, say) works in slices of kImportSliceMs on the store's clock and lets the event loop run
// between them; it asks the same questions and ends with the same counts as in one go. What it
// asks the disk (is a file already at a link's path?) is asked on the disk worker, a group at a
// time, and the group goes on with the answer.

#include "state/link_import.h"

#include "utils/disk_worker.h"

#include <QScopeGuard>

namespace {

// The longest an import works before it lets the window draw and take input again.
constexpr qint64 kImportSliceMs = 20;

} // namespace

LinkImport::LinkImport(TimeSource& time, ImportTarget& target, DiskWorker& disk, QObject& context,
                       std::function<QString()> downloadFolder)
    : _time(time), _target(target), _disk(disk), _context(context), _downloadFolder(std::move(downloadFolder))
{
}

LinkImport::~LinkImport()
{
    *_alive = false;
}

void LinkImport::enqueue(std::shared_ptr<ImportRun> run)
{
    _waiting.push_back(std::move(run));
    _startNext();
}

void LinkImport::_startNext()
{
    // An import that ends inside this loop (its `done` may ask for another) leaves the next one
    // to the loop rather than nesting.
    if (_starting)
        return;
    _starting = true;
    const auto reset = qScopeGuard([this] { _starting = false; });
    while (!_active && !_waiting.empty() && !_disposed) {
        const std::shared_ptr<ImportRun> run = std::move(_waiting.front());
        _waiting.pop_front();
        _active = run;
        run->begin(_downloadFolder());
        _run(run);
    }
}

void LinkImport::_resumeLater(const std::shared_ptr<ImportRun>& run)
{
    run->markSliced();
    _resume = _time.after(0, &_context, [this, run] {
        // Keeps the firing handle (and this callback) alive until it returns.
        TimerHandle fired = std::move(_resume);
        if (!_disposed && run == _active)
            _run(run);
    });
}

void LinkImport::_run(const std::shared_ptr<ImportRun>& run)
{
    const qint64 sliceStart = _time.now();
    const std::function<bool()> sliceOver = [this, sliceStart] {
        return !_inOneGo && _time.now() - sliceStart >= kImportSliceMs;
    };
    const std::weak_ptr<ImportRun> weak = run;
    const std::function<void()> resume = [this, alive = _alive, weak] {
        if (!*alive || _disposed)
            return;
        if (const std::shared_ptr<ImportRun> run = weak.lock(); run && run == _active)
            _run(run);
    };
    for (;;) {
        switch (run->work(_target, sliceOver, _inOneGo, resume)) {
        case ImportRun::Progress::over:
            return _end(run);
        case ImportRun::Progress::sliceOver:
            return _resumeLater(run);
        case ImportRun::Progress::asking:
            return; // the answer resumes the import
        case ImportRun::Progress::probing:
            if (!_inOneGo)
                return _probe(run);
            // No event loop brings an answer any more: the disk is asked here.
            ++_probeSerial;
            run->takeProbe(run->probe().run());
            break;
        }
    }
}

void LinkImport::_probe(const std::shared_ptr<ImportRun>& run)
{
    const quint64 serial = ++_probeSerial;
    const std::weak_ptr<ImportRun> weak = run;
    _disk.run(
        &_context, [probe = run->sharedProbe()] { return probe->run(); },
        [this, alive = _alive, weak, serial](ImportProbe::Answer answer) {
            if (!*alive || _disposed || serial != _probeSerial)
                return;
            const std::shared_ptr<ImportRun> run = weak.lock();
            if (!run || run != _active || !run->isProbing())
                return;
            run->takeProbe(std::move(answer));
            _run(run);
        });
}

void LinkImport::_end(const std::shared_ptr<ImportRun>& run)
{
    if (run == _active)
        _active.reset();
    run->finish();
    _startNext();
}

void LinkImport::finishNow()
{
    if (!_active && _waiting.empty())
        return;
    _resume.cancel();
    // Nobody is left to answer: an open question counts as no, later ones are not asked.
    for (const std::shared_ptr<ImportRun>& run : _waiting)
        run->dropQuestions();
    const bool wasInOneGo = _inOneGo;
    _inOneGo = true;
    if (const std::shared_ptr<ImportRun> run = _active) {
        run->dropQuestions();
        _run(run);
    }
    _startNext();
    _inOneGo = wasInOneGo;
}

void LinkImport::dispose()
{
    _disposed = true;
    _deferred.clear();
    _resume.cancel();
    _active.reset();
    _waiting.clear();
}
