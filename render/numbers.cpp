// SPDX-License-Identifier: Apache-2.0
#include "numbers.h"

#include "messages.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace korvalx::render {
namespace {

bool whole_text(const std::string& text) {
    if (text.empty()) return false;
    std::size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
    if (i == text.size()) return false;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
}

} // namespace

std::int64_t parse_whole(const std::string& text, std::int64_t min, std::int64_t max) {
    const std::string range = "a whole number from " + std::to_string(min) + " to " + std::to_string(max);
    if (!whole_text(text)) throw std::invalid_argument("'" + shown(text) + "' is not " + range);
    errno = 0;
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE || value < min || value > max) {
        throw std::invalid_argument("'" + shown(text) + "' is out of range; expected " + range);
    }
    return value;
}

double parse_finite(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || end == text.c_str() || std::isspace(static_cast<unsigned char>(text[0]))) {
        throw std::invalid_argument("'" + shown(text) + "' is not a number");
    }
    if (!std::isfinite(value)) throw std::invalid_argument("'" + shown(text) + "' is not a finite number");
    // Underflow to a denormal or zero is a fine value; overflow gave inf above.
    return value;
}

float parse_single(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const float value = std::strtof(text.c_str(), &end);
    if (text.empty() || *end != '\0' || end == text.c_str() || std::isspace(static_cast<unsigned char>(text[0]))) {
        throw std::invalid_argument("'" + shown(text) + "' is not a number");
    }
    if (errno == ERANGE && std::fabs(value) > FLT_MAX) {
        throw std::invalid_argument("'" + shown(text) + "' is out of range for a single-precision float");
    }
    return value;
}

} // namespace korvalx::render
