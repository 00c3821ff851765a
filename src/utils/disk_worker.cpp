/*
 * Jobs go from post() through a queue to _loop() on the worker thread, and answers come back as
 * queued calls on _mailbox. One mutex guards the queue, _busy and _quit; _wake tells the loop of
 * work or of the end, and _idle tells drain() that nothing is queued or running.
 */
#include "utils/disk_worker.h"

#include <QMetaObject>

#include <chrono>

// _thread is declared last, so the members that _loop() uses are set up before it starts.
DiskWorker::DiskWorker() : _mailbox(std::make_unique<QObject>()), _thread([this] { _loop(); }) {}

DiskWorker::~DiskWorker()
{
    {
        const std::lock_guard lock(_mutex);
        _quit = true;
    }
    _wake.notify_all();
    _thread.join();
    // Only after the join: a job still running may post an answer through the mailbox.
    _mailbox.reset();
}

void DiskWorker::post(std::function<void()> job)
{
    {
        const std::lock_guard lock(_mutex);
        _jobs.push_back(std::move(job));
    }
    _wake.notify_one();
}

bool DiskWorker::drain(int timeoutMs)
{
    std::unique_lock lock(_mutex);
    return _idle.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                          [this] { return _jobs.empty() && !_busy; });
}

void DiskWorker::_answer(QPointer<QObject> guard, std::function<void()> answer)
{
    // Answers still queued when the worker ends go with its mailbox, undelivered.
    QMetaObject::invokeMethod(
        _mailbox.get(), handedOver([guard = std::move(guard), answer = std::move(answer)] {
            if (guard)
                answer();
        }),
        Qt::QueuedConnection);
}

void DiskWorker::_loop()
{
    std::unique_lock lock(_mutex);
    for (;;) {
        _wake.wait(lock, [this] { return _quit || !_jobs.empty(); });
        if (_jobs.empty()) {
            if (_quit)
                return;
            continue;
        }
        std::function<void()> job = std::move(_jobs.front());
        _jobs.pop_front();
        _busy = true;
        lock.unlock();
        job();
        // Frees the captures while unlocked and before _busy falls, so a drained worker holds
        // none.
        job = nullptr;
        lock.lock();
        _busy = false;
        if (_jobs.empty())
            _idle.notify_all();
    }
}
