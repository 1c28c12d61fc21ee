// SPDX-License-Identifier: Apache-2.0
// Task runners for the tests and tools: one that runs every task on the
// calling thread, and one that hands them to a number of std::threads.
#ifndef KORVALX_TESTS_SUPPORT_TASKS_H
#define KORVALX_TESTS_SUPPORT_TASKS_H

#include "io/image.h"

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace korvalx::test {

class SerialTasks final : public render::TaskRunner {
  public:
    void run(std::size_t count, const std::function<void(std::size_t)>& task) override {
        for (std::size_t i = 0; i < count; ++i) task(i);
    }
    unsigned threads() const override { return 1; }
};

// Tasks taken in turn by `threads` std::threads; the first exception a
// task throws is thrown again once all have ended.
class ThreadTasks final : public render::TaskRunner {
  public:
    explicit ThreadTasks(unsigned threads) : threads_(threads) {}
    void run(std::size_t count, const std::function<void(std::size_t)>& task) override {
        std::atomic<std::size_t> next{0};
        std::exception_ptr first_error;
        std::mutex error_lock;
        std::vector<std::thread> workers;
        for (unsigned t = 0; t < threads_; ++t) {
            workers.emplace_back([&] {
                for (std::size_t i; (i = next.fetch_add(1)) < count;) {
                    try {
                        task(i);
                    } catch (...) {
                        const std::lock_guard<std::mutex> hold(error_lock);
                        if (!first_error) first_error = std::current_exception();
                    }
                }
            });
        }
        for (std::thread& w : workers) w.join();
        if (first_error) std::rethrow_exception(first_error);
    }
    unsigned threads() const override { return threads_; }

  private:
    unsigned threads_;
};

} // namespace korvalx::test

#endif
