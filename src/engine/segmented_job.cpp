// A large file fetched on several connections into its one part: the split after a first look
// at the connection's pace, the ranges each connection fills and takes over, the checks at each
// range's head, and the record of finished ranges that lets a resume trust only durable bytes.

#include "engine/segmented_job.h"

#include "engine/connection.h"
#include "engine/job.h"
#include "utils/segment_record.h"

#include <cerrno>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace session_detail {

using namespace transfer_rules;
using Failure = TransferFailure::Kind;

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

void SegmentedJob::setUp(int connections, QByteArray recordPath)
{
    _maxConns = _cap = std::clamp(connections, 1, 8);
    _recordPath = std::move(recordPath);
}

std::optional<TransferEvent> SegmentedJob::resume(const SegmentRecord& record)
{
    _active = true;
    _job._total = record.total;
    _job._validator = record.validator;
    for (const auto& [begin, end] : record.ranges)
        _written.add(begin, end);
    _lastRecord = Clock::now();
    return fillConnections();
}

// A range left open by a connection that failed (or was refused) goes to the connection whose
// answer runs on over it: that connection goes on instead of stopping where the open range
// begins, and no request is spent on bytes already on their way. Each serving connection grows
// up to the next byte on disk or claimed by another connection, within its own answer.
void SegmentedJob::extendOverOpenRanges()
{
    const std::vector<std::pair<qint64, qint64>> written = _written.list();
    for (const auto& c : _job._conns) {
        if (!c->serving())
            continue;
        const qint64 answerEnd = c->requestEnd >= 0 ? c->requestEnd : _job._total;
        qint64 limit = answerEnd;
        for (const auto& [begin, end] : written) {
            if (end > c->end) {
                limit = std::min(limit, std::max(begin, c->end));
                break;
            }
        }
        for (const auto& other : _job._conns) {
            if (other.get() != c.get() && other->easy && other->failure == Failure::none && other->pos < other->end
                && other->pos >= c->end)
                limit = std::min(limit, other->pos);
        }
        c->end = std::max(c->end, limit);
    }
}

std::optional<TransferEvent> SegmentedJob::drop(quint64 seq)
{
    for (const auto& conn : _job._conns) {
        if (conn->seq() == seq && conn->easy) {
            // Its range stays open for the others; the transfer ends as stalled only when it was
            // the last connection.
            conn->close();
            conn->failure = Failure::stalled;
            return finishConnection(*conn, CURLE_OK);
        }
    }
    return std::nullopt;
}

std::optional<TransferEvent> SegmentedJob::finishConnection(Connection& conn, CURLcode result)
{
    Job& job = _job;
    if (_failAll || _restartAll)
        return tend();
    const bool filled = conn.reachedEnd || (result == CURLE_OK && conn.accepted && conn.pos >= conn.end);
    if (!filled) {
        // Its range stays open for another connection to take.
        TransferFailure failed{.httpStatus = conn.httpStatus};
        if (conn.failure != Failure::none) {
            failed.kind = conn.failure;
        } else if (job._failure.failed()) {
            failed.kind = job._failure.kind;
            failed.systemError = job._failure.systemError;
        } else if (result != CURLE_OK) {
            failed = TransferFailure::ofCurl(result);
        } else {
            failed.kind = Failure::shortBody;
        }
        _lastFailure = failed;
        if (job._failure.kind == Failure::fileError) {
            _failAll = true;
            return tend();
        }
        extendOverOpenRanges();
    }
    if (_written.covers(job._total)) {
        job.closeConnections();
        TransferEvent done;
        done.complete = true;
        return done;
    }
    // Connections refused at their heads are on their way out.
    int others = 0;
    for (const auto& c : job._conns)
        others += c.get() != &conn && c->easy && c->failure == Failure::none ? 1 : 0;
    if (filled && others < _cap && assignNext(conn) && job.open(conn))
        return std::nullopt;
    std::erase_if(job._conns, [&conn](const std::unique_ptr<Connection>& c) { return c.get() == &conn; });
    if (!job._conns.empty())
        return std::nullopt;
    // No connection left and the file not whole.
    TransferEvent done;
    done.failure = _lastFailure;
    if (!done.failure.failed())
        done.failure.kind = Failure::connectionFailed;
    return done;
}

