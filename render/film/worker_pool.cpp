// SPDX-License-Identifier: Apache-2.0
#include "film/worker_pool.h"

#include <sched.h>

#include <atomic>
#include <exception>
#include <system_error>

namespace korvalx::render {

// Tasks are claimed by counting `next` up, without the pool's mutex: a
// frame's tiles are thousands of short tasks, and fifteen threads taking a
// mutex for each one, and another to report it done, spent their time in
// the kernel waking each other. The mutex guards the list of jobs and
// threads' joining a job, which happen once per job and thread.
struct WorkerPool::Job {
    std::size_t count = 0;
    std::atomic<std::size_t> next{0};  // the next task to claim; may run past count
    std::size_t joined = 0;            // pool threads working on the job, under done_mutex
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

// Claims and runs the job's tasks until none is left. After a task fails,
// the tasks not yet claimed are skipped: the run has failed.
void WorkerPool::run_tasks(Job& job, unsigned worker) {
    for (;;) {
        const std::size_t index = job.next.fetch_add(1);
        if (index >= job.count) return;
        try {
            (*job.task)(index, worker);
        } catch (...) {
            job.next.store(job.count);
            std::lock_guard<std::mutex> lock(job.done_mutex);
            if (!job.error) job.error = std::current_exception();
        }
    }
}

void WorkerPool::work(unsigned worker) {
    for (;;) {
        Job* job = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] {
                if (stopping_) return true;
                for (Job* j : jobs_) {
                    if (j->next.load() < j->count) {
                        job = j;
                        return true;
                    }
                }
                return false;
            });
            if (stopping_) return;
            // Joined while the job is listed, so its caller waits for this
            // thread before the job goes out of scope.
            std::lock_guard<std::mutex> joined(job->done_mutex);
            ++job->joined;
        }
        run_tasks(*job, worker);
        std::lock_guard<std::mutex> lock(job->done_mutex);
        if (--job->joined == 0) job->done.notify_all();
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
    run_tasks(job, 0);
    {
        // Nothing left to claim: no thread joins the job any more.
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.erase(entry);
    }
    {
        std::unique_lock<std::mutex> lock(job.done_mutex);
        job.done.wait(lock, [&] { return job.joined == 0; });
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
