// SPDX-License-Identifier: Apache-2.0
#include "film/worker_pool.h"

#include <sched.h>

#include <atomic>
#include <exception>
#include <system_error>

namespace korvalx::render {

struct WorkerPool::Job {
    std::size_t count = 0;
    std::size_t next = 0;              // under the pool's mutex
    std::atomic<std::size_t> running{0}; // claimed and not yet finished
    const std::function<void(std::size_t, unsigned)>* task = nullptr;
    std::exception_ptr error;          // the first one, under done_mutex
    std::mutex done_mutex;
    std::condition_variable done;
};

WorkerPool::WorkerPool(unsigned threads) {
    try {
        for (unsigned i = 1; i < threads; ++i) threads_.emplace_back([this, i] { work(i); });
    } catch (...) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : threads_) t.join();
        throw;
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
}

// Runs a task claimed under the pool's mutex, and reports it finished.
void WorkerPool::finish(Job& job, std::size_t index, unsigned worker) {
    std::exception_ptr error;
    try {
        (*job.task)(index, worker);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        // The tasks not yet claimed are skipped: the run has failed.
        std::lock_guard<std::mutex> lock(mutex_);
        job.next = job.count;
    }
    std::lock_guard<std::mutex> lock(job.done_mutex);
    if (error && !job.error) job.error = error;
    if (--job.running == 0) job.done.notify_all();
}

void WorkerPool::work(unsigned worker) {
    for (;;) {
        Job* job = nullptr;
        std::size_t index = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] {
                if (stopping_) return true;
                for (Job* j : jobs_) {
                    if (j->next < j->count) {
                        job = j;
                        return true;
                    }
                }
                return false;
            });
            if (stopping_) return;
            index = job->next++;
            ++job->running;
        }
        finish(*job, index, worker);
    }
}

void WorkerPool::run_indexed(std::size_t count, const std::function<void(std::size_t, unsigned)>& task) {
    if (count == 0) return;
    Job job;
    job.count = count;
    job.task = &task;
    std::list<Job*>::iterator entry;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entry = jobs_.insert(jobs_.end(), &job);
    }
    wake_.notify_all();
    for (;;) {
        std::size_t index = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (job.next >= job.count) {
                // Nothing left to claim: no thread can find the job any more.
                jobs_.erase(entry);
                break;
            }
            index = job.next++;
            ++job.running;
        }
        finish(job, index, 0);
    }
    {
        std::unique_lock<std::mutex> lock(job.done_mutex);
        job.done.wait(lock, [&] { return job.running.load() == 0; });
    }
    if (job.error) std::rethrow_exception(job.error);
}

void WorkerPool::run(std::size_t count, const std::function<void(std::size_t)>& task) {
    run_indexed(count, [&](std::size_t index, unsigned) { task(index); });
}

unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? hardware : 1;
}

bool can_start_threads(unsigned count) {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::vector<std::thread> started;
    started.reserve(count);
    bool all = true;
    try {
        for (unsigned i = 0; i < count; ++i) {
            started.emplace_back([&] {
                std::unique_lock<std::mutex> lock(mutex);
                released.wait(lock, [&] { return release; });
            });
        }
    } catch (const std::system_error&) {
        all = false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    released.notify_all();
    for (std::thread& t : started) t.join();
    return all;
}

} // namespace korvalx::render
