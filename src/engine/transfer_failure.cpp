/*
 * Sorts the ways a transfer can fail into kinds, and derives from a kind whether to try again,
 * what to tell the user and which technical detail to add. A libcurl result enters through
 * ofCurl(), which keeps the raw code beside the kind because reason() and detail() still need it.
 * Retrying depends on the kind alone, while the reason also draws on the HTTP status, the system
 * error and the libcurl code. The queries change nothing, so they can be called in any order.
 */
#include "engine/transfer_failure.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstring>

namespace {

// Shared by isExpiredLink() and reason(), so that both agree on which statuses mean an expired
// link; a 404 is not among them.
bool isExpiredLinkStatus(int status) { return status == 403 || status == 410; }

TransferFailure::Kind kindOfCurl(int curlCode)
{
    using K = TransferFailure::Kind;
    switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_OK:
        return K::none;
    case CURLE_PARTIAL_FILE:
        return K::shortBody;
    case CURLE_COULDNT_CONNECT:
        return K::connectionRefused;
    case CURLE_COULDNT_RESOLVE_HOST:
        return K::hostNotFound;
    case CURLE_COULDNT_RESOLVE_PROXY:
        return K::proxyNotFound;
    case CURLE_OPERATION_TIMEDOUT:
        return K::timedOut;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
        return K::connectionClosed;
    case CURLE_PROXY:
        return K::proxyClosed;
    case CURLE_UNSUPPORTED_PROTOCOL:
        return K::redirectRefused;
    case CURLE_TOO_MANY_REDIRECTS:
        return K::tooManyRedirects;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
        return K::secureConnection;
    case CURLE_URL_MALFORMAT:
        return K::malformedUrl;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
        return K::protocolError;
    case CURLE_ABORTED_BY_CALLBACK:
        return K::aborted;
    // A code not listed above becomes connectionFailed, which isRetried() accepts. Giving such a
    // code a kind of its own therefore also ends its retries, unless that kind is added there.
    default:
        return K::connectionFailed;
    }
}

} // namespace

TransferFailure TransferFailure::ofCurl(int curlCode)
{
    return {.kind = kindOfCurl(curlCode), .curlCode = curlCode};
}

bool TransferFailure::isRetried() const
{
    switch (kind) {
    case Kind::stalled:
    case Kind::shortBody:
    // A connection that may well come up next time.
    case Kind::connectionRefused:
    case Kind::hostNotFound:
    case Kind::proxyNotFound:
    case Kind::timedOut:
    case Kind::connectionClosed:
    case Kind::proxyClosed:
    case Kind::connectionFailed:
        return true;
    // A redirect from https to http is refused: a download that left TLS could be tampered with
    // on its way. Trying again would only be refused again, as would the other refusals here.
    default:
        return false;
    }
}

bool TransferFailure::isExpiredLink() const
{
    // The kind is checked too, since a status may be left from an answer that was accepted before
    // the transfer failed in another way.
    return kind == Kind::badStatus && isExpiredLinkStatus(httpStatus);
}

// Works from the most specific evidence to the least: kinds that settle the reason alone, then the
// HTTP status, then certificate codes, then the remaining kinds. The first match wins.
FailureReason TransferFailure::reason() const
{
    int status = httpStatus;
    switch (kind) {
    case Kind::none:
    case Kind::cancelled:
    case Kind::nodeGone:
        return FailureReason::none;
    case Kind::stalled:
        return FailureReason::timedOut;
    case Kind::shortBody:
        return FailureReason::connectionLost;
    case Kind::badRange:
        return FailureReason::badAnswer;
    case Kind::noUrl:
        return FailureReason::badLink;
    case Kind::noSpace:
        return FailureReason::notEnoughSpace;
    case Kind::badEncoding:
        return FailureReason::unreadableEncoding;
    case Kind::fileError:
        switch (systemError) {
        case ENOSPC:
        case EDQUOT:
        // A file over the size limit counts as a full disk, like an exhausted quota.
        case EFBIG:
            return FailureReason::diskFull;
        case EACCES:
        case EPERM:
        case EROFS:
        case ENOTDIR:
            return FailureReason::folderNotWritable;
        default:
            return FailureReason::fileError;
        }
    case Kind::badStatus:
        break;
    default:
        // The status of an answer the engine took says nothing about a connection that broke
        // while its body came.
        status = 0;
        break;
    }
    if (isExpiredLinkStatus(status))
        return FailureReason::linkExpired;
    if (status == 404)
        return FailureReason::notFound;
    if (status >= 500 && status <= 599)
        return FailureReason::serverError;
    // Takes what the tests above left, such as a 416. Without the reset to 0, a 206 whose
    // connection broke would end here as httpError.
    if (status != 0)
        return FailureReason::httpError;
    // Must come before the switch on the kind: kindOfCurl() folds these codes into
    // secureConnection, so CURLE_PEER_FAILED_VERIFICATION would otherwise be reported just like
    // CURLE_SSL_CONNECT_ERROR.
    switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        return FailureReason::certificate;
    default:
        break;
    }
    switch (kind) {
    case Kind::connectionRefused:
    case Kind::proxyNotFound:
        return FailureReason::unreachable;
    case Kind::hostNotFound:
        return FailureReason::hostNotFound;
    case Kind::timedOut:
        return FailureReason::timedOut;
    case Kind::connectionClosed:
    case Kind::proxyClosed:
        return FailureReason::connectionLost;
    case Kind::secureConnection:
        return FailureReason::secureConnection;
    case Kind::redirectRefused:
    case Kind::tooManyRedirects:
        return FailureReason::redirectRefused;
    case Kind::malformedUrl:
        return FailureReason::badLink;
    // Reached by connectionFailed, protocolError and aborted, among others, and by a badStatus
    // whose status is 0.
    default:
        return FailureReason::connectionLost;
    }
}

QString TransferFailure::detail() const
{
    if (kind == Kind::badStatus && httpStatus != 0)
        return QStringLiteral("HTTP %1").arg(httpStatus);
    // Comes before the libcurl code, so when both are set the system's own message is the one
    // shown.
    if (systemError != 0)
        return QString::fromLocal8Bit(std::strerror(systemError));
    if (curlCode != 0)
        return QString::fromUtf8(curl_easy_strerror(static_cast<CURLcode>(curlCode)));
    return QString();
}
