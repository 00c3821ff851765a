// A large file fetched on several connections into its one part: the split after a first look
// at the connection's pace, the ranges each connection fills and takes over, the checks at each
// range's head, and the record of finished ranges that lets a resume trust only durable bytes.

#include "engine/curl_session_state.h"

#include "utils/segment_record.h"

#include <cerrno>


#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>

#include <curl/curl.h>

#include <fcntl.h>
#include <unistd.h>

namespace session_detail {

void unlinkRecords(const QByteArray& partPath)
{
    const QByteArray record = segmentRecordPathFor(partPath);
    ::unlink(record.constData());
    ::unlink((partPath + ".tmp.ranges").constData());
}

bool hasRecords(const QByteArray& partPath)
{
    return ::access(segmentRecordPathFor(partPath).constData(), F_OK) == 0 ||
           ::access((partPath + ".tmp.ranges").constData(), F_OK) == 0;
}

} // namespace session_detail

namespace {

// Whether a connection's answer is coming and goes into its range.
bool serving(const Conn& c)
{
    return c.easy && c.accepted && !c.reachedEnd && c.failure == Failure::none;
}

// A range left open by a connection that failed (or was refused) goes to the connection whose
// answer runs on over it: that connection goes on instead of stopping where the open range
// begins, and no request is spent on bytes already on their way. Each serving connection grows
// up to the next byte on disk or claimed by another connection, within its own answer.
void extendOverOpenRanges(Job& job)
{
    const std::vector<std::pair<qint64, qint64>> written = job.written.list();
    for (const auto& c : job.conns) {
        if (!serving(*c))
            continue;
        const qint64 answerEnd = c->requestEnd >= 0 ? c->requestEnd : job.total;
        qint64 limit = answerEnd;
        for (const auto& [begin, end] : written) {
            if (end > c->end) {
                limit = std::min(limit, std::max(begin, c->end));
                break;
            }
        }
        for (const auto& other : job.conns) {
            if (other.get() != c.get() && other->easy && other->failure == Failure::none && other->pos < other->end
                && other->pos >= c->end)
                limit = std::min(limit, other->pos);
        }
        c->end = std::max(c->end, limit);
    }
}

} // namespace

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
        TransferFailure failed{.httpStatus = conn.httpStatus};
        if (conn.failure != Failure::none) {
            failed.kind = conn.failure;
        } else if (job.failure.failed()) {
            failed.kind = job.failure.kind;
            failed.systemError = job.failure.systemError;
        } else if (result != CURLE_OK) {
            failed = TransferFailure::ofCurl(result);
        } else {
            failed.kind = Failure::shortBody;
        }
        job.lastFailure = failed;
        if (job.failure.kind == Failure::fileError) {
            job.failAll = true;
            return tend(it);
        }
        extendOverOpenRanges(job);
    }
    if (job.written.covers(job.total)) {
        dropAll(job);
        TransferEvent done;
        done.complete = true;
        return end(it, done);
    }
    // Connections refused at their heads are on their way out.
    int others = 0;
    for (const auto& c : job.conns)
        others += c.get() != &conn && c->easy && c->failure == Failure::none ? 1 : 0;
    if (filled && others < job.cap && assignNext(job, conn) && addEasy(conn))
        return;
    std::erase_if(job.conns, [&conn](const std::unique_ptr<Conn>& c) { return c.get() == &conn; });
    if (!job.conns.empty())
        return;
    // No connection left and the file not whole.
    TransferEvent done;
    done.failure = job.lastFailure;
    if (!done.failure.failed())
        done.failure.kind = Failure::connectionFailed;
    end(it, done);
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
        job.failure.kind = Failure::badStatus;
        job.httpStatus = status;
        job.lastFailure = {.kind = Failure::badStatus, .httpStatus = status};
        job.failAll = true;
        return false;
    }
    const bool otherVersion = namesAnotherVersion(job.validator, head);
    bool othersServed = false;
    for (const auto& c : job.conns)
        othersServed = othersServed || (c.get() != &conn && c->easy && c->accepted);
    if ((status == 200 || status == 206) && codingOf(head) != BodyCoding::identity) {
        // Compressed bytes cannot be placed in the part. The connections already served go on
        // with the file; without one, it starts again from zero on one connection, where a
        // compressed answer is undone or refused.
        job.cap = 1;
        job.rangesIgnored = true;
        conn.failure = Failure::badEncoding;
        if (othersServed)
            extendOverOpenRanges(job);
        else
            job.restartAll = true;
        return false;
    }
    if (status == 206) {
        const qint64 total = contentRangeTotal(head.contentRange);
        if (otherVersion || (total >= 0 && total != job.total)) {
            job.restartAll = true;
            return false;
        }
        if (contentRangeStart(head.contentRange) != conn.pos) {
            conn.failure = Failure::badRange;
            extendOverOpenRanges(job);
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
        // The server ignored the range: it is not asked for another one in this transfer. The
        // connections it already serves go on, over this one's range too.
        job.cap = 1;
        job.rangesIgnored = true;
        if (othersServed) {
            conn.failure = Failure::badRange;
            extendOverOpenRanges(job);
            return false;
        }
        // No range is served at all: this answer is the whole file, and fills every hole on its
        // way (over bytes on disk it writes the same bytes again). Nothing on disk is dropped.
        conn.pos = 0;
        conn.end = job.total;
        conn.requestEnd = -1;
    } else if (status == 416) {
        // The file is no longer as long as the part's ranges say.
        job.restartAll = true;
        return false;
    } else {
        conn.failure = Failure::badStatus;
        extendOverOpenRanges(job);
        return false;
    }
    if (!job.headReported && !hasRoomFor(job, job.total - job.written.sum(), 0)) {
        // A resume that does not fit leaves the part and its record as they are.
        job.failure.kind = Failure::noSpace;
        job.lastFailure = {.kind = Failure::noSpace, .bytesNeeded = job.failure.bytesNeeded};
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
        job.state->pending.push_back(std::move(event));
    }
    return true;
}

