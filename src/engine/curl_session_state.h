#pragma once

// The transfer thread's own state and the types it keeps, shared by the files that make up the
// session: curl_session.cpp (the thread, its transfers and their files), segmented_fetch.cpp
// (a file on several connections and its record of ranges) and session_speed_limit.cpp.
// Only those files include it.

#include "engine/body_decoder.h"
#include "engine/curl_session.h"

#include <QByteArray>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <curl/curl.h>

namespace session_detail {

using namespace transfer_rules;
using Failure = TransferFailure::Kind;

using Clock = std::chrono::steady_clock;

// Progress of a running transfer reaches the engine at most this often.
inline constexpr auto kProgressInterval = std::chrono::milliseconds(50);
// How long the session's end waits for its thread; one held up longer (by a disk that takes its
// time to sync, say) ends by itself.
inline constexpr auto kQuitWait = std::chrono::milliseconds(1000);
// libcurl's receive buffer per transfer: fewer, larger writes into the part.
inline constexpr long kReceiveBuffer = 512 * 1024;
inline constexpr long kMaxRedirects = 5;
// What the engine has always introduced itself as.
inline constexpr const char* kUserAgent = "Mozilla/5.0";
// Under a speed limit: the most the transfers may take at once after an idle spell, and the
// longest the thread sleeps before it lets a held transfer go on.
inline constexpr double kRateBurstSeconds = 0.1;
inline constexpr int kRateMaxWaitMs = 50;
inline constexpr double kRateReleaseSeconds = 0.02;
// Under a speed limit a connection receives blocks of a sixteenth of a second's worth, but never
// smaller than libcurl's smallest receive buffer: a block takes the shared allowance below zero
// by no more than that, so the next connection's turn comes soon. At 1 KiB/s a block is a
// second's worth, and each of six transfers gets one every six seconds (16 KiB blocks would make
// that every 96 s, past any stall time-out).
inline constexpr int kRateBlocksPerSecond = 16;
inline constexpr long kMinReceiveBuffer = 1024;

// The receive block of a connection opened under `rate` (bytes per second, > 0), and the most a
// block may take the shared allowance below zero.
inline long rateBlock(qint64 rate)
{
    return long(std::clamp<qint64>(rate / kRateBlocksPerSecond, kMinReceiveBuffer, kReceiveBuffer));
}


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

// Disjoint byte ranges [begin, end), merged as they grow.
class ByteRanges
{
public:
    void add(qint64 begin, qint64 end)
    {
        if (end <= begin)
            return;
        auto it = _ranges.upper_bound(begin);
        if (it != _ranges.begin()) {
            auto before = std::prev(it);
            if (before->second >= begin) {
                begin = before->first;
                end = std::max(end, before->second);
                _sum -= before->second - before->first;
                it = _ranges.erase(before);
            }
        }
        while (it != _ranges.end() && it->first <= end) {
            end = std::max(end, it->second);
            _sum -= it->second - it->first;
            it = _ranges.erase(it);
        }
        _ranges.emplace(begin, end);
        _sum += end - begin;
    }
    void clear()
    {
        _ranges.clear();
        _sum = 0;
    }
    qint64 sum() const { return _sum; }
    bool covers(qint64 total) const
    {
        return total <= 0 || (_ranges.size() == 1 && _ranges.begin()->first == 0 && _ranges.begin()->second >= total);
    }
    std::vector<std::pair<qint64, qint64>> list() const { return {_ranges.begin(), _ranges.end()}; }

private:
    std::map<qint64, qint64> _ranges;
    qint64 _sum = 0;
};

struct Job;

// One request of a transfer and the connection it goes out on. A transfer on one connection has
// one; a file fetched on several connections has one per connection, each filling its own byte
// range of the part.
struct Conn
{
    Job* job = nullptr;
    quint64 seq = 0; // the order connections were made in, for the speed limit's turns
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    ResponseHead head;
    bool accepted = false; // the final head was judged and its body goes into the part
    bool held = false;     // paused by the speed limit until the allowance allows more
    bool reportedHeld = false;
    // Under the speed limit: what this connection took beyond the shared allowance's floor (a
    // block larger than the limit's own, from a connection opened before the limit was set).
    // It pays that back at its own turns, instead of holding every connection back at once.
    double debt = 0;
    // Of a file fetched on several connections: the range [pos, end) this connection fills,
    // and where its request ends (-1: at the end of the file).
    qint64 pos = 0;
    qint64 end = 0;
    qint64 requestEnd = -1;
    bool reachedEnd = false;
    qint64 sinceRecord = 0; // bytes written since the last record
    bool wroteSinceReport = false;
    Failure failure = Failure::none; // why this range was refused at its head
    int httpStatus = 0;
};

// One transfer as the session's thread runs it.
struct Job
{
    TransferStart start;
    PartFile part;
    qint64 offset = 0;
    std::optional<QString> validator;
    std::vector<std::unique_ptr<Conn>> conns;
    bool accepted = false;     // a final head was judged and its body goes into the part
    bool restart = false;      // the part was emptied: ask again from zero
    bool rangeComplete = false;
    // A 416 that named no size: the part may hold the whole file. Its last byte is asked for
    // again (due), and the answer's first byte must be that byte (`lastByte`, `overlap` bytes
    // still to compare).
    bool endCheckDue = false;
    bool endChecking = false;
    char lastByte = 0;
    qint64 overlap = 0;
    // An answer sent compressed: undone into the part as it arrives.
    std::unique_ptr<BodyDecoder> decoder;
    int restarts = 0;
    // Why the transfer is to end short of a whole file (of kind none while nothing went wrong):
    // with the errno of a failed file operation, or the room an answer refused for want of space
    // needed.
    TransferFailure failure;
    int httpStatus = 0; // of the last final answer
    qint64 total = 0;
    qint64 reported = -1;
    bool createdPart = false; // the part did not exist before this transfer opened it
    // A file under the final name while the part held nothing: its size, compared with the
    // answer's (-1: none there). The same size and version is this file, named already (by a run
    // that ended before the list recorded it), and nothing is fetched.
    qint64 targetSize = -1;
    bool foundAtTarget = false;
    CurlSession::State* state = nullptr;

