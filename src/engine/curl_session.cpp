#include "engine/curl_session.h"

#include "utils/segment_record.h"

#include <cerrno>

#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QPointer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <curl/curl.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace transfer_rules;

namespace {

using Clock = std::chrono::steady_clock;

// Progress of a running transfer reaches the engine at most this often.
constexpr auto kProgressInterval = std::chrono::milliseconds(50);
// How long the session's end waits for its thread; one held up longer (by a disk that takes its
// time to sync, say) ends by itself.
constexpr auto kQuitWait = std::chrono::milliseconds(1000);
// libcurl's receive buffer per transfer: fewer, larger writes into the part.
constexpr long kReceiveBuffer = 512 * 1024;
constexpr long kMaxRedirects = 5;
// What the engine has always introduced itself as.
constexpr const char* kUserAgent = "Mozilla/5.0";
// Under a speed limit: the most the transfers may take at once after an idle spell, and the
// longest the thread sleeps before it lets a held transfer go on.
constexpr double kRateBurstSeconds = 0.1;
constexpr int kRateMaxWaitMs = 50;
constexpr double kRateReleaseSeconds = 0.02;


// A file is fetched on several connections only when it is larger than this. Below it, the
// extra requests (a head each, a connection each through a shaping gateway) buy little: at the
// 2 MiB/s a shaping gateway typically allows one connection, 8 MiB take 4 s on one connection,
// and the gain of splitting them is less than a second against the cost of up to seven more
// connections and of a record on disk. Most course videos are far larger; subtitles, far smaller.
constexpr qint64 kSegmentThreshold = 8 * 1024 * 1024;
// A connection that finished its range takes over half of the largest range still open, but
// only while that half is at least this large: a smaller piece costs more in its request than it
// saves.
constexpr qint64 kMinStolenPiece = 1024 * 1024;
// More connections help only where the server caps each connection. A file is first fetched on
// one connection for this long; it goes on more only when that connection is slower than
// kFastConnection and has more than kWorthSplitting of work left at its pace. A connection that
// fast is held back by this machine (on loopback, the copies and the disk), where more
// connections only add work: 64 MiB on loopback took 1.3x to 1.5x as long on 8 connections
// split at once as on one.
constexpr auto kSplitProbe = std::chrono::milliseconds(250);
constexpr double kFastConnection = 64.0 * 1024 * 1024; // bytes per second
constexpr double kWorthSplitting = 0.5;                // seconds
// The record of a part fetched on several connections is written once any connection has
// written this much since the last record, or this long after the last one, whichever comes
// first: a crash loses at most this much per connection.
constexpr qint64 kRecordBytes = 4 * 1024 * 1024;
constexpr auto kRecordInterval = std::chrono::milliseconds(1000);

void initCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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
    int restarts = 0;
    Failure failure = Failure::none;
    int httpStatus = 0;
    int systemError = 0;
    qint64 bytesNeeded = 0; // refused for want of space: what the answer needed
    qint64 total = 0;
    qint64 reported = -1;
    bool createdPart = false; // the part did not exist before this transfer opened it
    CurlSession::State* state = nullptr;

    // Fetched on several connections: the part has holes, and `written` says what it holds.
    int maxConns = 1;  // as asked for
    int cap = 1;       // as the server allows: 1 once it ignored a range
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
    TransferEvent lastFailure;

    bool cancelled() const { return start.cancelled && start.cancelled->load(std::memory_order_relaxed); }
    qint64 received() const { return segmented ? written.sum() : part.size(); }
    Conn& primary() { return *conns.front(); }
};

} // namespace

struct CurlSession::State
{
    // Shared with the engine's thread, under `mutex`.
    std::mutex mutex;
    std::condition_variable exitedSignal;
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
        QByteArray target;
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
    static size_t onSegmentWrite(Conn& conn, const char* buffer, size_t length);
};

CurlSession::CurlSession(QObject* receiver, std::function<void()> onEvents) : _state(std::make_shared<State>())
{
    initCurlOnce();
    _state->receiver = receiver;
    _state->onEvents = std::move(onEvents);
}

CurlSession::~CurlSession()
{
    std::unique_lock lock(_state->mutex);
    _state->receiver = nullptr;
    _state->onEvents = nullptr;
    if (!_state->thread.joinable())
        return;
    _state->quit = true;
    _state->wake();
    const bool exited = _state->exitedSignal.wait_for(lock, kQuitWait, [this] { return _state->exited; });
    std::thread thread = std::move(_state->thread);
    lock.unlock();
    if (exited)
        thread.join();
    else
        thread.detach(); // it holds the state, and lets go of it when it ends
}

void CurlSession::setSyncData(PartFile::SyncData sync)
{
    std::lock_guard lock(_state->mutex);
    _state->syncData = std::move(sync);
}

void CurlSession::setMaxRate(qint64 bytesPerSecond)
{
    _state->maxRate.store(std::max<qint64>(bytesPerSecond, 0), std::memory_order_relaxed);
    std::lock_guard lock(_state->mutex);
    _state->wake();
}

void CurlSession::start(TransferStart transfer)
{
    std::lock_guard lock(_state->mutex);
    _state->starts.push_back(std::move(transfer));
    if (!_state->thread.joinable()) {
        _state->multi = curl_multi_init();
        _state->thread = std::thread([state = _state] { state->run(); });
    }
    _state->wake();
}

void CurlSession::cancel(quint64 serial)
{
    std::lock_guard lock(_state->mutex);
    _state->cancels.push_back(serial);
    _state->wake();
}

