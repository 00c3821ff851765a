#pragma once

#include <QString>
#include <QtGlobal>

#include "models/download_status.h"

// Why a transfer ended short of a finished file, and what is known about it, as one value: it is
// decided where the failure happens (a head refused on the transfer thread, a connection libcurl
// gave up on, a file operation, the stall watchdog) and read where it matters: the reason and
// detail its row shows, and whether the file is tried again later.
struct TransferFailure
{
    enum class Kind {
        none,
        // The engine's own verdicts.
        cancelled,      // paused or deleted by the user
        stalled,        // nothing received for the stall time-out: a receive time-out
        shortBody,      // the body ended before the announced size: a dropped connection
        badStatus,      // a non-2xx answer, refused at its head (`httpStatus`)
        badRange,       // a range answer that cannot be placed in the file
        fileError,      // creating, opening, writing, syncing, closing or renaming failed (`systemError`)
        noUrl,
        nodeGone,       // the node left the tree while its transfer ran
        noSpace,        // the part's disk lacks room for the announced body: nothing was written
        badEncoding,    // a body compressed in a way the engine cannot undo, or whose compression is damaged
        // The connection failed; `curlCode` is libcurl's account of it, where it gave one.
        connectionRefused,
        hostNotFound,
        proxyNotFound,
        timedOut,
        connectionClosed, // reset or closed by the server, or broken on the way
        proxyClosed,
        redirectRefused,  // a redirect to another protocol than http(s), or from https to http
        tooManyRedirects,
        secureConnection, // the TLS handshake failed, the certificate among its causes
        malformedUrl,
        protocolError,    // an answer that the engine could not read
        aborted,
        connectionFailed, // in any other way
    };

    Kind kind = Kind::none;
    int httpStatus = 0;     // the status of the answer, 0 when there was none
    int systemError = 0;    // the errno of a failed file operation
    int curlCode = 0;       // libcurl's result (`CURLcode`) when the connection failed
    qint64 bytesNeeded = 0; // noSpace: the free space the answer needed (its length and the reserve)

    // A failed file operation.
    static TransferFailure ofFile(int systemError) { return {.kind = Kind::fileError, .systemError = systemError}; }
    // How a transfer whose libcurl result is `curlCode` ended: a body cut short, or a failed
    // connection. Requests only ever go out over http and https, so an unsupported protocol is a
    // redirect the engine refused.
    static TransferFailure ofCurl(int curlCode);

    bool failed() const { return kind != Kind::none; }
    // Whether it is the connection that failed, rather than the engine that decided.
    bool isConnectionFailure() const { return kind >= Kind::connectionRefused; }
    // Whether the file is tried again later, after a delay.
    bool isRetried() const;
    // Whether the server refused the link as expired (HTTP 403 or 410 at the head of its answer).
    bool isExpiredLink() const;
    // The short reason the row shows; none for a failure the user asked for (a pause, a deletion).
    FailureReason reason() const;
    // The detail behind the reason, for the row's tooltip: the HTTP status of an answer refused at
    // its head, the system's message for `systemError`, or libcurl's for `curlCode`; empty when
    // there is none.
    QString detail() const;
};
