// SPDX-License-Identifier: Apache-2.0
#include "numbers.h"

#include "messages.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <type_traits>

namespace korvalx::render {
namespace {

// An optional sign, then one or more decimal digits. Checked before strtoll, which would skip
// leading blanks and stop quietly at trailing text: "+7" passes; "", "-", " 7" and "7x" do not.
bool whole_text(const std::string& text) {
    if (text.empty()) return false;
    std::size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
    if (i == text.size()) return false;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
}

template <typename T> struct Number {
    T value;
    bool overflowed; // too large for T: the value is its infinity
};

// The whole of `text` as a decimal number of type T, in C's syntax ("nan"
// and "inf" included). strtod also reads hexadecimal ("0x10" is 16, "0x1p4"
// too), which is no number a user types for degrees or an offset: refused.
template <typename T> Number<T> read_number(const std::string& text) {
    if (text.find_first_of("xX") != std::string::npos) {
        throw std::invalid_argument("'" + shown(text) + "' is not a decimal number");
    }
    char* end = nullptr;
    errno = 0;
    T value;
    if constexpr (std::is_same_v<T, float>) {
        value = std::strtof(text.c_str(), &end);
    } else {
        value = std::strtod(text.c_str(), &end);
    }
    if (text.empty() || *end != '\0' || end == text.c_str() || std::isspace(static_cast<unsigned char>(text[0]))) {
        throw std::invalid_argument("'" + shown(text) + "' is not a number");
    }
    return Number<T>{value, errno == ERANGE && std::fabs(value) > std::numeric_limits<T>::max()};
}

} // namespace

std::int64_t parse_whole(const std::string& text, std::int64_t min, std::int64_t max) {
    const std::string range = "a whole number from " + std::to_string(min) + " to " + std::to_string(max);
    if (!whole_text(text)) throw std::invalid_argument("'" + shown(text) + "' is not " + range);
    errno = 0;
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    // On overflow strtoll returns the nearest limit of long long, which could lie within min and
    // max; only errno tells it from a real value.
    if (errno == ERANGE || value < min || value > max) {
        throw std::invalid_argument("'" + shown(text) + "' is out of range; expected " + range);
    }
    return value;
}

double parse_finite(const std::string& text) {
    const double value = read_number<double>(text).value;
    // Underflow to a denormal or zero is a fine value; overflow gives inf.
    if (!std::isfinite(value)) throw std::invalid_argument("'" + shown(text) + "' is not a finite number");
    return value;
}

float parse_single(const std::string& text) {
    const Number<float> number = read_number<float>(text);
    if (number.overflowed) {
        throw std::invalid_argument("'" + shown(text) + "' is out of range for a single-precision float");
    }
    return number.value;
}

} // namespace korvalx::render
