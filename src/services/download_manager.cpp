#include "services/download_manager.h"

#include "services/course_url_parser.h"
#include "utils/file_cleanup.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

constexpr qint64 kReadBufferSize = 256 * 1024;
// Bounds what Qt buffers per transfer, whatever the line speed.
constexpr qint64 kReplyBufferSize = 2 * 1024 * 1024;
constexpr int kMaxRedirects = 5;
constexpr qint64 kMaxSpeed = qint64(1) << 40;
constexpr qint64 kClearWaitMs = 150;
// Qt opens at most six HTTP/1.1 connections per host and client and queues further requests.
constexpr int kTransfersPerClient = 6;
// Write-back of a transfer's data is started every this many bytes.
constexpr qint64 kWriteBackStep = 8 * 1024 * 1024;

const QString kPausedByUser = QStringLiteral("paused-by-user");
const QString kDeletedByUser = QStringLiteral("deleted-by-user");

// The system's proxy settings, except for loopback addresses, which are never proxied.
class SystemProxyFactory final : public QNetworkProxyFactory
{
public:
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override
    {
        const QString host = query.peerHostName();
        const QHostAddress address(host);
        if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0
            || (!address.isNull() && address.isLoopback()))
            return {QNetworkProxy(QNetworkProxy::NoProxy)};
        return systemProxyForQuery(query);
    }
};

// Keeps no cookie and sends none: a download carries no header but those the engine sets.
class NoCookieJar final : public QNetworkCookieJar
{
public:
    QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
    bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
};

bool isWaitingStatus(DownloadStatus s)
{
    return s == DownloadStatus::queued || s == DownloadStatus::paused;
}

// "bytes 100-199/1000" -> 100; "bytes */1000" or garbage -> -1.
qint64 contentRangeStart(const QByteArray& header)
{
    QByteArray v = header.trimmed();
    if (!v.startsWith("bytes"))
        return -1;
    v = v.mid(5).trimmed();
    const int dash = v.indexOf('-');
    if (dash <= 0)
        return -1;
    bool ok = false;
    const qint64 start = v.left(dash).trimmed().toLongLong(&ok);
    return ok ? start : -1;
}

// The total of a Content-Range header ("bytes x-y/N" or "bytes */N"); -1 when not a number.
qint64 contentRangeTotal(const QByteArray& header)
{
    const int slash = header.lastIndexOf('/');
    if (slash < 0)
        return -1;
    bool ok = false;
    const qint64 total = header.mid(slash + 1).trimmed().toLongLong(&ok);
    return ok ? total : -1;
}

// Network failures that are worth an automatic retry.
bool isNetworkError(QNetworkReply::NetworkError e)
{
    switch (e) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
        return true;
    default:
        return false;
    }
}

bool isExpiredLinkStatus(int status) { return status == 403 || status == 410; }

// A strong entity tag is quoted; a weak one ("W/...") cannot be used with If-Range.
bool isStrongEtag(const QByteArray& tag)
{
    return tag.size() >= 2 && tag.startsWith('"') && tag.endsWith('"');
}

// What names the version of the file an answer carries, for a later If-Range: its strong ETag,
// else its Last-Modified date; none when it gives neither.
std::optional<QString> validatorOf(const QNetworkReply* reply)
{
    const QByteArray etag = reply->rawHeader("ETag").trimmed();
    if (isStrongEtag(etag))
        return QString::fromLatin1(etag);
    const QByteArray date = reply->rawHeader("Last-Modified").trimmed();
    if (!date.isEmpty())
        return QString::fromLatin1(date);
    return std::nullopt;
}

// True when the answer names another version than `validator`, comparing like with like. A
// server that ignores If-Range gives itself away this way.
bool namesAnotherVersion(const std::optional<QString>& validator, const QNetworkReply* reply)
{
    if (!validator)
        return false;
    if (validator->startsWith(QLatin1Char('"'))) {
        const QByteArray etag = reply->rawHeader("ETag").trimmed();
        return isStrongEtag(etag) && QString::fromLatin1(etag) != *validator;
    }
    const QByteArray date = reply->rawHeader("Last-Modified").trimmed();
    return !date.isEmpty() && QString::fromLatin1(date) != *validator;
}

// A validator may come from the queue file: only printable Latin-1 text goes into a header.
bool isSendable(const QString& validator)
{
    for (const QChar c : validator) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c.unicode() > 0xff)
            return false;
    }
    return !validator.isEmpty();
}

