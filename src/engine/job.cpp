#include "engine/job.h"

#include "utils/segment_record.h"

#include <cerrno>

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace session_detail {

using namespace transfer_rules;
using Failure = TransferFailure::Kind;
using Clock = SegmentedJob::Clock;

Job::Job(TransferStart start, SessionContext& session) : _session(session), _start(std::move(start))
{
    _validator = _start.validator;
    _segments.setUp(_start.connections, segmentRecordPathFor(_start.partPath));
}

Job::~Job() = default;

std::optional<TransferEvent> Job::begin()
{
    const TransferStart& s = _start;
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
            _createdPart = !partExists && errno == ENOENT;
            if (s.offset > 0 && partExists)
                recordState = readSegmentRecord(_segments._recordPath, record);
            const bool empty = s.offset == 0 || recordState == SegmentRecordState::unreadable;
            // The file may be whole under its final name already: a run that gave it its
            // name may have ended before the list said so.
            struct stat found {};
            if (!s.target.isEmpty() && (empty || !partExists) && ::stat(s.target.constData(), &found) == 0
                && S_ISREG(found.st_mode))
                _targetSize = qint64(found.st_size);
            bool kept = true;
            if ((empty || !partExists) && hasRecords(s.partPath)) {
                // A record without its part, or of bytes about to go, is stale. The part goes
                // first: a part with holes left without its record would pass for a plain
                // prefix of the file, while a record beside no part is known to be stale.
                if (partExists && ::unlink(s.partPath.constData()) != 0 && errno != ENOENT) {
                    _failure = TransferFailure::ofFile(errno);
                    kept = false;
                } else {
                    unlinkRecords(s.partPath);
                }
            }
            fd = kept ? PartFile::open(s.partPath, empty) : -1;
            if (fd < 0 && kept)
                _failure = TransferFailure::ofFile(errno);
            resumeSegments = fd >= 0 && !empty && recordState == SegmentRecordState::read;
        }
    }
    // What the part holds is what it holds now.
    _offset = fd >= 0 && s.offset > 0 ? PartFile::sizeOf(fd) : 0;
    // A plain part knows the version of its bytes better than the queue file, which may not
    // have been written since they came.
    if (_offset > 0 && !resumeSegments) {
        if (std::optional<QString> version = PartFile::versionOf(fd))
            _validator = std::move(version);
    }
    _part = PartFile(fd, _offset, s.options->syncToDisk && !resumeSegments);
    if (fd >= 0 && !cancelled()) {
        if (resumeSegments && _part.stopAppending())
            return _segments.resume(record);
        if (!resumeSegments && open(addConnection()))
            return std::nullopt;
    }
    TransferEvent done;
    done.failure = TransferFailure::ofFile(_failure.systemError);
    if (cancelled())
        done.failure.kind = Failure::cancelled;
    else if (fd >= 0)
        done.failure.kind = Failure::connectionFailed;
    return done;
}

Connection& Job::addConnection()
{
    _conns.push_back(std::make_unique<Connection>(*this, _session.limiter, ++_session.lastConnectionSeq));
    return *_conns.back();
}

bool Job::open(Connection& conn)
{
    RangeRequest range;
    const QByteArray ifRange = _validator && isSendable(*_validator) ? _validator->toLatin1() : QByteArray();
    if (_segments.active()) {
        // One range of one version: a server whose file has changed answers with the whole new
        // file instead, and the transfer starts again.
        range = {.from = conn.pos, .to = conn.requestEnd, .ifRange = ifRange};
    } else {
        _accepted = false;
        _restart = false;
        _overlap = 0;
        _decoder.reset();
        _endChecking = std::exchange(_endCheckDue, false);
        // Checking whether the part is the whole file: from its last byte, which must come back.
        // The part holds bytes of one version of the file: if the server's file has changed
        // since, it answers with the whole new file instead of the rest of the old one.
        if (_offset > 0)
            range = {.from = _endChecking ? _offset - 1 : _offset, .to = -1, .ifRange = ifRange};
    }
    return conn.open(_session.multi, _session.share, _start.url, *_start.options, _session.limiter.receiveBlock(),
                     range);
}