bool SegmentedJob::judgeHead(Connection& conn)
{
    Job& job = _job;
    const ResponseHead& head = conn.head;
    const int status = head.status;
    conn.httpStatus = status;
    if (status == 403 || status == 410) {
        // An expired link expires for every range: the whole transfer ends, and the engine's
        // recovery runs once for the file.
        job._failure.kind = Failure::badStatus;
        job._httpStatus = status;
        _lastFailure = {.kind = Failure::badStatus, .httpStatus = status};
        _failAll = true;
        return false;
    }
    const bool otherVersion = namesAnotherVersion(job._validator, head);
    bool othersServed = false;
    for (const auto& c : job._conns)
        othersServed = othersServed || (c.get() != &conn && c->easy && c->accepted);
    if ((status == 200 || status == 206) && codingOf(head) != BodyCoding::identity) {
        // Compressed bytes cannot be placed in the part. The connections already served go on
        // with the file; without one, it starts again from zero on one connection, where a
        // compressed answer is undone or refused.
        _cap = 1;
        _rangesIgnored = true;
        conn.failure = Failure::badEncoding;
        if (othersServed)
            extendOverOpenRanges();
        else
            _restartAll = true;
        return false;
    }
    if (status == 206) {
        const qint64 total = contentRangeTotal(head.contentRange);
        if (otherVersion || (total >= 0 && total != job._total)) {
            _restartAll = true;
            return false;
        }
        if (contentRangeStart(head.contentRange) != conn.pos) {
            conn.failure = Failure::badRange;
            extendOverOpenRanges();
            return false;
        }
    } else if (status == 200) {
        bool ok = false;
        const qint64 length = head.contentLength.trimmed().toLongLong(&ok);
        if (otherVersion || (ok && length != job._total)) {
            // The whole of another version: the file starts again.
            _restartAll = true;
            return false;
        }
        // The server ignored the range: it is not asked for another one in this transfer. The
        // connections it already serves go on, over this one's range too.
        _cap = 1;
        _rangesIgnored = true;
        if (othersServed) {
            conn.failure = Failure::badRange;
            extendOverOpenRanges();
            return false;
        }
        // No range is served at all: this answer is the whole file, and fills every hole on its
        // way (over bytes on disk it writes the same bytes again). Nothing on disk is dropped.
        conn.pos = 0;
        conn.end = job._total;
        conn.requestEnd = -1;
    } else if (status == 416) {
        // The file is no longer as long as the part's ranges say.
        _restartAll = true;
        return false;
    } else {
        conn.failure = Failure::badStatus;
        extendOverOpenRanges();
        return false;
    }
    if (!_headReported && !job.hasRoomFor(job._total - _written.sum(), 0)) {
        // A resume that does not fit leaves the part and its record as they are.
        job._failure.kind = Failure::noSpace;
        _lastFailure = {.kind = Failure::noSpace, .bytesNeeded = job._failure.bytesNeeded};
        _failAll = true;
        return false;
    }
    conn.accepted = true;
    job._accepted = true;
    if (!_headReported) {
        _headReported = true;
        TransferEvent event;
        event.kind = TransferEvent::Kind::head;
        event.serial = job._start.serial;
        event.verdict = {.action = HeadVerdict::Action::accept, .total = job._total, .validator = job._validator};
        event.partSize = _written.sum();
        job.report(std::move(event));
    }
    return true;
}

size_t SegmentedJob::write(Connection& conn, const char* buffer, size_t length)
{
    Job& job = _job;
    // Up to the end of this connection's range, which another connection may have lowered.
    const qint64 n = std::min<qint64>(qint64(length), std::max<qint64>(conn.end - conn.pos, 0));
    if (n > 0) {
        if (!job._part.writeAt(buffer, n, conn.pos)) {
            job._failure = TransferFailure::ofFile(errno);
            return CURL_WRITEFUNC_ERROR;
        }
        _written.add(conn.pos, conn.pos + n);
        conn.pos += n;
        conn.sinceRecord += n;
        conn.wroteSinceReport = true;
    }
    if (conn.pos >= conn.end) {
        conn.reachedEnd = true;
        // The answer goes on past the range: the rest is another connection's.
        const qint64 answerEnd = conn.requestEnd >= 0 ? conn.requestEnd : job._total;
        if (qint64(length) > n || conn.end < answerEnd)
            return CURL_WRITEFUNC_ERROR;
    }
    return length;
}

// The primary connection's answer says the file can come in ranges: a first record lists what
// the part holds (a plain prefix so far) before any other connection writes past it, then the
// other connections are opened. False, and the file stays on one connection, when the record
// cannot be written (a name too long for a record beside it, say).
bool SegmentedJob::begin()
{
    Job& job = _job;
    job._part.flush(); // a failure shows in the record's sync or in stopAppending()
    _written.clear();
    _written.add(0, job._part.size());
    _active = true;
    if (!writeRecord() || !job._part.stopAppending()) {
        _active = false;
        _written.clear();
        job._failure = {};
        unlinkRecords(job._start.partPath);
        return false;
    }
    Connection& primary = job.primary();
    primary.pos = job._part.size();
    primary.end = job._total;
    primary.requestEnd = -1;
    _headReported = true;
    _splitDue = true;
    return true;
}

std::optional<TransferEvent> SegmentedJob::considerSplit()
{
    Job& job = _job;
    const Clock::time_point now = Clock::now();
    if (now < *_splitProbeAt)
        return std::nullopt;
    const double seconds = std::chrono::duration<double>(now - (*_splitProbeAt - kSplitProbe)).count();
    _splitProbeAt.reset();
    if (job._conns.empty() || !job.primary().easy || !job.primary().accepted || job._failure.failed())
        return std::nullopt;
    const double rate = double(job._part.size() - _splitProbeBytes) / std::max(seconds, 0.001);
    const double left = double(job._total - job._part.size());
    if (rate >= kFastConnection || left <= rate * kWorthSplitting)
        return std::nullopt;
    if (begin())
        return fillConnections();
    return std::nullopt;
}