// Starts writing a range of the file back to disk without waiting for it, so that dirty pages
// never pile up and the sync before the rename has little left to do.
void startWriteBack(int fd, qint64 offset, qint64 length)
{
#ifdef Q_OS_LINUX
    // Only a hint: a failure shows up at the final sync.
    if (fd >= 0 && length > 0)
        ::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
#else
    Q_UNUSED(fd);
    Q_UNUSED(offset);
    Q_UNUSED(length);
#endif
}

// Waits until the file's data is on disk; false when the system cannot make it so.
bool syncData(int fd)
{
#ifdef Q_OS_UNIX
    if (fd < 0)
        return false;
    int rc = 0;
    do {
#ifdef Q_OS_LINUX
        rc = ::fdatasync(fd);
#else
        rc = ::fsync(fd);
#endif
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
#else
    Q_UNUSED(fd);
    return true;
#endif
}

// Makes a rename inside `folder` survive a power cut. Best effort: not every file system can
// sync a folder, and the file's data is already on disk.
void syncFolder(const QString& folder)
{
#ifdef Q_OS_UNIX
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
#else
    Q_UNUSED(folder);
#endif
}

// POSIX rename semantics: an existing target is replaced.
bool renameReplacing(const QString& from, const QString& to)
{
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

} // namespace

// Why the engine itself ended a transfer, recorded before the reply is aborted.
enum class DownloadManager::_Failure {
    none,
    cancelled,      // the cancel token was cancelled (pause or delete)
    stalled,        // nothing received for the stall time-out: a receive time-out
    shortBody,      // the body ended before the announced size: a dropped connection
    badStatus,      // a non-2xx answer
    badRange,       // a range answer that cannot be placed in the file
    restart,        // the server ignored the offset: the transfer starts again from zero
    fileError,      // creating, opening, writing, closing or renaming failed
    noUrl,
    nodeGone,       // the node left the tree while its transfer ran
    rangeComplete,  // 416 and the partial file already holds the whole file
};

struct DownloadManager::_CancelToken
{
    bool cancelled = false;
    QString reason;
    std::function<void()> abort;

    void cancel(const QString& why)
    {
        if (cancelled)
            return;
        cancelled = true;
        reason = why;
        if (abort)
            abort();
    }
};

struct DownloadManager::_Transfer
{
    quint64 serial = 0;
    NodeRef node;
    QString id;
    QString target;
    QString partPath;
    std::shared_ptr<_CancelToken> token;
    std::function<void()> done;
    QFile file;
    QPointer<QNetworkReply> reply;
    _Client* client = nullptr;
    qint64 offset = 0;
    qint64 fileEnd = 0;       // length of the partial file
    qint64 writeBackFrom = 0; // write-back has been started for the bytes before this
    bool headHandled = false;
    bool headOk = false;
    int httpStatus = 0;
    int restarts = 0;
    _Failure reason = _Failure::none;
    qint64 lastActivity = 0;
    TimerHandle watchdog;
    bool ended = false;
};

// One HTTP client and how many transfers it carries now.
struct DownloadManager::_Client
{
    QNetworkAccessManager access;
    int transfers = 0;
    // A connection of this client failed: it takes no new transfer, and goes once idle.
    bool retired = false;
};

struct DownloadManager::_UnitRun
{
    quint64 serial = 0;
    QString key;
    QList<NodeRef> nodes;
    int pending = 0;
};

// What one clearAndDelete deletes and forgets when its wait is over.
struct DownloadManager::_ClearJob
{
    std::vector<std::optional<QString>> paths;
    std::vector<std::pair<QString, std::shared_ptr<_CancelToken>>> cancelled;
    std::vector<quint64> stoppedRuns;
    std::function<void()> done;
};

qint64 DownloadManager::_SpeedTracker::update(qint64 receivedBytes, qint64 nowMs)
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

DownloadManager::DownloadManager(qint64 maxConcurrent, NodeCallback onNodeChanged_,
                                 std::function<void()> onQueueDrained_, TimeSource& time, QObject* parent)
    : QObject(parent),
      onNodeChanged(std::move(onNodeChanged_)),
      onQueueDrained(std::move(onQueueDrained_)),
      _maxConcurrent(std::clamp<qint64>(maxConcurrent, 1, 6)),
      _time(time),
      _readBuffer(kReadBufferSize)
{
}

DownloadManager::~DownloadManager()
{
    // Close every transfer quietly: nothing is reported from a dying engine.
    _running = false;
    for (auto& [serial, t] : _transfers) {
        t->ended = true;
        if (t->reply) {
            QObject::disconnect(t->reply, nullptr, this, nullptr);
            t->reply->abort();
            t->reply->deleteLater();
        }
        t->file.close();
    }
}

qint64 DownloadManager::retryDelayMs(int retriesScheduled)
{
    static constexpr qint64 delays[] = {5'000, 10'000, 20'000, 30'000, 60'000};
    if (retriesScheduled < 0)
        retriesScheduled = 0;
    return retriesScheduled < 5 ? delays[retriesScheduled] : 60'000;
}

void DownloadManager::_changed(DownloadNode& node)
{
    if (onNodeChanged)
        onNodeChanged(node);
}

void DownloadManager::_defer(std::function<void()> fn)
{
    QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

namespace {

void applyProxy(QNetworkAccessManager& access, const std::optional<QNetworkProxy>& proxy)
{
    if (proxy)
        access.setProxy(*proxy); // also drops a factory set before
    else
        access.setProxyFactory(new SystemProxyFactory);
}

} // namespace

void DownloadManager::setProxy(std::optional<QNetworkProxy> proxy)
{
    _proxy = std::move(proxy);
    for (const auto& client : _clients)
        applyProxy(client->access, _proxy);
}

// The first client with room for one more transfer, a new one when all are full.
DownloadManager::_Client* DownloadManager::_acquireClient()
{
    for (const auto& client : _clients) {
        if (!client->retired && client->transfers < kTransfersPerClient) {
            ++client->transfers;
            return client.get();
        }
    }
    auto client = std::make_unique<_Client>();
    applyProxy(client->access, _proxy);
    client->access.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    client->access.setCookieJar(new NoCookieJar);
    client->transfers = 1;
    _clients.push_back(std::move(client));
    return _clients.back().get();
}

void DownloadManager::_releaseClient(_Transfer* t)
{
    _Client* client = std::exchange(t->client, nullptr);
    if (!client || --client->transfers > 0 || !client->retired)
        return;
    const auto it = std::find_if(_clients.begin(), _clients.end(), [client](const auto& c) { return c.get() == client; });
    if (it == _clients.end())
        return;
    // Its replies' handlers may be on the stack: the client goes from the event loop.
    std::shared_ptr<_Client> gone(std::move(*it));
    _clients.erase(it);
    _defer([gone]() {});
}

namespace {

// Every file that a transfer of `savePath` writes: the target and its partial companion. A node
// named like another node's partial file shares a file with it.
QStringList writtenPaths(const QString& savePath)
{
    return {savePath, partialPathFor(savePath)};
}

} // namespace

bool DownloadManager::_isHeldTarget(const QString& target) const
{
    return isHeldAsFinished && isHeldAsFinished(target) && QFileInfo(target).isFile();
}

bool DownloadManager::_settleHeldTarget(DownloadNode* node)
{
    if (!node->savePath || !_isHeldTarget(*node->savePath))
        return false;
    // The file is there, finished, under this node's name: as an import takes a file it finds
    // at a link's path. A partial file left from an earlier attempt has no use any more.
    const QString part = partialPathFor(*node->savePath);
    if (!_busyPaths.contains(part))
        deleteDownloadFile(part);
    const qint64 size = QFileInfo(*node->savePath).size();
    node->status = DownloadStatus::existing;
    node->progress = 1.0;
    node->speed = 0;
    node->totalBytes = size;
    node->receivedBytes = size;
    _retryTimers.erase(node->id);
    _retryCounts.remove(node->id);
    _changed(*node);
    return true;
}

bool DownloadManager::_isBusyPath(const DownloadNode* node) const
{
    if (!node->savePath)
        return false;
    const QStringList paths = writtenPaths(*node->savePath);
    return std::any_of(paths.begin(), paths.end(), [this](const QString& p) { return _busyPaths.contains(p); });
}

void DownloadManager::_holdPaths(const QString& savePath)
{
    for (const QString& path : writtenPaths(savePath))
        _busyPaths[path] += 1;
}

void DownloadManager::_releasePaths(const QString& savePath)
{
    for (const QString& path : writtenPaths(savePath)) {
        if (auto it = _busyPaths.find(path); it != _busyPaths.end() && --it.value() <= 0)
            _busyPaths.erase(it);
    }
}

// ---------------------------------------------------------------------------------------------
// Scheduling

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
    const QList<QueueUnit> units = buildQueueUnits();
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
    std::vector<std::shared_ptr<_CancelToken>> tokens;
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
        std::shared_ptr<_CancelToken> token = it->second;
        token->cancel(kDeletedByUser);
    }
    bool hadRetry = false;
    if (auto it = _retryTimers.find(id); it != _retryTimers.end()) {
        hadRetry = it->second.isPending();
        _retryTimers.erase(it);
    }
    _retryCounts.remove(id);
    // A pending retry may have been all that kept the run alive; let a later pass decide.
    if (hadRetry && _running)
        _defer([this] { _pump(); });
}

void DownloadManager::clearAndDelete(const QList<DownloadNode*>& files, std::function<void()> done)
{
    // What this stop cancels is all the wait may forget later: transfers and units started
    // during the wait belong to a new run and stay in hand.
    std::vector<std::pair<QString, std::shared_ptr<_CancelToken>>> cancelled(_cancelTokens.begin(),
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
    _ClearJob job{std::move(paths), std::move(cancelled), std::move(stoppedRuns), std::move(done)};
    _clearWaits.emplace(serial, _time.after(kClearWaitMs, this, [this, serial, job = std::move(job)]() mutable {
        _finishClear(serial, std::move(job));
    }));
}

void DownloadManager::_finishClear(quint64 serial, _ClearJob clear)
{
    // Moving the handle out keeps it alive until this call returns.
    TimerHandle fired;
    if (auto it = _clearWaits.find(serial); it != _clearWaits.end()) {
        fired = std::move(it->second);
        _clearWaits.erase(it);
    }

    for (const auto& path : clear.paths) {
        // A file that a finished row holds stays: a twin's, or one that finished meanwhile.
        if (path && isHeldAsFinished && isHeldAsFinished(*path))
            deleteDownloadFile(partialPathFor(*path));
        else
            deleteDownloadFiles(path);
    }
    for (const auto& path : clear.paths) {
        if (path)
            _releasePaths(*path);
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
    if (clear.done)
        clear.done();
    // A run started during the wait may have units that waited for these files.
    if (_running)
        _pump();
}

void DownloadManager::_pump()
{
    if (!_running)
        return;
    const QList<QueueUnit> units = buildQueueUnits();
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
        if (unit.isEmpty())
            continue;
        bool waiting = false;
        bool blocked = false;
        for (const DownloadNode* node : unit) {
            if (isWaitingStatus(node->status)) {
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
    auto owned = std::make_unique<_UnitRun>();
    _UnitRun* run = owned.get();
    run->serial = ++_serial;
    run->key = unit.first()->id;
    for (DownloadNode* node : unit)
        run->nodes.append(node->ref());
    _unitRuns.emplace(run->serial, std::move(owned));
    _activeUnits.insert(run->key);

    QList<DownloadNode*> wave;
    for (DownloadNode* node : unit) {
        if (isWaitingStatus(node->status))
            wave.append(node);
    }
    _startWave(run, wave, &DownloadManager::_afterFirstWave);
}

// Starts the transfers of `nodes` at once and continues with `next` when all have ended.
void DownloadManager::_startWave(_UnitRun* run, const QList<DownloadNode*>& nodes,
                                 void (DownloadManager::*next)(_UnitRun*))
{
    const quint64 serial = run->serial;
    auto finishOne = [this, serial, next]() {
        auto it = _unitRuns.find(serial);
        if (it == _unitRuns.end())
            return;
        _UnitRun* r = it->second.get();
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
        // Another row's finished file is never written over: this node takes it as its own.
        if (_settleHeldTarget(node))
            continue;
        // Two nodes of one wave may write the same file; the second waits for a later pass.
        if (node->savePath) {
            const QStringList paths = writtenPaths(*node->savePath);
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

void DownloadManager::_afterFirstWave(_UnitRun* run)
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
            for (const QueueUnit& unit : buildQueueUnits()) {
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

void DownloadManager::_endUnit(_UnitRun* run)
{
    const QString key = run->key;
    _unitRuns.erase(run->serial);
    _activeUnits.remove(key);
    if (_running)
        _pump();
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
        if (n && !isFinished(n->status)) {
            n->status = DownloadStatus::queued;
            _changed(*n);
        }
        _pump();
    });
}

// ---------------------------------------------------------------------------------------------
// Transfer of one file

qint64 DownloadManager::_extractTotalLength(const QNetworkReply* response, qint64 offset)
{
    if (!response)
        return 0;
    // "bytes 100-999/1000" gives 1000; a total of "*" falls through to the length.
    if (const qint64 total = contentRangeTotal(response->rawHeader("Content-Range")); total >= 0)
        return total;
    bool ok = false;
    const qint64 length = response->rawHeader("Content-Length").trimmed().toLongLong(&ok);
    if (!ok)
        return 0;
    return offset > 0 ? offset + length : length;
}

DownloadManager::_ReplyVerdict DownloadManager::_judgeReply(QNetworkReply::NetworkError error, int httpStatus)
{
    if (isExpiredLinkStatus(httpStatus))
        return {.retry = false, .expired = true};
    if (httpStatus != 0)
        return {};
    // A redirect from https to http is refused by the redirect policy: a download that left TLS
    // could be tampered with on its way. Trying again would only be refused again.
    if (error == QNetworkReply::InsecureRedirectError)
        return {};
    return {.retry = isNetworkError(error), .expired = false};
}

void DownloadManager::_downloadFile(DownloadNode* node, std::function<void()> done)
{
    if (!node->savePath) {
        node->status = DownloadStatus::error;
        _changed(*node);
        done();
        return;
    }

    auto owned = std::make_unique<_Transfer>();
    _Transfer* t = owned.get();
    t->serial = ++_serial;
    t->node = node->ref();
    t->id = node->id;
    t->target = *node->savePath;
    t->partPath = partialPathFor(t->target);
    t->done = std::move(done);
    t->token = std::make_shared<_CancelToken>();
    t->token->abort = [this, serial = t->serial]() {
        auto it = _transfers.find(serial);
        if (it != _transfers.end() && !it->second->ended)
            _abortWith(it->second.get(), _Failure::cancelled);
    };
    _transfers.emplace(t->serial, std::move(owned));
    _cancelTokens[t->id] = t->token;
    _holdPaths(t->target);

    node->status = DownloadStatus::downloading;
    _changed(*node);
    if (t->ended)
        return;

    if (!QDir().mkpath(QFileInfo(t->target).absolutePath()))
        return _failTransfer(t, _Failure::fileError);

    const QFileInfo part(t->partPath);
    t->offset = part.exists() ? part.size() : 0;
    node->receivedBytes = t->offset;
    _speedTrackers.insert_or_assign(t->id, _SpeedTracker(t->offset, _time.now()));
    _changed(*node);
    if (t->ended)
        return;

    t->file.setFileName(t->partPath);
    const QIODevice::OpenMode mode = t->offset > 0 ? (QIODevice::WriteOnly | QIODevice::Append)
                                                   : (QIODevice::WriteOnly | QIODevice::Truncate);
    if (!t->file.open(mode | QIODevice::Unbuffered))
        return _failTransfer(t, _Failure::fileError);
    t->fileEnd = t->writeBackFrom = t->offset;

    if (!node->url || node->url->isEmpty())
        return _failTransfer(t, _Failure::noUrl);

    _sendRequest(t);
}

void DownloadManager::_sendRequest(_Transfer* t)
{
    DownloadNode* node = t->node.get();
    if (!node)
        return _failTransfer(t, _Failure::nodeGone);

    // The URL the link's names were taken from, so that the file asked for is the file named.
    QNetworkRequest request(CourseUrlParser::urlFromLink(*node->url));
    request.setMaximumRedirectsAllowed(kMaxRedirects);
    // A compressed body would be decoded by Qt and break every byte offset of a resume.
    request.setRawHeader("Accept-Encoding", "identity");
    request.setSslConfiguration(_tlsConfiguration);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute,
                         _connectionPolicy == ConnectionPolicy::multiplexed);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    if (t->offset > 0) {
        request.setRawHeader("Range", "bytes=" + QByteArray::number(t->offset) + '-');
        // The part holds bytes of one version of the file: if the server's file has changed
        // since, it answers with the whole new file instead of the rest of the old one.
        if (node->validator && isSendable(*node->validator))
            request.setRawHeader("If-Range", node->validator->toLatin1());
    }

    t->headHandled = false;
    t->headOk = false;
    t->httpStatus = 0;
    // A restarted transfer keeps its client, and with it its place.
    if (!t->client)
        t->client = _acquireClient();
    QNetworkReply* reply = t->client->access.get(request);
    t->reply = reply;
    reply->setReadBufferSize(kReplyBufferSize);

    // No client carries more transfers than Qt sends at once, so no request waits in Qt's
    // queue: the receive time-out starts now, and a connection that never comes up times out
    // too. Qt does not report every step of every request (one multiplexed over HTTP/2 need
    // not see requestSent), so the hooks below only move the start on.
    _armWatchdog(t);
    connect(reply, &QNetworkReply::socketStartedConnecting, this, [this, t]() { _armWatchdog(t); });
    connect(reply, &QNetworkReply::requestSent, this, [this, t]() { _armWatchdog(t); });
    connect(reply, &QNetworkReply::redirected, this, [this, t](const QUrl&) { _armWatchdog(t); });
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, t, reply]() {
        if (t->reply == reply)
            _onResponseHead(t);
    });
    connect(reply, &QIODevice::readyRead, this, [this, t, reply]() {
        if (t->reply == reply)
            _onReadyRead(t);
    });
    connect(reply, &QNetworkReply::finished, this, [this, t, reply]() {
        if (t->reply == reply)
            _onFinished(t);
    });
}

void DownloadManager::_armWatchdog(_Transfer* t)
{
    t->lastActivity = _time.now();
    if (!t->watchdog.isPending())
        t->watchdog = _time.after(_stallTimeoutMs, this, [this, t]() { _checkStall(t); });
}

void DownloadManager::_checkStall(_Transfer* t)
{
    if (t->ended)
        return;
    const qint64 idle = _time.now() - t->lastActivity;
    if (idle >= _stallTimeoutMs)
        return _abortWith(t, _Failure::stalled);
    t->watchdog = _time.after(_stallTimeoutMs - idle, this, [this, t]() { _checkStall(t); });
}

void DownloadManager::_abortWith(_Transfer* t, _Failure reason)
{
    // The reason is recorded first: abort() reports synchronously.
    if (t->reason == _Failure::none)
        t->reason = reason;
    if (t->reply && t->reply->isRunning()) {
        t->reply->abort();
        return;
    }
    _conclude(t);
}

void DownloadManager::_onResponseHead(_Transfer* t)
{
    QNetworkReply* reply = t->reply;
    if (t->headHandled || !reply || t->ended)
        return;
    const QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!statusAttr.isValid())
        return;
    const int status = statusAttr.toInt();
    // An intermediate redirect answer: Qt follows it, the final answer comes later.
    if (status >= 300 && status < 400
        && (reply->hasRawHeader("Location")
            || reply->attribute(QNetworkRequest::RedirectionTargetAttribute).isValid()))
        return;
    t->headHandled = true;
    t->httpStatus = status;
    t->lastActivity = _time.now();
    DownloadNode* node = t->node.get();
    if (!node)
        return _abortWith(t, _Failure::nodeGone);

    // Any other answer is judged here, at its head: its body is never read (it may trickle, or
    // never come), so that the node leaves `downloading` at once and an expired link is reported
    // while the answer is fresh.
    if (status == 416 && t->offset > 0) {
        const qint64 total = contentRangeTotal(reply->rawHeader("Content-Range"));
        if ((total >= 0 && total < t->offset) || namesAnotherVersion(node->validator, reply)) {
            // The part is longer than the server's file, or holds another version of it: it
            // can never be finished, so the file starts again from zero.
            if (t->restarts == 0) {
                if (!_truncatePart(t))
                    return _abortWith(t, _Failure::fileError);
                return _abortWith(t, _Failure::restart);
            }
        } else if (total == t->offset) {
            // The partial file already holds the whole file.
            node->totalBytes = t->offset;
            t->reason = _Failure::rangeComplete;
            return _conclude(t);
        }
    }
    // Only 200 and 206 carry the file. Any other answer, a 204 or 202 too, leaves the part as
    // it is and ends in error.
    if (status != 200 && status != 206) {
        t->reason = _Failure::badStatus;
        return _conclude(t);
    }

    const QByteArray contentRange = reply->rawHeader("Content-Range");
    if (status == 206) {
        const qint64 start = contentRangeStart(contentRange);
        const bool otherVersion = t->offset > 0 && namesAnotherVersion(node->validator, reply);
        if (start != t->offset || otherVersion) {
            if (start == 0 && t->offset > 0) {
                // The range was ignored but the answer starts at zero: keep it, drop the old part.
                if (!_truncatePart(t))
                    return _abortWith(t, _Failure::fileError);
            } else if (t->offset > 0 && t->restarts == 0) {
                // A range elsewhere, or of another version, cannot be placed: start the file
                // again from zero.
                if (!_truncatePart(t))
                    return _abortWith(t, _Failure::fileError);
                return _abortWith(t, _Failure::restart);
            } else {
                return _abortWith(t, _Failure::badRange);
            }
        }
    } else if (t->offset > 0) {
        // A whole-file answer to a range request: restart the partial file from zero.
        if (!_truncatePart(t))
            return _abortWith(t, _Failure::fileError);
    }
    // A file started from zero takes the version of this answer; a resume keeps the version of
    // its part, or learns one if it had none.
    if (t->offset == 0 || !node->validator)
        node->validator = validatorOf(reply);
    if (t->offset == 0 && node->receivedBytes != 0) {
        node->receivedBytes = 0;
        node->progress = 0.0;
        _speedTrackers.insert_or_assign(t->id, _SpeedTracker(0, _time.now()));
    }
    node->totalBytes = _extractTotalLength(reply, t->offset);
    t->headOk = true;
}

// Starts the partial file again from zero; the version it held goes with its bytes.
bool DownloadManager::_truncatePart(_Transfer* t)
{
    t->offset = 0;
    t->fileEnd = t->writeBackFrom = 0;
    if (DownloadNode* node = t->node.get())
        node->validator.reset();
    return t->file.resize(0);
}

bool DownloadManager::_writeAvailable(_Transfer* t)
{
    QNetworkReply* reply = t->reply;
    DownloadNode* node = t->node.get();
    if (!node) {
        _abortWith(t, _Failure::nodeGone);
        return false;
    }
    qint64 written = 0;
    for (;;) {
        const qint64 n = reply->read(_readBuffer.data(), qint64(_readBuffer.size()));
        if (n <= 0)
            break;
        if (t->file.write(_readBuffer.data(), n) != n) {
            _abortWith(t, _Failure::fileError);
            return false;
        }
        written += n;
    }
    if (written == 0)
        return true;
    t->fileEnd += written;
    if (_syncToDisk && t->fileEnd - t->writeBackFrom >= kWriteBackStep) {
        startWriteBack(t->file.handle(), t->writeBackFrom, t->fileEnd - t->writeBackFrom);
        t->writeBackFrom = t->fileEnd;
    }
    node->receivedBytes += written;
    // Data arrived: should this connection fail too, its retry waits the first delay again.
    _retryCounts.remove(t->id);
    if (node->totalBytes > 0)
        node->progress = double(node->receivedBytes) / double(node->totalBytes);
    if (auto it = _speedTrackers.find(t->id); it != _speedTrackers.end())
        node->speed = it->second.update(node->receivedBytes, _time.now());
    _changed(*node);
    return !t->ended;
}

void DownloadManager::_onReadyRead(_Transfer* t)
{
    if (t->ended)
        return;
    _armWatchdog(t);
    if (!t->headHandled) {
        _onResponseHead(t);
        if (t->ended || !t->headHandled)
            return;
    }
    if (!t->headOk) {
        // Error pages and redirect bodies never reach the file.
        if (t->reply)
            t->reply->skip(t->reply->bytesAvailable());
        return;
    }
    _writeAvailable(t);
}

void DownloadManager::_onFinished(_Transfer* t)
{
    if (t->ended)
        return;
    t->watchdog.cancel();
    if (t->reason == _Failure::none) {
        if (!t->headHandled)
            _onResponseHead(t);
        if (t->ended)
            return;
        if (t->reason == _Failure::none && t->headOk && t->reply->error() == QNetworkReply::NoError
            && !_writeAvailable(t))
            return;
    }
    _conclude(t);
}

// Decides how a transfer ends once its reply is over (or was never sent).
void DownloadManager::_conclude(_Transfer* t)
{
    if (t->ended)
        return;
    QNetworkReply* reply = t->reply;
    switch (t->reason) {
    case _Failure::none:
        break;
    case _Failure::restart:
        if (reply) {
            QObject::disconnect(reply, nullptr, this, nullptr);
            reply->deleteLater();
            t->reply = nullptr;
        }
        t->reason = _Failure::none;
        ++t->restarts;
        return _sendRequest(t);
    case _Failure::rangeComplete:
        return _completeTransfer(t);
    default:
        return _failTransfer(t, t->reason);
    }
    if (reply && reply->error() != QNetworkReply::NoError)
        return _failTransfer(t, _Failure::none);

    DownloadNode* node = t->node.get();
    if (!node)
        return _failTransfer(t, _Failure::nodeGone);
    // A body that stops short of its announced size is a dropped connection, not a file.
    if (node->totalBytes > 0 && node->receivedBytes < node->totalBytes)
        return _failTransfer(t, _Failure::shortBody);
    _completeTransfer(t);
}

void DownloadManager::_completeTransfer(_Transfer* t)
{
    // Judged: a stop or delete from inside the reports below no longer changes the outcome.
    t->token->abort = nullptr;
    // The data reaches the disk before the file takes its final name, so that after a power
    // cut a file under its final name is whole.
    bool fileOk = t->file.error() == QFileDevice::NoError && (!_syncToDisk || syncData(t->file.handle()));
    t->file.close();
    // A failed flush or close is reported here (a successful close clears earlier errors).
    fileOk = fileOk && t->file.error() == QFileDevice::NoError;
    if (!fileOk)
        return _failTransfer(t, _Failure::fileError);
    if (DownloadNode* node = t->node.get(); node && _isHeldTarget(t->target)) {
        // A finished row took this target while the transfer ran: its file stays, this copy
        // goes, and the node takes the file that is there.
        deleteDownloadFile(t->partPath);
        _settleHeldTarget(node);
        return _endTransfer(t);
    }
    if (!renameReplacing(t->partPath, t->target))
        return _failTransfer(t, _Failure::fileError);
    if (_syncToDisk)
        syncFolder(QFileInfo(t->target).absolutePath());
    if (DownloadNode* node = t->node.get()) {
        node->status = DownloadStatus::completed;
        node->progress = 1.0;
        node->speed = 0;
        _retryCounts.remove(t->id);
        _changed(*node);
    }
    _endTransfer(t);
}

void DownloadManager::_failTransfer(_Transfer* t, _Failure failure)
{
    if (t->ended)
        return;
    t->file.close();
    DownloadNode* node = t->node.get();
    if (!node || failure == _Failure::nodeGone)
        return _endTransfer(t);

    const bool cancelled = t->token->cancelled || failure == _Failure::cancelled;
    // Judged: a stop or delete from inside the reports below no longer changes the outcome.
    t->token->abort = nullptr;
    node->speed = 0;
    if (cancelled) {
        node->status = DownloadStatus::paused;
        _changed(*node);
        return _endTransfer(t);
    }

    node->status = DownloadStatus::error;
    _changed(*node);

    bool retry = false;
    bool expired = false;
    switch (failure) {
    case _Failure::stalled:
    case _Failure::shortBody:
        retry = true;
        break;
    case _Failure::badStatus:
        // Refused at its head: the reply's own error only says that it was aborted.
        expired = _judgeReply(QNetworkReply::NoError, t->httpStatus).expired;
        break;
    case _Failure::none:
        if (t->reply)
            retry = _judgeReply(t->reply->error(), 0).retry;
        break;
    default:
        break;
    }
    // Qt may keep a broken connection (a proxy tunnel dropped before it was up leaves it
    // waiting for good): the retry starts on a fresh client.
    if (retry && t->client)
        t->client->retired = true;
    if (retry && !t->ended)
        _scheduleRetry(node);
    const NodeRef ref = t->node;
    _endTransfer(t);
    if (expired && onExpiredLink) {
        if (DownloadNode* n = ref.get())
            onExpiredLink(*n);
    }
}

void DownloadManager::_endTransfer(_Transfer* t)
{
    if (t->ended)
        return;
    t->ended = true;
    t->watchdog.cancel();
    t->file.close();
    if (t->reply) {
        QObject::disconnect(t->reply, nullptr, this, nullptr);
        // A reply judged at its head is aborted from the event loop: what Qt has already queued
        // for it (the end of a short error page) comes first, and a reply that has ended by then
        // is not aborted twice over.
        _defer([reply = t->reply]() {
            if (!reply)
                return;
            if (reply->isRunning())
                reply->abort();
            reply->deleteLater();
        });
        t->reply = nullptr;
    }
    _releaseClient(t);
    if (auto it = _cancelTokens.find(t->id); it != _cancelTokens.end() && it->second == t->token)
        _cancelTokens.erase(it);
    _speedTrackers.erase(t->id);
    _releasePaths(t->target);
    std::function<void()> done = std::move(t->done);
    // The transfer's own handlers may still be on the stack: free it from the event loop.
    auto found = _transfers.find(t->serial);
    if (found != _transfers.end()) {
        _endedTransfers.push_back(std::move(found->second));
        _transfers.erase(found);
        if (_endedTransfers.size() == 1)
            _defer([this]() { _endedTransfers.clear(); });
    }
    if (done)
        done();
}
