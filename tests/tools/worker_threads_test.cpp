// SPDX-License-Identifier: MIT
// Jobs on a few kept threads: each runs once, on no more threads than
// asked for; a job is waited for as it goes, so that the data it works on
// may go right after it; a pool of none runs a job on the thread that
// waits for it, and only then; what a job throws comes out where it is
// waited for; no job's thread takes an interrupt.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "worker_threads.h"

namespace {

using kwi_tool::queued_job;
using kwi_tool::worker_threads;

TEST(WorkerThreads, RunsEachJobOnceOnAtMostTheThreadsAskedFor)
{
    std::mutex lock;
    std::condition_variable changed;
    std::set<std::thread::id> threads;
    std::vector<int> runs(200, 0);
    size_t running = 0, most_running = 0;
    bool first_wave_over = false;
    {
        worker_threads workers(3);
        std::vector<queued_job> jobs;
        for (size_t i = 0; i < runs.size(); ++i)
            jobs.push_back(workers.run([&, i] {
                std::unique_lock<std::mutex> held(lock);
                threads.insert(std::this_thread::get_id());
                ++runs[i];
                most_running = std::max(most_running, ++running);
                changed.notify_all();
                // The first jobs stay until a fourth would run beside
                // them, which three threads never allow; a while is enough
                // for a fourth thread to start where one is let.
                if (!first_wave_over)
                    changed.wait_for(held, std::chrono::milliseconds(200), [&] { return running > 3; });
                first_wave_over = true;
                --running;
            }));
        for (queued_job &job : jobs)
            job.get();
    }
    EXPECT_EQ(std::vector<int>(runs.size(), 1), runs);
    EXPECT_LE(most_running, 3u);
    EXPECT_LE(threads.size(), 3u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(WorkerThreads, AJobIsWaitedForAsItGoes)
{
    worker_threads workers(2);
    for (int round = 0; round < 50; ++round) {
        std::atomic<bool> started{false}, done{false};
        {
            queued_job job = workers.run([&] {
                started = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                done = true;
            });
            // A job moved over is waited for too.
            queued_job other = workers.run([] {});
            other = std::move(job);
        }
        EXPECT_TRUE(started);
        EXPECT_TRUE(done);
    }
}

TEST(WorkerThreads, WithoutThreadsAJobRunsWhereItIsWaitedFor)
{
    worker_threads workers(0);
    std::thread::id ran_on;
    queued_job job = workers.run([&] { ran_on = std::this_thread::get_id(); });
    EXPECT_EQ(std::thread::id(), ran_on);  // not before it is waited for
    job.get();
    EXPECT_EQ(std::this_thread::get_id(), ran_on);
    // One never waited for never runs.
    bool ran = false;
    { queued_job dropped = workers.run([&] { ran = true; }); }
    EXPECT_FALSE(ran);
}

TEST(WorkerThreads, WhatAJobThrowsComesOutWhereItIsWaitedFor)
{
    for (const size_t most : {size_t{0}, size_t{2}}) {
        SCOPED_TRACE(most);
        worker_threads workers(most);
        queued_job failing = workers.run([] { throw std::runtime_error("job failed"); });
        queued_job fine = workers.run([] {});
        EXPECT_THROW(failing.get(), std::runtime_error);
        EXPECT_NO_THROW(fine.get());
    }
}

// An interrupt that reached a job's thread would run the clean-up beside
// a step that the main thread holds it back from.
TEST(WorkerThreads, NoJobsThreadTakesAnInterrupt)
{
    worker_threads workers(2);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal_number);
        sigset_t mask;
        workers.run([&] { pthread_sigmask(SIG_BLOCK, nullptr, &mask); }).get();
        EXPECT_TRUE(sigismember(&mask, signal_number));
        sigset_t here;
        pthread_sigmask(SIG_BLOCK, nullptr, &here);
        EXPECT_FALSE(sigismember(&here, signal_number)) << "the caller's mask is put back";
    }
}

TEST(WorkerThreads, TheJobsQueuedRunBeforeThePoolGoes)
{
    std::atomic<int> runs{0};
    std::vector<queued_job> jobs;
    {
        worker_threads workers(2);
        for (int i = 0; i < 100; ++i)
            jobs.push_back(workers.run([&] { ++runs; }));
    }
    EXPECT_EQ(100, runs);
}

}  // namespace
