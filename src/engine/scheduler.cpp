// The engine's scheduling: which queue units run, the waves of a unit's transfers, the retries
// of failed files, stops, cancels and clears. All on the window's thread.

#include "engine/scheduler.h"

#include "engine/download_manager_internals.h"

#include "utils/file_cleanup.h"

#include <algorithm>

namespace {

constexpr qint64 kClearWaitMs = 150;

const QString kPausedByUser = QStringLiteral("paused-by-user");
const QString kDeletedByUser = QStringLiteral("deleted-by-user");

bool isWaitingStatus(DownloadStatus s)
{
    return s == DownloadStatus::queued || s == DownloadStatus::paused;
}

} // namespace


void DownloadManager::setMaxConcurrent(qint64 n)
{
    _maxConcurrent = std::clamp<qint64>(n, 1, 6);
    if (_running)
        _pump();
}

void DownloadManager::start()
{
    if (_running)
        return;
    _running = true;
    _retryTimers.clear();
    _retryCounts.clear();
    // A new run tries again the files the last one had no room for, and may tell again.
    _startPolicy.newRun();
    _spaceShortTold = false;
    _spaceShort.reset();
    const QList<QueueUnit> units = _queueUnits();
    for (const QueueUnit& unit : units) {
        for (DownloadNode* node : unit) {
            if (node->status == DownloadStatus::error) {
                node->status = DownloadStatus::queued;
                _changed(*node);
            }
        }
    }
    _pump();
}

void DownloadManager::stop()
{
    _running = false;
    std::vector<std::shared_ptr<CancelToken>> tokens;
    tokens.reserve(_cancelTokens.size());
    for (const auto& [id, token] : _cancelTokens)
        tokens.push_back(token);
    for (const auto& token : tokens)
        token->cancel(kPausedByUser);
    _retryTimers.clear();
}

void DownloadManager::cancelNode(const QString& id)
{
    if (auto it = _cancelTokens.find(id); it != _cancelTokens.end()) {
        std::shared_ptr<CancelToken> token = it->second;
        token->cancel(kDeletedByUser);
    }
    bool hadRetry = false;
    if (auto it = _retryTimers.find(id); it != _retryTimers.end()) {
        hadRetry = it->second.isPending();
        _retryTimers.erase(it);
    }
    _retryCounts.remove(id);
    _largestParts.remove(id);
    _startPolicy.releaseFromSpace(id);
    // A pending retry may have been all that kept the run alive; let a later pass decide.
    if (hadRetry && _running)
        _defer([this] { _pump(); });
}

void DownloadManager::pauseNode(DownloadNode* node)
{
    bool hadRetry = false;
    if (auto it = _retryTimers.find(node->id); it != _retryTimers.end()) {
        hadRetry = it->second.isPending();
        _retryTimers.erase(it);
    }
    node->retryAt = 0;
    if (auto it = _cancelTokens.find(node->id); it != _cancelTokens.end()) {
        // The transfer ends as a cancellation: paused, its partial file kept.
        std::shared_ptr<CancelToken> token = it->second;
        token->cancel(kPausedByUser);
    } else if (!isFinished(node->status) && node->status != DownloadStatus::paused) {
        node->status = DownloadStatus::paused;
        _changed(*node);
    }
    if (hadRetry && _running)
        _defer([this] { _pump(); });
}

void DownloadManager::retryNode(DownloadNode* node)
{
    if (isFinished(node->status) || node->status == DownloadStatus::downloading)
        return;
    _retryTimers.erase(node->id);
    _retryCounts.remove(node->id);
    _startPolicy.releaseFromSpace(node->id);
    node->retryAt = 0;
    node->status = DownloadStatus::queued;
    _changed(*node);
    if (_running)
        _pump();
    else
        start();
}

