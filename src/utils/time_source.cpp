/*
 * Turns a delay into a single-shot QTimer and hands back a handle that can cancel it. The timer is
 * a child of the caller's context, while the handle only watches it through a QPointer, so a
 * handle that outlives the timer finds null and does nothing. The scale stretches delays but
 * leaves now() in real milliseconds.
 */
#include "utils/time_source.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>

#include <cmath>

struct SystemTimeSource::Private
{
    QElapsedTimer clock;
    double scale = 1.0;
};

namespace {

class QtTimerImpl final : public TimerHandle::Impl
{
public:
    explicit QtTimerImpl(QTimer* timer) : _timer(timer) {}
    ~QtTimerImpl() override { cancel(); }
    void cancel() override
    {
        if (_timer) {
            _timer->stop();
            // May be called from the timer's own timeout: delete it once control returns.
            _timer->deleteLater();
            _timer = nullptr;
        }
    }
    bool isPending() const override { return _timer && _timer->isActive(); }

private:
    QPointer<QTimer> _timer;
};

} // namespace

SystemTimeSource::SystemTimeSource(double scale) : d(std::make_unique<Private>())
{
    // Zero, a negative number or NaN fails the comparison and falls back to 1.0.
    d->scale = scale > 0 ? scale : 1.0;
    d->clock.start();
}

SystemTimeSource::~SystemTimeSource() = default;

qint64 SystemTimeSource::now() const { return d->clock.elapsed(); }

TimerHandle SystemTimeSource::after(qint64 delayMs, QObject* context, std::function<void()> callback)
{
    auto* timer = new QTimer(context);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    // A negative delay counts as zero; the product is rounded to the nearest millisecond, so 5 at
    // scale 0.5 gives 3.
    const qint64 scaled = std::llround(double(std::max<qint64>(delayMs, 0)) * d->scale);
    timer->setInterval(std::chrono::milliseconds(scaled));
    QObject::connect(timer, &QTimer::timeout, timer, [timer, cb = std::move(callback)]() {
        // Queued before the callback runs, since the callback may destroy the context and this
        // timer with it.
        timer->deleteLater();
        cb();
    });
    timer->start();
    return TimerHandle(std::make_unique<QtTimerImpl>(timer));
}
