#include "engine/curl_session.h"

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

void initCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One transfer as the session's thread runs it.
struct Job
{
    TransferStart start;
    PartFile part;
    qint64 offset = 0;
    std::optional<QString> validator;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    ResponseHead head;
    bool accepted = false;     // the final head was judged and its body goes into the part
    bool restart = false;      // the part was emptied: ask again from zero
    bool rangeComplete = false;
    int restarts = 0;
    Failure failure = Failure::none;
    int httpStatus = 0;
    int systemError = 0;
    qint64 bytesNeeded = 0; // refused for want of space: what the answer needed
    qint64 total = 0;
    qint64 reported = -1;
    bool held = false; // paused by the speed limit until the allowance allows more
    bool createdPart = false; // the part did not exist before this transfer opened it
    CurlSession::State* state = nullptr;

    bool cancelled() const { return start.cancelled && start.cancelled->load(std::memory_order_relaxed); }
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

    // The speed limit: set from any thread, a token allowance kept by this one.
    std::atomic<qint64> maxRate{0};
    qint64 appliedRate = 0;
    double allowance = 0;
    Clock::time_point lastRefill{};
    quint64 lastReleased = 0;

    void refill(qint64 rate);
    int releaseHeld(); // the wait until the next try, in ms; -1 when nothing is held

    void wake()
    {
        if (multi)
            curl_multi_wakeup(multi);
    }

    void run();
    void apply(std::vector<TransferStart>& starts, std::vector<quint64>& cancels, std::vector<Rename>& newRenames);
    bool addEasy(Job& job);
    void dropEasy(Job& job);
    void finish(std::map<quint64, std::unique_ptr<Job>>::iterator it, CURLcode result);
    void end(std::map<quint64, std::unique_ptr<Job>>::iterator it, TransferEvent done);
    void flushParts();
    void reportProgress(bool force);
    void publish();
    void shutDown();

