// SPDX-License-Identifier: Apache-2.0
#include "messages.h"

#include <cstring>

namespace korvalx::render {

// Works on bytes, not characters: the limit is 80 bytes of input. UTF-8 bytes from 0x80 up pass
// unchanged.
std::string shown(const std::string& text) {
    constexpr std::size_t kLimit = 80;
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < kLimit; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        out += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
    }
    if (text.size() > kLimit) {
        // Keep whole UTF-8 characters, then say it was cut.
        while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xc0) == 0x80) out.pop_back();
        // The loop above drops continuation bytes and this drops their lead byte, so no partial
        // character stays before the dots. ASCII loses nothing: 200 letters give 80 plus "...".
        if (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xc0) == 0xc0) out.pop_back();
        out += "...";
    }
    return out;
}

std::string first_line(const std::string& text) {
    // Without a newline, find gives npos and substr takes the whole text.
    std::string line = text.substr(0, text.find('\n'));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) line.pop_back();
    return line;
}

std::string system_reason(int error_number) { return std::strerror(error_number); }

} // namespace korvalx::render
