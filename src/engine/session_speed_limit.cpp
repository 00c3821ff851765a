// The speed limit on the transfer thread: one token allowance for all transfers, and held
// transfers released in turn once enough has gathered.

#include "engine/curl_session_state.h"

#include <algorithm>
#include <vector>

void CurlSession::State::refill(qint64 rate)
{
    const Clock::time_point now = Clock::now();
    if (rate != appliedRate) {
        // A new limit starts from an empty allowance: what was taken before does not count.
        appliedRate = rate;
        allowance = 0;
        lastRefill = now;
        return;
    }
    const double seconds = std::chrono::duration<double>(now - lastRefill).count();
    lastRefill = now;
    allowance = std::min(allowance + seconds * double(rate), double(rate) * kRateBurstSeconds);
}

int CurlSession::State::releaseHeld()
{
    std::vector<Conn*> all;
    bool anyHeld = false;
    for (const auto& [serial, job] : jobs) {
        for (const auto& conn : job->conns) {
            all.push_back(conn.get());
            anyHeld = anyHeld || conn->held;
        }
    }
    if (!anyHeld)
        return -1;
    const qint64 rate = maxRate.load(std::memory_order_relaxed);
    if (rate > 0) {
        // Held transfers go on once a fiftieth of a second's worth has gathered: libcurl hands a
        // held block over in small pieces, and waking for each would cost more than the bytes.
        const double enough = double(rate) * kRateReleaseSeconds;
        refill(rate);
        if (allowance < enough)
            return std::clamp(int((enough - allowance) * 1000.0 / double(rate)) + 1, 1, kRateMaxWaitMs);
    }
    // In turn, starting after the connection released last, so that every one gets its share.
    // Releasing hands the kept block over at once, which may hold the connection again.
    std::sort(all.begin(), all.end(), [](const Conn* a, const Conn* b) { return a->seq < b->seq; });
    std::vector<Conn*> order;
    for (Conn* c : all) {
        if (c->seq > lastReleased)
            order.push_back(c);
    }
    for (Conn* c : all) {
        if (c->seq <= lastReleased)
            order.push_back(c);
    }
    for (Conn* conn : order) {
        if (!conn->held || !conn->easy)
            continue;
        if (rate > 0 && allowance <= 0)
            break;
        conn->held = false;
        lastReleased = conn->seq;
        curl_easy_pause(conn->easy, CURLPAUSE_CONT);
    }
    return 1;
}
