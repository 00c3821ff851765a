/*
 * Runs transfers on one thread and lets other threads steer them through queues. The public calls
 * put work into the shared State under its mutex and wake the thread; run() takes the queues over,
 * applies them, drives libcurl, ends jobs and collects events in pending, which publish() moves to
 * the outbox for takeEvents(). Jobs and pending events are used by the transfer thread alone and
 * need no lock. The thread starts with the first transfer and holds the State through a shared
 * pointer, so it can outlive the session.
 */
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

using namespace session_detail;

namespace {

using Failure = TransferFailure::Kind;
using Clock = std::chrono::steady_clock;

// Progress of a running transfer reaches the engine at most this often.
constexpr auto kProgressInterval = std::chrono::milliseconds(50);
// How long the session's end waits for its thread; one held up longer (by a disk that takes its
// time to sync, say) ends by itself.
constexpr auto kQuitWait = std::chrono::milliseconds(1000);

// curl_global_init() has to run before other libcurl calls, and once for all sessions of the
// process.
void initCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace

CurlSession::CurlSession(QObject* receiver, std::function<void()> onEvents) : _state(std::make_shared<State>())
{
    initCurlOnce();
    _state->_receiver = receiver;
    _state->_onEvents = std::move(onEvents);
}

CurlSession::~CurlSession()
{
    std::unique_lock lock(_state->_mutex);
    // publish() reads both under the same lock, so nothing more is sent to the receiver from here
    // on.
    _state->_receiver = nullptr;
    _state->_onEvents = nullptr;
    if (!_state->_thread.joinable())
        return;
    _state->_quit = true;
    _state->wake();
    const bool exited = _state->_exitedSignal.wait_for(lock, kQuitWait, [this] { return _state->_exited; });
    // Moved out under the lock, since endWaiter() looks at _thread too.
    std::thread thread = std::move(_state->_thread);
    lock.unlock();
    if (exited)
        thread.join();
    else
        thread.detach(); // it holds the state, and lets go of it when it ends
}

void CurlSession::setSyncData(PartFile::SyncData sync)
{
    std::lock_guard lock(_state->_mutex);
    _state->_syncData = std::move(sync);
}

void CurlSession::setMaxRate(qint64 bytesPerSecond)
{
    // The limiter knows the new rate before the thread wakes, so the next wait is worked out from
    // it.
    _state->_context.limiter.setMaxRate(bytesPerSecond);
    std::lock_guard lock(_state->_mutex);
    _state->wake();
}

void CurlSession::start(TransferStart transfer)
{
    std::lock_guard lock(_state->_mutex);
    _state->_starts.push_back(std::move(transfer));
    if (!_state->_thread.joinable()) {
        // The multi handle comes first: run() reads _multi as it starts, without the lock.
        _state->_multi = curl_multi_init();
        _state->_thread = std::thread([state = _state] { state->run(); });
    }
    _state->wake();
}

void CurlSession::cancel(quint64 serial)
{
    std::lock_guard lock(_state->_mutex);
    _state->_cancels.push_back(serial);
    _state->wake();
}

void CurlSession::dropConnection(quint64 serial, quint64 connection)
{
    std::lock_guard lock(_state->_mutex);
    _state->_connDrops.emplace_back(serial, connection);
    _state->wake();
}

void CurlSession::rename(quint64 serial, const QByteArray& part, std::vector<QByteArray> targets,
                         const QByteArray& folder, bool sync, std::shared_ptr<FileGate> gate)
{
    std::lock_guard lock(_state->_mutex);
    _state->_renames.push_back({serial, part, std::move(targets), folder, sync, std::move(gate)});
    _state->wake();
}

std::function<bool(int)> CurlSession::endWaiter() const
{
    return [state = _state](int timeoutMs) {
        std::unique_lock lock(state->_mutex);
        // _quit tells a thread that the destructor moved out of _thread from one that never ran:
        // the first still has to be waited for.
        if (!state->_multi && !state->_thread.joinable() && !state->_quit)
            return true; // never started
        return state->_exitedSignal.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return state->_exited; });
    };
}

std::vector<TransferEvent> CurlSession::takeEvents()
{
    std::lock_guard lock(_state->_mutex);
    // Empties the outbox, and only an empty outbox makes publish() call the receiver again: a
    // caller has to handle every event it gets here.
    return std::exchange(_state->_outbox, {});
}