void Job::closeConnections()
{
    for (auto& conn : _conns)
        conn->close();
}

std::optional<TransferEvent> Job::finish(Connection& conn, CURLcode result)
{
    if (cancelled()) {
        closeConnections();
        TransferEvent done;
        done.failure.kind = Failure::cancelled;
        return done;
    }
    if (_segments.active())
        return _segments.finishConnection(conn, result);
    if (_foundAtTarget) {
        TransferEvent done;
        done.foundAtTarget = true;
        done.foundSize = _targetSize;
        return done;
    }
    if (_endCheckDue && !_failure.failed()) {
        if (open(conn))
            return std::nullopt;
        _failure.kind = Failure::fileError;
    }
    if (_restart && !_failure.failed()) {
        // The part was emptied at the head: the file is asked for again from zero, once.
        ++_restarts;
        _offset = 0;
        _validator.reset();
        if (open(conn))
            return std::nullopt;
        _failure.kind = Failure::fileError;
    }
    TransferEvent done;
    if (_failure.failed()) {
        done.failure = _failure;
    } else if (_rangeComplete) {
        done.complete = true;
    } else if (result != CURLE_OK) {
        done.failure = TransferFailure::ofCurl(result);
    } else if (!_accepted) {
        // An answer without a final head the engine could judge.
        done.failure.kind = Failure::protocolError;
    } else if (_decoder && !_decoder->finished()) {
        // The compressed body ended before its compression did: a dropped connection.
        done.failure.kind = Failure::shortBody;
    } else if (_overlap > 0) {
        // Not even the byte the part ends with came back.
        done.failure.kind = Failure::shortBody;
    } else if (_total > 0 && _part.size() < _total) {
        // A body that stops short of its announced size is a dropped connection, not a file.
        done.failure.kind = Failure::shortBody;
    } else {
        done.complete = true;
    }
    done.failure.httpStatus = _httpStatus;
    return done;
}

TransferEvent Job::conclude(TransferEvent done, const PartFile::SyncData& sync)
{
    closeConnections();
    done.kind = TransferEvent::Kind::done;
    done.serial = _start.serial;
    if (done.complete) {
        // The data reaches the disk before the file can take its final name, so that after a
        // power cut a file under its final name is whole.
        // A whole part needs no version to be resumed, and the finished file keeps nothing of
        // the engine's.
        _part.markVersion(std::nullopt);
        if (!_part.finish(_start.options->syncToDisk, sync)) {
            done.failure.systemError = errno;
            done.complete = false;
            done.failure.kind = Failure::fileError;
        } else if (!_start.target.isEmpty()) {
            // The final name at once, without a trip to the window's thread, where nothing can
            // be written over: a file already there, a clear or a stop is the engine's to judge.
            {
                std::lock_guard gate(_start.gate->mutex);
                if (!_start.gate->closed && !cancelled()) {
                    // The part is whole: a plain prefix of all of the file. The record of its
                    // ranges goes before the part takes its final name, so that no record is
                    // ever left beside a finished file (the folder's sync below makes both
                    // durable).
                    if (hasRecords(_start.partPath))
                        unlinkRecords(_start.partPath);
                    done.renamed = PartFile::renameOntoFreeName(_start.partPath, _start.target);
                }
            }
            if (done.renamed && _start.options->syncToDisk)
                PartFile::syncFolder(_start.targetFolder);
        }
    } else {
        // A part fetched on several connections keeps what it got: a last record lists it.
        if (_segments.active() && _part.isOpen())
            _segments.writeRecord();
        _part.close();
        if ((done.failure.kind == Failure::noSpace && _createdPart && _part.size() == 0) || done.foundAtTarget) {
            // Refused before a byte was written, or the file was there whole: the file is left as
            // it was found, without a part (one found emptied holds nothing either).
            std::lock_guard gate(_start.gate->mutex);
            if (!_start.gate->closed)
                ::unlink(_start.partPath.constData());
        }
    }
    done.partSize = received();
    return done;
}

