// SPDX-License-Identifier: Apache-2.0
// Single-precision values as their bit patterns, for tests and probes that
// compare results exactly (NaN payloads and the sign of zero included).
#ifndef KORVALX_TESTS_BIT_PATTERNS_H
#define KORVALX_TESTS_BIT_PATTERNS_H

#include <cstdint>
#include <cstring>

namespace korvalx::test {

inline std::uint32_t bits(float value) {
    std::uint32_t b = 0;
    std::memcpy(&b, &value, sizeof b);
    return b;
}

inline float from_bits(std::uint32_t b) {
    float value = 0.0f;
    std::memcpy(&value, &b, sizeof value);
    return value;
}

// Distance in representable floats; the largest for NaN against a number
// or for values of opposite sign far apart.
inline std::int64_t ulps(float a, float b) {
    auto ordered = [](float f) {
        const std::int64_t i = static_cast<std::int32_t>(bits(f));
        return i < 0 ? INT64_C(0x80000000) - i : i;
    };
    if (a != a || b != b) return bits(a) == bits(b) ? 0 : INT64_MAX;
    const std::int64_t d = ordered(a) - ordered(b);
    return d < 0 ? -d : d;
}

} // namespace korvalx::test

#endif
