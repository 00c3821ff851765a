// One file's transfer as the window's thread runs it: it hands the transfer to the session's
// thread, follows its reports into the node, watches for a stall, and once the data is on disk
// has the file take its final name and reports the end. The files themselves are opened,
// written, synced and renamed on the session's thread.

#include "engine/download_manager.h"
#include "engine/download_manager_internals.h"

#include "engine/curl_session.h"
#include "services/course_url_parser.h"
#include "utils/file_cleanup.h"
#include "utils/segment_record.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <mutex>

void DownloadManager::_downloadFile(DownloadNode* node, std::function<void()> done)
{
    if (!node->savePath) {
        node->status = DownloadStatus::error;
        node->failure = FailureReason::fileError;
        _changed(*node);
        done();
        return;
    }

    auto owned = std::make_unique<Transfer>();
    Transfer* t = owned.get();
    t->serial = ++_serial;
    t->node = node->ref();
    t->id = node->id;
    t->target = *node->savePath;
    t->partPath = partialPathFor(t->target);
    t->done = std::move(done);
    t->token = std::make_shared<CancelToken>();
    t->token->abort = [this, serial = t->serial]() {
        auto it = _transfers.find(serial);
        if (it != _transfers.end() && !it->second->ended)
            _abortWith(it->second.get(), FailureKind::cancelled);
    };
    _transfers.emplace(t->serial, std::move(owned));
    _cancelTokens[t->id] = t->token;
    _holdPaths(t->target);

    node->status = DownloadStatus::downloading;
    node->failure = FailureReason::none;
    node->failureDetail.clear();
    node->retryAt = 0;
    _changed(*node);
    if (t->ended)
        return;

    errno = 0;
    if (!QDir().mkpath(QFileInfo(t->target).absolutePath()))
        return _failTransfer(t, TransferFailure::ofFile(errno ? errno : EACCES));

    // A part fetched on several connections has holes: only what its record lists counts.
    const QFileInfo part(t->partPath);
    const qint64 offset = !part.exists() ? 0 : recordedBytesBeside(t->partPath).value_or(part.size());
    node->receivedBytes = offset;
    _speedTrackers.insert_or_assign(t->id, SpeedTracker(offset, _time.now()));
    _changed(*node);
    if (t->ended)
        return;

    if (!node->url || node->url->isEmpty())
        return _failTransfer(t, {.kind = FailureKind::noUrl});
    qint64& largest = _largestParts[t->id];
    largest = std::max(largest, offset);

    TransferStart start;
    start.serial = t->serial;
    // The URL the link's names were taken from, so that the file asked for is the file named.
    start.url = CourseUrlParser::urlFromLink(*node->url).toEncoded();
    start.partPath = QFile::encodeName(t->partPath);
    start.offset = offset;
    start.validator = node->validator;
    start.cancelled = t->cancelled;
    start.gate = t->gate;
    start.options = _transferOptions();
    start.connections = _connectionsPerFile;
    start.target = QFile::encodeName(t->target);
    start.targetFolder = QFile::encodeName(QFileInfo(t->target).absolutePath());
    t->atSession = true;
    _session().start(std::move(start));
    // The receive time-out counts from now: a connection that never comes up times out too.
    _armWatchdog(t);
}

void DownloadManager::_armWatchdog(Transfer* t)
{
    t->lastActivity = _time.now();
    if (!t->watchdog.isPending())
        t->watchdog = _time.after(_stallTimeoutMs, this, [this, t]() { _checkStall(t); });
}

