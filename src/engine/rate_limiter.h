#pragma once

// The speed limit on the transfer thread: one token allowance for all transfers together, and
// the connections it holds back, let go in turn once enough has gathered.

#include <QtGlobal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <vector>

namespace session_detail {

// libcurl's receive buffer per transfer: fewer, larger writes into the part.
inline constexpr long kReceiveBuffer = 512 * 1024;
// Under a speed limit: the most the transfers may take at once after an idle spell, and the
// longest the thread sleeps before it lets a held transfer go on.
inline constexpr double kRateBurstSeconds = 0.1;
inline constexpr int kRateMaxWaitMs = 50;
inline constexpr double kRateReleaseSeconds = 0.02;
// Under a speed limit a connection receives blocks of a sixteenth of a second's worth, but never
// smaller than libcurl's smallest receive buffer: a block takes the shared allowance below zero
// by no more than that, so the next connection's turn comes soon. At 1 KiB/s a block is a
// second's worth, and each of six transfers gets one every six seconds (16 KiB blocks would make
// that every 96 s, past any stall time-out).
inline constexpr int kRateBlocksPerSecond = 16;
inline constexpr long kMinReceiveBuffer = 1024;

// The receive block of a connection opened under `rate` (bytes per second, > 0), and the most a
// block may take the shared allowance below zero.
inline long rateBlock(qint64 rate)
{
    return long(std::clamp<qint64>(rate / kRateBlocksPerSecond, kMinReceiveBuffer, kReceiveBuffer));
}

class RateLimiter
{
public:
    using Clock = std::chrono::steady_clock;

    // One connection's place in the limit's turns: the order it was made in, whether the limit
    // holds it back, and what it owes. It takes its place when it is made and leaves it when it
    // goes.
    class Turn
    {
    public:
        Turn(RateLimiter& limiter, quint64 seq);
        virtual ~Turn();
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

        quint64 seq() const { return _seq; }
        bool held() const { return _held; }

    protected:
        // Whether a request runs on it: only a running one is held back and let go.
        virtual bool running() const = 0;
        // Lets the held request go on: the block it kept is handed over at once (and may be held
        // again).
        virtual void resume() = 0;
        void unhold() { _held = false; }

    private:
        friend class RateLimiter;
        RateLimiter& _limiter;
        quint64 _seq = 0;
        bool _held = false;
        // What this connection took beyond the shared allowance's floor (a block larger than
        // the limit's own, from a connection opened before the limit was set). It pays that
        // back at its own turns, instead of holding every connection back at once.
        double _debt = 0;
    };

    // From any thread: one limit for all transfers together, in bytes per second; 0 is none.
    void setMaxRate(qint64 bytesPerSecond) { _maxRate.store(std::max<qint64>(bytesPerSecond, 0), std::memory_order_relaxed); }
    qint64 maxRate() const { return _maxRate.load(std::memory_order_relaxed); }
    // The receive block of a connection opened now: under a limit, blocks of the limit's size,
    // so that the bytes arrive steadily and every connection gets its turn soon.
    long receiveBlock() const
    {
        const qint64 rate = maxRate();
        return rate > 0 ? rateBlock(rate) : kReceiveBuffer;
    }
    // Whether `turn` may take a received block of `length` bytes now. False: the limit holds it
    // (over the limit, or it still owes for a large block it took) until releaseHeld() lets it go.
    bool admit(Turn& turn, size_t length);
    // Lets held connections go on in turn once enough has gathered: the wait until the next try,
    // in ms; -1 when nothing is held.
    int releaseHeld();

private:
    void refill(qint64 rate);
    // Takes a received block of `turn` out of the allowance.
    void take(Turn& turn, size_t length, qint64 rate);

    // Set from any thread; the rest is the transfer thread's.
    std::atomic<qint64> _maxRate{0};
    qint64 _appliedRate = 0;
    double _allowance = 0;
    Clock::time_point _lastRefill{};
    quint64 _lastReleased = 0;
    std::vector<Turn*> _turns; // in the order they were made: by seq
};

} // namespace session_detail
