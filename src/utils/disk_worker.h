#pragma once

#include <QObject>
#include <QPointer>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "utils/thread_handoff.h"

// One thread for the disk work that the window's thread must not do itself: folders to create,
// files to delete, sizes and records of partial files to read. Jobs run one after another, in the
// order they were given, so a deletion asked for before a size is read is done before it.
//
// A job's answer runs on the thread that made the worker (the window's), after the job, unless
// the context it was given with is gone by then. The worker's end runs every job still queued (a deletion asked for
// must happen) and then joins the thread.
class DiskWorker final
{
public:
    DiskWorker();
    ~DiskWorker();
    DiskWorker(const DiskWorker&) = delete;
    DiskWorker& operator=(const DiskWorker&) = delete;

    // Runs `job` on the worker; nothing comes back.
    void post(std::function<void()> job);

    // Runs `job` on the worker and `then` with its result on the thread of `context`.
    template <typename Job, typename Then>
    void run(QObject* context, Job job, Then then)
    {
        QPointer<QObject> guard(context);
        post([this, guard, job = std::move(job), then = std::move(then)]() mutable {
            using Result = std::invoke_result_t<Job&>;
            if constexpr (std::is_void_v<Result>) {
                job();
                _answer(guard, [then = std::move(then)]() mutable { then(); });
            } else {
                Result result = job();
                _answer(guard, [then = std::move(then), result = std::move(result)]() mutable {
                    then(std::move(result));
                });
            }
        });
    }

    // Waits at most `timeoutMs` until every job given so far has run; for the end of the program,
    // where no event loop delivers answers any more. True when the queue ran empty in time.
    bool drain(int timeoutMs);

    // Whether the caller is the worker's own thread.
    bool isWorkerThread() const { return std::this_thread::get_id() == _thread.get_id(); }

private:
    // Answers go through this object, which lives on the thread that made the worker: the context
    // is only ever looked at there.
    void _answer(QPointer<QObject> guard, std::function<void()> answer);
    void _loop();

    std::unique_ptr<QObject> _mailbox;
    std::mutex _mutex;
    std::condition_variable _wake;
    std::condition_variable _idle;
    std::deque<std::function<void()>> _jobs;
    bool _busy = false;
    bool _quit = false;
    std::thread _thread;
};
