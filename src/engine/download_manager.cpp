// The engine's frame: construction and settings, the reports of the transfer thread, and the
// bookkeeping of the files the transfers write.

#include "engine/download_manager.h"
#include "engine/download_manager_internals.h"
#include "engine/scheduler.h"
#include "engine/transfer.h"

#include "engine/curl_session.h"
#include "utils/file_cleanup.h"
#include "utils/segment_record.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QHostAddress>
#include <QSslCertificate>

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

namespace {

// Hosts that the environment's proxy never carries, besides those its no_proxy names.
constexpr const char* kLoopback = "localhost,127.0.0.0/8,::1";

QByteArray proxyUrlOf(const QNetworkProxy& proxy)
{
    QString host = proxy.hostName();
    // An IPv6 address has colons of its own, so without brackets the port after it could not be
    // told apart. A host already in brackets is left as it is.
    if (host.contains(QLatin1Char(':')) && !host.startsWith(QLatin1Char('[')))
        host = QLatin1Char('[') + host + QLatin1Char(']');
    // With socks5h, libcurl leaves the resolving of host names to the proxy; plain socks5 would
    // look them up on this machine.
    const QString scheme = proxy.type() == QNetworkProxy::Socks5Proxy ? QStringLiteral("socks5h") : QStringLiteral("http");
    return (scheme + QStringLiteral("://") + host + QLatin1Char(':') + QString::number(proxy.port())).toUtf8();
}

} // namespace

// A limit outside 1..6 is pulled to the nearer end: 0 becomes 1 and 10 becomes 6. `time` is kept
// as a reference, so it must outlive the manager. No session is made here; `_session` does that at
// its first call.
DownloadManager::DownloadManager(qint64 maxConcurrent, NodeCallback onNodeChanged_,
                                 std::function<void()> onQueueDrained_, TimeSource& time, QObject* parent)
    : QObject(parent),
      onNodeChanged(std::move(onNodeChanged_)),
      onQueueDrained(std::move(onQueueDrained_)),
      _maxConcurrent(std::clamp<qint64>(maxConcurrent, 1, 6)),
      _time(time)
{
}

DownloadManager::~DownloadManager()
{
    // Nothing is reported from a dying engine: the session ends its transfers quietly, and a
    // part that was being synced keeps its name, to be finished by the next run.
    _running = false;
    for (auto& [serial, t] : _transfers)
        t->dropQuietly();
    // `_disk` is declared after `_curl`, so plain member destruction would end the disk worker
    // first. Resetting here ends the session while the worker and the transfer records still
    // exist.
    _curl.reset();
}

CurlSession& DownloadManager::_session()
{
    if (!_curl) {
        _curl = std::make_unique<CurlSession>(this, [this] { _onSessionEvents(); });
        // A rate set before the session existed was only kept in `_maxRate`, so a new session has
        // to be given it here.
        _curl->setMaxRate(_maxRate);
    }
    return *_curl;
}

void DownloadManager::setConnectionsPerFile(int n)
{
    // 0 or less becomes 1, and 20 becomes 8.
    _connectionsPerFile = std::clamp(n, 1, maxConnectionsPerFile);
}

void DownloadManager::setFreeSpaceSource(std::shared_ptr<const FreeSpaceSource> source)
{
    _freeSpace = source ? std::move(source) : std::make_shared<StorageFreeSpaceSource>();
}

void DownloadManager::setMaxRate(qint64 bytesPerSecond)
{
    _maxRate = bytesPerSecond > 0 ? bytesPerSecond : 0;
    // No session is created merely to hold a limit; `_session` hands the rate over when it makes
    // one.
    if (_curl)
        _curl->setMaxRate(_maxRate);
}

