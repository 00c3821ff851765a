#pragma once

#include "engine/start_policy.h"
#include "engine/transfer_failure.h"
#include "engine/transfer_reports.h"
#include "models/download_node.h"
#include "utils/disk_worker.h"
#include "utils/free_space.h"
#include "utils/time_source.h"

#include <QHash>
#include <QList>
#include <QNetworkProxy>
#include <QObject>
#include <QSet>
#include <QSslConfiguration>
#include <QString>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

class CurlSession;
struct TransferEvent;
struct TransferOptions;

// The download engine: starts queue units up to a limit, transfers each file into a ".part"
// companion resumed with HTTP Range, retries network failures after growing delays and reports
// every change of a node through callbacks. Lives on the UI thread, where nothing blocks: the
// transfers themselves, with their sockets and their files' writes and syncs, run on a thread of
// their own (CurlSession) that reports back here.
//
// Its parts: scheduling (units, waves, retries, clears) in scheduler.cpp; one file's transfer
// on this thread in transfer.cpp; the rules of a transfer (resume, validators, verdicts) in
// transfer_rules.*; the libcurl session in curl_session.*; the partial file in part_file.*.
class DownloadManager final : public QObject
{
    Q_OBJECT

public:
    using NodeCallback = std::function<void(DownloadNode&)>;

    DownloadManager(qint64 maxConcurrent, NodeCallback onNodeChanged, std::function<void()> onQueueDrained,
                    TimeSource& time, QObject* parent = nullptr);
    ~DownloadManager() override;

    // Told after every change the manager makes to a node.
    NodeCallback onNodeChanged;
    // Told once when a run ends because nothing is left to do.
    std::function<void()> onQueueDrained;
    // Told when a node's link has expired (HTTP 403 or 410). May be empty.
    NodeCallback onExpiredLink;
    // Told, at most once per run, that a disk had no room for a file: with the folder the file
    // is written to and the free space it needed there (its announced bytes and the reserve; 0
    // when not known). Files refused this way before a byte was written are `paused` for the
    // rest of the run; those that filled their disk while writing are in `error`. When several
    // files are refused together, the largest need is told. May be empty.
    std::function<void(const QString& folder, qint64 bytesNeeded)> onDiskSpaceShort;
    // The source of work, asked at every start and every scheduling pass; what it gives runs as
    // the start policy lets it.
    std::function<QList<QueueUnit>()> buildQueueUnits = [] { return QList<QueueUnit>{}; };
    // Which files may start. The list's owner steers it (pauses, resumes, removals); the engine
    // adds the files it refuses for want of space.
    StartPolicy& startPolicy() { return _startPolicy; }
    // The one thread for the disk work of this thread: the files under the download folder are
    // created, read, measured and deleted there, never on this thread.
    DiskWorker& diskWorker() { return *_disk; }
    const StartPolicy& startPolicy() const { return _startPolicy; }
    // Whether a finished row (completed or existing) has its file at `path`. Two rows can share
    // one target; the engine never writes over, renames onto or deletes a file held this way:
    // a node whose target is held and on disk is taken as already there (`existing`) instead
    // of being downloaded, and a clear deletes only its partial file. Asked on this thread,
    // when a transfer is about to start, when a file is found at its target as it is about to
    // take its final name, and when a clear deletes.
    // May be empty: no file is held.
    std::function<bool(const QString& path)> isHeldAsFinished;
    // Whether a row of the list, in any state, has its file at `path`. A finished download
    // whose target holds a file that no finished row holds (one put there by someone else)
    // never replaces it: it takes the first name of a second copy ("lesson (2).mp4",
    // "lesson (3).mp4" ...) that is free on disk and that no row has. Asked on this thread as the
    // file is about to take its final name. May be empty: only the disk decides.
    std::function<bool(const QString& path)> isListedPath;
    // Told when a finished download took such a name: the node's `savePath` and `name` are the
    // new ones (onNodeChanged follows). May be empty.
    NodeCallback onNodeMoved;