void CurlSession::dropConnection(quint64 serial, quint64 connection)
{
    std::lock_guard lock(_state->mutex);
    _state->connDrops.emplace_back(serial, connection);
    _state->wake();
}

void CurlSession::rename(quint64 serial, const QByteArray& part, const QByteArray& target, const QByteArray& folder,
                         bool sync, std::shared_ptr<FileGate> gate)
{
    std::lock_guard lock(_state->mutex);
    _state->renames.push_back({serial, part, target, folder, sync, std::move(gate)});
    _state->wake();
}

std::function<bool(int)> CurlSession::endWaiter() const
{
    return [state = _state](int timeoutMs) {
        std::unique_lock lock(state->mutex);
        if (!state->multi && !state->thread.joinable() && !state->quit)
            return true; // never started
        return state->exitedSignal.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return state->exited; });
    };
}

std::vector<TransferEvent> CurlSession::takeEvents()
{
    std::lock_guard lock(_state->mutex);
    return std::exchange(_state->outbox, {});
}

// ---------------------------------------------------------------------------------------------
// The session's thread

void CurlSession::State::run()
{
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    for (;;) {
        std::vector<TransferStart> newStarts;
        std::vector<quint64> newCancels;
        std::vector<Rename> newRenames;
        std::vector<std::pair<quint64, quint64>> newDrops;
        {
            std::lock_guard lock(mutex);
            if (quit)
                break;
            newStarts.swap(starts);
            newCancels.swap(cancels);
            newRenames.swap(renames);
            newDrops.swap(connDrops);
        }
        apply(newStarts, newCancels, newRenames);
        for (const auto& [serial, seq] : newDrops) {
            auto it = jobs.find(serial);
            if (it == jobs.end() || !it->second->segmented)
                continue;
            for (const auto& conn : it->second->conns) {
                if (conn->seq == seq && conn->easy) {
                    // Its range stays open for the others; the transfer ends as stalled only
                    // when it was the last connection.
                    dropEasy(*conn);
                    conn->failure = Failure::stalled;
                    finishSegment(it, *conn, CURLE_OK);
                    break;
                }
            }
        }
        // A finished file's report (a rename, a cancel) goes out now, not after the next pass
        // over the other transfers' data: the window starts the next file on its way.
        publish();

        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            Conn* conn = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&conn));
            const CURLcode result = message->data.result;
            if (conn) {
                if (auto it = jobs.find(conn->job->start.serial); it != jobs.end())
                    finish(it, *conn, result);
            }
        }
        flushParts();
        for (auto it = jobs.begin(); it != jobs.end();) {
            auto next = std::next(it);
            if (it->second->segmented)
                tend(it);
            else if (it->second->splitProbeAt)
                considerSplit(it);
            it = next;
        }
        reportProgress(false);
        publish();

        int waitMs = 1000;
        if (const int heldWait = releaseHeld(); heldWait >= 0)
            waitMs = heldWait;
        for (const auto& [serial, job] : jobs) {
            if (job->splitProbeAt) {
                const auto due =
                    std::chrono::duration_cast<std::chrono::milliseconds>(*job->splitProbeAt - Clock::now());
                waitMs = std::min(waitMs, int(std::clamp<qint64>(due.count() + 1, 1, 1000)));
            }
        }
        for (const auto& [serial, job] : jobs) {
            if (job->received() != job->reported) {
                const auto due = lastProgress + kProgressInterval - Clock::now();
                waitMs = std::min(waitMs, int(std::clamp<qint64>(
                                              std::chrono::duration_cast<std::chrono::milliseconds>(due).count() + 1, 1, 1000)));
                break;
            }
        }
        curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
    }
    shutDown();
}

void CurlSession::State::shutDown()
{
    for (auto& [serial, job] : jobs) {
        dropAll(*job);
        job->part.close();
    }
    jobs.clear();
    CURLM* ended = nullptr;
    {
        std::lock_guard lock(mutex);
        ended = std::exchange(multi, nullptr);
    }
    curl_multi_cleanup(ended);
    curl_share_cleanup(std::exchange(share, nullptr));
    std::lock_guard lock(mutex);
    exited = true;
    exitedSignal.notify_all();
}

namespace {

void unlinkRecords(const QByteArray& partPath)
{
    const QByteArray record = segmentRecordPathFor(partPath);
    ::unlink(record.constData());
    ::unlink((partPath + ".tmp.ranges").constData());
}

} // namespace