// Looks the delay up by retry count: 0 gives 5 s, 1 gives 10 s, 4 gives 60 s, and so does each
// later retry. A negative count is treated as 0.
qint64 DownloadManager::retryDelayMs(int retriesScheduled)
{
    static constexpr qint64 delays[] = {5'000, 10'000, 20'000, 30'000, 60'000};
    if (retriesScheduled < 0)
        retriesScheduled = 0;
    // The bound must equal the number of entries in `delays`, or the lookup reads past the array
    // or leaves its last entries unused.
    return retriesScheduled < 5 ? delays[retriesScheduled] : 60'000;
}

void DownloadManager::_changed(DownloadNode& node)
{
    if (onNodeChanged)
        onNodeChanged(node);
}

void DownloadManager::_defer(std::function<void()> fn)
{
    // The queued connection makes `fn` run from the event loop even when asked for on this same
    // thread, after the current call has returned. With `this` as the context, Qt drops the call
    // if the manager is destroyed first.
    QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

void DownloadManager::setProxy(std::optional<QNetworkProxy> proxy)
{
    _proxy = std::move(proxy);
}

const QSslConfiguration& DownloadManager::tlsConfiguration() const
{
    // The default is read at the first call and then kept, so a later change of Qt's default is
    // not seen here.
    if (!_tlsConfiguration)
        _tlsConfiguration = QSslConfiguration::defaultConfiguration();
    return *_tlsConfiguration;
}

void DownloadManager::setTlsConfiguration(const QSslConfiguration& configuration)
{
    _tlsConfiguration = configuration;
    // Emptied first, so that authorities from an earlier configuration do not stay trusted after a
    // new one is set.
    _extraCaCertificates.clear();
    if (configuration == QSslConfiguration::defaultConfiguration())
        return; // the system's store alone
    // PEM blocks can simply follow one another, so all the authorities end up in one bundle.
    for (const QSslCertificate& certificate : configuration.caCertificates())
        _extraCaCertificates += certificate.toPem();
}

// How the next requests go out, by the settings as they are now.
std::shared_ptr<const TransferOptions> DownloadManager::_transferOptions()
{
    // Each call fills a new object that is handed out as const, so a setting changed later does
    // not alter the options a transfer already holds.
    auto options = std::make_shared<TransferOptions>();
    options->multiplexed = _connectionPolicy == ConnectionPolicy::multiplexed;
    options->caCertificates = _extraCaCertificates;
    options->syncToDisk = _syncToDisk;
    options->freeSpace = _freeSpace;
    // No proxy set and a proxy of type DefaultProxy mean the same thing: the environment decides.
    const bool system = !_proxy || _proxy->type() == QNetworkProxy::DefaultProxy;
    if (system) {
        // The environment's *_proxy variables, which never apply to loopback addresses.
        QByteArray noProxy = kLoopback;
        QByteArray fromEnvironment = qgetenv("no_proxy");
        if (fromEnvironment.isEmpty())
            fromEnvironment = qgetenv("NO_PROXY");
        if (!fromEnvironment.trimmed().isEmpty())
            noProxy += ',' + fromEnvironment.trimmed();
        options->noProxy = noProxy;
    } else if (_proxy->type() == QNetworkProxy::NoProxy) {
        options->proxy = QByteArray("");
    } else {
        options->proxy = proxyUrlOf(*_proxy);
        // Kept apart from the URL, in which characters such as '@' or ':' in a name or password
        // would need escaping.
        options->proxyUser = _proxy->user().toUtf8();
        options->proxyPassword = _proxy->password().toUtf8();
    }
    return options;
}

// ---------------------------------------------------------------------------------------------
// Reports of the transfer thread

void DownloadManager::_onSessionEvents()
{
    // `takeLastReports` calls this without checking for a session, and there is none until a
    // transfer has needed one.
    if (!_curl)
        return;
    const std::vector<TransferEvent> events = _curl->takeEvents();
    for (const TransferEvent& event : events) {
        // Looked up afresh for each event, since handling an earlier one of the same batch may
        // have changed the map. A report whose transfer is no longer there is skipped.
        auto it = _transfers.find(event.serial);
        if (it == _transfers.end())
            continue;
        Transfer* t = it->second.get();
        const bool reportOfBytes = event.kind == TransferEvent::Kind::head || event.kind == TransferEvent::Kind::progress;
        DownloadNode* node = t->node.get();
        // Late byte reports of an ended transfer must not touch its node any more. `done` and
        // `renamed` still pass, because the files and the record remain to be settled.
        if (reportOfBytes && t->ended)
            continue;
        // The node can disappear while its transfer runs; the first byte report after that ends
        // the transfer.
        if (reportOfBytes && !node) {
            _failTransfer(t, {.kind = FailureKind::nodeGone});
            continue;
        }
        switch (event.kind) {
        case TransferEvent::Kind::head:
            t->noteActivity();
            _onHead(node, event);
            break;
        case TransferEvent::Kind::progress:
            t->noteProgress(event);
            _onProgress(node, event);
            break;
        case TransferEvent::Kind::done:
            _onDone(t, event);
            break;
        case TransferEvent::Kind::renamed:
            _onRenamed(t, event);
            break;
        }
    }
}

bool DownloadManager::takeLastReports(int timeoutMs)
{
    // Negative values become 0, because -1 would make a QDeadlineTimer that never expires.
    const QDeadlineTimer deadline(std::max(timeoutMs, 0));
    for (;;) {
        // Reports are taken in before the deadline is looked at, so even a time-out of 0 handles
        // those already waiting.
        _onSessionEvents();
        // Given up but not yet reported done, or waiting for the final name: the transfer
        // thread owes a report. A running transfer is left to run.
        const bool owed = std::any_of(_transfers.begin(), _transfers.end(),
                                      [](const auto& entry) { return entry.second->owesReport(); });
        if (!owed) {
            // Deletions asked for are done before the program ends, even those whose answers no
            // event loop delivers any more.
            return _disk->drain(int(std::min<qint64>(deadline.remainingTime(), INT_MAX)));
        }
        // Without a session no report can come any more. Either way a report is still owed, so the
        // answer is false even if the disk worker finishes in the time left.
        if (!_curl || deadline.hasExpired()) {
            _disk->drain(int(std::min<qint64>(deadline.remainingTime(), INT_MAX)));
            return false;
        }
        // Waking up proves only that something was reported, perhaps by a running transfer, so the
        // loop checks again what is owed.
        _curl->waitForEvents(int(std::min<qint64>(deadline.remainingTime(), INT_MAX)));
    }
}

// ---------------------------------------------------------------------------------------------
// Files held by transfers and by finished rows

bool DownloadManager::_isHeldByFinishedRow(const QString& target) const
{
    return isHeldAsFinished && isHeldAsFinished(target);
}

// The first function runs on the disk worker and uses only its own copy of `path`; `then` gets the
// result back on this thread.
void DownloadManager::_measureOnDisk(const QString& path, std::function<void(qint64 size)> then)
{
    _disk->run(
        this,
        [path] {
            const QFileInfo info(path);
            // A folder at the path also gives -1, while an empty file gives 0, so callers can tell
            // an empty file from none.
            return info.isFile() ? info.size() : qint64(-1);
        },
        std::move(then));
}

void DownloadManager::_settleHeldTarget(DownloadNode* node, qint64 size)
{
    // The file is there, finished, under this node's name: as an import takes a file it finds
    // at a link's path. A partial file left from an earlier attempt has no use any more.
    const QString part = partialPathFor(*node->savePath);
    // The false flag spares the target, which belongs to the other row. A part that is busy is
    // left to whoever holds it.
    if (!_busyPaths.contains(part))
        _deleteOnDisk({{*node->savePath, false}});
    _takeAsThere(node, size);
}

void DownloadManager::_takeAsThere(DownloadNode* node, qint64 size)
{
    node->status = DownloadStatus::existing;
    node->progress = 1.0;
    node->speed = 0;
    node->totalBytes = size;
    node->receivedBytes = size;
    _retryTimers.erase(node->id);
    _retryCounts.remove(node->id);
    _largestParts.remove(node->id);
    // Told last, so that the callback sees the node with all its fields settled and its retry
    // bookkeeping gone.
    _changed(*node);
}

void DownloadManager::_deleteOnDisk(std::vector<std::pair<QString, bool>> paths, std::function<void()> then)
{
    // Held before the job is queued, so that `_isBusyPath` is already true for these files while
    // the deletion waits its turn.
    for (const auto& [savePath, withTarget] : paths)
        _holdPaths(savePath);
    // Each thread gets a list of its own: this copy goes to the worker, and `paths` itself moves
    // into the completion. The copy must be made before that move.
    std::vector<std::pair<QString, bool>> deleted = paths;
    _disk->run(
        this,
        [deleted = std::move(deleted)] {
            for (const auto& [savePath, withTarget] : deleted) {
                if (withTarget)
                    deleteDownloadFiles(savePath);
                else
                    deletePartialFiles(savePath);
            }
        },
        [this, paths = std::move(paths), then = std::move(then)] {
            // Released before `then` and `_pump` run, or a unit waiting for these files would
            // still find them busy.
            for (const auto& [savePath, withTarget] : paths)
                _releasePaths(savePath);
            if (then)
                then();
            // A unit may have waited for these files.
            if (_running)
                _pump();
        });
}

void DownloadManager::deleteFilesOf(const QString& savePath, bool target, bool partial)
{
    if (!target && !partial)
        return;
    // The hold covers all paths written for `savePath`, even when only one of the files is to be
    // deleted.
    _holdPaths(savePath);
    _disk->run(
        this,
        [savePath, target, partial] {
            if (target)
                deleteDownloadFile(savePath);
            if (partial)
                deletePartialFiles(savePath);
        },
        [this, savePath] {
            _releasePaths(savePath);
            if (_running)
                _pump();
        });
}

void DownloadManager::takeInPartSizes(const QList<DownloadNode*>& files, std::function<void(bool changed)> then)
{
    std::vector<NodeRef> nodes;
    std::vector<QString> parts;
    for (DownloadNode* file : files) {
        if (file->savePath && !isFinished(file->status) && file->receivedBytes == 0) {
            // A node may be deleted while the worker measures, so a reference is kept that gives
            // null by then. `nodes` and `parts` are filled together, and index i means the same
            // file in both.
            nodes.push_back(file->ref());
            parts.push_back(partialPathFor(*file->savePath));
        }
    }
    if (nodes.empty())
        return;
    _disk->run(
        this,
        [parts = std::move(parts)] {
            std::vector<qint64> sizes;
            sizes.reserve(parts.size());
            for (const QString& part : parts) {
                // A part fetched on several connections has holes: what its record lists counts.
                const QFileInfo info(part);
                // A part without a readable record counts with its full size, and a missing part
                // counts as 0, which the step back on this thread skips.
                sizes.push_back(info.isFile() ? recordedBytesBeside(part).value_or(info.size()) : 0);
            }
            return sizes;
        },
        [nodes = std::move(nodes), then = std::move(then)](std::vector<qint64> sizes) {
            bool any = false;
            for (std::size_t i = 0; i < nodes.size() && i < sizes.size(); ++i) {
                DownloadNode* node = nodes[i].get();
                // A transfer that began meanwhile knows better.
                if (!node || sizes[i] <= 0 || node->status == DownloadStatus::downloading || node->receivedBytes != 0)
                    continue;
                node->receivedBytes = sizes[i];
                // Without a known total there is no fraction to give. 30 MB of 120 MB gives 0.25,
                // and a part larger than the total is capped at 1.0.
                if (node->totalBytes > 0)
                    node->progress = std::min(1.0, double(sizes[i]) / double(node->totalBytes));
                any = true;
            }
            // `onNodeChanged` is not called for these nodes; the caller learns of the changes only
            // through `any`.
            if (then)
                then(any);
        });
}

void DownloadManager::failFile(DownloadNode* file, FailureReason reason, const QString& detail)
{
    file->status = DownloadStatus::error;
    file->failure = reason;
    file->failureDetail = detail;
    file->retryAt = 0;
    file->speed = 0;
    _changed(*file);
}

bool DownloadManager::_isBusyPath(const DownloadNode* node) const
{
    // Without a save path a node has no files that could collide with another writer's.
    if (!node->savePath)
        return false;
    const QStringList paths = engine_paths::writtenPaths(*node->savePath);
    return std::any_of(paths.begin(), paths.end(), [this](const QString& p) { return _busyPaths.contains(p); });
}

// Holds are counted, so each one needs its own `_releasePaths` with the same `savePath`, from
// which both derive the same paths.
void DownloadManager::_holdPaths(const QString& savePath)
{
    for (const QString& path : engine_paths::writtenPaths(savePath))
        _busyPaths[path] += 1;
}

void DownloadManager::_releasePaths(const QString& savePath)
{
    for (const QString& path : engine_paths::writtenPaths(savePath)) {
        // A path held twice goes from 2 to 1 and stays busy; the second release brings it to 0 and
        // erases it. Erasing matters because `_isBusyPath` asks only whether the entry exists. A
        // path that is not held is passed over.
        if (auto it = _busyPaths.find(path); it != _busyPaths.end() && --it.value() <= 0)
            _busyPaths.erase(it);
    }
}
