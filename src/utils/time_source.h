#pragma once

#include <QtGlobal>

#include <functional>
#include <memory>

class QObject;

// A pending one-shot callback. Move-only; destroying or reassigning the handle cancels it.
class TimerHandle
{
public:
    struct Impl
    {
        virtual ~Impl() = default;
        virtual void cancel() = 0;
        virtual bool isPending() const = 0;
    };

    TimerHandle() = default;
    explicit TimerHandle(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}
    TimerHandle(TimerHandle&&) noexcept = default;
    TimerHandle& operator=(TimerHandle&& other) noexcept
    {
        if (this != &other) {
            cancel();
            _impl = std::move(other._impl);
        }
        return *this;
    }
    ~TimerHandle() { cancel(); }

    void cancel()
    {
        if (_impl)
            _impl->cancel();
    }
    bool isPending() const { return _impl && _impl->isPending(); }

private:
    std::unique_ptr<Impl> _impl;
};

// Every wait of the core goes through this, so that tests can drive time by hand.
class TimeSource
{
public:
    virtual ~TimeSource() = default;
    // Milliseconds on a clock that never goes backwards.
    virtual qint64 now() const = 0;
    // Calls `callback` once, `delayMs` from now, on the thread of `context`; never after
    // `context` is destroyed or the handle is cancelled.
    [[nodiscard]] virtual TimerHandle after(qint64 delayMs, QObject* context,
                                            std::function<void()> callback) = 0;
};

// The real clock and Qt timers. `scale` multiplies every delay (benchmarks shorten waits with it).
class SystemTimeSource final : public TimeSource
{
public:
    explicit SystemTimeSource(double scale = 1.0);
    ~SystemTimeSource() override;
    qint64 now() const override;
    TimerHandle after(qint64 delayMs, QObject* context, std::function<void()> callback) override;

private:
    struct Private;
    std::unique_ptr<Private> d;
};
