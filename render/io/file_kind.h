// SPDX-License-Identifier: Apache-2.0
// What kind of file a mode is, for a refusal's message: shared by the core's
// input files and the OpenColorIO module, which links nothing of the core.
#ifndef KORVALX_RENDER_IO_FILE_KIND_H
#define KORVALX_RENDER_IO_FILE_KIND_H

#include <sys/stat.h>

#include <string>

namespace korvalx::render {

// "a directory", "a FIFO", "a character device", ... for a message.
inline std::string file_kind(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "a regular file";
}

} // namespace korvalx::render

#endif
