#pragma once

// The part of a transfer that fetches a large file on several connections into its one part:
// the split after a first look at the connection's pace, the ranges each connection fills and
// takes over, the checks at each range's head (a 200 to a range among them), and the record of
// finished ranges that lets a resume trust only durable bytes.

#include "engine/byte_ranges.h"
#include "engine/curl_session.h"
#include "engine/transfer_failure.h"

#include <QByteArray>

#include <chrono>
#include <cstddef>
#include <optional>

#include <curl/curl.h>

struct SegmentRecord;

namespace session_detail {

class Connection;
class Job;

// A file is fetched on several connections only when it is larger than this. Below it, the
// extra requests (a head each, a connection each through a shaping gateway) buy little: at the
// 2 MiB/s a shaping gateway typically allows one connection, 8 MiB take 4 s on one connection,
// and the gain of splitting them is less than a second against the cost of up to seven more
// connections and of a record on disk. Most course videos are far larger; subtitles, far smaller.
inline constexpr qint64 kSegmentThreshold = 8 * 1024 * 1024;
// A connection that finished its range takes over half of the largest range still open, but
// only while that half is at least this large: a smaller piece costs more in its request than it
// saves.
inline constexpr qint64 kMinStolenPiece = 1024 * 1024;
// More connections help only where the server caps each connection. A file is first fetched on
// one connection for this long; it goes on more only when that connection is slower than
// kFastConnection and has more than kWorthSplitting of work left at its pace. A connection that
// fast is held back by this machine (on loopback, the copies and the disk), where more
// connections only add work: 64 MiB on loopback took 1.3x to 1.5x as long on 8 connections
// split at once as on one.
inline constexpr auto kSplitProbe = std::chrono::milliseconds(250);
inline constexpr double kFastConnection = 64.0 * 1024 * 1024; // bytes per second
inline constexpr double kWorthSplitting = 0.5;                // seconds
// The record of a part fetched on several connections is written once any connection has
// written this much since the last record, or this long after the last one, whichever comes
// first: a crash loses at most this much per connection.
inline constexpr qint64 kRecordBytes = 4 * 1024 * 1024;
inline constexpr auto kRecordInterval = std::chrono::milliseconds(1000);

// Removes the record of a part's ranges and its temporary copy.
void unlinkRecords(const QByteArray& partPath);
// Whether either of them is there.
bool hasRecords(const QByteArray& partPath);

// Of one Job, which it belongs to. Every call that returns a report ends the transfer with it.
class SegmentedJob
{
public:
    using Clock = std::chrono::steady_clock;

    explicit SegmentedJob(Job& job) : _job(job) {}

    // Whether the part has holes, and `written()` says what it holds.
    bool active() const { return _active; }
    const ByteRanges& written() const { return _written; }
    // When to decide whether the file goes on more connections; none: not to be decided.
    const std::optional<Clock::time_point>& splitProbeAt() const { return _splitProbeAt; }

    // Up to how many connections, as asked for (1..8), and where the record of ranges goes.
    void setUp(int connections, QByteArray recordPath);
    // Goes on from a record of the ranges the part holds.
    std::optional<TransferEvent> resume(const SegmentRecord& record);
    // Once the first connection has run for a moment: whether the file goes on more connections.
    std::optional<TransferEvent> considerSplit();
    // What the callbacks left to do: restarts, ends, more connections, records.
    std::optional<TransferEvent> tend();
    // Ends the connection `seq` (a stalled one): its range stays open for the others.
    std::optional<TransferEvent> drop(quint64 seq);
    // One connection is over: it takes more of the file while there is more to take, else it
    // goes; the transfer ends when the file is whole, or when its last connection failed.
    std::optional<TransferEvent> finishConnection(Connection& conn, CURLcode result);
    // The head of one range; false: its answer ends here.
    bool judgeHead(Connection& conn);
    // A block of one range's body (the bytes taken, or a CURL_WRITEFUNC_* code).
    size_t write(Connection& conn, const char* buffer, size_t length);
    // Lists the part's ranges on disk, its data synced first.
    bool writeRecord();

private:
    friend class Job;

    bool begin();
    std::optional<TransferEvent> fillConnections();
    bool assignNext(Connection& conn);
    void extendOverOpenRanges();
    std::optional<TransferEvent> restartFile();

    Job& _job;
    int _maxConns = 1; // as asked for
    int _cap = 1;      // as the server allows: 1 once it ignored a range
    // The server answered a range with the whole file (or compressed it): no more connections
    // are opened for the file in this transfer, also after it started again from zero.
    bool _rangesIgnored = false;
    bool _active = false;
    bool _splitDue = false;   // more connections are to be opened
    bool _restartAll = false; // a range came from another version: the file starts again
    bool _failAll = false;    // a range was refused in a way that ends the whole transfer
    bool _headReported = false;
    // Set at the head of an answer that could go on more connections: when to decide, and what
    // the part held at the head.
    std::optional<Clock::time_point> _splitProbeAt;
    qint64 _splitProbeBytes = 0;
    ByteRanges _written;
    QByteArray _recordPath;
    Clock::time_point _lastRecord{};
    // How the last failed connection failed, for the report when no connection is left.
    TransferFailure _lastFailure;
};

} // namespace session_detail