    static size_t onHeader(char* buffer, size_t size, size_t count, void* data);
    // Whether the part's folder has room for the body `verdict` accepted; asks the transfer's
    // free-space source, here on the transfer thread.
    static bool hasRoom(Job& job, const HeadVerdict& verdict);
    static size_t onWrite(char* buffer, size_t size, size_t count, void* data);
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
        {
            std::lock_guard lock(mutex);
            if (quit)
                break;
            newStarts.swap(starts);
            newCancels.swap(cancels);
            newRenames.swap(renames);
        }
        apply(newStarts, newCancels, newRenames);
        // A finished file's report (a rename, a cancel) goes out now, not after the next pass
        // over the other transfers' data: the window starts the next file on its way.
        publish();

        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            Job* job = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&job));
            const CURLcode result = message->data.result;
            if (job) {
                if (auto it = jobs.find(job->start.serial); it != jobs.end())
                    finish(it, result);
            }
        }
        flushParts();
        reportProgress(false);
        publish();

        int waitMs = 1000;
        if (const int heldWait = releaseHeld(); heldWait >= 0)
            waitMs = heldWait;
        for (const auto& [serial, job] : jobs) {
            if (job->part.size() != job->reported) {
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
        dropEasy(*job);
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

void CurlSession::State::apply(std::vector<TransferStart>& newStarts, std::vector<quint64>& newCancels,
                               std::vector<Rename>& newRenames)
{
    for (TransferStart& s : newStarts) {
        auto job = std::make_unique<Job>();
        job->state = this;
        job->validator = s.validator;
        const quint64 serial = s.serial;
        int fd = -1;
        if (!(s.cancelled && s.cancelled->load())) {
            std::lock_guard gate(s.gate->mutex);
            if (!s.gate->closed) {
                struct stat info {};
                job->createdPart = ::lstat(s.partPath.constData(), &info) != 0 && errno == ENOENT;
                fd = PartFile::open(s.partPath, s.offset == 0);
                if (fd < 0)
                    job->systemError = errno;
            }
        }
        // What the part holds is what it holds now.
        job->offset = fd >= 0 && s.offset > 0 ? PartFile::sizeOf(fd) : 0;
        job->part = PartFile(fd, job->offset, s.options->syncToDisk);
        job->start = std::move(s);
        auto [it, inserted] = jobs.emplace(serial, std::move(job));
        Job& added = *it->second;
        if (fd >= 0 && !added.cancelled() && addEasy(added))
            continue;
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
        dropEasy(*it->second);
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

bool CurlSession::State::addEasy(Job& job)
{
    CURL* e = curl_easy_init();
    if (!e)
        return false;
    const TransferOptions& o = *job.start.options;
    job.easy = e;
    job.head = {};
    job.accepted = false;
    job.restart = false;
    job.held = false;
    curl_easy_setopt(e, CURLOPT_URL, job.start.url.constData());
    curl_easy_setopt(e, CURLOPT_PRIVATE, &job);
    curl_easy_setopt(e, CURLOPT_SHARE, share);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &State::onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &job);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &State::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &job);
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
    if (job.offset > 0) {
        headers = curl_slist_append(headers, ("Range: bytes=" + QByteArray::number(job.offset) + '-').constData());
        // The part holds bytes of one version of the file: if the server's file has changed
        // since, it answers with the whole new file instead of the rest of the old one.
        if (job.validator && isSendable(*job.validator))
            headers = curl_slist_append(headers, ("If-Range: " + job.validator->toLatin1()).constData());
    }
    job.headers = headers;
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    if (curl_multi_add_handle(multi, e) != CURLM_OK) {
        dropEasy(job);
        return false;
    }
    return true;
}

void CurlSession::State::dropEasy(Job& job)
{
    if (job.easy) {
        curl_multi_remove_handle(multi, job.easy);
        curl_easy_cleanup(std::exchange(job.easy, nullptr));
    }
    curl_slist_free_all(std::exchange(job.headers, nullptr));
}

void CurlSession::State::finish(std::map<quint64, std::unique_ptr<Job>>::iterator it, CURLcode result)
{
    Job& job = *it->second;
    dropEasy(job);
    if (job.cancelled()) {
        TransferEvent done;
        done.failure = Failure::cancelled;
        return end(it, done);
    }
    if (job.restart && job.failure == Failure::none) {
        // The part was emptied at the head: the file is asked for again from zero, once.
        ++job.restarts;
        job.offset = 0;
        job.validator.reset();
        if (addEasy(job))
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

void CurlSession::State::end(std::map<quint64, std::unique_ptr<Job>>::iterator it, TransferEvent done)
{
    Job& job = *it->second;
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
            }
            if (done.renamed && job.start.options->syncToDisk)
                PartFile::syncFolder(job.start.targetFolder);
        }
    } else {
        job.part.close();
        if (done.failure == Failure::noSpace && job.createdPart && job.part.size() == 0) {
            // Refused before a byte was written: the file is left as it was found, without a part.
            std::lock_guard gate(job.start.gate->mutex);
            if (!job.start.gate->closed)
                ::unlink(job.start.partPath.constData());
        }
    }
    done.partSize = job.part.size();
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
        if (job.easy && !job.part.flush()) {
            job.systemError = errno;
            dropEasy(job);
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
        if (job->part.size() == job->reported || !job->accepted)
            continue;
        job->reported = job->part.size();
        TransferEvent progress;
        progress.kind = TransferEvent::Kind::progress;
        progress.serial = serial;
        progress.partSize = job->reported;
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
    Job& job = *static_cast<Job*>(data);
    const size_t length = size * count;
    if (job.accepted)
        return length; // trailers after the body
    QByteArray line(buffer, qsizetype(length));
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    if (line.startsWith("HTTP/")) {
        // The status line of another answer: a redirect's target, or the final one.
        job.head = {};
        const QList<QByteArray> parts = line.split(' ');
        job.head.status = parts.size() > 1 ? parts.at(1).toInt() : 0;
        return length;
    }
    if (!line.isEmpty()) {
        readHeaderLine(job.head, line);
        return length;
    }
    // The end of a head.
    if (job.head.status == 0 || isIntermediate(job.head))
        return length;
    job.httpStatus = job.head.status;
    const HeadVerdict verdict = judgeHead(job.head, job.offset, job.validator, job.restarts);
    using Action = HeadVerdict::Action;
    // Room for the body is looked for before the part is touched: a file that does not fit
    // keeps its part as it was, even an answer that would start it again from zero.
    if (verdict.action == Action::accept && !hasRoom(job, verdict)) {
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
    // Only an accepted answer's body is read; the others end here.
    return verdict.action == Action::accept ? length : 0;
}

bool CurlSession::State::hasRoom(Job& job, const HeadVerdict& verdict)
{
    const std::shared_ptr<const FreeSpaceSource>& source = job.start.options->freeSpace;
    if (!source)
        return true;
    // The length of the body on its way: for a range, the bytes still to come; for a whole file,
    // all of it. Without one (a chunked answer, or one that ends when the connection closes),
    // nothing is known and nothing stops the file.
    bool ok = false;
    const qint64 length = job.head.contentLength.trimmed().toLongLong(&ok);
    if (!ok || length < 0)
        return true;
    const QString folder = QFileInfo(QFile::decodeName(job.start.partPath)).absolutePath();
    std::optional<qint64> free = source->bytesAvailable(folder);
    // A part started again from zero gives its own space back before the body comes.
    if (free && verdict.fromZero)
        *free += job.part.size();
    const FreeSpaceVerdict room = decideFreeSpace(length, free);
    if (room.goOn)
        return true;
    job.bytesNeeded = room.bytesNeeded;
    return false;
}

size_t CurlSession::State::onWrite(char* buffer, size_t size, size_t count, void* data)
{
    Job& job = *static_cast<Job*>(data);
    const size_t length = size * count;
    if (job.cancelled() || !job.accepted)
        return CURL_WRITEFUNC_ERROR;
    if (const qint64 rate = job.state->maxRate.load(std::memory_order_relaxed); rate > 0) {
        // Over the limit: libcurl keeps this block and hands it over again once released.
        State& state = *job.state;
        state.refill(rate);
        if (state.allowance <= 0) {
            job.held = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        state.allowance -= double(length);
    }
    if (!job.part.append(buffer, qint64(length))) {
        job.systemError = errno;
        job.failure = Failure::fileError;
        return CURL_WRITEFUNC_ERROR;
    }
    return length;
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
    bool anyHeld = false;
    for (const auto& [serial, job] : jobs)
        anyHeld = anyHeld || job->held;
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
    // In turn, starting after the one released last, so that every transfer gets its share.
    // Releasing hands the kept block over at once, which may hold the transfer again.
    std::vector<Job*> order;
    for (auto it = jobs.upper_bound(lastReleased); it != jobs.end(); ++it)
        order.push_back(it->second.get());
    for (auto it = jobs.begin(); it != jobs.end() && it->first <= lastReleased; ++it)
        order.push_back(it->second.get());
    for (Job* job : order) {
        if (!job->held || !job->easy)
            continue;
        if (rate > 0 && allowance <= 0)
            break;
        job->held = false;
        lastReleased = job->start.serial;
        curl_easy_pause(job->easy, CURLPAUSE_CONT);
    }
    return 1;
}
