// SPDX-License-Identifier: Apache-2.0
// Opening what the user names as an input (--env, --declare, --shader):
// only regular files, checked on the opened descriptor, so that a FIFO, a
// device or a directory is refused at once instead of blocking, reading
// forever or failing later with a confusing reason.
#ifndef KORVALX_RENDER_IO_INPUT_FILE_H
#define KORVALX_RENDER_IO_INPUT_FILE_H

#include "io/file_kind.h"

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

namespace korvalx::render {

class InputFile {
  public:
    InputFile(int fd, const std::string& path, const struct stat& status) : fd_(fd), path_(path), status_(status) {}
    ~InputFile();
    InputFile(InputFile&& other) noexcept;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    InputFile& operator=(InputFile&&) = delete;

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    const struct stat& status() const { return status_; }
    std::uint64_t size() const { return static_cast<std::uint64_t>(status_.st_size); }
    // The whole file; throws naming `flag` and the file when it is larger
    // than `limit` bytes or cannot be read.
    std::vector<unsigned char> read_all(const std::string& flag, std::uint64_t limit) const;

  private:
    int fd_;
    std::string path_;
    struct stat status_;
};

// Throws std::runtime_error "FLAG PATH: reason" (missing, permission
// denied, a directory, a FIFO, a device).
InputFile open_input_file(const std::string& flag, const std::string& path);

} // namespace korvalx::render

#endif
