// SPDX-License-Identifier: Apache-2.0
// What korvalx-render gives a format module, made small for the tests: task
// runners, a byte sink in memory, the module opened with dlopen from the
// path on the command line, and files read through it as the command reads
// them (an open descriptor, memory from an allocator).
#ifndef KORVALX_TESTS_MODULES_MODULE_TEST_SUPPORT_H
#define KORVALX_TESTS_MODULES_MODULE_TEST_SUPPORT_H

#include "format_module.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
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

class ThreadTasks final : public render::TaskRunner {
  public:
    explicit ThreadTasks(unsigned threads) : threads_(threads) {}
    void run(std::size_t count, const std::function<void(std::size_t)>& task) override {
        std::atomic<std::size_t> next{0};
        std::exception_ptr first;
        std::mutex first_mutex;
        std::vector<std::thread> workers;
        for (unsigned t = 0; t < threads_; ++t)
            workers.emplace_back([&] {
                for (std::size_t i; (i = next.fetch_add(1)) < count;) {
                    try {
                        task(i);
                    } catch (...) {
                        const std::lock_guard<std::mutex> lock(first_mutex);
                        if (!first) first = std::current_exception();
                    }
                }
            });
        for (std::thread& w : workers) w.join();
        if (first) std::rethrow_exception(first);
    }
    unsigned threads() const override { return threads_; }

  private:
    unsigned threads_;
};

class MemorySink final : public render::ByteSink {
  public:
    void write(const void* data, std::size_t size) override {
        if (bytes.size() < position_ + size) bytes.resize(position_ + size);
        if (size) std::memcpy(bytes.data() + position_, data, size);
        position_ += size;
    }
    std::uint64_t tell() const override { return position_; }
    void seek(std::uint64_t position) override { position_ = position; }
    std::vector<unsigned char> bytes;

  private:
    std::size_t position_ = 0;
};

inline std::string& module_path() {
    static std::string path;
    return path;
}

// The module's object, through its one entry point; kept loaded, as the
// command keeps it.
template <typename Module>
Module* open_module(const char* entry_name) {
    void* handle = dlopen(module_path().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    void* entry = dlsym(handle, entry_name);
    if (entry == nullptr) throw std::runtime_error(std::string("dlsym ") + entry_name + ": " + dlerror());
    return reinterpret_cast<Module* (*)()>(entry)();
}

inline render::ImageFormatModule& image_module() {
    static render::ImageFormatModule* module = open_module<render::ImageFormatModule>(KORVALX_IMAGE_MODULE_ENTRY);
    return *module;
}

inline render::ColourConfigModule& colour_module() {
    static render::ColourConfigModule* module =
        open_module<render::ColourConfigModule>(KORVALX_COLOUR_MODULE_ENTRY);
    return *module;
}

class TempDir {
  public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base ? base : "/tmp") + "/korvalx-module-test-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

inline std::vector<unsigned char> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void save_bytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A picture as a module delivered it, with the header it gave the allocator.
struct Delivered {
    render::ImageHeader header;
    render::ImageHeader allocated_for;
    int allocations = 0;
    std::vector<unsigned char> pixels;

    template <typename Sample>
    const Sample* at(int x, int y) const {
        return reinterpret_cast<const Sample*>(pixels.data()) + 4 * (static_cast<std::size_t>(y) * header.width + x);
    }
};

// Reads as the command does: the file opened, its descriptor and path handed
// over, memory for the pixels from the allocator.
inline Delivered read_through_module(const std::string& path, render::TaskRunner& tasks,
                                     const std::string& path_given = "") {
    Delivered picture;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    const render::PixelAllocator allocate = [&](const render::ImageHeader& header) {
        picture.allocated_for = header;
        ++picture.allocations;
        picture.pixels.assign(static_cast<std::size_t>(header.width) * header.height * 4 * sample_bytes(header.type),
                              0xcd);
        return picture.pixels.data();
    };
    try {
        picture.header = image_module().read(fd, path_given.empty() ? path : path_given, allocate, tasks);
    } catch (...) {
        close(fd);
        throw;
    }
    close(fd);
    return picture;
}

// The message of the std::runtime_error that `step` throws, or a failure.
template <typename Step>
::testing::AssertionResult throws_runtime_error(const Step& step, std::string& message) {
    try {
        step();
    } catch (const std::runtime_error& e) {
        message = e.what();
        return ::testing::AssertionSuccess();
    } catch (const std::exception& e) {
        return ::testing::AssertionFailure() << "threw something other than std::runtime_error: " << e.what();
    }
    return ::testing::AssertionFailure() << "did not throw";
}

// A one-line reason without the file's name, as the command wants to print it.
inline ::testing::AssertionResult plain_reason(const std::string& message, const std::string& path) {
    if (message.empty()) return ::testing::AssertionFailure() << "empty message";
    if (message.find('\n') != std::string::npos) return ::testing::AssertionFailure() << "several lines: " << message;
    if (!path.empty() && message.find(path) != std::string::npos) {
        return ::testing::AssertionFailure() << "names the file: " << message;
    }
    return ::testing::AssertionSuccess();
}

// Usage: TEST_EXECUTABLE MODULE.so [gtest flags]
inline int run_module_tests(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc == 2) {
        module_path() = argv[1];
    } else if (!::testing::GTEST_FLAG(list_tests)) {
        std::fprintf(stderr, "usage: %s MODULE.so\n", argv[0]);
        return 2;
    }
    return RUN_ALL_TESTS();
}

} // namespace korvalx::test

#endif
