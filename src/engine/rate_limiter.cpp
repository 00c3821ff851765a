// The speed limit on the transfer thread: one token allowance for all transfers, and held
// connections released in turn once enough has gathered, so that every one of them receives
// something every few turns however low the limit.

#include "engine/rate_limiter.h"

#include <algorithm>
#include <vector>

namespace session_detail {

RateLimiter::Turn::Turn(RateLimiter& limiter, quint64 seq) : _limiter(limiter), _seq(seq)
{
    _limiter._turns.push_back(this);
}

RateLimiter::Turn::~Turn()
{
    std::erase(_limiter._turns, this);
}

bool RateLimiter::admit(Turn& turn, size_t length)
{
    const qint64 rate = maxRate();
    if (rate <= 0)
        return true;
    // Over the limit: libcurl keeps this block and hands it over again once released. So is a
    // connection that still owes for a large block it took.
    refill(rate);
    if (_allowance <= 0 || turn._debt > 0) {
        turn._held = true;
        return false;
    }
    take(turn, length, rate);
    return true;
}

void RateLimiter::refill(qint64 rate)
{
    const Clock::time_point now = Clock::now();
    if (rate != _appliedRate) {
        // A new limit starts from an empty allowance: what was taken before does not count.
        _appliedRate = rate;
        _allowance = 0;
        _lastRefill = now;
        for (Turn* turn : _turns)
            turn->_debt = 0;
        return;
    }
    const double seconds = std::chrono::duration<double>(now - _lastRefill).count();
    _lastRefill = now;
    _allowance = std::min(_allowance + seconds * double(rate), double(rate) * kRateBurstSeconds);
}

void RateLimiter::take(Turn& turn, size_t length, qint64 rate)
{
    _allowance -= double(length);
    // A block larger than the limit's own (libcurl hands over up to 16 KiB at once on a
    // connection opened before the limit was set) would hold every connection back until the
    // allowance has made up for it, 16 s at 1 KiB/s: what goes beyond one block of the limit is
    // this connection's own debt.
    const double floor = -double(rateBlock(rate));
    if (_allowance < floor) {
        turn._debt += floor - _allowance;
        _allowance = floor;
    }
}

int RateLimiter::releaseHeld()
{
    bool anyWaiting = false;
    for (const Turn* turn : _turns)
        anyWaiting = anyWaiting || (turn->running() && (turn->_held || turn->_debt > 0));
    if (!anyWaiting)
        return -1;
    const qint64 rate = maxRate();
    if (rate > 0) {
        // Held transfers go on once a fiftieth of a second's worth has gathered: libcurl hands a
        // held block over in small pieces, and waking for each would cost more than the bytes.
        const double enough = double(rate) * kRateReleaseSeconds;
        refill(rate);
        if (_allowance < enough)
            return std::clamp(int((enough - _allowance) * 1000.0 / double(rate)) + 1, 1, kRateMaxWaitMs);
    }
    // In turn, starting after the connection served last, so that every one gets its share.
    // Releasing hands the kept block over at once, which may hold the connection again.
    std::vector<Turn*> order;
    order.reserve(_turns.size());
    for (Turn* turn : _turns) {
        if (turn->_seq > _lastReleased)
            order.push_back(turn);
    }
    for (Turn* turn : _turns) {
        if (turn->_seq <= _lastReleased)
            order.push_back(turn);
    }
    for (Turn* turn : order) {
        if (rate <= 0)
            turn->_debt = 0;
        if (!turn->running() || (!turn->_held && turn->_debt <= 0))
            continue;
        if (rate > 0 && _allowance <= 0)
            break;
        _lastReleased = turn->_seq;
        if (turn->_debt > 0) {
            // Its turn pays back as much as one block of the limit, and the others take theirs
            // meanwhile.
            const double paid = std::min(turn->_debt, double(rateBlock(rate)));
            turn->_debt -= paid;
            _allowance -= paid;
            continue;
        }
        turn->_held = false;
        turn->resume();
    }
    return 1;
}

} // namespace session_detail