    // How many connections one large file is fetched on at once, kept within 1..8. With 1 (the
    // default) every file is one request whose bytes fill its part in order. With more, a file
    // whose server answers ranges, names its version and is larger than a threshold is fetched
    // on up to that many connections, each into its own byte range of the one part, and a record
    // beside the part lists the ranges on disk. Takes effect for transfers that start later.
    static constexpr int maxConnectionsPerFile = 8;
    void setConnectionsPerFile(int n);
    int connectionsPerFile() const { return _connectionsPerFile; }

    // Where free space is asked for before a file's bytes are written: at the head of every
    // answer that announces its length, the folder of the file's partial file must have room
    // for that length and `freeSpaceReserveBytes` more, or the file is not written (it is
    // `paused`, with its part as it was; a video's subtitles are paused with it) and the run
    // goes on with the other units. The source is asked on the transfer thread (see
    // FreeSpaceSource); the real disks unless set. Null brings back the real disks. Takes effect
    // for new requests.
    void setFreeSpaceSource(std::shared_ptr<const FreeSpaceSource> source);

    // The limit is kept within 1..6, here and in the constructor.
    void setMaxConcurrent(qint64 n);
    qint64 maxConcurrent() const { return _maxConcurrent; }
    bool isRunning() const { return _running; }

    // One limit for all transfers together, in bytes per second; 0 (the default) is no limit.
    // Applies to the running transfers at once, without restarting them.
    void setMaxRate(qint64 bytesPerSecond);
    qint64 maxRate() const { return _maxRate; }

    void start();
    void stop();
    // For the last save of the program, after stop(): waits at most `timeoutMs`, without an
    // event loop, until the transfer thread has reported every transfer it still has to report
    // (those given up, once their parts are closed; files taking their final names, whether they
    // took them), and takes in every report made so far as the event loop would. A file that
    // took its final name on the transfer thread just before the stop is then completed. Running
    // transfers are not waited for. The disk worker's deletions asked for by then are waited for
    // too, in the same time. True when nothing was left to wait for.
    bool takeLastReports(int timeoutMs);
    void cancelNode(const QString& id);
    // One file, as the row menu steers it. `pauseNode` stops its transfer, or its wait for a
    // retry, and leaves it `paused`; the caller keeps it out of the queue units while it should
    // stay paused. `retryNode` puts a paused or failed file back in the queue at once (dropping
    // its pending retry and its retry count) and starts a run when none is going.
    void pauseNode(DownloadNode* node);
    void retryNode(DownloadNode* node);
    // Stops, waits 150 ms, then deletes the target and partial files of `files` one after the
    // other and forgets the bookkeeping of what it stopped; `done` runs afterwards. Transfers
    // started during the wait are kept; those of `files`' paths wait for the deletion.
    void clearAndDelete(const QList<DownloadNode*>& files, std::function<void()> done = {});
    // Deletes, on the disk worker, the target (`target`) and the partial file (`partial`) of a
    // row leaving the list; both stay held, as files being written, until they are gone.
    void deleteFilesOf(const QString& savePath, bool target, bool partial);
    // Reads on the disk worker how much of each file's partial file is on disk (of a part fetched
    // on several connections, what its record lists) and, back on this thread, takes it in as
    // the file's received bytes and progress, unless a transfer began meanwhile. Only files not
    // finished, with a save path and nothing received yet are asked. `then` is told whether any
    // file changed (not at all when the engine is gone first). May be empty.
    void takeInPartSizes(const QList<DownloadNode*>& files, std::function<void(bool changed)> then = {});
    // A file that may not start (its folder refuses writes, say) is in `error` with `reason`
    // and `detail`, without a retry: the engine is the one writer of a file's transfer fields.
    void failFile(DownloadNode* file, FailureReason reason, const QString& detail);

    // A transfer that receives nothing for this long is a receive time-out (error, then retry).
    static constexpr qint64 defaultStallTimeoutMs = 60'000;
    void setStallTimeout(qint64 ms) { _stallTimeoutMs = ms > 0 ? ms : defaultStallTimeoutMs; }