void DownloadManager::clearAndDelete(const QList<DownloadNode*>& files, std::function<void()> done)
{
    // What this stop cancels is all the wait may forget later: transfers and units started
    // during the wait belong to a new run and stay in hand.
    std::vector<std::pair<QString, std::shared_ptr<CancelToken>>> cancelled(_cancelTokens.begin(),
                                                                              _cancelTokens.end());
    std::vector<quint64> stoppedRuns;
    stoppedRuns.reserve(_unitRuns.size());
    for (const auto& [serial, run] : _unitRuns)
        stoppedRuns.push_back(serial);
    stop();

    std::vector<std::optional<QString>> paths;
    paths.reserve(files.size());
    for (const DownloadNode* node : files) {
        paths.push_back(node->savePath);
        // Held like files being written until they are deleted: a download of the same file
        // started during the wait waits for the deletion and then begins from nothing.
        if (node->savePath)
            _holdPaths(*node->savePath);
    }
    const quint64 serial = ++_serial;
    ClearJob job{std::move(paths), std::move(cancelled), std::move(stoppedRuns), std::move(done)};
    _clearWaits.emplace(serial, _time.after(kClearWaitMs, this, [this, serial, job = std::move(job)]() mutable {
        _finishClear(serial, std::move(job));
    }));
}

void DownloadManager::_finishClear(quint64 serial, ClearJob clear)
{
    // Moving the handle out keeps it alive until this call returns.
    TimerHandle fired;
    if (auto it = _clearWaits.find(serial); it != _clearWaits.end()) {
        fired = std::move(it->second);
        _clearWaits.erase(it);
    }

    // Transfers of these files, still on the transfer thread, neither open nor rename them
    // any more: nothing comes back under a deleted name.
    for (const auto& [serial, t] : _transfers) {
        const bool cleared = std::any_of(clear.paths.begin(), clear.paths.end(),
                                         [&t = t](const auto& path) { return path && *path == t->target; });
        if (cleared)
            t->closeGate();
    }
    std::vector<std::pair<QString, bool>> deletions;
    for (const auto& path : clear.paths) {
        // A file that a finished row holds stays: a twin's, or one that finished meanwhile.
        if (path)
            deletions.emplace_back(*path, !(isHeldAsFinished && isHeldAsFinished(*path)));
    }
    for (const auto& [id, token] : clear.cancelled) {
        if (auto it = _cancelTokens.find(id); it != _cancelTokens.end() && it->second == token) {
            _cancelTokens.erase(it);
            _speedTrackers.erase(id);
        }
    }
    for (const quint64 runSerial : clear.stoppedRuns) {
        // A stopped unit whose transfers have all ended only waits to be closed. One that runs
        // transfers again (restarted during the wait) ends by itself.
        auto it = _unitRuns.find(runSerial);
        if (it != _unitRuns.end() && it->second->pending == 0) {
            _activeUnits.remove(it->second->key);
            _unitRuns.erase(it);
        }
    }
    // The files stay held until the disk worker has deleted them; then the clear is done, and a
    // run started during the wait may start the units that waited for them.
    _deleteOnDisk(std::move(deletions), [this, paths = std::move(clear.paths), done = std::move(clear.done)] {
        for (const auto& path : paths) {
            if (path)
                _releasePaths(*path);
        }
        if (done)
            done();
    });
}

QList<QueueUnit> DownloadManager::_queueUnits() const
{
    return _startPolicy.filter(buildQueueUnits());
}

