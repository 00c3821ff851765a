#pragma once

// One request of a transfer and the libcurl easy handle it goes out on.

#include "engine/curl_session.h"
#include "engine/rate_limiter.h"
#include "engine/transfer_failure.h"
#include "engine/transfer_rules.h"

#include <QByteArray>

#include <cstddef>

#include <curl/curl.h>

namespace session_detail {

class Job;

// What a request asks for of the file: from `from` (-1: the whole file) up to `to` (exclusive;
// -1: its end), of the version `ifRange` (empty: any).
struct RangeRequest
{
    qint64 from = -1;
    qint64 to = -1;
    QByteArray ifRange;
};

// A transfer on one connection has one; a file fetched on several connections has one per
// connection, each filling its own byte range of the part.
class Connection final : public RateLimiter::Turn
{
public:
    Connection(Job& job, RateLimiter& limiter, quint64 seq);
    ~Connection() override;

    Job& job() const { return _job; }
    bool isOpen() const { return easy != nullptr; }
    // A new request on the session's handles, its head and body handed to the job as they come.
    // False when libcurl would not take it.
    bool open(CURLM* multi, CURLSH* share, const QByteArray& url, const TransferOptions& options, long receiveBuffer,
              const RangeRequest& range);
    // Ends the request at once, without a word to the job.
    void close();
    // Whether its answer is coming and goes into its range.
    bool serving() const { return easy && accepted && !reachedEnd && failure == TransferFailure::Kind::none; }

    CURL* easy = nullptr;
    transfer_rules::ResponseHead head;
    bool accepted = false; // the final head was judged and its body goes into the part
    bool reportedHeld = false;
    // Of a file fetched on several connections: the range [pos, end) this connection fills,
    // and where its request ends (-1: at the end of the file).
    qint64 pos = 0;
    qint64 end = 0;
    qint64 requestEnd = -1;
    bool reachedEnd = false;
    qint64 sinceRecord = 0; // bytes written since the last record
    bool wroteSinceReport = false;
    TransferFailure::Kind failure = TransferFailure::Kind::none; // why this range was refused at its head
    int httpStatus = 0;

private:
    bool running() const override { return easy != nullptr; }
    void resume() override;

    static size_t onHeader(char* buffer, size_t size, size_t count, void* data);
    static size_t onWrite(char* buffer, size_t size, size_t count, void* data);

    Job& _job;
    CURLM* _multi = nullptr;
    curl_slist* _headers = nullptr;
};

} // namespace session_detail
