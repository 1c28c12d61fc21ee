// SPDX-License-Identifier: Apache-2.0
#include "console.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace korvalx::render {
namespace {

// Still STDERR_FILENO when no copy was made; LibraryCall then leaves descriptor 2 alone, since
// silencing it would silence the command's own lines too.
std::atomic<int> g_console{STDERR_FILENO};
std::mutex g_mutex; // one line at a time, and the silencing count
int g_silenced = 0;
// The crash lines of the calls running.
std::atomic<const char*> g_lines[16];
thread_local const char* t_line = nullptr;

// A write may take only part of the line, so the loop goes on from where it stopped and retries
// when a signal interrupts.
void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return; // stderr gone: nothing to tell anyone
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

} // namespace

bool g_closed[3] = {false, false, false};

void open_console() {
    // Goes upwards because open returns the lowest free number: with 0 filled first, a closed 1 is
    // normally filled by its own open, without dup2.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        g_closed[fd] = true;
        const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
    // The copy is numbered 3 or higher, clear of the standard three, and is not inherited by
    // programs started with exec.
    const int copy = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (copy >= 0) g_console = copy;
}

int console_descriptor() { return g_console.load(); }

bool closed_at_start(int fd) { return fd >= 0 && fd <= 2 && g_closed[fd]; }

void say(const std::string& line) {
    const std::string text = "korvalx-render: " + line + "\n";
    std::lock_guard<std::mutex> lock(g_mutex);
    write_all(g_console, text.data(), text.size());
}

void say_text(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_mutex);
    write_all(g_console, text.data(), text.size());
}

// `t_line` points into `line_`, so calls on one thread must end in reverse order. With all 16
// slots taken, `slot_` stays -1 and only this thread sees the line.
LibraryCall::LibraryCall(std::string crash_line) : line_(std::move(crash_line)), outer_(t_line) {
    t_line = line_.c_str();
    for (int i = 0; i < 16 && slot_ < 0; ++i) {
        const char* empty = nullptr;
        if (g_lines[i].compare_exchange_strong(empty, line_.c_str())) slot_ = i;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_silenced++ == 0 && g_console != STDERR_FILENO) {
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDERR_FILENO);
            close(null);
        }
    }
}

LibraryCall::~LibraryCall() {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Only the last call to end, on whichever thread, brings stderr back.
        if (--g_silenced == 0 && g_console != STDERR_FILENO) dup2(g_console, STDERR_FILENO);
    }
    // Cleared before `line_` is destroyed, so the table keeps no pointer to freed text.
    if (slot_ >= 0) g_lines[slot_].store(nullptr);
    t_line = outer_;
}

const char* crash_line() {
    if (t_line != nullptr) return t_line;
    for (const auto& subject : g_lines) {
        if (const char* s = subject.load()) return s;
    }
    return nullptr;
}

} // namespace korvalx::render
