#pragma once

#include "models/app_settings.h"
#include "models/download_node.h"
#include "services/course_url_parser.h"
#include "engine/download_manager.h"
#include "services/persistence_service.h"
#include "state/link_import.h"
#include "state/save_scheduler.h"
#include "utils/time_source.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

class ClipboardSource;
class FolderPicker;

// The one central state of the program: the course trees, the download folder and the
// concurrency limit. It owns the download engine and is wired to it both ways, restores itself
// from the queue file, saves after changes and tells the views when to redraw (`changed`, with
// what changed).
// Everything runs on the UI thread; every wait goes through the injected TimeSource. The imports
// are LinkImport's, which adds to the list through the store's ImportTarget.
class DownloadStore final : public QObject, private ImportTarget
{
    Q_OBJECT

public:
    using Courses = std::vector<std::unique_ptr<DownloadNode>>;
    // A question lent by the caller for one import; it answers through the continuation, now or
    // later. A continuation called more than once counts once.
    using CourseQuestion = std::function<void(const QString& courseName, std::function<void(bool)> answer)>;
    using NormalFilesQuestion = std::function<void(int count, std::function<void(bool)> answer)>;
    using ImportDone = std::function<void(ImportResult)>;

    // `time`, `clipboard` and `folderPicker` must outlive the store. The manager gets the same
    // clock. Start-up (`_init`) begins at once and finishes later with one notification.
    //
    // Until the queue file has been loaded and applied, nothing is written to it: imports wait
    // for the loaded list and then run against it, and a limit or folder chosen meanwhile wins
    // over the file's and is saved once the list is there.
    //
    // `freeSpace` tells the engine how much room the disks have (asked on its transfer thread);
    // none: the real disks.
    DownloadStore(TimeSource& time, ClipboardSource& clipboard, FolderPicker& folderPicker,
                  QObject* parent = nullptr, std::shared_ptr<const FreeSpaceSource> freeSpace = {});
    ~DownloadStore() override;

    // Set by the home screen; called with a course's name after its expired links were handled.
    std::function<void(const QString&)> onLinksExpired;
    // Set by the home screen; called with a file's name after the expired link of a file outside
    // any course (under "download-folder") was handled: only that file left the list.
    std::function<void(const QString&)> onFileLinkExpired;
    // Set by the home screen; called with a short notice for the user: a download folder that
    // cannot be written, when it is picked or when a run would write into it; a disk without
    // room for the files of a run (once per run).
    std::function<void(const QString&)> onNotice;

    // The roots of the tree, in display order. Read-only outside the store, so that its lists
    // and indexes always match the tree.
    const Courses& courses() const { return _courses; }
    const std::optional<QString>& downloadRoot() const { return _downloadRoot; }
    qint64 maxConcurrent() const { return _maxConcurrent; }

    // Every file of every course, depth first; cached until the tree's shape changes.
    const QList<DownloadNode*>& allFiles() const;
    // allFiles without the subtitles; what the counters count.
    const QList<DownloadNode*>& visibleFiles() const;
    int countQueued() const;
    int countDownloading() const;
    int countCompleted() const;
    // Failed files (status error), shown only when above zero.
    int countFailed() const;
    // The four counts in one walk over the files, for views that show them all. Within a
    // notification that changed no shape, only the courses of the changed nodes are walked again.
    struct Counts
    {
        int queued = 0;
        int downloading = 0;
        int completed = 0;
        int failed = 0;
    };
    Counts counts() const;

    // What one notification reports. `shape`: anything may have changed (rows added, removed,
    // moved, renamed, folders opened or closed, settings, the folder); listeners take in the
    // whole list again. Otherwise only fields of `nodes` changed (status, bytes, progress, speed,
    // retry time...): the files the engine reported since the last notification, all within one
    // turn of the event loop. Whether a run is going may differ from the last notification in
    // either case.
    struct Change
    {
        bool shape = true;
        QSet<const DownloadNode*> nodes;
    };
    bool hasAnyFiles() const { return !allFiles().isEmpty(); }
    bool isRunning() const;
    // The engine's clock (a failed file's `retryAt` is on it).
    qint64 now() const { return _time.now(); }
    bool canClear() const { return !isRunning(); }
    PrimaryButtonState primaryButtonState() const;

