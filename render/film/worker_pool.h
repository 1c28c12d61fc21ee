// SPDX-License-Identifier: Apache-2.0
// The command's threads: started once, shared by every parallel step
// (decoding, MIP levels, rendering, encoding), so no step pays for starting
// threads and steps of different frames can overlap.
#ifndef KORVALX_RENDER_FILM_WORKER_POOL_H
#define KORVALX_RENDER_FILM_WORKER_POOL_H

#include "io/image.h"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace korvalx::render {

class WorkerPool final : public TaskRunner {
  public:
    // `threads` in all, the calling thread of each run among them. Throws
    // std::system_error when a thread cannot be started; those already
    // started are stopped first.
    explicit WorkerPool(unsigned threads);
    ~WorkerPool() override;
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void run(std::size_t count, const std::function<void(std::size_t)>& task) override;
    // As run, and tells each task which thread runs it: 0 for the caller,
    // 1 .. threads()-1 for the pool's own. No two tasks of one run see the
    // same number at the same time, so per-thread state can be indexed by it.
    void run_indexed(std::size_t count, const std::function<void(std::size_t index, unsigned worker)>& task);
    unsigned threads() const override { return static_cast<unsigned>(threads_.size()) + 1; }

  private:
    struct Job;
    void work(unsigned worker);
    void run_tasks(Job& job, unsigned worker);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::list<Job*> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// The processors this process may run on (its affinity mask), at least 1.
unsigned usable_cores();

// Whether `count` more threads can be started now (a process limit may
// forbid it): starts them, then ends them.
bool can_start_threads(unsigned count);

} // namespace korvalx::render

#endif
