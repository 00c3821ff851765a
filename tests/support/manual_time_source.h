#pragma once

#include "utils/time_source.h"

#include <QList>
#include <QPointer>

#include <map>
#include <memory>

// A clock that moves only when a test says so. advance() fires every due callback in time
// order (callbacks armed meanwhile fire too when they fall inside the advanced span).
class ManualTimeSource final : public TimeSource
{
public:
    qint64 now() const override
    {
        const qint64 time = _now;
        _now += _stepPerRead;
        return time;
    }
    TimerHandle after(qint64 delayMs, QObject* context, std::function<void()> callback) override;

    void advance(qint64 ms);
    // From now on every read of now() moves the clock on by `ms` (0, the default: never), as if
    // the reader's own work took that long. Callbacks that fall due meanwhile fire in advance().
    void setStepPerRead(qint64 ms) { _stepPerRead = ms; }
    // Due times (absolute) of the callbacks still pending, earliest first.
    QList<qint64> pendingDueTimes() const;
    // Delay from now to the earliest pending callback, or -1 when none is pending.
    qint64 nextDelay() const;

private:
    struct Entry
    {
        qint64 due;
        quint64 seq;
        QPointer<QObject> context;
        bool hadContext;
        std::function<void()> callback;
        bool cancelled = false;
    };
    class Impl;
    mutable qint64 _now = 0;
    qint64 _stepPerRead = 0;
    quint64 _seq = 0;
    std::map<std::pair<qint64, quint64>, std::shared_ptr<Entry>> _entries;
};
