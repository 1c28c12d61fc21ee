// SPDX-License-Identifier: Apache-2.0
// What every fuzz target asserts about the readers of outside input: a
// broken promise aborts with its reason, and every refusal is the one
// line a user is shown.
#ifndef KORVALX_FUZZ_FUZZ_CHECKS_H
#define KORVALX_FUZZ_FUZZ_CHECKS_H

#include <cstdio>
#include <cstdlib>
#include <string>

namespace korvalx::fuzz {

[[noreturn]] inline void broken(const std::string& what) {
    std::fprintf(stderr, "broken: %s\n", what.c_str());
    std::abort();
}

// A message printed as korvalx-render's error: one non-empty line that
// begins with `prefix` (the flag or file it names).
inline void require_one_line(const std::string& message, const std::string& prefix) {
    if (message.empty() || message.find('\n') != std::string::npos || message.find('\r') != std::string::npos) {
        broken("a message that is not one line: '" + message + "'");
    }
    if (message.compare(0, prefix.size(), prefix) != 0) {
        broken("a message that does not begin with '" + prefix + "': '" + message + "'");
    }
}

} // namespace korvalx::fuzz

#endif