void DownloadManager::_checkStall(Transfer* t)
{
    if (t->ended || t->finishing)
        return;
    const qint64 now = _time.now();
    // Held back by the speed limit, the transfer has its bytes and waits for its turn: only the
    // time the limit would have let it receive counts.
    if (t->held)
        t->lastActivity = now;
    for (const quint64 connection : t->heldConnections) {
        if (auto it = t->connectionActivity.find(connection); it != t->connectionActivity.end())
            it->second = now;
    }
    const qint64 idle = now - t->lastActivity;
    if (idle >= _stallTimeoutMs)
        return _abortWith(t, FailureKind::stalled);
    // The time-out applies to each connection of a file on several: one that has received
    // nothing for that long goes, and the others take its range.
    qint64 oldest = t->lastActivity;
    for (auto it = t->connectionActivity.begin(); it != t->connectionActivity.end();) {
        if (now - it->second >= _stallTimeoutMs) {
            _session().dropConnection(t->serial, it->first);
            it = t->connectionActivity.erase(it);
        } else {
            oldest = std::min(oldest, it->second);
            ++it;
        }
    }
    t->watchdog = _time.after(_stallTimeoutMs - (now - oldest), this, [this, t]() { _checkStall(t); });
}

void DownloadManager::_abortWith(Transfer* t, FailureKind reason)
{
    if (!t->ended)
        _failTransfer(t, {.kind = reason});
}

void DownloadManager::_onHead(Transfer* t, const TransferEvent& event)
{
    if (t->ended)
        return;
    DownloadNode* node = t->node.get();
    if (!node)
        return _abortWith(t, FailureKind::nodeGone);
    t->lastActivity = _time.now();
    using Action = transfer_rules::HeadVerdict::Action;
    switch (event.verdict.action) {
    case Action::restart:
        // The part is emptied and asked for again: the version it held goes with its bytes.
        node->validator.reset();
        break;
    case Action::rangeComplete:
        node->totalBytes = event.verdict.total;
        break;
    case Action::accept:
        node->validator = event.verdict.validator;
        if (event.partSize == 0 && node->receivedBytes != 0) {
            node->receivedBytes = 0;
            node->progress = 0.0;
            _speedTrackers.insert_or_assign(t->id, SpeedTracker(0, _time.now()));
        }
        node->totalBytes = event.verdict.total;
        break;
    case Action::refuse:
    case Action::checkEnd:
        break;
    }
}

// Data arrived: should the connection fail later, its retry waits the first delay again, but
// only once the part holds more than it ever did.
void DownloadManager::_noteGrowth(Transfer* t, DownloadNode* node, qint64 partSize)
{
    qint64& largest = _largestParts[t->id];
    if (partSize > largest) {
        largest = partSize;
        _retryCounts.remove(t->id);
    }
    node->receivedBytes = partSize;
    if (node->totalBytes > 0)
        node->progress = double(node->receivedBytes) / double(node->totalBytes);
}

void DownloadManager::_onProgress(Transfer* t, const TransferEvent& event)
{
    if (t->ended)
        return;
    DownloadNode* node = t->node.get();
    if (!node)
        return _abortWith(t, FailureKind::nodeGone);
    t->lastActivity = _time.now();
    if (!event.connections.empty()) {
        std::map<quint64, qint64> activity;
        for (const quint64 connection : event.connections) {
            const auto known = t->connectionActivity.find(connection);
            activity[connection] = known == t->connectionActivity.end() ? t->lastActivity : known->second;
        }
        for (const quint64 connection : event.activeConnections)
            activity[connection] = t->lastActivity;
        for (const quint64 connection : event.heldConnections)
            activity[connection] = t->lastActivity;
        t->connectionActivity = std::move(activity);
    }
    t->held = event.held;
    t->heldConnections = event.heldConnections;
    _noteGrowth(t, node, event.partSize);
    if (auto it = _speedTrackers.find(t->id); it != _speedTrackers.end())
        node->speed = it->second.update(node->receivedBytes, _time.now());
    _changed(*node);
}

void DownloadManager::_onDone(Transfer* t, const TransferEvent& event)
{
    t->atSession = false;
    if (t->ended) {
        // Given up before: its files are free now, and a unit that waited for them may start.
        if (event.renamed)
            _settleRenamed(t);
        _releaseTransfer(t);
        if (_running)
            _pump();
        return;
    }
    t->watchdog.cancel();
    DownloadNode* node = t->node.get();
    if (!node)
        return _failTransfer(t, {.kind = FailureKind::nodeGone});
    if (event.partSize != node->receivedBytes)
        _noteGrowth(t, node, event.partSize);
    if (event.complete && event.renamed) {
        t->token->abort = nullptr;
        return _reportCompleted(t);
    }
    if (event.foundAtTarget) {
        // The file was whole under its name already (named by a run that ended before the list
        // said so, say): taken as it is, never fetched again.
        t->token->abort = nullptr;
        _takeAsThere(node, event.foundSize);
        return _endTransfer(t);
    }
    if (event.complete)
        return _completeTransfer(t);
    _failTransfer(t, event.failure);
}

