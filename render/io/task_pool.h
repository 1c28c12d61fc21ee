// SPDX-License-Identifier: Apache-2.0
// A pool of what one task at a time uses, shared by the writers that
// compress a picture in chunks on every thread (the PNG writer, the EXR
// module). Header only: the format modules link nothing of the core.
#ifndef KORVALX_RENDER_IO_TASK_POOL_H
#define KORVALX_RENDER_IO_TASK_POOL_H

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace korvalx::render {

// What one task at a time uses (a chunk's buffers, a deflater), made as
// tasks first need them, about one a thread, and freed with the pool once
// the picture is done: rather than thread_local ones, which every thread
// would keep for the whole run.
template <typename T>
class TaskPool {
  public:
    class Lease {
      public:
        explicit Lease(TaskPool& pool) : pool_(pool), item_(pool.take()) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { pool_.give(std::move(item_)); }
        T& operator*() { return *item_; }
        T* operator->() { return item_.get(); }

      private:
        TaskPool& pool_;
        std::unique_ptr<T> item_;
    };

  private:
    std::unique_ptr<T> take() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!free_.empty()) {
                std::unique_ptr<T> item = std::move(free_.back());
                free_.pop_back();
                return item;
            }
        }
        return std::make_unique<T>();
    }
    void give(std::unique_ptr<T> item) {
        const std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(std::move(item));
    }
    std::mutex mutex_;
    std::vector<std::unique_ptr<T>> free_;
};

} // namespace korvalx::render

#endif