    void togglePrimaryAction();
    void increaseConcurrency() { setMaxConcurrent(_maxConcurrent + 1); }
    void decreaseConcurrency() { setMaxConcurrent(_maxConcurrent - 1); }
    void setMaxConcurrent(qint64 n);
    // The user's settings (speed limit, schedule, what follows a run), kept in the queue file.
    const AppSettings& settings() const { return _settings; }
    // Takes new settings: the speed limit goes to the engine at once, the views redraw and the
    // queue file is written. Unchanged settings do nothing.
    void setSettings(const AppSettings& settings);
    // Asks the folder picker; a chosen folder becomes the download folder for links added later.
    void pickDownloadPath();
    void toggleFolderExpanded(DownloadNode* node);

    // One file or a few, as a row's menu steers them (download_store_files.cpp). Pausing stops
    // their transfers or their waits and keeps them out of the running list until they are
    // resumed, or until the bottom bar starts everything. Resuming puts paused or failed files
    // back in the queue at once; with nothing running it starts a run of only these files.
    // Files whose folder cannot be written are not started: they fail with that reason and one
    // notice names the folder.
    void pauseFiles(const QList<DownloadNode*>& files);
    void resumeFiles(const QList<DownloadNode*>& files);
    // The notice for a folder that cannot be written.
    static QString folderNotWritableNotice(const QString& folder);
    // The notice for a disk without room: its title line, then what the files in `folder` need
    // (`bytesNeeded`, the free space to have there; 0 when not known).
    static QString diskSpaceNotice(const QString& folder, qint64 bytesNeeded);

    // Reads the clipboard and imports its links; `done` gets the counts.
    //
    // Imports run one after another, in the order they were asked for. A long one works in
    // slices of a few milliseconds (on the store's clock) and lets the event loop run between
    // them, so that the window keeps drawing and answering; its questions, counts and notice are
    // those of one import in one go. Whether a file is already at a link's path is asked off the
    // window's thread, for a course at a time: an import that adds a link ends a turn of the
    // event loop later at the soonest.
    void importFromClipboard(CourseQuestion onDuplicateCourse, NormalFilesQuestion onDuplicateNormalFiles,
                             ImportDone done = {});
    // The same import for text that did not come through the clipboard (dropped on the window).
    void importFromText(const QString& text, CourseQuestion onDuplicateCourse,
                        NormalFilesQuestion onDuplicateNormalFiles, ImportDone done = {});
    void addLinksWithDuplicateHandling(const QStringList& urls, CourseQuestion onDuplicateCourse,
                                       NormalFilesQuestion onDuplicateNormalFiles, ImportDone done = {});

    // Removes rows: a folder with every file below it, or files. Unfinished downloads are
    // cancelled and their files deleted; finished files stay on disk. `done` runs at the end.
    void deleteNodes(const QList<DownloadNode*>& nodes, std::function<void()> done = {});
    // Empties the list; unfinished downloads are deleted from disk, finished files stay.
    void clearAll(std::function<void()> done = {});

    // Whether the queue file has been loaded and applied.
    bool isLoaded() const { return _loaded; }

    // Redraw now, everything: a notification with `shape` set, which also takes in the node
    // changes waiting for the coalesced one.
    void notifyListeners();
    // Writes the queue file now and returns once it is on disk; drops the pending delayed save.
    // Made for the end of the program: the reports of the transfers a stop ended are taken in
    // first (waiting a few seconds at most for the transfer thread to make them), so that a file
    // that took its final name just before is saved completed; then imports under way or waiting
    // for their turn are finished, in one go and without their questions (an open question
    // counts as no, and no repeat is added), and a deletion, clearing or expiry recovery still
    // waiting for its cancelled transfers. Before the list has loaded the file already holds it:
    // nothing is written, unless a change was made meanwhile; then the load is waited for (at
    // most a few seconds) and applied, imports waiting for it run without their questions (no
    // repeat is added), and the merged list is written. A load that does not end in time leaves
    // the file as it was.
    void saveNow();
    // Drops the pending save, stops the engine and all listeners, and gives up a load still under
    // way; nothing reported afterwards touches the store.
    void dispose();

Q_SIGNALS:
    // Listeners that need no detail connect a slot without the argument.
    void changed(const DownloadStore::Change& change);

private:
    friend class DownloadStoreTestAccess;

