#pragma once

#include "engine/part_file.h"
#include "engine/transfer_rules.h"
#include "utils/free_space.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// How the requests of one transfer go out, fixed when it starts.
struct TransferOptions
{
    bool multiplexed = false;          // HTTP/2 where the server offers it, one connection per host
    QByteArray caCertificates;         // PEM, trusted besides the system's store; empty: none
    std::optional<QByteArray> proxy;   // a proxy URL, "" for none; not set: the environment's
    QByteArray proxyUser;
    QByteArray proxyPassword;
    QByteArray noProxy;                // hosts the environment's proxy never carries
    bool syncToDisk = true;            // a finished part's data reaches the disk before it is reported
    // Asked on the transfer thread, at the head of an answer that announces its length, whether
    // the part's folder has room for it; none: no look at the disk.
    std::shared_ptr<const FreeSpaceSource> freeSpace;
};

// Guards the names of one transfer's files: the session opens the part and renames it only
// through an open gate, and a deletion closes it first, so that no file comes back under a name
// that was just deleted.
struct FileGate
{
    std::mutex mutex;
    bool closed = false;
};

// One transfer handed to the session.
struct TransferStart
{
    quint64 serial = 0;
    QByteArray url;                         // encoded
    QByteArray partPath;                    // encoded; opened for appending by the session
    qint64 offset = 0;                      // bytes the part holds already (0: it is emptied)
    std::optional<QString> validator;       // the version those bytes belong to
    std::shared_ptr<std::atomic<bool>> cancelled; // set by the engine to end the transfer at once
    std::shared_ptr<FileGate> gate;
    std::shared_ptr<const TransferOptions> options;
    // Up to how many connections the file may be fetched on at once (1..8). With more than one,
    // a large file whose server answers ranges is fetched range by range into the part, and a
    // record beside the part lists the ranges on disk (utils/segment_record.h).
    int connections = 1;
    // The final name (encoded) and its folder: a part that holds the whole file takes it right
    // after its sync when nothing is there yet and the transfer was not given up; anything
    // else is left to rename(). Empty: always left to rename(). A file found there while the part
    // holds nothing, of the size (and version, where `validator` names one) of the answer, is
    // taken as this file, named already by an earlier run.
    QByteArray target;
    QByteArray targetFolder;
};

// What the session reports of a transfer, in order.
struct TransferEvent
{
    enum class Kind {
        head,         // the final answer's head was judged: `verdict`
        progress,     // the part has grown to `partSize`
        done,         // the transfer is over and its part closed (synced first when it holds the
                      // whole file): `failure`
        renamed,      // the part asked for by rename() took its final name (`complete`) or not
    };
    Kind kind = Kind::progress;
    quint64 serial = 0;
    qint64 partSize = 0;
    transfer_rules::HeadVerdict verdict;
    // done: why the transfer ended short of a whole file, with the status of its last answer;
    // renamed, not complete: a failed file operation (EEXIST: every name offered was taken).
    TransferFailure failure;
    QByteArray target;   // renamed, complete: the name the part took (encoded)
    bool complete = false; // done: the part holds the whole file and is on disk; renamed: it
                           // has its final name
    // progress of a file on several connections: its connections now, and those of them that
    // received something since the last report (numbers for dropConnection()).
    std::vector<quint64> connections;
    std::vector<quint64> activeConnections;
    // progress: the speed limit holds the transfer back, its bytes waiting for their turn (of a
    // file on several connections: some of them, listed in `heldConnections`). Reported when it
    // changes too.
    bool held = false;
    std::vector<quint64> heldConnections;
    bool renamed = false;  // done, complete: it took its final name too, durably
    // done: the file under the final name, of `foundSize` bytes, is the one the answer carries
    // (see TransferStart::target); nothing was fetched, and the part is gone.
    bool foundAtTarget = false;
    qint64 foundSize = 0;
};

// The libcurl session on a thread of its own: it owns the sockets and the parts of the running
// transfers, writes each received block straight into its part, judges each answer at its head,
// and syncs a finished part before it reports it. Reports reach `receiver`'s thread through
// `onEvents`, which is told when takeEvents() has something; progress is coalesced. Every call
// returns at once.
class CurlSession
{
public:
    CurlSession(QObject* receiver, std::function<void()> onEvents);
    // Ends every transfer without a report. Waits a moment for the thread to end; one held up by
    // the disk is left to end by itself.
    ~CurlSession();
    CurlSession(const CurlSession&) = delete;
    CurlSession& operator=(const CurlSession&) = delete;

    void start(TransferStart transfer);
    // Ends a transfer that the engine gave up: its `cancelled` flag is set already. It is
    // reported done (unless it was already) once its part is closed.
    void cancel(quint64 serial);
    // Ends one connection of a file fetched on several (a stalled one): its range is left for
    // the others to take. Nothing happens when it has ended already.
    void dropConnection(quint64 serial, quint64 connection);
    // Gives a finished part the first of `targets` that nothing holds (through its gate), never
    // replacing a file, then syncs its folder when `sync`, so that the name survives a power cut.
    // Reported renamed with the name taken, or not renamed: EEXIST when every name was taken.
    // All paths encoded.
    void rename(quint64 serial, const QByteArray& part, std::vector<QByteArray> targets, const QByteArray& folder,
                bool sync, std::shared_ptr<FileGate> gate);
    std::vector<TransferEvent> takeEvents();
    // Waits up to `timeoutMs`, without an event loop, until takeEvents() has something; true
    // once it has.
    bool waitForEvents(int timeoutMs);

    // How a finished part's data is made durable (tests hold a sync open with it). Set before
    // the first transfer starts.
    void setSyncData(PartFile::SyncData sync);
    // One limit for all transfers together, in bytes per second; 0 is no limit. Applies to the
    // running transfers at once.
    void setMaxRate(qint64 bytesPerSecond);
    // Waits up to `timeoutMs` for the session's thread to end, even after the session is gone;
    // true once it has (or never ran).
    std::function<bool(int timeoutMs)> endWaiter() const;

private:
    // What the engine's thread and the transfer thread share (curl_session_state.h).
    class State;
    std::shared_ptr<State> _state;
};