void DownloadManager::_pump()
{
    if (!_running)
        return;
    const QList<QueueUnit> units = _queueUnits();
    // A pass starts at most the free slots' worth of units, the first eligible ones in order,
    // so the scan stops as soon as those are found.
    const qint64 free = _maxConcurrent - _activeUnits.size();
    if (free <= 0)
        return; // nothing can start, and with units active the run goes on
    QList<const QueueUnit*> eligible;
    bool anyBlocked = false;
    for (const QueueUnit& unit : units) {
        if (eligible.size() >= free)
            break;
        if (unit.isEmpty() || _startPolicy.isHeldForSpace(unit.first()->id))
            continue;
        bool waiting = false;
        bool blocked = false;
        for (const DownloadNode* node : unit) {
            if (isWaitingStatus(node->status) && !_startPolicy.isHeldForSpace(node->id)) {
                waiting = true;
                // Another transfer is writing this file: the unit waits its turn.
                if (_isBusyPath(node))
                    blocked = true;
            }
        }
        anyBlocked = anyBlocked || (waiting && blocked);
        if (waiting && !blocked && !_activeUnits.contains(unit.first()->id))
            eligible.append(&unit);
    }
    // Whoever holds a blocked unit's file (a transfer, or a clear waiting to delete it) runs a
    // pass when it lets go, so the run goes on.
    if (eligible.isEmpty() && _activeUnits.isEmpty() && anyBlocked)
        return;
    if (eligible.isEmpty() && _activeUnits.isEmpty()) {
        // A pending retry keeps the run going; it runs a pass when it fires.
        for (const auto& [id, timer] : _retryTimers) {
            if (timer.isPending())
                return;
        }
        _running = false;
        _startPolicy.runEnded();
        if (onQueueDrained)
            onQueueDrained();
        return;
    }
    for (const QueueUnit* unit : eligible) {
        if (_activeUnits.size() >= _maxConcurrent)
            return;
        _startUnit(*unit);
        if (!_running)
            return;
    }
}

void DownloadManager::_startUnit(const QueueUnit& unit)
{
    auto owned = std::make_unique<UnitRun>();
    UnitRun* run = owned.get();
    run->serial = ++_serial;
    run->key = unit.first()->id;
    for (DownloadNode* node : unit)
        run->nodes.append(node->ref());
    _unitRuns.emplace(run->serial, std::move(owned));
    _activeUnits.insert(run->key);

    QList<DownloadNode*> wave;
    for (DownloadNode* node : unit) {
        if (isWaitingStatus(node->status) && !_startPolicy.isHeldForSpace(node->id))
            wave.append(node);
    }
    _startWave(run, wave, &DownloadManager::_afterFirstWave);
}

// Starts the transfers of `nodes` at once and continues with `next` when all have ended.
void DownloadManager::_startWave(UnitRun* run, const QList<DownloadNode*>& nodes,
                                 void (DownloadManager::*next)(UnitRun*))
{
    const quint64 serial = run->serial;
    auto finishOne = [this, serial, next]() {
        auto it = _unitRuns.find(serial);
        if (it == _unitRuns.end())
            return;
        UnitRun* r = it->second.get();
        if (--r->pending == 0) {
            // Continue from the event loop, never from inside a transfer's own handlers.
            _defer([this, serial, next]() {
                auto found = _unitRuns.find(serial);
                if (found != _unitRuns.end())
                    (this->*next)(found->second.get());
            });
        }
    };
    run->pending = 1; // held while the wave is being launched
    QSet<QString> wavePaths;
    for (DownloadNode* node : nodes) {
        // Two nodes of one wave may write the same file; the second waits for a later pass.
        if (node->savePath) {
            const QStringList paths = engine_paths::writtenPaths(*node->savePath);
            if (_isBusyPath(node)
                || std::any_of(paths.begin(), paths.end(), [&](const QString& p) { return wavePaths.contains(p); }))
                continue;
            for (const QString& path : paths)
                wavePaths.insert(path);
        }
        // Started again, the node no longer waits for a retry armed by an earlier failure.
        _retryTimers.erase(node->id);
        ++run->pending;
        _downloadFile(node, finishOne);
    }
    finishOne();
}

