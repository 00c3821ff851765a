#pragma once

#include <utility>

// Work handed to another thread through Qt: a queued call, a thread pool's task, QtConcurrent.
// Qt orders such a hand-over with its own locks and atomics, which ThreadSanitizer sees only in a
// Qt built with it; with the system's Qt it reports the work's captures, written on one thread
// and read on the other, as a race. Wrapped in handedOver(), the work tells it what Qt
// guarantees: everything the sending thread did before handing it over happens before it runs
// (or is destroyed unrun) on the other thread. Outside a ThreadSanitizer build handedOver()
// returns the work itself.
//
//     QMetaObject::invokeMethod(receiver, handedOver(callback), Qt::QueuedConnection);
//     QtConcurrent::run(pool, handedOver([snapshot] { write(snapshot); }));

#if defined(__SANITIZE_THREAD__)

#include <sanitizer/tsan_interface.h>

template <typename Work>
class HandedOver
{
public:
    explicit HandedOver(Work work) : _work(std::move(work)) { __tsan_release(this); }
    // Qt moves the work into the event or task that it queues, and may move it out again on the
    // other thread before it runs it: each copy takes what its source was handed, and marks its
    // own place, now set up along with what holds it.
    HandedOver(HandedOver&& other) : _work(std::move(taken(other)._work)) { __tsan_release(this); }
    HandedOver(const HandedOver& other) : _work(taken(other)._work) { __tsan_release(this); }
    HandedOver& operator=(const HandedOver&) = delete;
    HandedOver& operator=(HandedOver&&) = delete;
    ~HandedOver() { __tsan_acquire(this); }

    decltype(auto) operator()()
    {
        __tsan_acquire(this);
        // Qt may destroy the work on the sending thread after it ran here (the last reference to
        // a queued call's functor can be the sender's): that end sees what the run did.
        const Released released{this};
        return _work();
    }

private:
    struct Released
    {
        HandedOver* self;
        ~Released() { __tsan_release(self); }
    };

    template <typename Self>
    static Self& taken(Self& other)
    {
        __tsan_acquire(const_cast<HandedOver*>(&other));
        return other;
    }

    Work _work;
};

template <typename Work>
HandedOver<Work> handedOver(Work work)
{
    return HandedOver<Work>(std::move(work));
}

#else

template <typename Work>
Work handedOver(Work work)
{
    return work;
}

#endif
