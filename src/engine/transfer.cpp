// One file's transfer as the window's thread keeps it: its files, its stall watch and the names
// offered for its finished part.

#include "engine/transfer.h"

#include "services/course_url_parser.h"
#include "utils/file_cleanup.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <mutex>

DownloadManager::Transfer::Transfer(quint64 serial_, DownloadNode& node_, std::function<void()> done_,
                                    TimeSource& time, const qint64& stallTimeoutMs)
    : serial(serial_),
      node(node_.ref()),
      id(node_.id),
      target(node_.savePath.value_or(QString())),
      partPath(partialPathFor(target)),
      done(std::move(done_)),
      _time(time),
      _stallTimeoutMs(stallTimeoutMs)
{
}

TransferStart DownloadManager::Transfer::request() const
{
    TransferStart start;
    start.serial = serial;
    start.partPath = QFile::encodeName(partPath);
    start.cancelled = _cancelled;
    start.gate = _gate;
    start.target = QFile::encodeName(target);
    start.targetFolder = QFile::encodeName(QFileInfo(target).absolutePath());
    return start;
}

void DownloadManager::Transfer::cancelAtSession()
{
    std::lock_guard gate(_gate->mutex);
    _cancelled->store(true);
}

void DownloadManager::Transfer::dropQuietly()
{
    ended = true;
    _cancelled->store(true);
}

void DownloadManager::Transfer::closeGate()
{
    std::lock_guard gate(_gate->mutex);
    _gate->closed = true;
}

void DownloadManager::Transfer::watch(QObject* context, std::function<void()> onStalled,
                                      std::function<void(quint64)> dropConnection)
{
    _watchContext = context;
    _onStalled = std::move(onStalled);
    _dropConnection = std::move(dropConnection);
    _lastActivity = _time.now();
    if (!_watchdog.isPending())
        _watchdog = _time.after(_stallTimeoutMs, _watchContext, [this]() { _checkStall(); });
}

void DownloadManager::Transfer::_checkStall()
{
    if (ended || finishing)
        return;
    const qint64 now = _time.now();
    // Held back by the speed limit, the transfer has its bytes and waits for its turn: only the
    // time the limit would have let it receive counts.
    if (_held)
        _lastActivity = now;
    for (const quint64 connection : _heldConnections) {
        if (auto it = _connectionActivity.find(connection); it != _connectionActivity.end())
            it->second = now;
    }
    const qint64 idle = now - _lastActivity;
    if (idle >= _stallTimeoutMs) {
        if (_onStalled)
            _onStalled();
        return;
    }
    // The time-out applies to each connection of a file on several: one that has received
    // nothing for that long goes, and the others take its range.
    qint64 oldest = _lastActivity;
    for (auto it = _connectionActivity.begin(); it != _connectionActivity.end();) {
        if (now - it->second >= _stallTimeoutMs) {
            if (_dropConnection)
                _dropConnection(it->first);
            it = _connectionActivity.erase(it);
        } else {
            oldest = std::min(oldest, it->second);
            ++it;
        }
    }
    _watchdog = _time.after(_stallTimeoutMs - (now - oldest), _watchContext, [this]() { _checkStall(); });
}

void DownloadManager::Transfer::noteProgress(const TransferEvent& event)
{
    _lastActivity = _time.now();
    if (!event.connections.empty()) {
        std::map<quint64, qint64> activity;
        for (const quint64 connection : event.connections) {
            const auto known = _connectionActivity.find(connection);
            activity[connection] = known == _connectionActivity.end() ? _lastActivity : known->second;
        }
        for (const quint64 connection : event.activeConnections)
            activity[connection] = _lastActivity;
        for (const quint64 connection : event.heldConnections)
            activity[connection] = _lastActivity;
        _connectionActivity = std::move(activity);
    }
    _held = event.held;
    _heldConnections = event.heldConnections;
}

std::vector<QByteArray> DownloadManager::Transfer::nextNames(bool withTarget,
                                                             const std::function<bool(const QString&)>& isTaken)
{
    // A few names at a time: each is tried on the transfer thread, where taking a name and
    // finding it taken are one step.
    constexpr std::size_t kNamesPerTry = 8;
    constexpr int kMaxCopies = 10'000;
    const QFileInfo info(target);
    const QString folder = info.absolutePath();
    const QString fileName = info.fileName();
    _offeredNames.clear();
    if (withTarget)
        _offeredNames.emplace_back(1, target);
    while (_offeredNames.size() < kNamesPerTry && _nextCopy <= kMaxCopies) {
        const int n = _nextCopy++;
        const QString path = folder + u'/' + CourseUrlParser::copyName(fileName, n);
        if (isTaken(path))
            continue;
        _offeredNames.emplace_back(n, path);
    }
    std::vector<QByteArray> names;
    names.reserve(_offeredNames.size());
    for (const auto& [n, path] : _offeredNames)
        names.push_back(QFile::encodeName(path));
    return names;
}

int DownloadManager::Transfer::copyNumberOf(const QString& taken) const
{
    int copy = 1;
    for (const auto& [n, path] : _offeredNames) {
        if (path == taken)
            copy = n;
    }
    return copy;
}