std::optional<TransferEvent> Job::flush()
{
    // A file on several connections is written range by range, never gathered.
    if (_segments.active() || _conns.empty() || !primary().easy || _part.flush())
        return std::nullopt;
    _failure = TransferFailure::ofFile(errno);
    closeConnections();
    TransferEvent done;
    done.failure = _failure;
    done.failure.httpStatus = _httpStatus;
    return done;
}

bool Job::unreported() const
{
    if (received() != _reported)
        return true;
    for (const auto& c : _conns) {
        if ((c->easy && c->held()) != c->reportedHeld)
            return true;
    }
    return false;
}

std::optional<TransferEvent> Job::takeProgress()
{
    if (!_accepted || !unreported())
        return std::nullopt;
    _reported = received();
    TransferEvent progress;
    progress.kind = TransferEvent::Kind::progress;
    progress.serial = _start.serial;
    progress.partSize = _reported;
    for (const auto& conn : _conns) {
        conn->reportedHeld = conn->easy && conn->held();
        progress.held = progress.held || conn->reportedHeld;
        if (!_segments.active() || !conn->easy)
            continue;
        progress.connections.push_back(conn->seq());
        if (std::exchange(conn->wroteSinceReport, false))
            progress.activeConnections.push_back(conn->seq());
        if (conn->reportedHeld)
            progress.heldConnections.push_back(conn->seq());
    }
    return progress;
}

bool Job::judgeHead(Connection& conn)
{
    if (_segments.active())
        return _segments.judgeHead(conn);
    _httpStatus = conn.head.status;
    const HeadVerdict verdict = _endChecking ? judgeEndCheck(conn.head, _offset, _validator, _restarts)
                                             : transfer_rules::judgeHead(conn.head, _offset, _validator, _restarts);
    using Action = HeadVerdict::Action;
    if (verdict.action == Action::checkEnd) {
        // The part's last byte, to compare with the server's: the part is opened for writing only.
        if (!readLastByte()) {
            _failure = TransferFailure::ofFile(errno);
            return false;
        }
        _endCheckDue = true;
        return false;
    }
    // The file under the final name is the one this answer carries (its size, and its version
    // where the list knew one): it is taken as it is, and its body is not read.
    if (verdict.action == Action::accept && _offset == 0 && _targetSize > 0 && verdict.total == _targetSize
        && verdict.decode == BodyCoding::identity
        && (!_validator || !verdict.validator || *_validator == *verdict.validator)) {
        _foundAtTarget = true;
        return false;
    }
    // Room for the body is looked for before the part is touched: a file that does not fit
    // keeps its part as it was, even an answer that would start it again from zero.
    if (verdict.action == Action::accept && !hasRoom(conn.head, verdict)) {
        _failure.kind = Failure::noSpace;
        return false;
    }
    if (verdict.fromZero && !_part.truncate()) {
        _failure = TransferFailure::ofFile(errno);
        return false;
    }
    // The part keeps the version of the bytes to come before the first of them is written.
    if (verdict.action == Action::accept)
        _part.markVersion(verdict.validator);
    switch (verdict.action) {
    case Action::accept:
        if (verdict.fromZero)
            _offset = 0;
        _validator = verdict.validator;
        _total = verdict.total;
        _accepted = true;
        _overlap = verdict.overlap;
        if (verdict.decode != BodyCoding::identity)
            _decoder = std::make_unique<BodyDecoder>(verdict.decode);
        conn.accepted = true;
        break;
    case Action::restart:
        _restart = true;
        break;
    case Action::rangeComplete:
        _rangeComplete = true;
        break;
    case Action::refuse:
        _failure.kind = verdict.failure;
        return false;
    case Action::checkEnd:
        break;
    }
    TransferEvent head;
    head.kind = TransferEvent::Kind::head;
    head.serial = _start.serial;
    head.verdict = verdict;
    head.partSize = _part.size();
    report(std::move(head));
    if (verdict.action == Action::accept && _segments._maxConns > 1) {
        // A large file of a server that answers ranges goes on more connections.
        // Never a compressed one (its bytes are not the file's) nor one whose first byte is
        // still to be compared.
        const bool ranges = conn.head.status == 206 || (_offset == 0 && conn.head.acceptsRanges);
        if (ranges && !verdict.fromZero && _total > kSegmentThreshold && _validator && isSendable(*_validator)
            && !_segments._rangesIgnored && verdict.decode == BodyCoding::identity && verdict.overlap == 0) {
            _segments._splitProbeAt = Clock::now() + kSplitProbe;
            _segments._splitProbeBytes = _part.size();
        }
    }
    // Only an accepted answer's body is read; the others end here.
    return verdict.action == Action::accept;
}