void DownloadManager::_completeTransfer(Transfer* t)
{
    // Judged: a stop or delete from now on no longer changes the outcome.
    t->token->abort = nullptr;
    if (DownloadNode* node = t->node.get(); node && _isHeldTarget(t->target)) {
        // A finished row took this target while the transfer ran: its file stays, this copy
        // goes, and the node takes the file that is there.
        deletePartialFiles(t->target);
        _settleHeldTarget(node);
        return _endTransfer(t);
    }
    // The part's data is on disk already (the session synced it): the name comes next, and the
    // file is reported completed once the rename is durable too. A file at the target now was
    // not written by Velmora: it stays, and the download takes the name of a second copy.
    t->finishing = true;
    _offerNames(t, true);
}

void DownloadManager::_offerNames(Transfer* t, bool withTarget)
{
    // A few names at a time: each is tried on the transfer thread, where taking a name and
    // finding it taken are one step.
    constexpr std::size_t kNamesPerTry = 8;
    constexpr int kMaxCopies = 10'000;
    const QFileInfo target(t->target);
    const QString folder = target.absolutePath();
    const QString fileName = target.fileName();
    t->offeredNames.clear();
    if (withTarget)
        t->offeredNames.emplace_back(1, t->target);
    while (t->offeredNames.size() < kNamesPerTry && t->nextCopy <= kMaxCopies) {
        const int n = t->nextCopy++;
        const QString path = folder + u'/' + CourseUrlParser::copyName(fileName, n);
        // Another row's name, even before its file is there, is that row's.
        if ((isListedPath && isListedPath(path)) || _busyPaths.contains(path))
            continue;
        t->offeredNames.emplace_back(n, path);
    }
    if (t->offeredNames.empty()) {
        t->finishing = false;
        return _failTransfer(t, TransferFailure::ofFile(EEXIST));
    }
    std::vector<QByteArray> names;
    names.reserve(t->offeredNames.size());
    for (const auto& [n, path] : t->offeredNames)
        names.push_back(QFile::encodeName(path));
    _session().rename(t->serial, QFile::encodeName(t->partPath), std::move(names), QFile::encodeName(folder),
                      _syncToDisk, t->gate);
}

void DownloadManager::_onRenamed(Transfer* t, const TransferEvent& event)
{
    if (!t->finishing || t->ended)
        return;
    // Every name offered was taken meanwhile: the next ones.
    if (!event.complete && event.failure.systemError == EEXIST)
        return _offerNames(t, false);
    t->finishing = false;
    // Not renamed: the rename failed, or a clear deleted the files meanwhile.
    if (!event.complete)
        return _failTransfer(t, TransferFailure::ofFile(event.failure.systemError));
    const QString taken = QFile::decodeName(event.target);
    DownloadNode* node = t->node.get();
    if (node && taken != t->target) {
        int copy = 1;
        for (const auto& [n, path] : t->offeredNames) {
            if (path == taken)
                copy = n;
        }
        // The row shows the file where it is, under the name of a second copy.
        node->savePath = taken;
        node->name = CourseUrlParser::copyName(node->name, copy);
        if (onNodeMoved)
            onNodeMoved(*node);
    }
    _reportCompleted(t);
}

void DownloadManager::_settleRenamed(Transfer* t)
{
    // Given up (a stop, a stall) only after the file had taken its final name on the transfer
    // thread: the file is whole where it belongs, and the row says so.
    DownloadNode* node = t->node.get();
    if (!node || node->status == DownloadStatus::completed)
        return;
    node->status = DownloadStatus::completed;
    node->progress = 1.0;
    node->speed = 0;
    node->failure = FailureReason::none;
    node->failureDetail.clear();
    node->retryAt = 0;
    _retryTimers.erase(node->id);
    _retryCounts.remove(node->id);
    _largestParts.remove(node->id);
    _changed(*node);
}

