#include "engine/curl_session.h"
#include "engine/curl_session_state.h"

#include "utils/segment_record.h"
#include "utils/thread_handoff.h"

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

void initCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace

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

void CurlSession::rename(quint64 serial, const QByteArray& part, std::vector<QByteArray> targets,
                         const QByteArray& folder, bool sync, std::shared_ptr<FileGate> gate)
{
    std::lock_guard lock(_state->mutex);
    _state->renames.push_back({serial, part, std::move(targets), folder, sync, std::move(gate)});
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

bool CurlSession::waitForEvents(int timeoutMs)
{
    std::unique_lock lock(_state->mutex);
    return _state->eventsSignal.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                                         [this] { return !_state->outbox.empty() || _state->exited; }) &&
           !_state->outbox.empty();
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
            if (job->unreported()) {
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
                // The file may be whole under its final name already: a run that gave it its
                // name may have ended before the list said so.
                struct stat found {};
                if (!s.target.isEmpty() && (empty || !partExists) && ::stat(s.target.constData(), &found) == 0
                    && S_ISREG(found.st_mode))
                    job->targetSize = qint64(found.st_size);
                bool kept = true;
                if ((empty || !partExists) && hasRecords(s.partPath)) {
                    // A record without its part, or of bytes about to go, is stale. The part goes
                    // first: a part with holes left without its record would pass for a plain
                    // prefix of the file, while a record beside no part is known to be stale.
                    if (partExists && ::unlink(s.partPath.constData()) != 0 && errno != ENOENT) {
                        job->failure = TransferFailure::ofFile(errno);
                        kept = false;
                    } else {
                        unlinkRecords(s.partPath);
                    }
                }
                fd = kept ? PartFile::open(s.partPath, empty) : -1;
                if (fd < 0 && kept)
                    job->failure = TransferFailure::ofFile(errno);
                resumeSegments = fd >= 0 && !empty && recordState == SegmentRecordState::read;
            }
        }
        // What the part holds is what it holds now.
        job->offset = fd >= 0 && s.offset > 0 ? PartFile::sizeOf(fd) : 0;
        // A plain part knows the version of its bytes better than the queue file, which may not
        // have been written since they came.
        if (job->offset > 0 && !resumeSegments) {
            if (std::optional<QString> version = PartFile::versionOf(fd))
                job->validator = std::move(version);
        }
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
        done.failure = TransferFailure::ofFile(added.failure.systemError);
        if (added.cancelled())
            done.failure.kind = Failure::cancelled;
        else if (fd >= 0)
            done.failure.kind = Failure::connectionFailed;
        end(it, done);
    }
    for (const quint64 serial : newCancels) {
        auto it = jobs.find(serial);
        if (it == jobs.end())
            continue;
        dropAll(*it->second);
        TransferEvent done;
        done.failure.kind = Failure::cancelled;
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
                // The part is whole: a record of its ranges has no use any more, and goes before
                // the part takes its final name (the folder's sync below makes both durable).
                if (!r.gate->closed && hasRecords(r.part))
                    unlinkRecords(r.part);
                // A file that is there already was not written by this transfer: it is never
                // replaced, and the next name is tried.
                for (const QByteArray& target : r.targets) {
                    if (r.gate->closed)
                        break;
                    if (PartFile::renameWithoutReplacing(r.part, target)) {
                        renamed.complete = true;
                        renamed.target = target;
                        break;
                    }
                    renamed.failure = TransferFailure::ofFile(errno);
                    if (renamed.failure.systemError != EEXIST)
                        break;
                }
                if (renamed.complete || r.gate->closed)
                    renamed.failure = {};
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
        job.overlap = 0;
        job.decoder.reset();
        job.endChecking = std::exchange(job.endCheckDue, false);
    }
    curl_easy_setopt(e, CURLOPT_URL, job.start.url.constData());
    curl_easy_setopt(e, CURLOPT_PRIVATE, &conn);
    curl_easy_setopt(e, CURLOPT_SHARE, share);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &State::onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &conn);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &State::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &conn);
    // Under a speed limit, blocks of the limit's size: the bytes arrive steadily, and every
    // connection gets its turn soon.
    long receiveBuffer = kReceiveBuffer;
    if (const qint64 rate = maxRate.load(std::memory_order_relaxed); rate > 0)
        receiveBuffer = rateBlock(rate);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, receiveBuffer);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    // A download that left TLS could be tampered with on its way: an https link is never
    // followed to http.
    const bool secure = job.start.url.startsWith("https:") || job.start.url.startsWith("HTTPS:");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
    // A compressed body would break every byte offset of a resume: none is asked for, and one
    // that comes anyway is judged at its head (and undone here, only where that is sound).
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
        // Checking whether the part is the whole file: from its last byte, which must come back.
        const qint64 from = job.endChecking ? job.offset - 1 : job.offset;
        headers = curl_slist_append(headers, ("Range: bytes=" + QByteArray::number(from) + '-').constData());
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
        done.failure.kind = Failure::cancelled;
        return end(it, done);
    }
    if (job.segmented)
        return finishSegment(it, conn, result);
    if (job.foundAtTarget) {
        TransferEvent done;
        done.foundAtTarget = true;
        done.foundSize = job.targetSize;
        return end(it, done);
    }
    if (job.endCheckDue && !job.failure.failed()) {
        if (addEasy(conn))
            return;
        job.failure.kind = Failure::fileError;
    }
    if (job.restart && !job.failure.failed()) {
        // The part was emptied at the head: the file is asked for again from zero, once.
        ++job.restarts;
        job.offset = 0;
        job.validator.reset();
        if (addEasy(conn))
            return;
        job.failure.kind = Failure::fileError;
    }
    TransferEvent done;
    if (job.failure.failed()) {
        done.failure = job.failure;
    } else if (job.rangeComplete) {
        done.complete = true;
    } else if (result != CURLE_OK) {
        done.failure = TransferFailure::ofCurl(result);
    } else if (!job.accepted) {
        // An answer without a final head the engine could judge.
        done.failure.kind = Failure::protocolError;
    } else if (job.decoder && !job.decoder->finished()) {
        // The compressed body ended before its compression did: a dropped connection.
        done.failure.kind = Failure::shortBody;
    } else if (job.overlap > 0) {
        // Not even the byte the part ends with came back.
        done.failure.kind = Failure::shortBody;
    } else if (job.total > 0 && job.part.size() < job.total) {
        // A body that stops short of its announced size is a dropped connection, not a file.
        done.failure.kind = Failure::shortBody;
    } else {
        done.complete = true;
    }
    done.failure.httpStatus = job.httpStatus;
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
        // A whole part needs no version to be resumed, and the finished file keeps nothing of
        // the engine's.
        job.part.markVersion(std::nullopt);
        if (!job.part.finish(job.start.options->syncToDisk, sync)) {
            done.failure.systemError = errno;
            done.complete = false;
            done.failure.kind = Failure::fileError;
        } else if (!job.start.target.isEmpty()) {
            // The final name at once, without a trip to the window's thread, where nothing can
            // be written over: a file already there, a clear or a stop is the engine's to judge.
            {
                std::lock_guard gate(job.start.gate->mutex);
                if (!job.start.gate->closed && !job.cancelled()) {
                    // The part is whole: a plain prefix of all of the file. The record of its
                    // ranges goes before the part takes its final name, so that no record is
                    // ever left beside a finished file (the folder's sync below makes both
                    // durable).
                    if (hasRecords(job.start.partPath))
                        unlinkRecords(job.start.partPath);
                    done.renamed = PartFile::renameOntoFreeName(job.start.partPath, job.start.target);
                }
            }
            if (done.renamed && job.start.options->syncToDisk)
                PartFile::syncFolder(job.start.targetFolder);
        }
    } else {
        // A part fetched on several connections keeps what it got: a last record lists it.
        if (job.segmented && job.part.isOpen())
            writeRecord(job);
        job.part.close();
        if ((done.failure.kind == Failure::noSpace && job.createdPart && job.part.size() == 0) || done.foundAtTarget) {
            // Refused before a byte was written, or the file was there whole: the file is left as
            // it was found, without a part (one found emptied holds nothing either).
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
            job.failure = TransferFailure::ofFile(errno);
            dropAll(job);
            TransferEvent done;
            done.failure = job.failure;
            done.failure.httpStatus = job.httpStatus;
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
        if (!job->accepted || !job->unreported())
            continue;
        job->reported = job->received();
        TransferEvent progress;
        progress.kind = TransferEvent::Kind::progress;
        progress.serial = serial;
        progress.partSize = job->reported;
        for (const auto& conn : job->conns) {
            conn->reportedHeld = conn->easy && conn->held;
            progress.held = progress.held || conn->reportedHeld;
            if (!job->segmented || !conn->easy)
                continue;
            progress.connections.push_back(conn->seq);
            if (std::exchange(conn->wroteSinceReport, false))
                progress.activeConnections.push_back(conn->seq);
            if (conn->reportedHeld)
                progress.heldConnections.push_back(conn->seq);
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
    eventsSignal.notify_all();
    if (wasEmpty && receiver && onEvents)
        QMetaObject::invokeMethod(receiver, handedOver(onEvents), Qt::QueuedConnection);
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
    const HeadVerdict verdict = job.endChecking ? judgeEndCheck(conn.head, job.offset, job.validator, job.restarts)
                                               : judgeHead(conn.head, job.offset, job.validator, job.restarts);
    using Action = HeadVerdict::Action;
    if (verdict.action == Action::checkEnd) {
        // The part's last byte, to compare with the server's: the part is opened for writing only.
        if (!readLastByte(job)) {
            job.failure = TransferFailure::ofFile(errno);
            return 0;
        }
        job.endCheckDue = true;
        return 0;
    }
    // The file under the final name is the one this answer carries (its size, and its version
    // where the list knew one): it is taken as it is, and its body is not read.
    if (verdict.action == Action::accept && job.offset == 0 && job.targetSize > 0 && verdict.total == job.targetSize
        && verdict.decode == BodyCoding::identity
        && (!job.validator || !verdict.validator || *job.validator == *verdict.validator)) {
        job.foundAtTarget = true;
        return 0;
    }
    // Room for the body is looked for before the part is touched: a file that does not fit
    // keeps its part as it was, even an answer that would start it again from zero.
    if (verdict.action == Action::accept && !hasRoom(job, conn.head, verdict)) {
        job.failure.kind = Failure::noSpace;
        return 0;
    }
    if (verdict.fromZero && !job.part.truncate()) {
        job.failure = TransferFailure::ofFile(errno);
        return 0;
    }
    // The part keeps the version of the bytes to come before the first of them is written.
    if (verdict.action == Action::accept)
        job.part.markVersion(verdict.validator);
    switch (verdict.action) {
    case Action::accept:
        if (verdict.fromZero)
            job.offset = 0;
        job.validator = verdict.validator;
        job.total = verdict.total;
        job.accepted = true;
        job.overlap = verdict.overlap;
        if (verdict.decode != BodyCoding::identity)
            job.decoder = std::make_unique<BodyDecoder>(verdict.decode);
        conn.accepted = true;
        break;
    case Action::restart:
        job.restart = true;
        break;
    case Action::rangeComplete:
        job.rangeComplete = true;
        break;
    case Action::refuse:
        job.failure.kind = verdict.failure;
        return 0;
    case Action::checkEnd:
        break;
    }
    TransferEvent head;
    head.kind = TransferEvent::Kind::head;
    head.serial = job.start.serial;
    head.verdict = verdict;
    head.partSize = job.part.size();
    job.state->pending.push_back(std::move(head));
    if (verdict.action == Action::accept && job.maxConns > 1) {
        // A large file of a server that answers ranges goes on more connections.
        // Never a compressed one (its bytes are not the file's) nor one whose first byte is
        // still to be compared.
        const bool ranges = conn.head.status == 206 || (job.offset == 0 && conn.head.acceptsRanges);
        if (ranges && !verdict.fromZero && job.total > kSegmentThreshold && job.validator &&
            isSendable(*job.validator) && !job.rangesIgnored && verdict.decode == BodyCoding::identity &&
            verdict.overlap == 0) {
            job.splitProbeAt = Clock::now() + kSplitProbe;
            job.splitProbeBytes = job.part.size();
        }
    }
    // Only an accepted answer's body is read; the others end here.
    return verdict.action == Action::accept ? length : 0;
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
    job.failure.bytesNeeded = room.bytesNeeded;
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
        // So is a connection that still owes for a large block it took.
        State& state = *job.state;
        state.refill(rate);
        if (state.allowance <= 0 || conn.debt > 0) {
            conn.held = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        state.take(conn, length, rate);
    }
    if (job.segmented)
        return onSegmentWrite(conn, buffer, length);
    const char* body = buffer;
    qint64 rest = qint64(length);
    while (job.overlap > 0 && rest > 0) {
        if (*body != job.lastByte) {
            // The part ends in another byte than the server's file: it holds another version,
            // and the file starts again from zero.
            if (!job.part.truncate()) {
                job.failure = TransferFailure::ofFile(errno);
                return CURL_WRITEFUNC_ERROR;
            }
            job.overlap = 0;
            job.restart = true;
            TransferEvent head;
            head.kind = TransferEvent::Kind::head;
            head.serial = job.start.serial;
            head.verdict = {.action = HeadVerdict::Action::restart, .fromZero = true};
            job.state->pending.push_back(std::move(head));
            return CURL_WRITEFUNC_ERROR;
        }
        --job.overlap;
        ++body;
        --rest;
    }
    if (job.decoder) {
        bool stored = true;
        const bool decoded = job.decoder->feed(body, rest, [&job, &stored](const char* block, qint64 n) {
            stored = job.part.append(block, n);
            return stored;
        });
        if (!decoded) {
            job.failure = stored ? TransferFailure{.kind = Failure::badEncoding} : TransferFailure::ofFile(errno);
            return CURL_WRITEFUNC_ERROR;
        }
        return length;
    }
    if (rest > 0 && !job.part.append(body, rest)) {
        job.failure = TransferFailure::ofFile(errno);
        return CURL_WRITEFUNC_ERROR;
    }
    return length;
}

bool CurlSession::State::readLastByte(Job& job)
{
    const int fd = ::open(job.start.partPath.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = -1;
    do {
        n = ::pread(fd, &job.lastByte, 1, off_t(job.offset - 1));
    } while (n < 0 && errno == EINTR);
    const int error = errno;
    ::close(fd);
    if (n == 1)
        return true;
    errno = n == 0 ? EIO : error;
    return false;
}