bool CurlSession::waitForEvents(int timeoutMs)
{
    std::unique_lock lock(_state->_mutex);
    // An ended thread stops the wait early, since no event can follow; the result is then false
    // unless some are left.
    return _state->_eventsSignal.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                                         [this] { return !_state->_outbox.empty() || _state->_exited; }) &&
           !_state->_outbox.empty();
}

// ---------------------------------------------------------------------------------------------
// The session's thread

void CurlSession::State::run()
{
    _context.multi = _multi;
    _context.share = curl_share_init();
    curl_share_setopt(_context.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(_context.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    for (;;) {
        std::vector<TransferStart> newStarts;
        std::vector<quint64> newCancels;
        std::vector<Rename> newRenames;
        std::vector<std::pair<quint64, quint64>> newDrops;
        {
            // The queues are swapped out so that the mutex is free while disk and network work
            // goes on. Work still queued when _quit is seen is dropped.
            std::lock_guard lock(_mutex);
            if (_quit)
                break;
            newStarts.swap(_starts);
            newCancels.swap(_cancels);
            newRenames.swap(_renames);
            newDrops.swap(_connDrops);
        }
        apply(newStarts, newCancels, newRenames);
        for (const auto& [serial, seq] : newDrops) {
            auto it = _jobs.find(serial);
            if (it == _jobs.end() || !it->second->segments().active())
                continue;
            end(it, it->second->segments().drop(seq));
        }
        // A finished file's report (a rename, a cancel) goes out now, not after the next pass
        // over the other transfers' data: the window starts the next file on its way.
        publish();

        int running = 0;
        curl_multi_perform(_context.multi, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(_context.multi, &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            Connection* conn = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&conn));
            // Copied out, because the message does not survive the removal of its handle in
            // close().
            const CURLcode result = message->data.result;
            if (conn) {
                if (auto it = _jobs.find(conn->job().serial()); it != _jobs.end()) {
                    conn->close();
                    end(it, it->second->finish(*conn, result));
                }
            }
        }
        flushParts();
        for (auto it = _jobs.begin(); it != _jobs.end();) {
            // end() may erase this job, so the next one is found first.
            auto next = std::next(it);
            SegmentedJob& segments = it->second->segments();
            if (segments.active())
                end(it, segments.tend());
            else if (segments.splitProbeAt())
                end(it, segments.considerSplit());
            it = next;
        }
        reportProgress(false);
        publish();

        int waitMs = 1000;
        if (const int heldWait = _context.limiter.releaseHeld(); heldWait >= 0)
            waitMs = heldWait;
        for (const auto& [serial, job] : _jobs) {
            if (const auto& probeAt = job->segments().splitProbeAt()) {
                const auto due = std::chrono::duration_cast<std::chrono::milliseconds>(*probeAt - Clock::now());
                // Rounded up past the cut-off fraction, so that the poll does not end just before
                // the deadline: 120.6 ms left gives 121, and a deadline already missed gives 1.
                waitMs = std::min(waitMs, int(std::clamp<qint64>(due.count() + 1, 1, 1000)));
            }
        }
        for (const auto& [serial, job] : _jobs) {
            if (job->unreported()) {
                // The progress interval is shared by all jobs, so one with news is enough. With 30
                // ms gone of the 50, the poll ends about 20 ms from now.
                const auto due = _lastProgress + kProgressInterval - Clock::now();
                waitMs = std::min(waitMs, int(std::clamp<qint64>(
                                              std::chrono::duration_cast<std::chrono::milliseconds>(due).count() + 1, 1, 1000)));
                break;
            }
        }
        curl_multi_poll(_context.multi, nullptr, 0, waitMs, nullptr);
    }
    shutDown();
}

void CurlSession::State::shutDown()
{
    // The order matters: the jobs go first, since their connections still have to take their easy
    // handles out of the multi handle; the share goes last, as libcurl refuses to free one in use.
    // Events still pending are not published.
    for (auto& [serial, job] : _jobs)
        job->shutDown();
    _jobs.clear();
    CURLM* ended = nullptr;
    {
        std::lock_guard lock(_mutex);
        // Emptied under the lock before it is freed, so a call that holds the lock does not find a
        // freed handle.
        ended = std::exchange(_multi, nullptr);
    }
    _context.multi = nullptr;
    curl_multi_cleanup(ended);
    curl_share_cleanup(std::exchange(_context.share, nullptr));
    std::lock_guard lock(_mutex);
    _exited = true;
    _exitedSignal.notify_all();
}

void CurlSession::State::apply(std::vector<TransferStart>& newStarts, std::vector<quint64>& newCancels,
                               std::vector<Rename>& newRenames)
{
    // Starts come before cancels, so that a transfer started and cancelled between two passes is
    // found and reported.
    for (TransferStart& s : newStarts) {
        const quint64 serial = s.serial;
        auto job = std::make_unique<Job>(std::move(s), _context);
        std::optional<TransferEvent> done = job->begin();
        // begin() may have ended the transfer already; it still goes into _jobs, because end()
        // works on an entry there.
        auto [it, inserted] = _jobs.emplace(serial, std::move(job));
        end(it, std::move(done));
    }
    for (const quint64 serial : newCancels) {
        auto it = _jobs.find(serial);
        if (it == _jobs.end())
            continue;
        TransferEvent done;
        done.failure.kind = Failure::cancelled;
        end(it, done);
    }
    if (!newRenames.empty())
        applyRenames(newRenames);
}

void CurlSession::State::applyRenames(std::vector<Rename>& newRenames)
{
    std::set<QByteArray> folders;
    for (const Rename& r : newRenames) {
        TransferEvent renamed;
        renamed.kind = TransferEvent::Kind::renamed;
        renamed.serial = r.serial;
        {
            // Held over the removal of the records and the renames, so that a deletion closing the
            // gate comes wholly before or after them.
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
                // errno is read right after the failed call, before anything can overwrite it.
                // Only EEXIST leads on to the next name.
                renamed.failure = TransferFailure::ofFile(errno);
                if (renamed.failure.systemError != EEXIST)
                    break;
            }
            // An earlier name may have left its EEXIST: with the first taken and the second free,
            // the event is complete and must carry no failure. A closed gate is no file error
            // either.
            if (renamed.complete || r.gate->closed)
                renamed.failure = {};
        }
        if (renamed.complete && r.sync)
            folders.insert(r.folder);
        _context.pending.push_back(renamed);
    }
    // One sync of a folder makes every rename in it before the sync durable; the reports
    // wait for it.
    for (const QByteArray& folder : folders)
        PartFile::syncFolder(folder);
}