void CurlSession::State::apply(std::vector<TransferStart>& newStarts, std::vector<quint64>& newCancels,
                               std::vector<Rename>& newRenames)
{
    for (TransferStart& s : newStarts) {
        auto job = std::make_unique<Job>();
        job->state = this;
        job->validator = s.validator;
        job->maxConns = job->cap = std::clamp(s.connections, 1, 8);
        job->recordPath = segmentRecordPathFor(s.partPath);
        const quint64 serial = s.serial;
        int fd = -1;
        SegmentRecord record;
        bool resumeSegments = false;
        if (!(s.cancelled && s.cancelled->load())) {
            std::lock_guard gate(s.gate->mutex);
            if (!s.gate->closed) {
                // A part fetched on several connections has holes: only its record says what it
                // holds. A part without a readable record is a plain prefix of the file; one
                // whose record is damaged cannot be trusted at all and starts again from zero.
                SegmentRecordState recordState = SegmentRecordState::absent;
                struct stat info {};
                const bool partExists = ::lstat(s.partPath.constData(), &info) == 0;
                job->createdPart = !partExists && errno == ENOENT;
                if (s.offset > 0 && partExists)
                    recordState = readSegmentRecord(job->recordPath, record);
                const bool empty = s.offset == 0 || recordState == SegmentRecordState::unreadable;
                if (empty || !partExists) {
                    // A record without its part, or of bytes about to go, is stale.
                    if (::access(job->recordPath.constData(), F_OK) == 0 ||
                        ::access((s.partPath + ".tmp.ranges").constData(), F_OK) == 0)
                        unlinkRecords(s.partPath);
                }
                fd = PartFile::open(s.partPath, empty);
                if (fd < 0)
                    job->systemError = errno;
                resumeSegments = fd >= 0 && !empty && recordState == SegmentRecordState::read;
            }
        }
        // What the part holds is what it holds now.
        job->offset = fd >= 0 && s.offset > 0 ? PartFile::sizeOf(fd) : 0;
        job->part = PartFile(fd, job->offset, s.options->syncToDisk && !resumeSegments);
        job->start = std::move(s);
        auto [it, inserted] = jobs.emplace(serial, std::move(job));
        Job& added = *it->second;
        if (fd >= 0 && !added.cancelled()) {
            if (resumeSegments && added.part.stopAppending()) {
                added.segmented = true;
                added.total = record.total;
                added.validator = record.validator;
                for (const auto& [begin, end] : record.ranges)
                    added.written.add(begin, end);
                added.lastRecord = Clock::now();
                fillConnections(it);
                continue;
            }
            if (!resumeSegments && addEasy(newConn(added)))
                continue;
        }
        TransferEvent done;
        done.failure = added.cancelled() ? Failure::cancelled : Failure::fileError;
        done.systemError = added.systemError;
        if (fd >= 0 && !added.cancelled()) {
            done.failure = Failure::network;
            done.error = QNetworkReply::UnknownNetworkError;
        }
        end(it, done);
    }
    for (const quint64 serial : newCancels) {
        auto it = jobs.find(serial);
        if (it == jobs.end())
            continue;
        dropAll(*it->second);
        TransferEvent done;
        done.failure = Failure::cancelled;
        end(it, done);
    }
    if (!newRenames.empty()) {
        std::set<QByteArray> folders;
        for (const Rename& r : newRenames) {
            TransferEvent renamed;
            renamed.kind = TransferEvent::Kind::renamed;
            renamed.serial = r.serial;
            {
                std::lock_guard gate(r.gate->mutex);
                renamed.complete = !r.gate->closed && PartFile::renameReplacing(r.part, r.target);
                if (!renamed.complete && !r.gate->closed)
                    renamed.systemError = errno;
                // The file is whole under its final name: a record of its ranges has no use any
                // more (the folder's sync below makes its removal durable too).
                if (renamed.complete && ::access(segmentRecordPathFor(r.part).constData(), F_OK) == 0)
                    unlinkRecords(r.part);
            }
            if (renamed.complete && r.sync)
                folders.insert(r.folder);
            pending.push_back(renamed);
        }
        // One sync of a folder makes every rename in it before the sync durable; the reports
        // wait for it.
        for (const QByteArray& folder : folders)
            PartFile::syncFolder(folder);
    }
}

Conn& CurlSession::State::newConn(Job& job)
{
    auto conn = std::make_unique<Conn>();
    conn->job = &job;
    conn->seq = ++nextConnSeq;
    job.conns.push_back(std::move(conn));
    return *job.conns.back();
}

bool CurlSession::State::addEasy(Conn& conn)
{
    CURL* e = curl_easy_init();
    if (!e)
        return false;
    Job& job = *conn.job;
    const TransferOptions& o = *job.start.options;
    conn.easy = e;
    conn.head = {};
    conn.accepted = false;
    conn.held = false;
    conn.reachedEnd = false;
    conn.failure = Failure::none;
    conn.httpStatus = 0;
    if (!job.segmented) {
        job.accepted = false;
        job.restart = false;
    }
    curl_easy_setopt(e, CURLOPT_URL, job.start.url.constData());
    curl_easy_setopt(e, CURLOPT_PRIVATE, &conn);
    curl_easy_setopt(e, CURLOPT_SHARE, share);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &State::onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &conn);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &State::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &conn);
    // Under a low speed limit, blocks as large as a quarter second's worth: the bytes arrive
    // steadily instead of in lumps far apart.
    long receiveBuffer = kReceiveBuffer;
    if (const qint64 rate = maxRate.load(std::memory_order_relaxed); rate > 0)
        receiveBuffer = long(std::clamp<qint64>(rate / 4, 16 * 1024, kReceiveBuffer));
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, receiveBuffer);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    // A download that left TLS could be tampered with on its way: an https link is never
    // followed to http.
    const bool secure = job.start.url.startsWith("https:") || job.start.url.startsWith("HTTPS:");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
    // A compressed body would break every byte offset of a resume.
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    if (o.multiplexed) {
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
        curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    } else {
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    }
    if (!o.caCertificates.isEmpty()) {
        curl_blob blob{const_cast<char*>(o.caCertificates.constData()), size_t(o.caCertificates.size()),
                       CURL_BLOB_COPY};
        curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (o.proxy) {
        curl_easy_setopt(e, CURLOPT_PROXY, o.proxy->constData());
        curl_easy_setopt(e, CURLOPT_NOPROXY, "");
        if (!o.proxyUser.isEmpty()) {
            curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, o.proxyUser.constData());
            curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, o.proxyPassword.constData());
        }
    } else {
        curl_easy_setopt(e, CURLOPT_NOPROXY, o.noProxy.constData());
    }

    curl_slist* headers = curl_slist_append(nullptr, "Accept-Encoding: identity");
    if (job.segmented) {
        // One range of one version: a server whose file has changed answers with the whole new
        // file instead, and the transfer starts again.
        QByteArray range = "Range: bytes=" + QByteArray::number(conn.pos) + '-';
        if (conn.requestEnd >= 0)
            range += QByteArray::number(conn.requestEnd - 1);
        headers = curl_slist_append(headers, range.constData());
        if (job.validator && isSendable(*job.validator))
            headers = curl_slist_append(headers, ("If-Range: " + job.validator->toLatin1()).constData());
    } else if (job.offset > 0) {
        headers = curl_slist_append(headers, ("Range: bytes=" + QByteArray::number(job.offset) + '-').constData());
        // The part holds bytes of one version of the file: if the server's file has changed
        // since, it answers with the whole new file instead of the rest of the old one.
        if (job.validator && isSendable(*job.validator))
            headers = curl_slist_append(headers, ("If-Range: " + job.validator->toLatin1()).constData());
    }
    conn.headers = headers;
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    if (curl_multi_add_handle(multi, e) != CURLM_OK) {
        dropEasy(conn);
        return false;
    }
    return true;
}

