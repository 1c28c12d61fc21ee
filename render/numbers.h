// SPDX-License-Identifier: Apache-2.0
// Numbers read from text (the command line, a declaration), each refused
// with a reason that says what would have been valid.
#ifndef KORVALX_RENDER_NUMBERS_H
#define KORVALX_RENDER_NUMBERS_H

#include <cstdint>
#include <string>

namespace korvalx::render {

// Both throw std::invalid_argument with the reason only ("'x' is not a number").

// A decimal whole number from `min` to `max`.
std::int64_t parse_whole(const std::string& text, std::int64_t min, std::int64_t max);

// A finite decimal number in double precision: hexadecimal, NaN,
// infinities, trailing characters and values too large for a double are
// refused.
double parse_finite(const std::string& text);

// A shader parameter's single-precision value, taken as written (decimal
// only, nothing after it): "nan" and
// "inf" are values a scene may hold, a value too small to be normal
// becomes the denormal or zero it rounds to, and one too large for a float
// is refused as out of range.
float parse_single(const std::string& text);

} // namespace korvalx::render

#endif