// An empty `done` means the job goes on. Otherwise the job is gone afterwards, and `it` and
// references into the job must not be used.
void CurlSession::State::end(Jobs::iterator it, std::optional<TransferEvent> done)
{
    if (!done)
        return;
    PartFile::SyncData sync;
    if (done->complete) {
        std::lock_guard lock(_mutex);
        // Copied so that conclude() can use it while the mutex is free: a sync may take long.
        sync = _syncData;
    }
    _context.pending.push_back(it->second->conclude(std::move(*done), sync));
    _jobs.erase(it);
}

// The blocks a pass gathered go to the disk before the pass is reported: a byte the window
// counts as received is a byte in the part.
void CurlSession::State::flushParts()
{
    for (auto it = _jobs.begin(); it != _jobs.end();) {
        auto next = std::next(it);
        end(it, it->second->flush());
        it = next;
    }
}

void CurlSession::State::reportProgress(bool force)
{
    const Clock::time_point now = Clock::now();
    if (!force && now - _lastProgress < kProgressInterval)
        return;
    bool any = false;
    for (auto& [serial, job] : _jobs) {
        if (std::optional<TransferEvent> progress = job->takeProgress()) {
            _context.pending.push_back(std::move(*progress));
            any = true;
        }
    }
    // The interval counts from the last pass that had something to report, so news after a quiet
    // spell goes out at once.
    if (any || force)
        _lastProgress = now;
}

void CurlSession::State::publish()
{
    std::vector<TransferEvent>& pending = _context.pending;
    if (pending.empty())
        return;
    std::lock_guard lock(_mutex);
    const bool wasEmpty = _outbox.empty();
    if (_outbox.empty())
        _outbox.swap(pending);
    else {
        for (TransferEvent& e : pending)
            _outbox.push_back(std::move(e));
        pending.clear();
    }
    _eventsSignal.notify_all();
    // Queued, so the callback runs in the receiver's thread and not under this lock, which
    // takeEvents() needs. Posting under the lock keeps the destructor from clearing the receiver
    // in between.
    if (wasEmpty && _receiver && _onEvents)
        QMetaObject::invokeMethod(_receiver, handedOver(_onEvents), Qt::QueuedConnection);
}