size_t CurlSession::State::onSegmentWrite(Conn& conn, const char* buffer, size_t length)
{
    Job& job = *conn.job;
    // Up to the end of this connection's range, which another connection may have lowered.
    const qint64 n = std::min<qint64>(qint64(length), std::max<qint64>(conn.end - conn.pos, 0));
    if (n > 0) {
        if (!job.part.writeAt(buffer, n, conn.pos)) {
            job.failure = TransferFailure::ofFile(errno);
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
        job.failure = {};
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
    if (job.conns.empty() || !job.primary().easy || !job.primary().accepted || job.failure.failed())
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
        done.failure.kind = Failure::connectionFailed;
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
        job.failure = TransferFailure::ofFile(errno);
    }
    for (auto& c : job.conns)
        c->sinceRecord = 0;
    job.lastRecord = Clock::now();
    return ok;
}

// A range came from another version of the file: the part and its record go and the file is
// asked for again from zero on one connection, once per transfer.
void CurlSession::State::restartFile(JobIt it)
{
    Job& job = *it->second;
    dropAll(job);
    job.conns.clear();
    job.restartAll = false;
    if (job.restarts > 0) {
        TransferEvent done;
        done.failure.kind = Failure::badRange;
        return end(it, done);
    }
    ++job.restarts;
    // The part goes first, then its record, then a new part takes the name: a part with holes
    // left without its record would pass for a plain prefix of the file, while a record beside
    // no part is known to be stale.
    job.part.close();
    TransferEvent failed;
    failed.failure.kind = Failure::fileError;
    {
        std::lock_guard gate(job.start.gate->mutex);
        if (job.start.gate->closed || job.cancelled()) {
            failed.failure.kind = Failure::cancelled;
        } else if (::unlink(job.start.partPath.constData()) != 0 && errno != ENOENT) {
            failed.failure.systemError = errno;
        } else {
            unlinkRecords(job.start.partPath);
            job.written.clear();
            const int fd = PartFile::open(job.start.partPath, true);
            if (fd >= 0) {
                job.part = PartFile(fd, 0, job.start.options->syncToDisk);
                failed.failure.kind = Failure::none;
            } else {
                failed.failure.systemError = errno;
            }
        }
    }
    if (failed.failure.failed())
        return end(it, failed);
    TransferEvent head;
    head.kind = TransferEvent::Kind::head;
    head.serial = job.start.serial;
    head.verdict = {.action = HeadVerdict::Action::restart, .fromZero = true};
    pending.push_back(std::move(head));
    job.segmented = false;
    job.written.clear();
    job.cap = job.rangesIgnored ? 1 : job.maxConns;
    job.headReported = false;
    job.offset = 0;
    job.total = 0;
    job.validator.reset();
    job.failure = {};
    job.httpStatus = 0;
    job.lastFailure = {};
    if (addEasy(newConn(job)))
        return;
    TransferEvent done;
    done.failure.kind = Failure::connectionFailed;
    end(it, done);
}

void CurlSession::State::tend(JobIt it)
{
    Job& job = *it->second;
    if (job.cancelled()) {
        TransferEvent done;
        done.failure.kind = Failure::cancelled;
        return end(it, done);
    }
    if (job.failAll || (job.failure.kind == Failure::fileError)) {
        TransferEvent done;
        done.failure = job.lastFailure;
        if (job.failure.kind == Failure::fileError) {
            done.failure = TransferFailure::ofFile(job.failure.systemError);
        } else if (!done.failure.failed()) {
            done.failure.kind = job.failure.kind;
            done.failure.httpStatus = job.httpStatus;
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
