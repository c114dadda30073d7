// SPDX-License-Identifier: MIT
// worker_threads.h - a few threads that run jobs in turn, for as long as
// their owner lives: a job then costs a queue's lock, not a thread's start
// (tens of microseconds, which a reading of a thousand slices would pay a
// thousand times).
#ifndef KWI_TOOLS_KWI_WORKER_THREADS_H
#define KWI_TOOLS_KWI_WORKER_THREADS_H

#include <stddef.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace kwi_tool {

// A job handed to worker_threads. Waited for as it goes, even unasked: the
// data it works on may go right after it. A job left to run on the thread
// that waits for it is not run by its going.
class queued_job {
public:
    queued_job() = default;
    explicit queued_job(std::future<void> done) : done_(std::move(done)) {}
    // A job that runs on the thread that waits for it, when it does.
    static queued_job deferred(std::function<void()> job)
    {
        return queued_job(std::async(std::launch::deferred, std::move(job)));
    }
    queued_job(queued_job &&) = default;
    queued_job &operator=(queued_job &&other) noexcept
    {
        finish();
        done_ = std::move(other.done_);
        return *this;
    }
    ~queued_job() { finish(); }
    void wait() const { done_.wait(); }
    // Waits, and throws what the job threw.
    void get() { done_.get(); }

private:
    void finish()
    {
        if (done_.valid() && done_.wait_for(std::chrono::seconds(0)) != std::future_status::deferred)
            done_.wait();
    }
    std::future<void> done_;
};

class worker_threads {
public:
    // Up to `most` threads, started as jobs wait for one; none of them
    // takes an interrupt. With `most` 0, or where no thread can be
    // started, a job runs on the thread that waits for it, when it does.
    explicit worker_threads(size_t most) : most_(most) { threads_.reserve(most); }
    ~worker_threads();  // the jobs queued run first
    worker_threads(const worker_threads &) = delete;
    worker_threads &operator=(const worker_threads &) = delete;

    queued_job run(std::function<void()> job);

private:
    void serve();
    void start_thread();

    const size_t most_;
    std::mutex lock_;
    std::condition_variable waiting_;
    std::deque<std::packaged_task<void()>> jobs_;
    size_t idle_ = 0;
    bool ending_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace kwi_tool

#endif