    // Per folder: what insertion and the free-name rule look up among its children.
    struct FolderIndex
    {
        QHash<QString, DownloadNode*> firstFolderByName;
        QHash<QString, int> fileNames;
        QHash<std::pair<QString, QString>, int> fileNamesAndUrls;
    };

    // Start-up and scheduling (download_store.cpp).
    void _init();
    // Takes in what the load brought (nothing when the file was missing or unreadable), merged
    // with what happened before; `atExit` when saveNow took it without an event loop.
    void _applyLoad(std::optional<PersistedState> state, bool atExit);
    void _restore(PersistedState state);
    // Gives every node of the tree whose id an earlier node already has a fresh id.
    void _makeIdsUnique();
    // The coalesced notification, one turn of the event loop later; `node` the one whose fields
    // changed, none when the shape may have changed.
    void _scheduleNotify(const DownloadNode* node = nullptr);
    // The coalesced notification, sent now.
    void _sendPendingNotify();
    void _emitChange(Change change);
    // One course's shown files counted, and its paused files (subtitles too).
    struct CourseTally
    {
        Counts counts;
        int paused = 0;
    };
    static CourseTally _tallyOf(const DownloadNode& node);
    // Within a notification that changed no shape: the courses' tallies summed up, each walked
    // again only when it has changed nodes. False otherwise.
    bool _sumCourseTallies(CourseTally& sum) const;
    // Saves later, as a burst of changes ends; `fileEnded` when a file has just ended (completed,
    // failed, paused, existing), which is saved soon whatever else keeps changing.
    void _schedulePersist(bool fileEnded = false);
    void _persist();
    void _invalidateFileCache();
    void _onNodeChanged(DownloadNode& node);
    void _onQueueDrained();
    // Runs `then` after `delayMs`, unless the store is disposed or destroyed first.
    void _wait(qint64 delayMs, std::function<void()> then);

    // Link insertion (download_store_insert.cpp).
    void _insertParsedLink(const ParsedLink& link, const QString& downloadRoot, DownloadStatus status,
                           qint64 knownSize = 0);
    QString _computeSavePath(const ParsedLink& link, const QString& downloadRoot) const;
    // A copy of `link` under the first free name: neither a file of its folder in the tree nor
    // one on disk (`onDisk`; none: asked here).
    ParsedLink _withUniqueFileName(const ParsedLink& link, const QString& downloadRoot,
                                   const std::function<bool(const QString& path)>& onDisk = {});
    bool _urlAlreadyExists(const QString& url);
    QString _nextId();
    DownloadNode* _firstRootNamed(const QString& name);
    DownloadNode* _firstChildFolderNamed(DownloadNode* folder, const QString& name);
    void _ensureIndexes();
    // Room in the lookups for `links` more links, made now.
    void _reserveIndexes(qsizetype links);
    // After nodes left the tree: the lookups are rebuilt on next use.
    void _dropIndexes();
    void _indexChild(DownloadNode* parent, DownloadNode* child);

    // What an import needs of the list (download_store_import.cpp).
    bool isUrlListed(const QString& url) override { return _urlAlreadyExists(url); }
    bool isCourseListed(const QString& name) override { return _firstRootNamed(name) != nullptr; }
    QSet<QString> courseNames() override;
    void reserveFor(qsizetype links) override { _reserveIndexes(links); }
    // The link's file at `savePath` (from _computeSavePath), with its course and folders.
    void insertAt(const ParsedLink& link, QString savePath, DownloadStatus status, qint64 knownSize) override;
    ParsedLink insertUnderFreeName(const ParsedLink& link, const QString& downloadRoot,
                                   const std::function<bool(const QString& path)>& onDisk) override;
    void expandCourses(const QSet<QString>& touched) override;
    void listFiles() override { allFiles(); }
    void listVisibleFiles() override { visibleFiles(); }
    void redraw() override { notifyListeners(); }
    void save() override { _persist(); }

    // Queue units (download_store_queue.cpp).
    QList<QueueUnit> _buildQueueUnits() const;

