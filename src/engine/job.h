#pragma once

// One transfer as the session's thread runs it: its part, its connections, and how its answers
// were judged.

#include "engine/body_decoder.h"
#include "engine/connection.h"
#include "engine/curl_session.h"
#include "engine/part_file.h"
#include "engine/segmented_job.h"
#include "engine/session_context.h"
#include "engine/transfer_failure.h"
#include "engine/transfer_rules.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include <curl/curl.h>

namespace session_detail {

class Job
{
public:
    Job(TransferStart start, SessionContext& session);
    ~Job();
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    quint64 serial() const { return _start.serial; }
    bool cancelled() const { return _start.cancelled && _start.cancelled->load(std::memory_order_relaxed); }
    // What the part holds of the file.
    qint64 received() const { return _segments.active() ? _segments.written().sum() : _part.size(); }
    SegmentedJob& segments() { return _segments; }
    const SegmentedJob& segments() const { return _segments; }

    // Opens the part (emptied, resumed, or of a file fetched on several connections) and the
    // first connections. The report to end with when the transfer ends at once.
    std::optional<TransferEvent> begin();
    // `conn`'s request is over (closed already): it asks again, or the transfer goes on without
    // it, or ends with the report returned.
    std::optional<TransferEvent> finish(Connection& conn, CURLcode result);
    // The blocks a pass gathered go to the disk before the pass is reported; the report to end
    // with when that failed.
    std::optional<TransferEvent> flush();
    // Ends the transfer with `done`: its connections go, the part is synced and named when
    // whole (through `sync`), else closed. The report that says so.
    TransferEvent conclude(TransferEvent done, const PartFile::SyncData& sync);
    void closeConnections();
    // The session ends: its connections and its part close, without a report.
    void shutDown()
    {
        closeConnections();
        _part.close();
    }
    // A report of its progress when there is news (after a head was judged).
    std::optional<TransferEvent> takeProgress();
    // Whether a progress report has news: bytes, or a connection the speed limit now holds or
    // has let go.
    bool unreported() const;

    // libcurl's hand-over of `conn`'s answer: the end of its final head (false: the answer ends
    // here), and a block of its body (the bytes taken, or a CURL_WRITEFUNC_* code).
    bool judgeHead(Connection& conn);
    size_t receive(Connection& conn, const char* buffer, size_t length);

private:
    friend class SegmentedJob;

    Connection& addConnection();
    // A new request on `conn`: of the part's missing bytes, or of its range of a file fetched on
    // several connections.
    bool open(Connection& conn);
    Connection& primary() { return *_conns.front(); }
    // Whether the part's folder has room for the body `verdict` accepted; asks the transfer's
    // free-space source, here on the transfer thread.
    bool hasRoom(const transfer_rules::ResponseHead& head, const transfer_rules::HeadVerdict& verdict);
    // Whether the part's folder has room for `length` more bytes (unknown: -1, always room).
    bool hasRoomFor(qint64 length, qint64 givenBack);
    // The part's last byte into `_lastByte`; false (errno set) when it cannot be read.
    bool readLastByte();
    void report(TransferEvent event) { _session.pending.push_back(std::move(event)); }

    SessionContext& _session;
    TransferStart _start;
    PartFile _part;
    qint64 _offset = 0;
    std::optional<QString> _validator;
    std::vector<std::unique_ptr<Connection>> _conns;
    bool _accepted = false;     // a final head was judged and its body goes into the part
    bool _restart = false;      // the part was emptied: ask again from zero
    bool _rangeComplete = false;
    // A 416 that named no size: the part may hold the whole file. Its last byte is asked for
    // again (due), and the answer's first byte must be that byte (`_lastByte`, `_overlap` bytes
    // still to compare).
    bool _endCheckDue = false;
    bool _endChecking = false;
    char _lastByte = 0;
    qint64 _overlap = 0;
    // An answer sent compressed: undone into the part as it arrives.
    std::unique_ptr<BodyDecoder> _decoder;
    int _restarts = 0;
    // Why the transfer is to end short of a whole file (of kind none while nothing went wrong):
    // with the errno of a failed file operation, or the room an answer refused for want of space
    // needed.
    TransferFailure _failure;
    int _httpStatus = 0; // of the last final answer
    qint64 _total = 0;
    qint64 _reported = -1;
    bool _createdPart = false; // the part did not exist before this transfer opened it
    // A file under the final name while the part held nothing: its size, compared with the
    // answer's (-1: none there). The same size and version is this file, named already (by a run
    // that ended before the list recorded it), and nothing is fetched.
    qint64 _targetSize = -1;
    bool _foundAtTarget = false;
    // Declared last: it keeps a reference to the job.
    SegmentedJob _segments{*this};
};

} // namespace session_detail
