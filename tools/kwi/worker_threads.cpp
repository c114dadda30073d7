// SPDX-License-Identifier: MIT
#include "worker_threads.h"

#include <system_error>

#include "signals.h"

namespace kwi_tool {

worker_threads::~worker_threads()
{
    {
        std::lock_guard<std::mutex> held(lock_);
        ending_ = true;
    }
    waiting_.notify_all();
    for (std::thread &thread : threads_)
        thread.join();
}

// With the lock held.
void worker_threads::start_thread()
{
    try {
        os::start_threads_without_interrupts([this] { threads_.emplace_back([this] { serve(); }); });
    } catch (const std::system_error &) {
        // No thread: those there, or the caller, run the job.
    }
}

queued_job worker_threads::run(std::function<void()> job)
{
    std::unique_lock<std::mutex> held(lock_);
    // Another thread only where those there are all busy; where it cannot
    // be had, those there take the job in turn.
    const bool wants_thread = idle_ <= jobs_.size() && threads_.size() < most_;
    if (wants_thread)
        start_thread();
    if (threads_.empty()) {
        held.unlock();
        return queued_job::deferred(std::move(job));
    }
    std::packaged_task<void()> task(std::move(job));
    queued_job queued(task.get_future());
    jobs_.push_back(std::move(task));
    held.unlock();
    waiting_.notify_one();
    return queued;
}

void worker_threads::serve()
{
    std::unique_lock<std::mutex> held(lock_);
    for (;;) {
        ++idle_;
        waiting_.wait(held, [this] { return ending_ || !jobs_.empty(); });
        --idle_;
        if (jobs_.empty())
            return;  // ending, with nothing left to run
        std::packaged_task<void()> task = std::move(jobs_.front());
        jobs_.pop_front();
        held.unlock();
        task();
        held.lock();
    }
}

}  // namespace kwi_tool
