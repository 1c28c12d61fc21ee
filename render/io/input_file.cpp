// SPDX-License-Identifier: Apache-2.0
#include "io/input_file.h"

#include "messages.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace korvalx::render {

// Opens an input the user named and reads it whole, turning system errors into exceptions whose
// text starts with the flag and the path. The kind of file is judged by fstat on the descriptor
// already open, so the verdict holds even if the name points elsewhere a moment later. The
// returned object owns the descriptor, and its size stays the one recorded at opening.
InputFile open_input_file(const std::string& flag, const std::string& path) {
    auto fail = [&](const std::string& why) -> void {
        throw std::runtime_error(flag + " " + shown(path) + ": " + why);
    };
    if (path.empty()) fail("the file name is empty");
    // Non-blocking, so that opening a FIFO returns at once; the descriptor is
    // made blocking again once it is known to be a regular file.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) fail(system_reason(errno));
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        // close may overwrite errno, so the reason is kept first.
        const int error = errno;
        close(fd);
        fail(system_reason(error));
    }
    if (!S_ISREG(status.st_mode)) {
        close(fd);
        fail("is " + file_kind(status.st_mode) + ", not a regular file");
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return InputFile(fd, path, status);
}

InputFile::~InputFile() {
    if (fd_ >= 0) close(fd_);
}

// The source is left with -1, which its destructor skips, so the descriptor is closed only once.
InputFile::InputFile(InputFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)), status_(other.status_) {
    other.fd_ = -1;
}

std::vector<unsigned char> InputFile::read_all(const std::string& flag, std::uint64_t limit) const {
    auto fail = [&](const std::string& why) -> void {
        throw std::runtime_error(flag + " " + shown(path_) + ": " + why);
    };
    if (size() > limit) {
        fail("is " + std::to_string(size()) + " bytes, more than the " + std::to_string(limit) + " it may be");
    }
    // Allocated after the limit check, so an oversized file is refused before it costs memory.
    std::vector<unsigned char> bytes(static_cast<std::size_t>(size()));
    std::size_t done = 0;
    while (done < bytes.size()) {
        // pread leaves the descriptor's own position alone, so a second call starts at byte 0
        // again.
        const ssize_t n = pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("cannot read: " + system_reason(errno));
        if (n == 0) break; // shrank while being read: parse what is there
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

} // namespace korvalx::render
