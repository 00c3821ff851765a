// One file's transfer as the window's thread runs it: it hands the transfer to the session's
// thread, follows its reports into the node, watches for a stall, and once the data is on disk
// has the file take its final name and reports the end. The files themselves are opened,
// written, synced and renamed on the session's thread.

#include "engine/transfer_reports.h"

#include "engine/download_manager_internals.h"
#include "engine/transfer.h"

#include <cmath>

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

namespace {

constexpr qint64 kMaxSpeed = qint64(1) << 40;

} // namespace

qint64 SpeedTracker::update(qint64 receivedBytes, qint64 nowMs)
{
    const qint64 elapsed = nowMs - _lastTime;
    if (elapsed < 200)
        return _speed;
    const double perSecond = double(receivedBytes - _lastBytes) * 1000.0 / double(elapsed);
    // Clamped before rounding, so that no value is out of the integer's range.
    _speed = std::llround(std::clamp(perSecond, 0.0, double(kMaxSpeed)));
    _lastBytes = receivedBytes;
    _lastTime = nowMs;
    return _speed;
}

void DownloadManager::_downloadFile(DownloadNode* node, std::function<void()> done)
{
    if (!node->savePath) {
        node->status = DownloadStatus::error;
        node->failure = FailureReason::fileError;
        _changed(*node);
        done();
        return;
    }
    if (!_isHeldByFinishedRow(*node->savePath))
        return _beginTransfer(node, std::move(done));
    // Another row's finished file is never written over: when it is on disk, this node takes
    // it as its own. Its paths are held while the disk is asked, so that no other transfer
    // starts on them meanwhile.
    const QString target = *node->savePath;
    _holdPaths(target);
    _measureOnDisk(target, [this, ref = node->ref(), status = node->status, target,
                            done = std::move(done)](qint64 size) mutable {
        _releasePaths(target);
        DownloadNode* node = ref.get();
        // Stopped, paused or moved meanwhile: nothing to start.
        if (!node || !_running || node->status != status || node->savePath != target)
            return done();
        if (size >= 0 && _isHeldByFinishedRow(target)) {
            _settleHeldTarget(node, size);
            return done();
        }
        _beginTransfer(node, std::move(done));
    });
}

