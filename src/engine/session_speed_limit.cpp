// The speed limit on the transfer thread: one token allowance for all transfers, and held
// connections released in turn once enough has gathered, so that every one of them receives
// something every few turns however low the limit.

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
        for (const auto& [serial, job] : jobs) {
            for (const auto& conn : job->conns)
                conn->debt = 0;
        }
        return;
    }
    const double seconds = std::chrono::duration<double>(now - lastRefill).count();
    lastRefill = now;
    allowance = std::min(allowance + seconds * double(rate), double(rate) * kRateBurstSeconds);
}

void CurlSession::State::take(Conn& conn, size_t length, qint64 rate)
{
    allowance -= double(length);
    // A block larger than the limit's own (libcurl hands over up to 16 KiB at once on a
    // connection opened before the limit was set) would hold every connection back until the
    // allowance has made up for it, 16 s at 1 KiB/s: what goes beyond one block of the limit is
    // this connection's own debt.
    const double floor = -double(rateBlock(rate));
    if (allowance < floor) {
        conn.debt += floor - allowance;
        allowance = floor;
    }
}

int CurlSession::State::releaseHeld()
{
    std::vector<Conn*> all;
    bool anyWaiting = false;
    for (const auto& [serial, job] : jobs) {
        for (const auto& conn : job->conns) {
            all.push_back(conn.get());
            anyWaiting = anyWaiting || (conn->easy && (conn->held || conn->debt > 0));
        }
    }
    if (!anyWaiting)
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
    // In turn, starting after the connection served last, so that every one gets its share.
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
        if (rate <= 0)
            conn->debt = 0;
        if (!conn->easy || (!conn->held && conn->debt <= 0))
            continue;
        if (rate > 0 && allowance <= 0)
            break;
        lastReleased = conn->seq;
        if (conn->debt > 0) {
            // Its turn pays back as much as one block of the limit, and the others take theirs
            // meanwhile.
            const double paid = std::min(conn->debt, double(rateBlock(rate)));
            conn->debt -= paid;
            allowance -= paid;
            continue;
        }
        conn->held = false;
        curl_easy_pause(conn->easy, CURLPAUSE_CONT);
    }
    return 1;
}