    // Fetched on several connections: the part has holes, and `written` says what it holds.
    int maxConns = 1;  // as asked for
    int cap = 1;       // as the server allows: 1 once it ignored a range
    // The server answered a range with the whole file (or compressed it): no more connections
    // are opened for the file in this transfer, also after it started again from zero.
    bool rangesIgnored = false;
    bool segmented = false;
    bool splitDue = false;    // more connections are to be opened
    bool restartAll = false;  // a range came from another version: the file starts again
    bool failAll = false;     // a range was refused in a way that ends the whole transfer
    bool headReported = false;
    // Set at the head of an answer that could go on more connections: when to decide, and what
    // the part held at the head.
    std::optional<Clock::time_point> splitProbeAt;
    qint64 splitProbeBytes = 0;
    ByteRanges written;
    QByteArray recordPath;
    Clock::time_point lastRecord{};
    // How the last failed connection failed, for the report when no connection is left.
    TransferFailure lastFailure;

    bool cancelled() const { return start.cancelled && start.cancelled->load(std::memory_order_relaxed); }
    qint64 received() const { return segmented ? written.sum() : part.size(); }
    // Whether a progress report has news: bytes, or a connection the speed limit now holds or
    // has let go.
    bool unreported() const
    {
        if (received() != reported)
            return true;
        for (const auto& c : conns) {
            if ((c->easy && c->held) != c->reportedHeld)
                return true;
        }
        return false;
    }
    Conn& primary() { return *conns.front(); }
};


// Removes the record of a part's ranges and its temporary copy.
void unlinkRecords(const QByteArray& partPath);
// Whether either of them is there.
bool hasRecords(const QByteArray& partPath);

} // namespace session_detail

using namespace session_detail;

struct CurlSession::State
{
    // Shared with the engine's thread, under `mutex`.
    std::mutex mutex;
    std::condition_variable exitedSignal;
    std::condition_variable eventsSignal; // the outbox has something
    QObject* receiver = nullptr;
    std::function<void()> onEvents;
    std::vector<TransferEvent> outbox;
    std::vector<TransferStart> starts;
    std::vector<quint64> cancels;
    std::vector<std::pair<quint64, quint64>> connDrops;
    struct Rename
    {
        quint64 serial;
        QByteArray part;
        std::vector<QByteArray> targets;
        QByteArray folder;
        bool sync;
        std::shared_ptr<FileGate> gate;
    };
    std::vector<Rename> renames;
    bool quit = false;
    bool exited = false;
    CURLM* multi = nullptr;
    std::thread thread;
    PartFile::SyncData syncData;

    // The thread's own.
    CURLSH* share = nullptr;
    std::map<quint64, std::unique_ptr<Job>> jobs;
    std::vector<TransferEvent> pending;
    Clock::time_point lastProgress{};
    quint64 nextConnSeq = 0;

    // The speed limit: set from any thread, a token allowance kept by this one.
    std::atomic<qint64> maxRate{0};
    qint64 appliedRate = 0;
    double allowance = 0;
    Clock::time_point lastRefill{};
    quint64 lastReleased = 0;

    using JobIt = std::map<quint64, std::unique_ptr<Job>>::iterator;

    void refill(qint64 rate);
    // Takes a received block of `conn` out of the allowance.
    void take(Conn& conn, size_t length, qint64 rate);
    int releaseHeld(); // the wait until the next try, in ms; -1 when nothing is held

    void wake()
    {
        if (multi)
            curl_multi_wakeup(multi);
    }

    void run();
    void apply(std::vector<TransferStart>& starts, std::vector<quint64>& cancels, std::vector<Rename>& newRenames);
    Conn& newConn(Job& job);
    bool addEasy(Conn& conn);
    void dropEasy(Conn& conn);
    void dropAll(Job& job);
    void finish(JobIt it, Conn& conn, CURLcode result);
    void finishSegment(JobIt it, Conn& conn, CURLcode result);
    void end(JobIt it, TransferEvent done);
    void flushParts();
    void reportProgress(bool force);
    void publish();
    void shutDown();

    // A file fetched on several connections.
    void considerSplit(JobIt it);
    bool beginSegments(Job& job, Conn& primary);
    void fillConnections(JobIt it);
    bool assignNext(Job& job, Conn& conn);
    bool writeRecord(Job& job);
    void restartFile(JobIt it);
    void tend(JobIt it); // what the callbacks left to do: restarts, ends, more connections, records
    static bool segmentHead(Conn& conn);

    static size_t onHeader(char* buffer, size_t size, size_t count, void* data);
    // Whether the part's folder has room for the body `verdict` accepted; asks the transfer's
    // free-space source, here on the transfer thread.
    static bool hasRoom(Job& job, const ResponseHead& head, const HeadVerdict& verdict);
    // Whether the part's folder has room for `length` more bytes (unknown: -1, always room).
    static bool hasRoomFor(Job& job, qint64 length, qint64 givenBack);
    static size_t onWrite(char* buffer, size_t size, size_t count, void* data);
    // The part's last byte into `job.lastByte`; false (errno set) when it cannot be read.
    static bool readLastByte(Job& job);
    static size_t onSegmentWrite(Conn& conn, const char* buffer, size_t length);
};