    // Delay before the next automatic retry, by how many retries were already scheduled since
    // the node's partial file last grew past the largest size it ever had.
    static qint64 retryDelayMs(int retriesScheduled);

    // A finished file's data is flushed to disk before it takes its final name and is reported
    // completed. Always on in the program; only a benchmark turns it off, to measure its cost.
    void setSyncToDisk(bool on) { _syncToDisk = on; }

    // How transfers to one host share connections. Shaping CDNs and gateways cap each
    // connection, so by default every transfer gets a connection of its own (HTTP/1.1);
    // `multiplexed` negotiates HTTP/2 and carries every transfer to a host on one.
    enum class ConnectionPolicy { connectionPerTransfer, multiplexed };
    void setConnectionPolicy(ConnectionPolicy policy) { _connectionPolicy = policy; }
    ConnectionPolicy connectionPolicy() const { return _connectionPolicy; }

    // TLS settings of every request: the system's trust store and full verification unless a
    // caller (a test trusting its own CA, say) passes others. Takes effect for new requests.
    // Only the certificate authorities of `configuration` are taken: they are trusted besides the
    // system's store, and verification is never turned off.
    void setTlsConfiguration(const QSslConfiguration& configuration);
    const QSslConfiguration& tlsConfiguration() const;

    // Every request through this proxy; std::nullopt (the default) uses the system's proxy
    // settings, which never apply to loopback addresses. Takes effect for new requests.
    void setProxy(std::optional<QNetworkProxy> proxy);

private:
    friend class DownloadManagerTestAccess;

    using SpeedTracker = ::SpeedTracker;
    struct CancelToken;
    class Transfer;
    struct UnitRun;
    struct ClearJob;
    using FailureKind = TransferFailure::Kind;

    // Scheduling.
    // The units that may run now: the source's, through the start policy.
    QList<QueueUnit> _queueUnits() const;
    void _pump();
    void _startUnit(const QueueUnit& unit);
    void _startWave(UnitRun* run, const QList<DownloadNode*>& nodes, void (DownloadManager::*next)(UnitRun*));
    void _afterFirstWave(UnitRun* run);
    void _endUnit(UnitRun* run);
    void _scheduleRetry(DownloadNode* node);
    void _finishClear(quint64 serial, ClearJob clear);

    // One file's transfer, on this thread.
    void _downloadFile(DownloadNode* node, std::function<void()> done);
    // Once the disk worker has made the transfer's folder (or failed with `folderError`) and
    // measured its part (`offset` bytes).
    void _startAtSession(quint64 serial, int folderError, qint64 offset);
    std::shared_ptr<const TransferOptions> _transferOptions();
    void _onSessionEvents();
    // A head or progress report of a running transfer, into its node.
    void _onHead(DownloadNode* node, const TransferEvent& event);
    void _onProgress(DownloadNode* node, const TransferEvent& event);
    void _onDone(Transfer* t, const TransferEvent& event);
    void _onRenamed(Transfer* t, const TransferEvent& event);
    // Asks the transfer thread to give a finished part the first free one of the next names it
    // may take: its target (`withTarget`), then the names of second copies.
    void _offerNames(Transfer* t, bool withTarget);
    void _noteGrowth(DownloadNode* node, qint64 partSize);
    // Ends a transfer that failed (nothing when it has ended already): the node takes its status and reason, and the file is tried
    // again later, held back for want of space, or reported as an expired link, as the failure says.
    void _failTransfer(Transfer* t, TransferFailure failure);
    // A file refused for want of space: paused and held back for the rest of the run, with the
    // other unfinished files of its unit when it leads one.
    void _holdForSpace(DownloadNode* node);
    // Tells onDiskSpaceShort once per run, from the event loop, with the largest need noted by
    // then.
    void _noteSpaceShort(const QString& folder, qint64 bytesNeeded);
    // The file of a transfer given up only after it took its final name is completed all the same.
    void _settleRenamed(DownloadNode* node);
    void _markCompleted(DownloadNode* node);
    void _endTransfer(Transfer* t);
    // Frees the files and, from the event loop, the record of a transfer the session is done with.
    void _releaseTransfer(quint64 serial);
    void _changed(DownloadNode& node);
    void _defer(std::function<void()> fn);
    CurlSession& _session();

