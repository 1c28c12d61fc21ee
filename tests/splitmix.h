// SPDX-License-Identifier: Apache-2.0
// The pseudo-random numbers every test and probe draws: splitmix64, fixed
// and platform-independent, so each run and each build sees the same inputs.
#ifndef KORVALX_TESTS_SPLITMIX_H
#define KORVALX_TESTS_SPLITMIX_H

#include <cstdint>

namespace korvalx::test {

// The next number of the sequence `state` walks.
inline std::uint64_t splitmix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

} // namespace korvalx::test

#endif
