#include "state/download_store.h"

#include "platform/clipboard_source.h"
#include "platform/folder_picker.h"
#include "utils/folder_check.h"

#include <QDir>
#include <QPointer>
#include <QStandardPaths>

#include <algorithm>
#include <utility>

namespace {

constexpr qint64 kNotifyDelayMs = 120;
// How long the last save waits for a load still under way, so that quitting stays prompt.
constexpr int kExitLoadWaitMs = 5000;
// How long the last save waits for the transfer thread to report the transfers a stop ended
// (their parts closed, a file that took its final name meanwhile); a disk that takes longer to
// close them leaves those files as they were, resumed by the next run. Within the program's
// 10 s bound on its end together with the session's own end.
constexpr int kExitReportWaitMs = 3000;

} // namespace

DownloadStore::DownloadStore(TimeSource& time, ClipboardSource& clipboard, FolderPicker& folderPicker,
                             QObject* parent, std::shared_ptr<const FreeSpaceSource> freeSpace)
    : QObject(parent), _time(time), _clipboard(clipboard), _folderPicker(folderPicker),
      _saves(time, *this, [this] { _persist(); })
{
    _manager = std::make_unique<DownloadManager>(
        _maxConcurrent, [this](DownloadNode& node) { _onNodeChanged(node); },
        [this] { _onQueueDrained(); }, _time);
    _manager->setFreeSpaceSource(std::move(freeSpace));
    _manager->onDiskSpaceShort = [this](const QString& folder, qint64 bytesNeeded) {
        if (!_disposed && onNotice)
            onNotice(diskSpaceNotice(folder, bytesNeeded));
    };
    _manager->buildQueueUnits = [this] { return _buildQueueUnits(); };
    _manager->onExpiredLink = [this](DownloadNode& node) { _onExpiredLink(node); };
    _manager->isHeldAsFinished = [this](const QString& path) { return _isHeldAsFinished(path); };
    _manager->isListedPath = [this](const QString& path) { return !_filesAt(path).isEmpty(); };
    // A file that finished under another name: the lookups by name and by path are rebuilt.
    _manager->onNodeMoved = [this](DownloadNode&) {
        _dropIndexes();
        _invalidateFileCache();
    };
    ImportTarget& importTarget = *this;
    _imports = std::make_unique<LinkImport>(_time, importTarget, _manager->diskWorker(), *this, [this] {
        return _downloadRoot.value_or(QDir::currentPath());
    });
    _init();
}

DownloadStore::~DownloadStore()
{
    // The engine goes first and quietly: it reports nothing to a store being destroyed.
    _disposed = true;
    _waits.clear();
    if (_pendingLoad)
        PersistenceService::abandon(*_pendingLoad);
    _manager.reset();
}

// ---------------------------------------------------------------------------------------------
// Start-up

void DownloadStore::_init()
{
    _pendingLoad = PersistenceService::load(this, [this](std::optional<PersistedState> state) {
        if (!_disposed)
            _applyLoad(std::move(state), false);
    });
}

void DownloadStore::_applyLoad(std::optional<PersistedState> state, bool atExit)
{
    _pendingLoad.reset();
    // The folder is settled together with the loaded list, unless the user chose one meanwhile.
    if (!_folderChosenEarly) {
        QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
        if (folder.isEmpty())
            folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        if (folder.isEmpty())
            folder = QDir::currentPath();
        _downloadRoot = folder;
    }
    if (state)
        _restore(std::move(*state));
    _makeIdsUnique();
    _loaded = true;
    if (!atExit)
        _readPartSizes();

    // Imports asked for meanwhile now meet the whole list. At exit nobody is left to answer a
    // question: no repeat is added.
    std::vector<LinkImport::Deferred> imports = _imports->takeDeferred();
    for (LinkImport::Deferred& import : imports) {
        if (atExit) {
            import.onDuplicateCourse = {};
            import.onDuplicateNormalFiles = {};
        }
        addLinksWithDuplicateHandling(import.urls, std::move(import.onDuplicateCourse),
                                      std::move(import.onDuplicateNormalFiles), std::move(import.done));
    }
    // A limit or folder chosen before the list was there.
    if (_persistWanted)
        _persist();
    if (atExit)
        _scheduleNotify(); // no redraw of a screen about to close; a later one if it is not
    else
        notifyListeners();
}