void CurlSession::State::dropEasy(Conn& conn)
{
    if (conn.easy) {
        curl_multi_remove_handle(multi, conn.easy);
        curl_easy_cleanup(std::exchange(conn.easy, nullptr));
    }
    curl_slist_free_all(std::exchange(conn.headers, nullptr));
}

void CurlSession::State::dropAll(Job& job)
{
    for (auto& conn : job.conns)
        dropEasy(*conn);
}

void CurlSession::State::finish(JobIt it, Conn& conn, CURLcode result)
{
    Job& job = *it->second;
    dropEasy(conn);
    if (job.cancelled()) {
        dropAll(job);
        TransferEvent done;
        done.failure = Failure::cancelled;
        return end(it, done);
    }
    if (job.segmented)
        return finishSegment(it, conn, result);
    if (job.restart && job.failure == Failure::none) {
        // The part was emptied at the head: the file is asked for again from zero, once.
        ++job.restarts;
        job.offset = 0;
        job.validator.reset();
        if (addEasy(conn))
            return;
        job.failure = Failure::fileError;
    }
    TransferEvent done;
    done.httpStatus = job.httpStatus;
    done.systemError = job.systemError;
    done.bytesNeeded = job.bytesNeeded;
    if (job.failure != Failure::none) {
        done.failure = job.failure;
    } else if (job.rangeComplete) {
        done.complete = true;
    } else if (result != CURLE_OK) {
        done.failure = result == CURLE_PARTIAL_FILE ? Failure::shortBody : Failure::network;
        done.error = networkErrorOf(result);
        done.curlCode = int(result);
    } else if (!job.accepted) {
        // An answer without a final head the engine could judge.
        done.failure = Failure::network;
        done.error = QNetworkReply::ProtocolFailure;
    } else if (job.total > 0 && job.part.size() < job.total) {
        // A body that stops short of its announced size is a dropped connection, not a file.
        done.failure = Failure::shortBody;
    } else {
        done.complete = true;
    }
    end(it, done);
}

// One connection of a file fetched on several is over: it takes more of the file while there is
// more to take, else it goes; the transfer ends when the file is whole, or when its last
// connection failed.
void CurlSession::State::finishSegment(JobIt it, Conn& conn, CURLcode result)
{
    Job& job = *it->second;
    if (job.failAll || job.restartAll)
        return tend(it);
    const bool filled = conn.reachedEnd || (result == CURLE_OK && conn.accepted && conn.pos >= conn.end);
    if (!filled) {
        // Its range stays open for another connection to take.
        TransferEvent failed;
        failed.httpStatus = conn.httpStatus;
        if (conn.failure != Failure::none) {
            failed.failure = conn.failure;
        } else if (job.failure != Failure::none) {
            failed.failure = job.failure;
            failed.systemError = job.systemError;
        } else if (result != CURLE_OK) {
            failed.failure = result == CURLE_PARTIAL_FILE ? Failure::shortBody : Failure::network;
            failed.error = networkErrorOf(result);
            failed.curlCode = int(result);
            failed.httpStatus = 0;
        } else {
            failed.failure = Failure::shortBody;
        }
        job.lastFailure = failed;
        if (job.failure == Failure::fileError) {
            job.failAll = true;
            return tend(it);
        }
    }
    if (job.written.covers(job.total)) {
        dropAll(job);
        TransferEvent done;
        done.complete = true;
        return end(it, done);
    }
    int others = 0;
    for (const auto& c : job.conns)
        others += c.get() != &conn && c->easy ? 1 : 0;
    if (filled && others < job.cap && assignNext(job, conn) && addEasy(conn))
        return;
    std::erase_if(job.conns, [&conn](const std::unique_ptr<Conn>& c) { return c.get() == &conn; });
    if (!job.conns.empty())
        return;
    // No connection left and the file not whole.
    TransferEvent done = job.lastFailure;
    if (done.failure == Failure::none) {
        done.failure = Failure::network;
        done.error = QNetworkReply::UnknownNetworkError;
    }
    end(it, done);
}