void DownloadManager::_reportCompleted(Transfer* t)
{
    if (DownloadNode* node = t->node.get()) {
        node->status = DownloadStatus::completed;
        node->progress = 1.0;
        node->speed = 0;
        _retryCounts.remove(t->id);
        _largestParts.remove(t->id);
        _changed(*node);
    }
    _endTransfer(t);
}

void DownloadManager::_failTransfer(Transfer* t, TransferFailure failure)
{
    if (t->ended)
        return;
    DownloadNode* node = t->node.get();
    if (!node || failure.kind == FailureKind::nodeGone)
        return _endTransfer(t);

    const bool cancelled = t->token->cancelled || failure.kind == FailureKind::cancelled;
    // Judged: a stop or delete from inside the reports below no longer changes the outcome.
    t->token->abort = nullptr;
    node->speed = 0;
    if (cancelled) {
        node->status = DownloadStatus::paused;
        _changed(*node);
        return _endTransfer(t);
    }

    const QString folder = QFileInfo(t->partPath).absolutePath();
    if (failure.kind == FailureKind::noSpace) {
        // Nothing was written: the file waits, paused as a user would pause it, until the user
        // has made room and starts it again. The run goes on with the other units.
        node->status = DownloadStatus::paused;
        node->failure = failure.reason();
        node->failureDetail.clear();
        node->retryAt = 0;
        _changed(*node);
        _holdForSpace(node);
        _noteSpaceShort(folder, failure.bytesNeeded);
        return _endTransfer(t);
    }

    node->status = DownloadStatus::error;
    // What the row tells: the reason at this verdict, and what lies behind it.
    node->failure = failure.reason();
    node->failureDetail = failure.detail();
    _changed(*node);

    const bool expired = failure.isExpiredLink();
    if (failure.isRetried() && !t->ended)
        _scheduleRetry(node);
    if (failure.kind == FailureKind::fileError && (failure.systemError == ENOSPC || failure.systemError == EDQUOT)) {
        // The disk filled up while the file was written: it stays in error with its part as far
        // as it got, and the user hears what it would take to finish it.
        const qint64 rest = node->totalBytes > 0 ? std::max<qint64>(node->totalBytes - node->receivedBytes, 0) : -1;
        _noteSpaceShort(folder, rest >= 0 ? decideFreeSpace(rest, std::nullopt).bytesNeeded : 0);
    }
    const NodeRef ref = t->node;
    _endTransfer(t);
    if (expired && onExpiredLink) {
        if (DownloadNode* n = ref.get())
            onExpiredLink(*n);
    }
}

void DownloadManager::_endTransfer(Transfer* t)
{
    if (t->ended)
        return;
    t->ended = true;
    t->finishing = false;
    t->watchdog.cancel();
    if (t->atSession) {
        // The transfer thread drops it at once, even from inside a write, and reports when its
        // part is closed: its files stay held until then.
        {
            // Under the gate: the transfer thread gives a finished part its name only under
            // it, so either the name is taken before this or never.
            std::lock_guard gate(t->gate->mutex);
            t->cancelled->store(true);
        }
        _session().cancel(t->serial);
    }
    if (auto it = _cancelTokens.find(t->id); it != _cancelTokens.end() && it->second == t->token)
        _cancelTokens.erase(it);
    _speedTrackers.erase(t->id);
    std::function<void()> done = std::move(t->done);
    if (!t->atSession)
        _releaseTransfer(t);
    if (done)
        done();
}

void DownloadManager::_releaseTransfer(Transfer* t)
{
    _releasePaths(t->target);
    // The transfer's own handlers may still be on the stack: free it from the event loop.
    auto found = _transfers.find(t->serial);
    if (found != _transfers.end()) {
        _endedTransfers.push_back(std::move(found->second));
        _transfers.erase(found);
        if (_endedTransfers.size() == 1)
            _defer([this]() { _endedTransfers.clear(); });
    }
}
