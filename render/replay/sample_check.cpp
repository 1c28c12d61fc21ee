// SPDX-License-Identifier: Apache-2.0
#include "replay/sample_check.h"

#include <cstring>

namespace korvalx::render {
namespace {

// Reduces a finished trace to the part that identifies its sample, and compares such parts by
// their bytes, so 0.0 and -0.0 differ while a NaN equals its own bit pattern.
bool same_bits(const void* a, const void* b, std::size_t n) { return std::memcmp(a, b, n) == 0; }

} // namespace

CheckedSample checked_sample(const SampleTrace& trace, const Rgba& colour) {
    CheckedSample sample{};
    sample.ray_followed = trace.ray_followed;
    if (trace.ray_followed) {
        sample.dir_world = trace.dir_world;
        sample.filtered = trace.filtered;
        // SampleTrace::begin() leaves the footprint of an earlier trace in place, so it is copied
        // only when this lookup had one; otherwise it stays zero.
        if (trace.filtered) sample.footprint = trace.footprint;
    } else {
        sample.colour = colour;
    }
    return sample;
}

bool replayable(const SampleTrace& trace, const Rgba& colour) {
    if (trace.traces > 1) return false;
    if (!trace.traced) return true;
    return same_bits(&trace.trace_result, &colour, sizeof colour);
}

bool same_sample(const CheckedSample& a, const CheckedSample& b) {
    if (a.ray_followed != b.ray_followed) return false;
    if (!a.ray_followed) return same_bits(&a.colour, &b.colour, sizeof a.colour);
    // The flags are compared before the footprints, which count only when both samples are
    // filtered.
    return same_bits(&a.dir_world, &b.dir_world, sizeof a.dir_world) && a.filtered == b.filtered &&
           (!a.filtered || same_bits(&a.footprint, &b.footprint, sizeof a.footprint));
}

} // namespace korvalx::render