void CurlSession::State::end(JobIt it, TransferEvent done)
{
    Job& job = *it->second;
    dropAll(job);
    done.kind = TransferEvent::Kind::done;
    done.serial = job.start.serial;
    if (done.complete) {
        // The data reaches the disk before the file can take its final name, so that after a
        // power cut a file under its final name is whole.
        PartFile::SyncData sync;
        {
            std::lock_guard lock(mutex);
            sync = syncData;
        }
        if (!job.part.finish(job.start.options->syncToDisk, sync)) {
            done.systemError = errno;
            done.complete = false;
            done.failure = Failure::fileError;
        } else if (!job.start.target.isEmpty()) {
            // The final name at once, without a trip to the window's thread, where nothing can
            // be written over: a file already there, a clear or a stop is the engine's to judge.
            {
                std::lock_guard gate(job.start.gate->mutex);
                done.renamed = !job.start.gate->closed && !job.cancelled()
                               && PartFile::renameOntoFreeName(job.start.partPath, job.start.target);
                // The file is whole under its final name: the record of its ranges goes (the
                // folder's sync below makes that durable too).
                if (done.renamed && job.segmented)
                    unlinkRecords(job.start.partPath);
            }
            if (done.renamed && job.start.options->syncToDisk)
                PartFile::syncFolder(job.start.targetFolder);
        }
    } else {
        // A part fetched on several connections keeps what it got: a last record lists it.
        if (job.segmented && job.part.isOpen())
            writeRecord(job);
        job.part.close();
        if (done.failure == Failure::noSpace && job.createdPart && job.part.size() == 0) {
            // Refused before a byte was written: the file is left as it was found, without a part.
            std::lock_guard gate(job.start.gate->mutex);
            if (!job.start.gate->closed)
                ::unlink(job.start.partPath.constData());
        }
    }
    done.partSize = job.received();
    pending.push_back(std::move(done));
    jobs.erase(it);
}

// The blocks a pass gathered go to the disk before the pass is reported: a byte the window
// counts as received is a byte in the part.
void CurlSession::State::flushParts()
{
    for (auto it = jobs.begin(); it != jobs.end();) {
        Job& job = *it->second;
        auto next = std::next(it);
        // A file on several connections is written range by range, never gathered.
        if (!job.segmented && !job.conns.empty() && job.primary().easy && !job.part.flush()) {
            job.systemError = errno;
            dropAll(job);
            TransferEvent done;
            done.failure = Failure::fileError;
            done.systemError = job.systemError;
            done.httpStatus = job.httpStatus;
            end(it, done);
        }
        it = next;
    }
}

void CurlSession::State::reportProgress(bool force)
{
    const Clock::time_point now = Clock::now();
    if (!force && now - lastProgress < kProgressInterval)
        return;
    bool any = false;
    for (auto& [serial, job] : jobs) {
        if (job->received() == job->reported || !job->accepted)
            continue;
        job->reported = job->received();
        TransferEvent progress;
        progress.kind = TransferEvent::Kind::progress;
        progress.serial = serial;
        progress.partSize = job->reported;
        if (job->segmented) {
            for (const auto& conn : job->conns) {
                if (!conn->easy)
                    continue;
                progress.connections.push_back(conn->seq);
                if (std::exchange(conn->wroteSinceReport, false))
                    progress.activeConnections.push_back(conn->seq);
            }
        }
        pending.push_back(progress);
        any = true;
    }
    if (any || force)
        lastProgress = now;
}

void CurlSession::State::publish()
{
    if (pending.empty())
        return;
    std::lock_guard lock(mutex);
    const bool wasEmpty = outbox.empty();
    if (outbox.empty())
        outbox.swap(pending);
    else {
        for (TransferEvent& e : pending)
            outbox.push_back(std::move(e));
        pending.clear();
    }
    if (wasEmpty && receiver && onEvents)
        QMetaObject::invokeMethod(receiver, onEvents, Qt::QueuedConnection);
}

size_t CurlSession::State::onHeader(char* buffer, size_t size, size_t count, void* data)
{
    Conn& conn = *static_cast<Conn*>(data);
    Job& job = *conn.job;
    const size_t length = size * count;
    if (conn.accepted)
        return length; // trailers after the body
    QByteArray line(buffer, qsizetype(length));
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    if (line.startsWith("HTTP/")) {
        // The status line of another answer: a redirect's target, or the final one.
        conn.head = {};
        const QList<QByteArray> parts = line.split(' ');
        conn.head.status = parts.size() > 1 ? parts.at(1).toInt() : 0;
        return length;
    }
    if (!line.isEmpty()) {
        readHeaderLine(conn.head, line);
        return length;
    }
    // The end of a head.
    if (conn.head.status == 0 || isIntermediate(conn.head))
        return length;
    if (job.segmented)
        return segmentHead(conn) ? length : 0;
    job.httpStatus = conn.head.status;
    const HeadVerdict verdict = judgeHead(conn.head, job.offset, job.validator, job.restarts);
    using Action = HeadVerdict::Action;
    // Room for the body is looked for before the part is touched: a file that does not fit
    // keeps its part as it was, even an answer that would start it again from zero.
    if (verdict.action == Action::accept && !hasRoom(job, conn.head, verdict)) {
        job.failure = Failure::noSpace;
        return 0;
    }
    if (verdict.fromZero && !job.part.truncate()) {
        job.systemError = errno;
        job.failure = Failure::fileError;
        return 0;
    }
    switch (verdict.action) {
    case Action::accept:
        if (verdict.fromZero)
            job.offset = 0;
        job.validator = verdict.validator;
        job.total = verdict.total;
        job.accepted = true;
        conn.accepted = true;
        break;
    case Action::restart:
        job.restart = true;
        break;
    case Action::rangeComplete:
        job.rangeComplete = true;
        break;
    case Action::refuse:
        job.failure = verdict.failure;
        return 0;
    }
    TransferEvent head;
    head.kind = TransferEvent::Kind::head;
    head.serial = job.start.serial;
    head.verdict = verdict;
    head.partSize = job.part.size();
    head.httpStatus = job.httpStatus;
    job.state->pending.push_back(std::move(head));
    if (verdict.action == Action::accept && job.maxConns > 1) {
        // A large file of a server that answers ranges goes on more connections.
        const bool ranges = conn.head.status == 206 || (job.offset == 0 && conn.head.acceptsRanges);
        if (ranges && !verdict.fromZero && job.total > kSegmentThreshold && job.validator &&
            isSendable(*job.validator)) {
            job.splitProbeAt = Clock::now() + kSplitProbe;
            job.splitProbeBytes = job.part.size();
        }
    }
    // Only an accepted answer's body is read; the others end here.
    return verdict.action == Action::accept ? length : 0;
}