void DownloadStore::_restore(PersistedState state)
{
    // Roots already in the list stay in front.
    for (auto& root : state.courses) {
        if (root)
            _courses.push_back(std::move(root));
    }
    if (!_folderChosenEarly && state.downloadRoot && !state.downloadRoot->isEmpty())
        _downloadRoot = state.downloadRoot;
    if (!_limitChosenEarly && state.maxConcurrent) {
        _maxConcurrent = std::clamp<qint64>(*state.maxConcurrent, 1, 6);
        _manager->setMaxConcurrent(_maxConcurrent);
    }
    if (!_settingsChosenEarly) {
        _settings = state.settings;
        _manager->setMaxRate(_settings.maxRate);
        _manager->setConnectionsPerFile(_settings.connectionsPerFile);
    }
    _dropIndexes();
    _invalidateFileCache();
}

void DownloadStore::_makeIdsUnique()
{
    // Ids key the engine's bookkeeping (cancel tokens, retries, active units), so two nodes
    // must never share one. A file may hold repeats (written by hand, or by an older version);
    // the first node of an id keeps it, in tree order, and the nodes already in the list come
    // first.
    std::optional<qint64> best;
    QSet<QString> seen;
    // The places of the nodes to rename, in tree order. A renamed node keeps its children's
    // vector, so the places below it stay valid.
    std::vector<std::unique_ptr<DownloadNode>*> repeats;
    std::function<void(std::unique_ptr<DownloadNode>&)> walk = [&](std::unique_ptr<DownloadNode>& slot) {
        const DownloadNode& node = *slot;
        bool ok = false;
        const qint64 value = node.id.toLongLong(&ok);
        if (ok && (!best || value > *best))
            best = value;
        if (seen.contains(node.id))
            repeats.push_back(&slot);
        else
            seen.insert(node.id);
        for (auto& child : slot->children)
            walk(child);
    };
    for (auto& root : _courses)
        walk(root);
    _idCounter = std::max(_idCounter, best ? *best + 1 : 0);
    if (repeats.empty())
        return;

    // An id is part of a node's identity: a renamed node is a new node that takes over the old
    // one's place, values and children.
    const auto renamed = [this](std::unique_ptr<DownloadNode>& slot) {
        DownloadNode& old = *slot;
        auto node = std::make_unique<DownloadNode>(
            _nextId(), old.name, old.type,
            DownloadNode::Options{.url = old.url,
                                  .savePath = old.savePath,
                                  .parent = old.parent,
                                  .status = old.status,
                                  .progress = old.progress,
                                  .totalBytes = old.totalBytes,
                                  .receivedBytes = old.receivedBytes,
                                  .isExpanded = old.isExpanded,
                                  .validator = old.validator});
        node->speed = old.speed;
        node->children = std::move(old.children);
        for (auto& child : node->children)
            child->parent = node.get();
        slot = std::move(node);
    };
    for (std::unique_ptr<DownloadNode>* slot : repeats)
        renamed(*slot);
    _dropIndexes();
    _invalidateFileCache();
}

// ---------------------------------------------------------------------------------------------
// Notification and saving

void DownloadStore::notifyListeners()
{
    if (_disposed)
        return;
    // The coalesced notification still comes, with nothing left to report but whether a run is
    // going.
    _pendingChange = Change{false, {}};
    _emitChange(Change{});
}

void DownloadStore::_scheduleNotify(const DownloadNode* node)
{
    if (_disposed)
        return;
    if (!node) {
        _pendingChange.shape = true;
        _pendingChange.nodes.clear();
    } else if (!_pendingChange.shape) {
        _pendingChange.nodes.insert(node);
    }
    if (_notifyScheduled)
        return;
    _notifyScheduled = true;
    _notifyTimer = _time.after(kNotifyDelayMs, this, [this] {
        // Keeps the handle (and this callback) alive until it returns.
        TimerHandle fired = std::move(_notifyTimer);
        _sendPendingNotify();
    });
}

