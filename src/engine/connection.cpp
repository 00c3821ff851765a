/*
 * Sets up one HTTP request on a libcurl easy handle and passes its answer to a Job. open()
 * configures the handle and adds it to the multi handle; libcurl then calls onHeader() line by
 * line, where the job judges the final head, and onWrite() for the body. close() undoes open() and
 * must come before another open(), which overwrites the handle and the header list.
 */
#include "engine/connection.h"

#include "engine/job.h"

#include <QList>

#include <utility>

namespace session_detail {

namespace {

// How many redirects a request follows.
constexpr long kMaxRedirects = 5;
// What the engine has always introduced itself as.
constexpr const char* kUserAgent = "Mozilla/5.0";

} // namespace

Connection::Connection(Job& job, RateLimiter& limiter, quint64 seq) : Turn(limiter, seq), _job(job)
{
}

Connection::~Connection()
{
    close();
}

bool Connection::open(CURLM* multi, CURLSH* share, const QByteArray& url, const TransferOptions& o,
                      long receiveBuffer, const RangeRequest& range)
{
    CURL* e = curl_easy_init();
    if (!e)
        return false;
    easy = e;
    _multi = multi;
    // A connection can be opened again, so what the last answer left is cleared; pos, end and
    // requestEnd stay as the caller set them.
    head = {};
    accepted = false;
    unhold();
    reachedEnd = false;
    failure = TransferFailure::Kind::none;
    httpStatus = 0;
    curl_easy_setopt(e, CURLOPT_URL, url.constData());
    // Lets the session's loop get from a finished easy handle back to this object.
    curl_easy_setopt(e, CURLOPT_PRIVATE, this);
    curl_easy_setopt(e, CURLOPT_SHARE, share);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Connection::onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Connection::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, receiveBuffer);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    // A download that left TLS could be tampered with on its way: an https link is never
    // followed to http.
    const bool secure = url.startsWith("https:") || url.startsWith("HTTPS:");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
    // A compressed body would break every byte offset of a resume: none is asked for, and one
    // that comes anyway is judged at its head (and undone here, only where that is sound).
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    // Without this a proxy's answer to CONNECT would reach onHeader() and be taken for the
    // server's head.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    if (o.multiplexed) {
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
        curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    } else {
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    }
    if (!o.caCertificates.isEmpty()) {
        // libcurl copies the certificates, so neither the blob nor the options need to outlive
        // this call.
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
    if (range.from >= 0) {
        QByteArray bytes = "Range: bytes=" + QByteArray::number(range.from) + '-';
        // HTTP counts the last byte in, `to` does not: from 1000 up to 2000 becomes
        // bytes=1000-1999, and without an end it is bytes=1000-.
        if (range.to >= 0)
            bytes += QByteArray::number(range.to - 1);
        headers = curl_slist_append(headers, bytes.constData());
        if (!range.ifRange.isEmpty())
            headers = curl_slist_append(headers, ("If-Range: " + range.ifRange).constData());
    }
    // libcurl does not copy the list: it has to live as long as the handle uses it, so close()
    // frees it last.
    _headers = headers;
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    if (curl_multi_add_handle(multi, e) != CURLM_OK) {
        close();
        return false;
    }
    return true;
}

void Connection::close()
{
    // The pointers are emptied as they are freed, so a second call, as from the destructor, does
    // nothing.
    if (easy) {
        curl_multi_remove_handle(_multi, easy);
        curl_easy_cleanup(std::exchange(easy, nullptr));
    }
    curl_slist_free_all(std::exchange(_headers, nullptr));
}

void Connection::resume()
{
    // libcurl may hand over the data it kept back before this returns, so onWrite() can run inside
    // the call.
    curl_easy_pause(easy, CURLPAUSE_CONT);
}

size_t Connection::onHeader(char* buffer, size_t size, size_t count, void* data)
{
    Connection& conn = *static_cast<Connection*>(data);
    const size_t length = size * count;
    if (conn.accepted)
        return length; // trailers after the body
    QByteArray line(buffer, qsizetype(length));
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    if (line.startsWith("HTTP/")) {
        // The status line of another answer: a redirect's target, or the final one.
        conn.head = {};
        // "HTTP/1.1 206 Partial Content" gives 206; a line without a number gives 0, and such a
        // head is not judged.
        const QList<QByteArray> parts = line.split(' ');
        conn.head.status = parts.size() > 1 ? parts.at(1).toInt() : 0;
        return length;
    }
    if (!line.isEmpty()) {
        transfer_rules::readHeaderLine(conn.head, line);
        return length;
    }
    // The end of a head.
    if (conn.head.status == 0 || transfer_rules::isIntermediate(conn.head))
        return length;
    // Any count but the full one makes libcurl end the transfer, so a refused head brings no body.
    return conn._job.judgeHead(conn) ? length : 0;
}

size_t Connection::onWrite(char* buffer, size_t size, size_t count, void* data)
{
    Connection& conn = *static_cast<Connection*>(data);
    // The job's count goes back to libcurl as it is: less than was offered ends the transfer.
    return conn._job.receive(conn, buffer, size * count);
}

} // namespace session_detail
