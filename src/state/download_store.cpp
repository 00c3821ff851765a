#include "state/download_store.h"

#include "services/clipboard_source.h"
#include "state/folder_picker.h"
#include "utils/folder_check.h"

#include <QDir>
#include <QPointer>
#include <QStandardPaths>

#include <algorithm>

namespace {

constexpr qint64 kNotifyDelayMs = 120;
constexpr qint64 kPersistDelayMs = 2000;

// The largest id of the subtree that reads as an integer.
void maxIntegerId(const DownloadNode& node, std::optional<qint64>& best)
{
    bool ok = false;
    const qint64 value = node.id.toLongLong(&ok);
    if (ok && (!best || value > *best))
        best = value;
    for (const auto& child : node.children)
        maxIntegerId(*child, best);
}

} // namespace

DownloadStore::DownloadStore(TimeSource& time, ClipboardSource& clipboard, FolderPicker& folderPicker,
                             QObject* parent)
    : QObject(parent), _time(time), _clipboard(clipboard), _folderPicker(folderPicker)
{
    _manager = std::make_unique<DownloadManager>(
        _maxConcurrent, [this](DownloadNode& node) { _onNodeChanged(node); },
        [this] { _onQueueDrained(); }, _time);
    _manager->buildQueueUnits = [this] { return _buildQueueUnits(); };
    _manager->onExpiredLink = [this](DownloadNode& node) { _onExpiredLink(node); };
    _manager->isHeldAsFinished = [this](const QString& path) { return _isHeldAsFinished(path); };
    _init();
}

DownloadStore::~DownloadStore()
{
    // The engine goes first and quietly: it reports nothing to a store being destroyed.
    _disposed = true;
    _waits.clear();
    _manager.reset();
}

// ---------------------------------------------------------------------------------------------
// Start-up

void DownloadStore::_init()
{
    // The folder is settled together with the loaded list: until then links go under the current
    // directory, as they would while the platform is still being asked.
    PersistenceService::load(this, [this](std::optional<PersistedState> state) {
        if (_disposed)
            return;
        QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
        if (folder.isEmpty())
            folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        if (folder.isEmpty())
            folder = QDir::currentPath();
        _downloadRoot = folder;
        if (state)
            _restore(std::move(*state));
        _readPartSizes();
        notifyListeners();
    });
}

void DownloadStore::_restore(PersistedState state)
{
    // Roots added meanwhile (an import before start-up finished) stay in front.
    for (auto& root : state.courses) {
        if (root)
            _courses.push_back(std::move(root));
    }
    if (state.downloadRoot && !state.downloadRoot->isEmpty())
        _downloadRoot = state.downloadRoot;
    if (state.maxConcurrent) {
        _maxConcurrent = std::clamp<qint64>(*state.maxConcurrent, 1, 6);
        _manager->setMaxConcurrent(_maxConcurrent);
    }
    std::optional<qint64> best;
    for (const auto& root : _courses)
        maxIntegerId(*root, best);
    _idCounter = best ? *best + 1 : 0;
    _dropIndexes();
    _invalidateFileCache();
}

// ---------------------------------------------------------------------------------------------
// Notification and saving

void DownloadStore::notifyListeners()
{
    if (_disposed)
        return;
    Q_EMIT changed();
}

void DownloadStore::_scheduleNotify()
{
    if (_notifyScheduled || _disposed)
        return;
    _notifyScheduled = true;
    _notifyTimer = _time.after(kNotifyDelayMs, this, [this] {
        _notifyScheduled = false;
        notifyListeners();
    });
}

void DownloadStore::_schedulePersist()
{
    if (_disposed)
        return;
    // Progress reports come many times a second: instead of a new timer per report, the pending
    // timer is told the new moment and, when it fires early, re-arms itself for the rest.
    _persistDue = _time.now() + kPersistDelayMs;
    if (!_persistTimer.isPending())
        _persistTimer = _time.after(kPersistDelayMs, this, [this] { _onPersistTimer(); });
}

void DownloadStore::_onPersistTimer()
{
    // Keeps the firing handle alive until this returns.
    TimerHandle fired = std::move(_persistTimer);
    if (_disposed)
        return;
    const qint64 rest = _persistDue - _time.now();
    if (rest > 0) {
        _persistTimer = _time.after(rest, this, [this] { _onPersistTimer(); });
        return;
    }
    _persist();
}

void DownloadStore::_persist()
{
    if (_disposed)
        return;
    PersistenceService::save(_courses, _downloadRoot, _maxConcurrent);
}

void DownloadStore::saveNow()
{
    if (_disposed)
        return;
    _persistTimer.cancel();
    PersistenceService::save(_courses, _downloadRoot, _maxConcurrent);
    PersistenceService::waitForPendingSaves();
}

void DownloadStore::_invalidateFileCache()
{
    _allFilesCache.reset();
    _visibleFilesCache.reset();
    _filesBySavePathCache.reset();
}

void DownloadStore::_wait(qint64 delayMs, std::function<void()> then)
{
    const quint64 serial = ++_waitSerial;
    _waits.emplace(serial, _time.after(delayMs, this, [this, serial, then = std::move(then)] {
        // Keeps the handle (and this callback) alive until it returns.
        TimerHandle fired;
        if (auto it = _waits.find(serial); it != _waits.end()) {
            fired = std::move(it->second);
            _waits.erase(it);
        }
        if (!_disposed)
            then();
    }));
}

// ---------------------------------------------------------------------------------------------
// Reports of the engine

void DownloadStore::_onNodeChanged(DownloadNode& node)
{
    if (_disposed)
        return;
    for (DownloadNode* folder = node.parent; folder; folder = folder->parent) {
        const DownloadStatus status = folder->aggregateStatus();
        if (status == DownloadStatus::downloading)
            folder->isExpanded = true;
        else if (isFinished(status))
            folder->isExpanded = false;
    }
    _scheduleNotify();
    _schedulePersist();
}