bool Job::hasRoom(const ResponseHead& head, const HeadVerdict& verdict)
{
    // The length of the body on its way: for a range, the bytes still to come; for a whole file,
    // all of it. Without one (a chunked answer, or one that ends when the connection closes),
    // nothing is known and nothing stops the file.
    bool ok = false;
    const qint64 length = head.contentLength.trimmed().toLongLong(&ok);
    if (!ok || length < 0)
        return true;
    // A part started again from zero gives its own space back before the body comes.
    return hasRoomFor(length, verdict.fromZero ? _part.size() : 0);
}

bool Job::hasRoomFor(qint64 length, qint64 givenBack)
{
    const std::shared_ptr<const FreeSpaceSource>& source = _start.options->freeSpace;
    if (!source || length < 0)
        return true;
    const QString folder = QFileInfo(QFile::decodeName(_start.partPath)).absolutePath();
    std::optional<qint64> free = source->bytesAvailable(folder);
    if (free)
        *free += givenBack;
    const FreeSpaceVerdict room = decideFreeSpace(length, free);
    if (room.goOn)
        return true;
    _failure.bytesNeeded = room.bytesNeeded;
    return false;
}

size_t Job::receive(Connection& conn, const char* buffer, size_t length)
{
    if (cancelled() || !conn.accepted || _segments._failAll || _segments._restartAll)
        return CURL_WRITEFUNC_ERROR;
    // Over the speed limit: libcurl keeps this block and hands it over again once released.
    if (!_session.limiter.admit(conn, length))
        return CURL_WRITEFUNC_PAUSE;
    if (_segments.active())
        return _segments.write(conn, buffer, length);
    const char* body = buffer;
    qint64 rest = qint64(length);
    while (_overlap > 0 && rest > 0) {
        if (*body != _lastByte) {
            // The part ends in another byte than the server's file: it holds another version,
            // and the file starts again from zero.
            if (!_part.truncate()) {
                _failure = TransferFailure::ofFile(errno);
                return CURL_WRITEFUNC_ERROR;
            }
            _overlap = 0;
            _restart = true;
            TransferEvent head;
            head.kind = TransferEvent::Kind::head;
            head.serial = _start.serial;
            head.verdict = {.action = HeadVerdict::Action::restart, .fromZero = true};
            report(std::move(head));
            return CURL_WRITEFUNC_ERROR;
        }
        --_overlap;
        ++body;
        --rest;
    }
    if (_decoder) {
        bool stored = true;
        const bool decoded = _decoder->feed(body, rest, [this, &stored](const char* block, qint64 n) {
            stored = _part.append(block, n);
            return stored;
        });
        if (!decoded) {
            _failure = stored ? TransferFailure{.kind = Failure::badEncoding} : TransferFailure::ofFile(errno);
            return CURL_WRITEFUNC_ERROR;
        }
        return length;
    }
    if (rest > 0 && !_part.append(body, rest)) {
        _failure = TransferFailure::ofFile(errno);
        return CURL_WRITEFUNC_ERROR;
    }
    return length;
}

bool Job::readLastByte()
{
    const int fd = ::open(_start.partPath.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = -1;
    do {
        n = ::pread(fd, &_lastByte, 1, off_t(_offset - 1));
    } while (n < 0 && errno == EINTR);
    const int error = errno;
    ::close(fd);
    if (n == 1)
        return true;
    errno = n == 0 ? EIO : error;
    return false;
}

} // namespace session_detail