// The head of one range of a file fetched on several connections.
bool CurlSession::State::segmentHead(Conn& conn)
{
    Job& job = *conn.job;
    const ResponseHead& head = conn.head;
    const int status = head.status;
    conn.httpStatus = status;
    if (status == 403 || status == 410) {
        // An expired link expires for every range: the whole transfer ends, and the engine's
        // recovery runs once for the file.
        job.failure = Failure::badStatus;
        job.httpStatus = status;
        job.lastFailure = {};
        job.lastFailure.failure = Failure::badStatus;
        job.lastFailure.httpStatus = status;
        job.failAll = true;
        return false;
    }
    const bool otherVersion = namesAnotherVersion(job.validator, head);
    if (status == 206) {
        const qint64 total = contentRangeTotal(head.contentRange);
        if (otherVersion || (total >= 0 && total != job.total)) {
            job.restartAll = true;
            return false;
        }
        if (contentRangeStart(head.contentRange) != conn.pos) {
            conn.failure = Failure::badRange;
            return false;
        }
    } else if (status == 200) {
        bool ok = false;
        const qint64 length = head.contentLength.trimmed().toLongLong(&ok);
        if (otherVersion || (ok && length != job.total)) {
            // The whole of another version: the file starts again.
            job.restartAll = true;
            return false;
        }
        // The server ignored the range. The connections it already serves go on; no new one is
        // opened, and this one's range goes to them.
        bool othersServed = false;
        for (const auto& c : job.conns)
            othersServed = othersServed || (c.get() != &conn && c->easy && c->accepted);
        job.cap = 1;
        if (!othersServed)
            job.restartAll = true; // no range is served at all: the file comes in one piece
        conn.failure = Failure::badRange;
        return false;
    } else if (status == 416) {
        // The file is no longer as long as the part's ranges say.
        job.restartAll = true;
        return false;
    } else {
        conn.failure = Failure::badStatus;
        return false;
    }
    if (!job.headReported && !hasRoomFor(job, job.total - job.written.sum(), 0)) {
        // A resume that does not fit leaves the part and its record as they are.
        job.failure = Failure::noSpace;
        job.lastFailure = {};
        job.lastFailure.failure = Failure::noSpace;
        job.lastFailure.bytesNeeded = job.bytesNeeded;
        job.failAll = true;
        return false;
    }
    conn.accepted = true;
    job.accepted = true;
    if (!job.headReported) {
        job.headReported = true;
        TransferEvent event;
        event.kind = TransferEvent::Kind::head;
        event.serial = job.start.serial;
        event.verdict = {.action = HeadVerdict::Action::accept, .total = job.total, .validator = job.validator};
        event.partSize = job.written.sum();
        event.httpStatus = status;
        job.state->pending.push_back(std::move(event));
    }
    return true;
}

bool CurlSession::State::hasRoom(Job& job, const ResponseHead& head, const HeadVerdict& verdict)
{
    // The length of the body on its way: for a range, the bytes still to come; for a whole file,
    // all of it. Without one (a chunked answer, or one that ends when the connection closes),
    // nothing is known and nothing stops the file.
    bool ok = false;
    const qint64 length = head.contentLength.trimmed().toLongLong(&ok);
    if (!ok || length < 0)
        return true;
    // A part started again from zero gives its own space back before the body comes.
    return hasRoomFor(job, length, verdict.fromZero ? job.part.size() : 0);
}

bool CurlSession::State::hasRoomFor(Job& job, qint64 length, qint64 givenBack)
{
    const std::shared_ptr<const FreeSpaceSource>& source = job.start.options->freeSpace;
    if (!source || length < 0)
        return true;
    const QString folder = QFileInfo(QFile::decodeName(job.start.partPath)).absolutePath();
    std::optional<qint64> free = source->bytesAvailable(folder);
    if (free)
        *free += givenBack;
    const FreeSpaceVerdict room = decideFreeSpace(length, free);
    if (room.goOn)
        return true;
    job.bytesNeeded = room.bytesNeeded;
    return false;
}