void DownloadStore::_onQueueDrained()
{
    if (_disposed)
        return;
    _runOnly.clear();
    notifyListeners();
    _persist();
}

// ---------------------------------------------------------------------------------------------
// Getters

const QList<DownloadNode*>& DownloadStore::allFiles() const
{
    if (!_allFilesCache) {
        QList<DownloadNode*> files;
        for (const auto& root : _courses)
            files.append(root->allFiles());
        _allFilesCache = std::move(files);
    }
    return *_allFilesCache;
}

const QList<DownloadNode*>& DownloadStore::visibleFiles() const
{
    if (!_visibleFilesCache) {
        QList<DownloadNode*> files;
        const QList<DownloadNode*>& all = allFiles();
        files.reserve(all.size());
        for (DownloadNode* file : all) {
            if (file->type != NodeType::subtitle)
                files.append(file);
        }
        _visibleFilesCache = std::move(files);
    }
    return *_visibleFilesCache;
}

const QList<DownloadNode*>& DownloadStore::_filesAt(const QString& path) const
{
    if (!_filesBySavePathCache) {
        QHash<QString, QList<DownloadNode*>> byPath;
        for (DownloadNode* file : allFiles()) {
            if (file->savePath)
                byPath[*file->savePath].append(file);
        }
        _filesBySavePathCache = std::move(byPath);
    }
    static const QList<DownloadNode*> none;
    const auto it = _filesBySavePathCache->constFind(path);
    return it == _filesBySavePathCache->constEnd() ? none : *it;
}

bool DownloadStore::_isHeldAsFinished(const QString& path) const
{
    const QList<DownloadNode*>& files = _filesAt(path);
    return std::any_of(files.cbegin(), files.cend(), [](const DownloadNode* f) { return isFinished(f->status); });
}

int DownloadStore::countQueued() const
{
    const QList<DownloadNode*>& files = visibleFiles();
    return int(std::count_if(files.cbegin(), files.cend(),
                             [](const DownloadNode* f) { return f->status == DownloadStatus::queued; }));
}

int DownloadStore::countDownloading() const
{
    const QList<DownloadNode*>& files = visibleFiles();
    return int(std::count_if(files.cbegin(), files.cend(),
                             [](const DownloadNode* f) { return f->status == DownloadStatus::downloading; }));
}

int DownloadStore::countCompleted() const
{
    const QList<DownloadNode*>& files = visibleFiles();
    return int(std::count_if(files.cbegin(), files.cend(),
                             [](const DownloadNode* f) { return isFinished(f->status); }));
}

int DownloadStore::countFailed() const
{
    const QList<DownloadNode*>& files = visibleFiles();
    return int(std::count_if(files.cbegin(), files.cend(),
                             [](const DownloadNode* f) { return f->status == DownloadStatus::error; }));
}

bool DownloadStore::isRunning() const
{
    return _manager && _manager->isRunning();
}

PrimaryButtonState DownloadStore::primaryButtonState() const
{
    if (isRunning())
        return PrimaryButtonState::stop;
    const QList<DownloadNode*>& files = allFiles();
    const bool anyPaused = std::any_of(files.cbegin(), files.cend(), [](const DownloadNode* f) {
        return f->status == DownloadStatus::paused;
    });
    return anyPaused ? PrimaryButtonState::resume : PrimaryButtonState::start;
}

// ---------------------------------------------------------------------------------------------
// Operations of the user interface

void DownloadStore::togglePrimaryAction()
{
    if (_disposed)
        return;
    if (isRunning()) {
        _runOnly.clear();
        _manager->stop();
    } else {
        // Everything goes: files paused one by one too, except those whose folder cannot be
        // written, which fail at once with one notice.
        _heldIds.clear();
        _runOnly.clear();
        _unwritableIds.clear();
        QList<DownloadNode*> waiting;
        for (DownloadNode* file : allFiles()) {
            if (!isFinished(file->status) && file->status != DownloadStatus::downloading)
                waiting.append(file);
        }
        _unwritableIds = _failUnwritable(waiting);
        _manager->start();
    }
    notifyListeners();
}

void DownloadStore::setMaxConcurrent(qint64 n)
{
    if (_disposed || isRunning())
        return;
    const qint64 limit = std::clamp<qint64>(n, 1, 6);
    if (limit == _maxConcurrent)
        return;
    _maxConcurrent = limit;
    _manager->setMaxConcurrent(limit);
    notifyListeners();
    _persist();
}

void DownloadStore::pickDownloadPath()
{
    if (_disposed)
        return;
    QPointer<DownloadStore> self(this);
    _folderPicker.chooseFolder(QStringLiteral("انتخاب مسیر دانلود"), _downloadRoot.value_or(QString()),
                               [self](std::optional<QString> path) {
        if (!self || self->_disposed || !path)
            return;
        // A folder that cannot be written is not taken: the downloads would all fail.
        if (FolderCheck::writeError(*path) != 0) {
            if (self->onNotice)
                self->onNotice(folderNotWritableNotice(*path));
            return;
        }
        self->_downloadRoot = std::move(path);
        self->notifyListeners();
        self->_persist();
    });
}

void DownloadStore::dispose()
{
    if (_disposed)
        return;
    _persistTimer.cancel();
    _notifyTimer.cancel();
    _notifyScheduled = false;
    // Set first: stopping makes the engine report its cancelled transfers at once, and those
    // reports, like every later one, due timer and answer, must find a released store.
    _disposed = true;
    _manager->stop();
    _waits.clear();
    disconnect(this, &DownloadStore::changed, nullptr, nullptr);
}
