// SPDX-License-Identifier: Apache-2.0
// The one description of a kept sample as its bytes lie in a tile's
// stream: a kind byte, then the fields its kind names, packed and
// unaligned. ReplayStream writes and ReplayReader reads every record
// through these layouts and nothing else.
#ifndef KORVALX_RENDER_ENV_KEPT_RECORD_H
#define KORVALX_RENDER_ENV_KEPT_RECORD_H

#include "env/environment.h"
#include "env/lookup_step.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace korvalx::render::kept {

enum Kind : unsigned char {
    clear,    // transparent black, not looked up
    colour,   // what the shader wrote itself
    box,      // a box lookup, resolved, its first texel within 16 bits
    wide_box, // ... and beyond them
    grid,     // rows of taps, resolved
    step,     // another lookup step
    full,     // a lookup that keeps no step: the ray itself
    polar,    // the taps of a lookup round a pole, resolved
    taps,     // bilinear taps resolved to their texels anywhere on a level (a cube face's edge)
    tap,      // one bilinear tap of a panorama, resolved, its texels within 16 bits
};

// Each layout names its fields' places from the kind byte, in order.
constexpr std::size_t kKindField = 0;

struct ClearRecord {
    static constexpr std::size_t bytes = kKindField + 1;
};

struct ColourRecord {
    static constexpr std::size_t value = kKindField + 1; // Rgba
    static constexpr std::size_t bytes = value + sizeof(Rgba);
};

// A resolved box: its counts in one byte (across in the high half), the
// first texel, then nx weights across and ny weights down (floats).
template <typename Coordinate> struct BoxRecord {
    using FirstTexel = Coordinate;
    static constexpr std::size_t counts = kKindField + 1;
    static constexpr std::size_t first_x = counts + 1;
    static constexpr std::size_t first_y = first_x + sizeof(Coordinate);
    static constexpr std::size_t weights = first_y + sizeof(Coordinate);
    static constexpr std::size_t bytes(std::size_t nx, std::size_t ny) { return weights + 4 * (nx + ny); }
    static constexpr unsigned char pack_counts(std::size_t nx, std::size_t ny) {
        return static_cast<unsigned char>(nx << 4 | ny);
    }
    static int across(unsigned char packed) { return packed >> 4; }
    static int down(unsigned char packed) { return packed & 15; }
};
using NarrowBoxRecord = BoxRecord<std::int16_t>; // Kind::box
using WideBoxRecord = BoxRecord<std::int32_t>;   // Kind::wide_box
// The widest a box to be kept as Kind::box may start.
constexpr std::int32_t kNarrowLowest = -32768, kNarrowHighest = 32767;

// A resolved grid of taps: its first texel, MIP level and counts, then its
// nx * ny weights row by row.
struct GridRecord {
    static constexpr std::size_t first_x = kKindField + 1; // int32
    static constexpr std::size_t first_y = first_x + 4;    // int32
    static constexpr std::size_t level = first_y + 4;      // one byte each from here
    static constexpr std::size_t nx = level + 1;
    static constexpr std::size_t ny = nx + 1;
    static constexpr std::size_t weights = ny + 1;
    static constexpr std::size_t bytes(std::size_t cells) { return weights + 4 * cells; }
};

struct StepRecord {
    static constexpr std::size_t made = kKindField + 1; // LookupStep
    static constexpr std::size_t bytes = made + sizeof(LookupStep);
};

// The ray itself: its unit world direction, whether a footprint follows,
// and the footprint when one does.
struct FullRecord {
    static constexpr std::size_t dir_world = kKindField + 1;             // Dir
    static constexpr std::size_t has_footprint = dir_world + sizeof(Dir); // one byte, 0 or 1
    static constexpr std::size_t footprint = has_footprint + 1;           // Footprint, when has_footprint
    static constexpr std::size_t bytes(bool with_footprint) {
        return footprint + (with_footprint ? sizeof(Footprint) : 0);
    }
};

// Taps round a pole, resolved: their MIP level, then each tap's x and y in
// that level's texels (PolarTaps::xy, floats).
struct PolarRecord {
    static constexpr std::size_t level = kKindField + 1; // one byte
    static constexpr std::size_t xy = level + 1;
    static constexpr std::size_t bytes = xy + sizeof(float) * 2 * kPolarTaps;
};

// Bilinear taps resolved to their texels (EdgeTaps): their MIP level,
// whether their sum is scaled, how many, the scale, then each tap as
// EdgeTap lays it out (eight int32 texel coordinates, two float weights).
struct TapsRecord {
    static constexpr std::size_t level = kKindField + 1; // one byte
    static constexpr std::size_t mean = level + 1;       // one byte, 0 or 1
    static constexpr std::size_t count = mean + 1;       // uint16
    static constexpr std::size_t scale = count + 2;      // float
    static constexpr std::size_t taps = scale + 4;
    static constexpr std::size_t tap_bytes = sizeof(EdgeTap);
    static constexpr std::size_t bytes(std::size_t count) { return taps + tap_bytes * count; }
};
static_assert(sizeof(EdgeTap) == 40, "a kept tap is its eight coordinates and two weights, unpadded");

// One bilinear tap resolved (BilinearTap): its first column and row, one
// byte saying whether the second row is the next (1) or the same (0, at a
// pole), then its weights across and down (floats). The column after the
// first wraps round the seam.
struct TapRecord {
    static constexpr std::size_t x0 = kKindField + 1; // uint16
    static constexpr std::size_t y0 = x0 + 2;         // uint16
    static constexpr std::size_t down = y0 + 2;       // one byte, 0 or 1
    static constexpr std::size_t wx = down + 1;       // float
    static constexpr std::size_t wy = wx + 4;         // float
    static constexpr std::size_t bytes = wy + 4;
};
// The farthest a tap kept as Kind::tap may start.
constexpr std::int32_t kTapHighest = 65535;

// The field of type T at `field` of the record at `record`.
template <typename T> inline T load(const unsigned char* record, std::size_t field) {
    T value;
    std::memcpy(&value, record + field, sizeof value);
    return value;
}
template <typename T> inline void store(unsigned char* record, std::size_t field, const T& value) {
    std::memcpy(record + field, &value, sizeof value);
}

} // namespace korvalx::render::kept

#endif