void DownloadManager::_afterFirstWave(UnitRun* run)
{
    DownloadNode* lead = nullptr;
    for (const NodeRef& ref : run->nodes) {
        DownloadNode* node = ref.get();
        if (node && node->type == NodeType::video) {
            lead = node;
            break;
        }
    }
    if (!lead && !run->nodes.isEmpty())
        lead = run->nodes.first().get();

    // The subtitles of a finished lead get one more attempt, unless the user stopped meanwhile.
    if (_running && lead && isFinished(lead->status)) {
        QList<DownloadNode*> failed;
        for (const NodeRef& ref : run->nodes) {
            DownloadNode* node = ref.get();
            if (node && node->type == NodeType::subtitle && node->status == DownloadStatus::error)
                failed.append(node);
        }
        if (!failed.isEmpty()) {
            // The unit's list dates from its start. A subtitle that the store no longer hands
            // out (being deleted, or its course's links expired, perhaps by this very failure)
            // is never started again: only nodes still in a queue unit get the second attempt.
            QSet<const DownloadNode*> offered;
            for (const QueueUnit& unit : _queueUnits()) {
                for (const DownloadNode* node : unit)
                    offered.insert(node);
            }
            failed.removeIf([&offered](const DownloadNode* node) { return !offered.contains(node); });
        }
        if (!failed.isEmpty()) {
            for (DownloadNode* node : failed) {
                node->status = DownloadStatus::queued;
                _changed(*node);
            }
            _startWave(run, failed, &DownloadManager::_endUnit);
            return;
        }
    }
    _endUnit(run);
}

void DownloadManager::_endUnit(UnitRun* run)
{
    const QString key = run->key;
    _unitRuns.erase(run->serial);
    _activeUnits.remove(key);
    if (_running)
        _pump();
}

// ---------------------------------------------------------------------------------------------
// Files refused for want of space

void DownloadManager::_holdForSpace(DownloadNode* node)
{
    _startPolicy.holdForSpace(node->id);
    // A refused video takes its subtitles along, as pausing its row does: they wait with it
    // instead of being fetched for a video that is not there, and come back with it.
    for (const auto& [serial, run] : _unitRuns) {
        if (run->key != node->id)
            continue;
        for (const NodeRef& ref : run->nodes) {
            DownloadNode* other = ref.get();
            if (!other || other == node || isFinished(other->status))
                continue;
            _startPolicy.holdForSpace(other->id);
            pauseNode(other);
        }
        break;
    }
}

void DownloadManager::_noteSpaceShort(const QString& folder, qint64 bytesNeeded)
{
    if (_spaceShortTold)
        return;
    const bool first = !_spaceShort;
    if (first || bytesNeeded > _spaceShort->second)
        _spaceShort = std::make_pair(folder, bytesNeeded);
    if (!first)
        return;
    // Files refused at the same moment come in one report: the largest need of them is told.
    _defer([this]() {
        if (_spaceShortTold || !_spaceShort)
            return;
        _spaceShortTold = true;
        const auto [where, needed] = *std::exchange(_spaceShort, std::nullopt);
        if (onDiskSpaceShort)
            onDiskSpaceShort(where, needed);
    });
}

// ---------------------------------------------------------------------------------------------
// Retries

void DownloadManager::_scheduleRetry(DownloadNode* node)
{
    if (!_running)
        return;
    const int n = _retryCounts.value(node->id, 0);
    const qint64 delay = retryDelayMs(n);
    _retryCounts.insert(node->id, n + 1);
    node->retryAt = _time.now() + delay;
    const QString id = node->id;
    const NodeRef ref = node->ref();
    _retryTimers[id] = _time.after(delay, this, [this, id, ref]() {
        // Moving the handle out keeps it alive until this callback returns.
        TimerHandle fired;
        if (auto it = _retryTimers.find(id); it != _retryTimers.end()) {
            fired = std::move(it->second);
            _retryTimers.erase(it);
        }
        if (!_running)
            return;
        // A node finished meanwhile (by a subtitle wave, say) is never fetched again.
        DownloadNode* n = ref.get();
        if (n)
            n->retryAt = 0;
        if (n && !isFinished(n->status)) {
            n->status = DownloadStatus::queued;
            _changed(*n);
        }
        _pump();
    });
}
