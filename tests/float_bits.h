// SPDX-License-Identifier: Apache-2.0
// Exact comparison of single-precision results, with failure messages that
// show value and bit pattern.
#ifndef KORVALX_TESTS_FLOAT_BITS_H
#define KORVALX_TESTS_FLOAT_BITS_H

#include "bit_patterns.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace korvalx::test {

inline std::string describe(float value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.9g [0x%08x]", static_cast<double>(value),
                  static_cast<unsigned>(bits(value)));
    return text;
}

inline std::string describe3(float x, float y, float z) {
    return "(" + describe(x) + ", " + describe(y) + ", " + describe(z) + ")";
}

// Same bits in every component (so -0 differs from +0, and NaN payloads count).
template <typename V>
::testing::AssertionResult same_bits(const V& actual, const V& expected) {
    if (bits(actual.x) == bits(expected.x) && bits(actual.y) == bits(expected.y) &&
        bits(actual.z) == bits(expected.z)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "got " << describe3(actual.x, actual.y, actual.z) << "\n     expected "
           << describe3(expected.x, expected.y, expected.z);
}

} // namespace korvalx::test

#endif
