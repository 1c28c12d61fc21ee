// SPDX-License-Identifier: Apache-2.0
// Where a pixel's samples fall: the pixel centre for one sample, otherwise
// one jittered sample in each cell of a grid of strata (a fixed seed, so a
// render is the same every time and on any number of threads); and how
// they make the pixel.
#ifndef KORVALX_RENDER_FILM_SAMPLING_H
#define KORVALX_RENDER_FILM_SAMPLING_H

#include "env/environment.h"

#include <cmath>
#include <cstdint>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace korvalx::render {

// splitmix64's finaliser: a fixed, platform-independent hash.
inline std::uint64_t splitmix64(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// The strata: `across` columns of ceil(sqrt(spp)), and as many rows as it
// takes to hold spp cells (the last row may be partly used).
struct StrataGrid {
    int across, down;
};

inline StrataGrid strata_for(int spp) {
    const int across = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(spp))));
    return StrataGrid{across, (spp + across - 1) / across};
}

struct RasterPoint {
    float x, y; // raster space: origin at the lower-left corner, y up
};

// Sample `sample` (0 .. spp-1) of the pixel at `column`, `raster_row` of a
// picture `width` pixels wide.
inline RasterPoint sample_position(int column, int raster_row, int width, int sample, int spp) {
    if (spp == 1) return RasterPoint{static_cast<float>(column) + 0.5f, static_cast<float>(raster_row) + 0.5f};
    constexpr std::uint64_t kSeed = 0x6b6f7276614c5831ull;
    const StrataGrid grid = strata_for(spp);
    const std::uint64_t pixel = static_cast<std::uint64_t>(raster_row) * static_cast<std::uint64_t>(width) +
                                static_cast<std::uint64_t>(column);
    const std::uint64_t h = splitmix64(kSeed ^ splitmix64(pixel * 1024u + static_cast<std::uint64_t>(sample)));
    auto unit = [](std::uint64_t bits) { return static_cast<float>(bits >> 40) * (1.0f / 16777216.0f); };
    return RasterPoint{
        static_cast<float>(column) + (static_cast<float>(sample % grid.across) + unit(h)) / static_cast<float>(grid.across),
        static_cast<float>(raster_row) +
            (static_cast<float>(sample / grid.across) + unit(splitmix64(h))) / static_cast<float>(grid.down)};
}

// A pixel's box filter: its samples summed in their order, then divided;
// whether they were traced or replayed, the same bits.
inline void add_sample(Rgba& sum, const Rgba& c) {
#if defined(__SSE2__)
    // The same four additions in one instruction: a pixel of one sample is
    // otherwise a dozen instructions of scalar loads and stores.
    static_assert(sizeof(Rgba) == 4 * sizeof(float), "a sample is four packed floats");
    _mm_storeu_ps(&sum.r, _mm_add_ps(_mm_loadu_ps(&sum.r), _mm_loadu_ps(&c.r)));
#else
    sum.r += c.r;
    sum.g += c.g;
    sum.b += c.b;
    sum.a += c.a;
#endif
}
inline Rgba pixel_mean(const Rgba& sum, int spp) {
    if (spp == 1) return sum;
    const float k = static_cast<float>(spp);
    return Rgba{sum.r / k, sum.g / k, sum.b / k, sum.a / k};
}

} // namespace korvalx::render

#endif
