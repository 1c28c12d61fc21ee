// SPDX-License-Identifier: Apache-2.0
#include "replay/sample_check.h"

#include <cstring>

namespace korvalx::render {
namespace {

bool same_bits(const void* a, const void* b, std::size_t n) { return std::memcmp(a, b, n) == 0; }

} // namespace

CheckedSample checked_sample(const TraceContext& ctx, const Rgba& colour) {
    CheckedSample sample{};
    sample.ray_followed = ctx.ray_followed;
    if (ctx.ray_followed) {
        sample.dir_world = ctx.dir_world;
        sample.filtered = ctx.filtered;
        if (ctx.filtered) sample.footprint = ctx.footprint;
    } else {
        sample.colour = colour;
    }
    return sample;
}

bool replayable(const TraceContext& ctx, const Rgba& colour) {
    if (ctx.traces > 1) return false;
    if (!ctx.traced) return true;
    const Rgba traced{ctx.trace_result.r, ctx.trace_result.g, ctx.trace_result.b, ctx.trace_result.a};
    return same_bits(&traced, &colour, sizeof colour);
}

bool same_sample(const CheckedSample& a, const CheckedSample& b) {
    if (a.ray_followed != b.ray_followed) return false;
    if (!a.ray_followed) return same_bits(&a.colour, &b.colour, sizeof a.colour);
    return same_bits(&a.dir_world, &b.dir_world, sizeof a.dir_world) && a.filtered == b.filtered &&
           (!a.filtered || same_bits(&a.footprint, &b.footprint, sizeof a.footprint));
}

} // namespace korvalx::render
