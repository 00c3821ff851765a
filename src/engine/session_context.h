#pragma once

// What the transfers on the session's thread share: the libcurl handles every request goes out
// through, the speed limit, the count that orders the connections (the limit's turns follow
// it), and the reports gathered for the engine's next hand-off. The thread's own.

#include "engine/curl_session.h"
#include "engine/rate_limiter.h"

#include <QtGlobal>

#include <vector>

#include <curl/curl.h>

namespace session_detail {

struct SessionContext
{
    CURLM* multi = nullptr;
    CURLSH* share = nullptr;
    RateLimiter limiter;
    quint64 lastConnectionSeq = 0;
    std::vector<TransferEvent> pending;
};

} // namespace session_detail
