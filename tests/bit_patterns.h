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

} // namespace korvalx::test

#endif