// Opens connections up to the cap, each on a range of its own.
std::optional<TransferEvent> SegmentedJob::fillConnections()
{
    Job& job = _job;
    _splitDue = false;
    while (int(job._conns.size()) < _cap) {
        Connection& conn = job.addConnection();
        if (!assignNext(conn) || !job.open(conn)) {
            job._conns.pop_back();
            break;
        }
    }
    if (!job._conns.empty())
        return std::nullopt;
    TransferEvent done;
    if (_written.covers(job._total)) {
        done.complete = true;
    } else {
        done.failure.kind = Failure::connectionFailed;
    }
    return done;
}

// Gives `conn` the next range to fill: the first one that no connection fills, else the upper
// half of the largest range another connection still has ahead of it.
bool SegmentedJob::assignNext(Connection& conn)
{
    std::vector<std::pair<qint64, qint64>> taken = _written.list();
    Connection* largest = nullptr;
    for (const auto& c : _job._conns) {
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
    if (at < _job._total) {
        qint64 holeEnd = _job._total;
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
bool SegmentedJob::writeRecord()
{
    Job& job = _job;
    const bool sync = job._start.options->syncToDisk;
    SegmentRecord record;
    record.total = job._total;
    record.validator = job._validator.value_or(QString());
    record.ranges = _written.list();
    bool ok = !sync || job._part.syncNow();
    if (ok) {
        std::lock_guard gate(job._start.gate->mutex);
        // A deleted file's record never comes back.
        ok = !job._start.gate->closed && writeSegmentRecord(_recordPath, record, sync);
    }
    if (!ok) {
        job._failure = TransferFailure::ofFile(errno);
    }
    for (auto& c : job._conns)
        c->sinceRecord = 0;
    _lastRecord = Clock::now();
    return ok;
}

// A range came from another version of the file: the part and its record go and the file is
// asked for again from zero on one connection, once per transfer.
std::optional<TransferEvent> SegmentedJob::restartFile()
{
    Job& job = _job;
    job.closeConnections();
    job._conns.clear();
    _restartAll = false;
    if (job._restarts > 0) {
        TransferEvent done;
        done.failure.kind = Failure::badRange;
        return done;
    }
    ++job._restarts;
    // The part goes first, then its record, then a new part takes the name: a part with holes
    // left without its record would pass for a plain prefix of the file, while a record beside
    // no part is known to be stale.
    job._part.close();
    TransferEvent failed;
    failed.failure.kind = Failure::fileError;
    {
        std::lock_guard gate(job._start.gate->mutex);
        if (job._start.gate->closed || job.cancelled()) {
            failed.failure.kind = Failure::cancelled;
        } else if (::unlink(job._start.partPath.constData()) != 0 && errno != ENOENT) {
            failed.failure.systemError = errno;
        } else {
            unlinkRecords(job._start.partPath);
            _written.clear();
            const int fd = PartFile::open(job._start.partPath, true);
            if (fd >= 0) {
                job._part = PartFile(fd, 0, job._start.options->syncToDisk);
                failed.failure.kind = Failure::none;
            } else {
                failed.failure.systemError = errno;
            }
        }
    }
    if (failed.failure.failed())
        return failed;
    TransferEvent head;
    head.kind = TransferEvent::Kind::head;
    head.serial = job._start.serial;
    head.verdict = {.action = HeadVerdict::Action::restart, .fromZero = true};
    job.report(std::move(head));
    _active = false;
    _written.clear();
    _cap = _rangesIgnored ? 1 : _maxConns;
    _headReported = false;
    job._offset = 0;
    job._total = 0;
    job._validator.reset();
    job._failure = {};
    job._httpStatus = 0;
    _lastFailure = {};
    if (job.open(job.addConnection()))
        return std::nullopt;
    TransferEvent done;
    done.failure.kind = Failure::connectionFailed;
    return done;
}

std::optional<TransferEvent> SegmentedJob::tend()
{
    Job& job = _job;
    if (job.cancelled()) {
        TransferEvent done;
        done.failure.kind = Failure::cancelled;
        return done;
    }
    if (_failAll || (job._failure.kind == Failure::fileError)) {
        TransferEvent done;
        done.failure = _lastFailure;
        if (job._failure.kind == Failure::fileError) {
            done.failure = TransferFailure::ofFile(job._failure.systemError);
        } else if (!done.failure.failed()) {
            done.failure.kind = job._failure.kind;
            done.failure.httpStatus = job._httpStatus;
        }
        return done;
    }
    if (_restartAll)
        return restartFile();
    if (_splitDue)
        return fillConnections();
    bool due = false;
    for (const auto& c : job._conns)
        due = due || c->sinceRecord >= kRecordBytes;
    if (!due && Clock::now() - _lastRecord >= kRecordInterval) {
        for (const auto& c : job._conns)
            due = due || c->sinceRecord > 0;
    }
    if (due && !writeRecord())
        return tend();
    return std::nullopt;
}

} // namespace session_detail