void DownloadManager::_beginTransfer(DownloadNode* node, std::function<void()> done)
{
    auto owned = std::make_unique<Transfer>(++_serial, *node, std::move(done), _time, _stallTimeoutMs);
    Transfer* t = owned.get();
    t->token->abort = [this, serial = t->serial]() {
        auto it = _transfers.find(serial);
        if (it != _transfers.end())
            _failTransfer(it->second.get(), {.kind = FailureKind::cancelled});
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

    // The folder and the part are the disk worker's to make and to measure, in turn with the
    // deletions asked for before; the start continues on its answer.
    struct Found
    {
        int folderError = 0;
        qint64 offset = 0;
    };
    _disk->run(
        this,
        [folder = QFileInfo(t->target).absolutePath(), partPath = t->partPath] {
            Found found;
            errno = 0;
            if (!QDir().mkpath(folder)) {
                found.folderError = errno ? errno : EACCES;
                return found;
            }
            // A part fetched on several connections has holes: only what its record lists counts.
            const QFileInfo part(partPath);
            found.offset = !part.exists() ? 0 : recordedBytesBeside(partPath).value_or(part.size());
            return found;
        },
        [this, serial = t->serial](Found found) { _startAtSession(serial, found.folderError, found.offset); });
}

void DownloadManager::_startAtSession(quint64 serial, int folderError, qint64 offset)
{
    const auto it = _transfers.find(serial);
    if (it == _transfers.end() || it->second->ended)
        return; // stopped, cleared or deleted meanwhile
    Transfer* t = it->second.get();
    if (folderError)
        return _failTransfer(t, TransferFailure::ofFile(folderError));
    DownloadNode* node = t->node.get();
    if (!node)
        return _failTransfer(t, {.kind = FailureKind::cancelled});
    node->receivedBytes = offset;
    _speedTrackers.insert_or_assign(t->id, SpeedTracker(offset, _time.now()));
    _changed(*node);
    if (t->ended)
        return;

    if (!node->url || node->url->isEmpty())
        return _failTransfer(t, {.kind = FailureKind::noUrl});
    qint64& largest = _largestParts[t->id];
    largest = std::max(largest, offset);

    TransferStart start = t->request();
    // The URL the link's names were taken from, so that the file asked for is the file named.
    start.url = CourseUrlParser::urlFromLink(*node->url).toEncoded();
    start.offset = offset;
    start.validator = node->validator;
    start.options = _transferOptions();
    start.connections = _connectionsPerFile;
    t->atSession = true;
    _session().start(std::move(start));
    // The receive time-out counts from now: a connection that never comes up times out too.
    t->watch(
        this, [this, t]() { _failTransfer(t, {.kind = FailureKind::stalled}); },
        [this, serial = t->serial](quint64 connection) { _session().dropConnection(serial, connection); });
}

void DownloadManager::_onHead(DownloadNode* node, const TransferEvent& event)
{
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
            _speedTrackers.insert_or_assign(node->id, SpeedTracker(0, _time.now()));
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
void DownloadManager::_noteGrowth(DownloadNode* node, qint64 partSize)
{
    qint64& largest = _largestParts[node->id];
    if (partSize > largest) {
        largest = partSize;
        _retryCounts.remove(node->id);
    }
    node->receivedBytes = partSize;
    if (node->totalBytes > 0)
        node->progress = double(node->receivedBytes) / double(node->totalBytes);
}

void DownloadManager::_onProgress(DownloadNode* node, const TransferEvent& event)
{
    _noteGrowth(node, event.partSize);
    if (auto it = _speedTrackers.find(node->id); it != _speedTrackers.end())
        node->speed = it->second.update(node->receivedBytes, _time.now());
    _changed(*node);
}

void DownloadManager::_onDone(Transfer* t, const TransferEvent& event)
{
    t->atSession = false;
    if (t->ended) {
        // Given up before: its files are free now, and a unit that waited for them may start.
        if (event.renamed)
            _settleRenamed(t->node.get());
        _releaseTransfer(t->serial);
        if (_running)
            _pump();
        return;
    }
    t->stopWatching();
    DownloadNode* node = t->node.get();
    if (!node)
        return _failTransfer(t, {.kind = FailureKind::nodeGone});
    if (event.partSize != node->receivedBytes)
        _noteGrowth(node, event.partSize);
    if (event.complete && event.renamed) {
        t->token->abort = nullptr;
        _markCompleted(node);
        return _endTransfer(t);
    }
    if (event.foundAtTarget) {
        // The file was whole under its name already (named by a run that ended before the list
        // said so, say): taken as it is, never fetched again.
        t->token->abort = nullptr;
        _takeAsThere(node, event.foundSize);
        return _endTransfer(t);
    }
    if (!event.complete)
        return _failTransfer(t, event.failure);

    // Judged: a stop or delete from now on no longer changes the outcome.
    t->token->abort = nullptr;
    if (_isHeldByFinishedRow(t->target)) {
        // A finished row took this target while the transfer ran: whether its file is there
        // is the disk's to tell.
        _measureOnDisk(t->target, [this, serial = t->serial](qint64 size) { _settleCompleted(serial, size); });
        return;
    }
    _settleCompleted(t->serial, -1);
}

void DownloadManager::_settleCompleted(quint64 serial, qint64 heldTargetSize)
{
    const auto it = _transfers.find(serial);
    if (it == _transfers.end() || it->second->ended)
        return;
    Transfer* t = it->second.get();
    DownloadNode* node = t->node.get();
    if (node && heldTargetSize >= 0 && _isHeldByFinishedRow(t->target)) {
        // Its file stays, this copy goes, and the node takes the file that is there.
        _deleteOnDisk({{t->target, false}});
        _settleHeldTarget(node, heldTargetSize);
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
    // Another row's name, even before its file is there, is that row's.
    std::vector<QByteArray> names = t->nextNames(withTarget, [this](const QString& path) {
        return (isListedPath && isListedPath(path)) || _busyPaths.contains(path);
    });
    if (names.empty()) {
        t->finishing = false;
        return _failTransfer(t, TransferFailure::ofFile(EEXIST));
    }
    _session().rename(t->serial, QFile::encodeName(t->partPath), std::move(names),
                      QFile::encodeName(QFileInfo(t->target).absolutePath()), _syncToDisk, t->gate());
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
        const int copy = t->copyNumberOf(taken);
        // The row shows the file where it is, under the name of a second copy.
        node->savePath = taken;
        node->name = CourseUrlParser::copyName(node->name, copy);
        if (onNodeMoved)
            onNodeMoved(*node);
    }
    if (node)
        _markCompleted(node);
    _endTransfer(t);
}

void DownloadManager::_settleRenamed(DownloadNode* node)
{
    // Given up (a stop, a stall) only after the file had taken its final name on the transfer
    // thread: the file is whole where it belongs, and the row says so.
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

void DownloadManager::_markCompleted(DownloadNode* node)
{
    node->status = DownloadStatus::completed;
    node->progress = 1.0;
    node->speed = 0;
    _retryCounts.remove(node->id);
    _largestParts.remove(node->id);
    _changed(*node);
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
    t->stopWatching();
    if (t->atSession) {
        // The transfer thread drops it at once, even from inside a write, and reports when its
        // part is closed: its files stay held until then.
        t->cancelAtSession();
        _session().cancel(t->serial);
    }
    if (auto it = _cancelTokens.find(t->id); it != _cancelTokens.end() && it->second == t->token)
        _cancelTokens.erase(it);
    _speedTrackers.erase(t->id);
    std::function<void()> done = std::move(t->done);
    if (!t->atSession)
        _releaseTransfer(t->serial);
    if (done)
        done();
}

void DownloadManager::_releaseTransfer(quint64 serial)
{
    // The transfer's own handlers may still be on the stack: free it from the event loop.
    auto found = _transfers.find(serial);
    if (found != _transfers.end()) {
        _releasePaths(found->second->target);
        _endedTransfers.push_back(std::move(found->second));
        _transfers.erase(found);
        if (_endedTransfers.size() == 1)
            _defer([this]() { _endedTransfers.clear(); });
    }
}