    // Expired links, deletion and clearing (download_store_removal.cpp).
    void _onExpiredLink(DownloadNode& node);
    void _removeFromTree(const QList<DownloadNode*>& files);
    // Deletes the files of unfinished `leaving` files that are leaving the list, except what
    // another row still needs (see the definition).
    void _deleteFilesOfLeaving(const QList<DownloadNode*>& leaving);
    // Every file node whose save path is `path`; two rows can share one.
    const QList<DownloadNode*>& _filesAt(const QString& path) const;
    // Whether a finished row (completed or existing) has its file at `path`.
    bool _isHeldAsFinished(const QString& path) const;
    void _withhold(const QList<DownloadNode*>& nodes);
    void _release(const QStringList& ids);
    // A removal between its cancellations and its end; `finish(early)` deletes its files, takes
    // its rows out and saves, `early` when the program ends before the wait did.
    quint64 _beginRemoval(std::function<void(bool early)> finish);
    void _endRemoval(quint64 serial, bool early);
    void _endAllRemovals();

    // Files steered one by one, folder checks and partial files (download_store_files.cpp).
    // Fails the unfinished `files` whose folder cannot be written, with one notice naming the
    // folder; returns their ids.
    QSet<QString> _failUnwritable(const QList<DownloadNode*>& files);
    // After the list is loaded: each unfinished file shows the bytes its partial file holds.
    void _readPartSizes();

    // Expansion (download_store_expansion.cpp).
    void _recomputeDefaultExpansion(const QSet<QString>& touchedCourseNames);
    static QList<DownloadNode*> _allFolders(DownloadNode* node);

    TimeSource& _time;
    ClipboardSource& _clipboard;
    FolderPicker& _folderPicker;

    QSet<QString> _reportedExpiredCourses;
    Courses _courses;
    std::optional<QString> _downloadRoot;
    qint64 _maxConcurrent = 2;
    AppSettings _settings;
    qint64 _idCounter = 0;
    // The delayed save.
    SaveScheduler _saves;
    TimerHandle _notifyTimer;
    // What the next coalesced notification reports.
    Change _pendingChange{false, {}};
    // While a notification without a shape change is sent: each course's counts, kept from one
    // such notification to the next and walked again only for courses with changed nodes.
    const Change* _emitting = nullptr;
    mutable QHash<const DownloadNode*, CourseTally> _courseTallies;
    mutable std::optional<QList<DownloadNode*>> _allFilesCache;
    mutable std::optional<QList<DownloadNode*>> _visibleFilesCache;
    mutable std::optional<QHash<QString, QList<DownloadNode*>>> _filesBySavePathCache;
    bool _notifyScheduled = false;
    bool _disposed = false;

    // Start-up: the load under way, and what happened before it was applied.
    bool _loaded = false;
    std::shared_ptr<PersistenceService::PendingLoad> _pendingLoad;
    bool _persistWanted = false;
    bool _limitChosenEarly = false;
    bool _folderChosenEarly = false;
    bool _settingsChosenEarly = false;

    // Removals waiting for their cancelled transfers to end, in the order they began.
    std::map<quint64, std::function<void(bool)>> _removals;
    quint64 _removalSerial = 0;
    // Pending waits of recoveries, deletions and the like, cancelled by dispose.
    std::map<quint64, TimerHandle> _waits;
    quint64 _waitSerial = 0;

    // Lookups over the tree, valid while `_indexesValid`: insertions keep them up to date,
    // removals drop them and the next lookup rebuilds them in one walk.
    bool _indexesValid = false;
    QHash<QString, DownloadNode*> _rootsByName;
    QHash<QString, int> _urlCounts;
    std::unordered_map<const DownloadNode*, FolderIndex> _folderIndexes;
    // Base names of subtitles for the queue units, by node; dropped with the indexes, so that the
    // address of a removed node never finds a stale entry, nor a renamed one an old name.
    mutable QHash<const DownloadNode*, QString> _subtitleBaseNames;

    // The imports, under way, waiting for their turn or for the loaded list.
    std::unique_ptr<LinkImport> _imports;
    // Declared last: destroyed first, before the nodes it refers to.
    std::unique_ptr<DownloadManager> _manager;
};
