// SPDX-License-Identifier: Apache-2.0
// What korvalx-render gives a format module, made small for the tests: the
// module opened with dlopen from the
// path on the command line, and files read through it as the command reads
// them (an open descriptor, memory from an allocator).
#ifndef KORVALX_TESTS_MODULES_MODULE_TEST_SUPPORT_H
#define KORVALX_TESTS_MODULES_MODULE_TEST_SUPPORT_H

#include "io/format_module.h"
#include "support/memory_sink.h"
#include "support/tasks.h"
#include "support/temp_dir.h"
#include "support/test_main.h"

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
    return run_tests_given(argc, argv, 1, "MODULE.so", [](char** given) { module_path() = given[0]; });
}

} // namespace korvalx::test

#endif
