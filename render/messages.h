// SPDX-License-Identifier: Apache-2.0
// Pieces of the one-line messages korvalx-render prints.
#ifndef KORVALX_RENDER_MESSAGES_H
#define KORVALX_RENDER_MESSAGES_H

#include <stdexcept>
#include <string>

namespace korvalx::render {

// Stops the step under way with a one-line message for the user.
[[noreturn]] inline void fail(const std::string& message) { throw std::runtime_error(message); }

// Text the user gave (a name, a value), as messages echo it: at most 80
// characters, control characters shown as '?', so that no message runs to
// megabytes or breaks the terminal.
std::string shown(const std::string& text);

// The first line of a library's message, without trailing blanks.
std::string first_line(const std::string& text);

// strerror of errno values, as the C library words them.
std::string system_reason(int error_number);

} // namespace korvalx::render

#endif