void DownloadStore::_sendPendingNotify()
{
    _notifyTimer.cancel();
    _notifyScheduled = false;
    if (_disposed)
        return;
    _emitChange(std::exchange(_pendingChange, Change{false, {}}));
}

void DownloadStore::_emitChange(Change change)
{
    if (change.shape) {
        _courseTallies.clear();
    } else {
        for (const DownloadNode* node : std::as_const(change.nodes)) {
            const DownloadNode* root = node;
            while (root->parent)
                root = root->parent;
            _courseTallies.remove(root);
        }
    }
    // A listener may notify again from its slot; the outer notification's detail stays its own.
    const Change* outer = std::exchange(_emitting, &change);
    Q_EMIT changed(change);
    _emitting = outer;
}

void DownloadStore::_schedulePersist(bool fileEnded)
{
    if (_disposed)
        return;
    _saves.schedule(fileEnded);
}

void DownloadStore::_persist()
{
    if (_disposed)
        return;
    // Before the loaded list is in, the file still holds the user's list: nothing replaces it.
    if (!_loaded) {
        _persistWanted = true;
        return;
    }
    _persistWanted = false;
    // Every change so far is in this save: the next one starts a new delay.
    _saves.cancel();
    PersistenceService::save(_courses, _downloadRoot, _maxConcurrent, _settings);
}

void DownloadStore::saveNow()
{
    if (_disposed)
        return;
    if (!_loaded) {
        // The file holds the list as it was. Only a change made meanwhile is worth waiting for
        // the load (a while at most) to merge it in; otherwise the file stays as it is.
        const bool changedMeanwhile = _imports->hasDeferred() || _limitChosenEarly || _folderChosenEarly ||
                                      _settingsChosenEarly;
        std::optional<PersistedState> state;
        if (!_pendingLoad)
            return;
        if (!changedMeanwhile || !PersistenceService::takeLoaded(*_pendingLoad, kExitLoadWaitMs, state))
            return;
        _applyLoad(std::move(state), true);
    }
    // What the transfer thread did before the stop is in the list before it is written: a file
    // that took its final name just before is completed, not paused.
    _manager->takeLastReports(kExitReportWaitMs);
    _imports->finishNow();
    _endAllRemovals();
    _saves.cancel();
    _persistWanted = false;
    PersistenceService::save(_courses, _downloadRoot, _maxConcurrent, _settings);
    PersistenceService::waitForPendingSaves();
}

void DownloadStore::_invalidateFileCache()
{
    // The tree's shape changed: the next notification says so, and names no node that may be
    // gone by then.
    _pendingChange = Change{};
    _courseTallies.clear();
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
    bool turned = false;
    for (DownloadNode* folder = node.parent; folder; folder = folder->parent) {
        const DownloadStatus status = folder->aggregateStatus();
        const bool wasExpanded = folder->isExpanded;
        if (status == DownloadStatus::downloading)
            folder->isExpanded = true;
        else if (isFinished(status))
            folder->isExpanded = false;
        turned = turned || folder->isExpanded != wasExpanded;
    }
    // A folder that opened or closed changes the rows.
    _scheduleNotify(turned ? nullptr : &node);
    const bool ended = node.isFile() && node.status != DownloadStatus::queued &&
                       node.status != DownloadStatus::downloading;
    _schedulePersist(ended);
}