    // Whether a finished row holds the file at `target` (on disk or not: the disk worker tells).
    bool _isHeldByFinishedRow(const QString& target) const;
    // The size of the file at `path`, measured on the disk worker, for `then` on this thread;
    // -1 when no file is there.
    void _measureOnDisk(const QString& path, std::function<void(qint64 size)> then);
    // Takes a node whose target another row holds as finished, `size` bytes on disk, as already
    // there; its old partial file goes, unless another writer holds it.
    void _settleHeldTarget(DownloadNode* node, qint64 size);
    // A transfer's start once it is known whether its target is a finished row's file.
    void _beginTransfer(DownloadNode* node, std::function<void()> done);
    // A complete part whose target a finished row holds: kept as that row's file when it is on
    // disk (`heldTargetSize` >= 0), otherwise it takes its name as any other.
    void _settleCompleted(quint64 serial, qint64 heldTargetSize);
    // Deletes `paths` on the disk worker (each the target and partial file of a save path, or,
    // with its flag false, the partial file only), holding them until then; `then` runs after.
    void _deleteOnDisk(std::vector<std::pair<QString, bool>> paths, std::function<void()> then = {});
    // The node's file is on disk whole, `size` bytes: it is `existing`, as an import takes a
    // file it finds at a link's path.
    void _takeAsThere(DownloadNode* node, qint64 size);

    // Whether another writer holds the node's target or partial file.
    bool _isBusyPath(const DownloadNode* node) const;
    void _holdPaths(const QString& savePath);
    void _releasePaths(const QString& savePath);

    qint64 _maxConcurrent;
    std::unordered_map<QString, std::shared_ptr<CancelToken>> _cancelTokens;
    std::unordered_map<QString, SpeedTracker> _speedTrackers;
    QSet<QString> _activeUnits;
    std::unordered_map<QString, TimerHandle> _retryTimers;
    QHash<QString, int> _retryCounts;
    // The largest size each node's partial file has had: only growth past it resets the
    // node's retry delays, so that a server that cuts every answer at the same byte is tried
    // less and less often.
    QHash<QString, qint64> _largestParts;
    bool _running = false;
    qint64 _maxRate = 0;
    int _connectionsPerFile = 1;
    StartPolicy _startPolicy;
    // The disk-space report of this run: told already, or the need waiting to be told.
    bool _spaceShortTold = false;
    std::optional<std::pair<QString, qint64>> _spaceShort;
    std::shared_ptr<const FreeSpaceSource> _freeSpace = std::make_shared<StorageFreeSpaceSource>();

    TimeSource& _time;
    qint64 _stallTimeoutMs = defaultStallTimeoutMs;
    bool _syncToDisk = true;
    ConnectionPolicy _connectionPolicy = ConnectionPolicy::connectionPerTransfer;
    // Set, or Qt's default once asked for: reading the default loads the TLS backend, which the
    // transfers themselves never need.
    mutable std::optional<QSslConfiguration> _tlsConfiguration;
    QByteArray _extraCaCertificates; // PEM
    std::optional<QNetworkProxy> _proxy;
    // Files being written (targets and partial files) and how many writers hold each: two
    // transfers never write the same file. A transfer holds its files until the transfer
    // thread has closed them.
    QHash<QString, int> _busyPaths;
    std::map<quint64, std::unique_ptr<Transfer>> _transfers;
    std::vector<std::unique_ptr<Transfer>> _endedTransfers;
    std::map<quint64, std::unique_ptr<UnitRun>> _unitRuns;
    std::map<quint64, TimerHandle> _clearWaits;
    quint64 _serial = 0;
    std::unique_ptr<CurlSession> _curl;
    // The disk work of this thread (folders, deletions, sizes): ends after the session, running
    // what is still queued.
    std::unique_ptr<DiskWorker> _disk = std::make_unique<DiskWorker>();
};