size_t CurlSession::State::onWrite(char* buffer, size_t size, size_t count, void* data)
{
    Conn& conn = *static_cast<Conn*>(data);
    Job& job = *conn.job;
    const size_t length = size * count;
    if (job.cancelled() || !conn.accepted || job.failAll || job.restartAll)
        return CURL_WRITEFUNC_ERROR;
    if (const qint64 rate = job.state->maxRate.load(std::memory_order_relaxed); rate > 0) {
        // Over the limit: libcurl keeps this block and hands it over again once released.
        State& state = *job.state;
        state.refill(rate);
        if (state.allowance <= 0) {
            conn.held = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        state.allowance -= double(length);
    }
    if (job.segmented)
        return onSegmentWrite(conn, buffer, length);
    if (!job.part.append(buffer, qint64(length))) {
        job.systemError = errno;
        job.failure = Failure::fileError;
        return CURL_WRITEFUNC_ERROR;
    }
    return length;
}

size_t CurlSession::State::onSegmentWrite(Conn& conn, const char* buffer, size_t length)
{
    Job& job = *conn.job;
    // Up to the end of this connection's range, which another connection may have lowered.
    const qint64 n = std::min<qint64>(qint64(length), std::max<qint64>(conn.end - conn.pos, 0));
    if (n > 0) {
        if (!job.part.writeAt(buffer, n, conn.pos)) {
            job.systemError = errno;
            job.failure = Failure::fileError;
            return CURL_WRITEFUNC_ERROR;
        }
        job.written.add(conn.pos, conn.pos + n);
        conn.pos += n;
        conn.sinceRecord += n;
        conn.wroteSinceReport = true;
    }
    if (conn.pos >= conn.end) {
        conn.reachedEnd = true;
        // The answer goes on past the range: the rest is another connection's.
        const qint64 answerEnd = conn.requestEnd >= 0 ? conn.requestEnd : job.total;
        if (qint64(length) > n || conn.end < answerEnd)
            return CURL_WRITEFUNC_ERROR;
    }
    return length;
}

// The primary connection's answer says the file can come in ranges: a first record lists what
// the part holds (a plain prefix so far) before any other connection writes past it, then the
// other connections are opened. False, and the file stays on one connection, when the record
// cannot be written (a name too long for a record beside it, say).
bool CurlSession::State::beginSegments(Job& job, Conn& primary)
{
    job.part.flush(); // a failure shows in the record's sync or in stopAppending()
    job.written.clear();
    job.written.add(0, job.part.size());
    job.segmented = true;
    if (!writeRecord(job) || !job.part.stopAppending()) {
        job.segmented = false;
        job.written.clear();
        job.systemError = 0;
        job.failure = Failure::none;
        unlinkRecords(job.start.partPath);
        return false;
    }
    primary.pos = job.part.size();
    primary.end = job.total;
    primary.requestEnd = -1;
    job.headReported = true;
    job.splitDue = true;
    return true;
}

// Once the first connection has run for a moment: whether the file goes on more connections.
void CurlSession::State::considerSplit(JobIt it)
{
    Job& job = *it->second;
    const Clock::time_point now = Clock::now();
    if (now < *job.splitProbeAt)
        return;
    const double seconds =
        std::chrono::duration<double>(now - (*job.splitProbeAt - kSplitProbe)).count();
    job.splitProbeAt.reset();
    if (job.conns.empty() || !job.primary().easy || !job.primary().accepted || job.failure != Failure::none)
        return;
    const double rate = double(job.part.size() - job.splitProbeBytes) / std::max(seconds, 0.001);
    const double left = double(job.total - job.part.size());
    if (rate >= kFastConnection || left <= rate * kWorthSplitting)
        return;
    if (beginSegments(job, job.primary()))
        fillConnections(it);
}

// Opens connections up to the cap, each on a range of its own.
void CurlSession::State::fillConnections(JobIt it)
{
    Job& job = *it->second;
    job.splitDue = false;
    while (int(job.conns.size()) < job.cap) {
        Conn& conn = newConn(job);
        if (!assignNext(job, conn) || !addEasy(conn)) {
            job.conns.pop_back();
            break;
        }
    }
    if (!job.conns.empty())
        return;
    TransferEvent done;
    if (job.written.covers(job.total)) {
        done.complete = true;
    } else {
        done.failure = Failure::network;
        done.error = QNetworkReply::UnknownNetworkError;
    }
    end(it, done);
}

// Gives `conn` the next range to fill: the first one that no connection fills, else the upper
// half of the largest range another connection still has ahead of it.
bool CurlSession::State::assignNext(Job& job, Conn& conn)
{
    std::vector<std::pair<qint64, qint64>> taken = job.written.list();
    Conn* largest = nullptr;
    for (const auto& c : job.conns) {
        if (c.get() == &conn || !c->easy || c->pos >= c->end)
            continue;
        taken.emplace_back(c->pos, c->end);
        if (!largest || c->end - c->pos > largest->end - largest->pos)
            largest = c.get();
    }
    std::sort(taken.begin(), taken.end());
    qint64 at = 0;
    for (const auto& [begin, end] : taken) {
        if (begin > at)
            break;
        at = std::max(at, end);
    }
    if (at < job.total) {
        qint64 holeEnd = job.total;
        for (const auto& [begin, end] : taken) {
            if (begin > at) {
                holeEnd = begin;
                break;
            }
        }
        conn.pos = at;
        conn.end = conn.requestEnd = holeEnd;
        conn.sinceRecord = 0;
        return true;
    }
    if (!largest || largest->end - largest->pos < 2 * kMinStolenPiece)
        return false;
    const qint64 middle = largest->pos + (largest->end - largest->pos) / 2;
    conn.pos = middle;
    conn.end = conn.requestEnd = largest->end;
    conn.sinceRecord = 0;
    largest->end = middle;
    return true;
}

// Lists the part's ranges on disk: the part's data is synced first, so that the record never
// names a byte that a power cut could take back.
bool CurlSession::State::writeRecord(Job& job)
{
    const bool sync = job.start.options->syncToDisk;
    SegmentRecord record;
    record.total = job.total;
    record.validator = job.validator.value_or(QString());
    record.ranges = job.written.list();
    bool ok = !sync || job.part.syncNow();
    if (ok) {
        std::lock_guard gate(job.start.gate->mutex);
        // A deleted file's record never comes back.
        ok = !job.start.gate->closed && writeSegmentRecord(job.recordPath, record, sync);
    }
    if (!ok) {
        job.systemError = errno;
        job.failure = Failure::fileError;
    }
    for (auto& c : job.conns)
        c->sinceRecord = 0;
    job.lastRecord = Clock::now();
    return ok;
}

// A range came from another version of the file: the part and its record are emptied and the
// file asked for again from zero on one connection, once per transfer.
void CurlSession::State::restartFile(JobIt it)
{
    Job& job = *it->second;
    dropAll(job);
    job.conns.clear();
    job.restartAll = false;
    if (job.restarts > 0) {
        TransferEvent done;
        done.failure = Failure::badRange;
        return end(it, done);
    }
    ++job.restarts;
    unlinkRecords(job.start.partPath);
    // Emptied, and written from its start in order again.
    if (!job.part.truncate() || !job.part.appendAgain()) {
        TransferEvent done;
        done.failure = Failure::fileError;
        done.systemError = errno;
        return end(it, done);
    }
    TransferEvent head;
    head.kind = TransferEvent::Kind::head;
    head.serial = job.start.serial;
    head.verdict = {.action = HeadVerdict::Action::restart, .fromZero = true};
    pending.push_back(std::move(head));
    job.segmented = false;
    job.written.clear();
    job.cap = job.maxConns;
    job.headReported = false;
    job.offset = 0;
    job.total = 0;
    job.validator.reset();
    job.failure = Failure::none;
    job.httpStatus = 0;
    job.lastFailure = {};
    if (addEasy(newConn(job)))
        return;
    TransferEvent done;
    done.failure = Failure::network;
    done.error = QNetworkReply::UnknownNetworkError;
    end(it, done);
}

void CurlSession::State::tend(JobIt it)
{
    Job& job = *it->second;
    if (job.cancelled()) {
        TransferEvent done;
        done.failure = Failure::cancelled;
        return end(it, done);
    }
    if (job.failAll || (job.failure == Failure::fileError)) {
        TransferEvent done = job.lastFailure;
        if (job.failure == Failure::fileError) {
            done = {};
            done.failure = Failure::fileError;
            done.systemError = job.systemError;
        } else if (done.failure == Failure::none) {
            done.failure = job.failure;
            done.httpStatus = job.httpStatus;
        }
        return end(it, done);
    }
    if (job.restartAll)
        return restartFile(it);
    if (job.splitDue)
        return fillConnections(it);
    bool due = false;
    for (const auto& c : job.conns)
        due = due || c->sinceRecord >= kRecordBytes;
    if (!due && Clock::now() - job.lastRecord >= kRecordInterval) {
        for (const auto& c : job.conns)
            due = due || c->sinceRecord > 0;
    }
    if (due && !writeRecord(job))
        return tend(it);
}

void CurlSession::State::refill(qint64 rate)
{
    const Clock::time_point now = Clock::now();
    if (rate != appliedRate) {
        // A new limit starts from an empty allowance: what was taken before does not count.
        appliedRate = rate;
        allowance = 0;
        lastRefill = now;
        return;
    }
    const double seconds = std::chrono::duration<double>(now - lastRefill).count();
    lastRefill = now;
    allowance = std::min(allowance + seconds * double(rate), double(rate) * kRateBurstSeconds);
}

int CurlSession::State::releaseHeld()
{
    std::vector<Conn*> all;
    bool anyHeld = false;
    for (const auto& [serial, job] : jobs) {
        for (const auto& conn : job->conns) {
            all.push_back(conn.get());
            anyHeld = anyHeld || conn->held;
        }
    }
    if (!anyHeld)
        return -1;
    const qint64 rate = maxRate.load(std::memory_order_relaxed);
    if (rate > 0) {
        // Held transfers go on once a fiftieth of a second's worth has gathered: libcurl hands a
        // held block over in small pieces, and waking for each would cost more than the bytes.
        const double enough = double(rate) * kRateReleaseSeconds;
        refill(rate);
        if (allowance < enough)
            return std::clamp(int((enough - allowance) * 1000.0 / double(rate)) + 1, 1, kRateMaxWaitMs);
    }
    // In turn, starting after the connection released last, so that every one gets its share.
    // Releasing hands the kept block over at once, which may hold the connection again.
    std::sort(all.begin(), all.end(), [](const Conn* a, const Conn* b) { return a->seq < b->seq; });
    std::vector<Conn*> order;
    for (Conn* c : all) {
        if (c->seq > lastReleased)
            order.push_back(c);
    }
    for (Conn* c : all) {
        if (c->seq <= lastReleased)
            order.push_back(c);
    }
    for (Conn* conn : order) {
        if (!conn->held || !conn->easy)
            continue;
        if (rate > 0 && allowance <= 0)
            break;
        conn->held = false;
        lastReleased = conn->seq;
        curl_easy_pause(conn->easy, CURLPAUSE_CONT);
    }
    return 1;
}