void DownloadStore::_onQueueDrained()
{
    if (_disposed)
        return;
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

DownloadStore::Counts DownloadStore::counts() const
{
    if (CourseTally sum; _sumCourseTallies(sum))
        return sum.counts;
    Counts counts;
    for (const DownloadNode* f : visibleFiles()) {
        if (f->status == DownloadStatus::queued)
            ++counts.queued;
        else if (f->status == DownloadStatus::downloading)
            ++counts.downloading;
        else if (f->status == DownloadStatus::error)
            ++counts.failed;
        if (isFinished(f->status))
            ++counts.completed;
    }
    return counts;
}

bool DownloadStore::_sumCourseTallies(CourseTally& sum) const
{
    if (!_emitting || _emitting->shape)
        return false;
    // Only the fields of the reported nodes changed since the last such notification: the
    // other courses' tallies stand.
    for (const auto& root : _courses) {
        auto it = _courseTallies.find(root.get());
        if (it == _courseTallies.end())
            it = _courseTallies.insert(root.get(), _tallyOf(*root));
        sum.counts.queued += it->counts.queued;
        sum.counts.downloading += it->counts.downloading;
        sum.counts.completed += it->counts.completed;
        sum.counts.failed += it->counts.failed;
        sum.paused += it->paused;
    }
    return true;
}

DownloadStore::CourseTally DownloadStore::_tallyOf(const DownloadNode& node)
{
    CourseTally tally;
    if (node.isFile()) {
        const DownloadStatus status = node.status;
        tally.paused = status == DownloadStatus::paused ? 1 : 0;
        if (node.type == NodeType::subtitle)
            return tally;
        tally.counts.queued = status == DownloadStatus::queued ? 1 : 0;
        tally.counts.downloading = status == DownloadStatus::downloading ? 1 : 0;
        tally.counts.failed = status == DownloadStatus::error ? 1 : 0;
        tally.counts.completed = isFinished(status) ? 1 : 0;
        return tally;
    }
    for (const auto& child : node.children) {
        const CourseTally t = _tallyOf(*child);
        tally.counts.queued += t.counts.queued;
        tally.counts.downloading += t.counts.downloading;
        tally.counts.completed += t.counts.completed;
        tally.counts.failed += t.counts.failed;
        tally.paused += t.paused;
    }
    return tally;
}

bool DownloadStore::isRunning() const
{
    return _manager && _manager->isRunning();
}

PrimaryButtonState DownloadStore::primaryButtonState() const
{
    if (isRunning())
        return PrimaryButtonState::stop;
    if (CourseTally sum; _sumCourseTallies(sum))
        return sum.paused > 0 ? PrimaryButtonState::resume : PrimaryButtonState::start;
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
        _manager->startPolicy().runEnded();
        _manager->stop();
    } else {
        // Everything goes: files paused one by one too, except those whose folder cannot be
        // written, which fail at once with one notice.
        _manager->startPolicy().startEverything();
        QList<DownloadNode*> waiting;
        for (DownloadNode* file : allFiles()) {
            if (!isFinished(file->status) && file->status != DownloadStatus::downloading)
                waiting.append(file);
        }
        _manager->startPolicy().keepOutUnwritable(_failUnwritable(waiting));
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
    if (!_loaded)
        _limitChosenEarly = true;
    notifyListeners();
    _persist();
}

void DownloadStore::setSettings(const AppSettings& settings)
{
    if (_disposed || settings == _settings)
        return;
    _settings = settings;
    if (_settings.maxRate < 0)
        _settings.maxRate = 0;
    _settings.connectionsPerFile =
        std::clamp(_settings.connectionsPerFile, 1, AppSettings::maxConnectionsPerFile);
    _manager->setMaxRate(_settings.maxRate);
    _manager->setConnectionsPerFile(_settings.connectionsPerFile);
    if (!_loaded)
        _settingsChosenEarly = true; // wins over the file's once the list is in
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
        if (!self->_loaded)
            self->_folderChosenEarly = true;
        self->notifyListeners();
        self->_persist();
    });
}

void DownloadStore::dispose()
{
    if (_disposed)
        return;
    _saves.cancel();
    _notifyTimer.cancel();
    _notifyScheduled = false;
    // Set first: stopping makes the engine report its cancelled transfers at once, and those
    // reports, like every later one, due timer and answer, must find a released store.
    _disposed = true;
    _manager->stop();
    _waits.clear();
    _removals.clear();
    _imports->dispose();
    // Nobody will take the list any more: the reading stops, so that the program can end.
    if (_pendingLoad)
        PersistenceService::abandon(*_pendingLoad);
    disconnect(this, &DownloadStore::changed, nullptr, nullptr);
}
