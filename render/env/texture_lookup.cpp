// SPDX-License-Identifier: Apache-2.0
#include "env/texture_lookup.h"

#include "env/footprint_rules.h"
#include "env/texel.h"
#include "env/texel_sums.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvalx::render {
namespace {

constexpr float kTwoPi = 6.283185307179586f;
constexpr float kPi = 3.141592653589793f;
// Most taps along a side; beyond it a footprint's taps spread further apart.
constexpr int kMaxTaps = 64;
// A footprint is polar when its angular radius exceeds this fraction of the
// cosine of its latitude: there longitude is too far from linear over the
// footprint to map it as one parallelogram.
constexpr float kPolarFraction = 0.1f;

int taps_for(float texels) { return taps_along(texels, kMaxTaps); }

// The longest side that still takes a single tap.
constexpr float kSingleTapTexels = (1.0f + kTapSlack) / kTapsPerTexel;

inline float length(float a, float b) { return std::sqrt(a * a + b * b); }

inline Dir tangent(Dir d, Dir v) {
    const float k = d.x * v.x + d.y * v.y + d.z * v.z;
    return Dir{v.x - k * d.x, v.y - k * d.y, v.z - k * d.z};
}

inline Dir normalise(Dir v) {
    const float n = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    return Dir{v.x / n, v.y / n, v.z / n};
}

// The level at which `texels` (level-0 texels) spans two to four texels.
int level_for(float texels, int level_count) {
    int level = 0;
    while (level + 1 < level_count && texels >= 4.0f) {
        texels *= 0.5f;
        ++level;
    }
    return level;
}

// The bilinear texels of one tap: columns x0 and x0 + 1 (not yet wrapped),
// rows y0 and y1 (clamped at the poles), and the tap's place between them.
struct TapTexels {
    int x0, y0, y1;
    float wx, wy;
};

inline TapTexels tap_texels(int height, float x, float y) {
    const float fx = x - 0.5f;
    const float fy = std::clamp(y - 0.5f, 0.0f, static_cast<float>(height - 1));
    TapTexels t;
    t.x0 = floor_int(fx);
    t.y0 = static_cast<int>(fy);
    t.wx = fx - static_cast<float>(t.x0);
    t.wy = fy - static_cast<float>(t.y0);
    t.y1 = t.y0 + 1 < height ? t.y0 + 1 : t.y0;
    return t;
}

// The texels of one tap resolved: its column wrapped by whole widths (taps
// may lie a footprint beyond the seam).
inline BilinearTap resolved_tap(int width, int height, float x, float y) {
    const TapTexels t = tap_texels(height, x, y);
    BilinearTap b;
    b.x0 = wrapped_column(t.x0, width);
    b.y0 = t.y0, b.y1 = t.y1;
    b.wx = t.wx, b.wy = t.wy;
    return b;
}

// Bilinear with a reader fixed at compile time.
template <typename Reader>
inline Texel bilinear_with(const TextureLevel& level, const Reader& read, float x, float y) {
    const BilinearTap b = resolved_tap(level.width, level.height, x, y);
    return bilinear_tap(level, read, b.x0, b.y0, b.y1, b.wx, b.wy);
}

#if defined(__SSE2__)
// tent_integral of four values at once: each lane the same operations.
inline __m128 tent_integral4(__m128 t) {
    const __m128 one = _mm_set1_ps(1.0f), half = _mm_set1_ps(0.5f);
    const __m128 up = _mm_add_ps(t, one), down = _mm_sub_ps(one, t);
    const __m128 rising = _mm_mul_ps(_mm_mul_ps(half, up), up);
    const __m128 falling = _mm_sub_ps(one, _mm_mul_ps(_mm_mul_ps(half, down), down));
    const __m128 left = _mm_cmple_ps(t, _mm_setzero_ps());
    __m128 value = _mm_or_ps(_mm_and_ps(left, rising), _mm_andnot_ps(left, falling));
    value = _mm_andnot_ps(_mm_cmple_ps(t, _mm_set1_ps(-1.0f)), value);
    const __m128 below_one = _mm_cmplt_ps(t, one); // false for NaN, as the scalar form
    return _mm_or_ps(_mm_and_ps(below_one, value), _mm_andnot_ps(below_one, one));
}

// Four texels' weights from the texel at index `first` + 4 * `quarter`,
// those from `count` on weighed 0.
inline __m128 box_weights4(__m128 a, __m128 b, std::int32_t first, int quarter, int count) {
    const __m128i lanes = _mm_add_epi32(_mm_set_epi32(3, 2, 1, 0), _mm_set1_epi32(4 * quarter));
    const __m128 texel_centre = _mm_add_ps(_mm_cvtepi32_ps(_mm_add_epi32(_mm_set1_epi32(first), lanes)), _mm_set1_ps(0.5f));
    const __m128 counted = _mm_castsi128_ps(_mm_cmplt_epi32(lanes, _mm_set1_epi32(count)));
    return _mm_and_ps(counted, _mm_sub_ps(tent_integral4(_mm_sub_ps(b, texel_centre)),
                                          tent_integral4(_mm_sub_ps(a, texel_centre))));
}
#endif

// The weights, summing to 1, of the texels from `first` on that the mean of
// the bilinear texture over [centre - size/2, centre + size/2] gives them
// (a box of up to six texels touches eight).
#if defined(__SSE2__)
// The texels a box touches four at a time, those past `count` weighed 0;
// the total is summed lane by lane in order, and adding those zeros leaves
// it as the scalar loop over `count` texels has it: the same bits, without
// a loop whose length changes from one box to the next. Most boxes touch
// three or four texels each way, one vector's worth.
inline std::uint8_t box_weights(float centre, float size, std::int32_t& first, float* weights) {
    static_assert(kMaxBoxTexels == 8, "at most two vectors of four texels");
    const float a = centre - 0.5f * size, b = centre + 0.5f * size;
    first = floor_int(a - 0.5f);
    const int last = floor_int(b + 0.5f);
    const int count = std::min(last - first + 1, kMaxBoxTexels);
    const __m128 va = _mm_set1_ps(a), vb = _mm_set1_ps(b);
    const __m128 w_low = box_weights4(va, vb, first, 0, count);
    const bool wide = count > 4;
    const __m128 w_high = wide ? box_weights4(va, vb, first, 1, count) : _mm_setzero_ps();
    alignas(16) float w[kMaxBoxTexels];
    _mm_store_ps(w, w_low);
    _mm_store_ps(w + 4, w_high);
    float total = 0.0f;
    for (int k = 0; k < 4; ++k) total += w[k];
    if (wide) {
        for (int k = 4; k < kMaxBoxTexels; ++k) total += w[k];
    }
    // Divided by their own sum rather than the box's size, so that a flat
    // colour comes back exactly.
    const __m128 inverse = _mm_set1_ps(1.0f / total);
    _mm_storeu_ps(weights, _mm_mul_ps(w_low, inverse));
    if (wide) _mm_storeu_ps(weights + 4, _mm_mul_ps(w_high, inverse));
    return static_cast<std::uint8_t>(count);
}
#else
// The integral of the bilinear (tent) basis function of a texel from its
// far left to `t` texels from its centre.
// Both curved pieces are computed and the right one chosen: the same
// values as branches on t, without the branches, which the texels of one
// box (left of the box, inside, right of it) defeat.
inline float tent_integral(float t) {
    const float rising = 0.5f * (t + 1.0f) * (t + 1.0f);
    const float falling = 1.0f - 0.5f * (1.0f - t) * (1.0f - t);
    float value = t <= 0.0f ? rising : falling;
    value = t <= -1.0f ? 0.0f : value;
    return t < 1.0f ? value : 1.0f; // NaN too, as before
}

inline std::uint8_t box_weights(float centre, float size, std::int32_t& first, float* weights) {
    const float a = centre - 0.5f * size, b = centre + 0.5f * size;
    first = floor_int(a - 0.5f);
    const int last = floor_int(b + 0.5f);
    const int count = std::min(last - first + 1, kMaxBoxTexels);
    float total = 0.0f;
    for (int k = 0; k < count; ++k) {
        const float texel_centre = static_cast<float>(first + k) + 0.5f;
        weights[k] = tent_integral(b - texel_centre) - tent_integral(a - texel_centre);
        total += weights[k];
    }
    // Divided by their own sum rather than the box's size, so that a flat
    // colour comes back exactly.
    const float inverse = 1.0f / total;
    for (int k = 0; k < count; ++k) weights[k] *= inverse;
    return static_cast<std::uint8_t>(count);
}
#endif

// A box step's texels and weights from its centre and size.
inline BoxTexels box_texels(float x, float y, float size_x, float size_y) {
    BoxTexels box;
    box.nx = box_weights(x, size_x, box.first_x, box.wx);
    box.ny = box_weights(y, size_y, box.first_y, box.wy);
    return box;
}

// Where tap `i` of row `j` of a taps step lies, in level texels; for_each_tap
// and the grid's bounds find every tap here, so both see the same floats.
struct TapRow {
    float x, y;
};
inline TapRow tap_row(const LookupStep& step, int j, float step_b) {
    const float b = (static_cast<float>(j) + 0.5f) * step_b - 0.5f;
    return TapRow{step.x + b * step.side_x, step.y + b * step.side_y};
}
template <typename F> inline void at_tap(const LookupStep& step, const TapRow& row, int i, float step_a, F&& f) {
    const float a = (static_cast<float>(i) + 0.5f) * step_a - 0.5f;
    f(row.x + a * step.size_x, row.y + a * step.size_y);
}

// Calls f(x, y) for each tap of a taps step, row by row, in level texels.
template <typename F> void for_each_tap(const LookupStep& step, F&& f) {
    const float step_a = 1.0f / static_cast<float>(step.along_taps), step_b = 1.0f / static_cast<float>(step.rows);
    for (int j = 0; j < step.rows; ++j) {
        const TapRow row = tap_row(step, j, step_b);
        for (int i = 0; i < step.along_taps; ++i) at_tap(step, row, i, step_a, f);
    }
}

// Taps too many for a grid, each its own bilinear lookup.
Rgba repeat_taps(const Texture& texture, const LookupStep& step) {
    const TextureLevel& tapped = texture.level(step.level);
    const float step_a = 1.0f / static_cast<float>(step.along_taps), step_b = 1.0f / static_cast<float>(step.rows);
    return with_texel_reader(tapped, [&](auto read) {
        Texel sum = texel(0, 0, 0, 0);
        for_each_tap(step, [&](float x, float y) { sum = sum + bilinear_with(tapped, read, x, y); });
        return to_rgba(sum * (step_a * step_b));
    });
}

// Where each tap round a pole lies on its level, into `taps`; the level's
// index is returned.
int polar_taps(const Texture& texture, Dir dir, const Footprint& footprint, float rows_covered, PolarTaps& taps) {
    // Tap rows no further apart in latitude than the level's texels; in
    // longitude the taps spread round the pole with the footprint itself.
    const int level_index = level_for(rows_covered * kTapsPerTexel / kPolarTapsAcross * 2.0f, texture.level_count());
    const TextureLevel& level = texture.level_layout(level_index);
    const float w = static_cast<float>(level.width), h = static_cast<float>(level.height);
    float* xy = taps.xy;
    for (int j = 0; j < kPolarTapsAcross; ++j) {
        const float b = (static_cast<float>(j) + 0.5f) / kPolarTapsAcross - 0.5f;
        for (int i = 0; i < kPolarTapsAcross; ++i, xy += 2) {
            const float a = (static_cast<float>(i) + 0.5f) / kPolarTapsAcross - 0.5f;
            const Dir tap = normalise(Dir{dir.x + a * footprint.across.x + b * footprint.up.x,
                                          dir.y + a * footprint.across.y + b * footprint.up.y,
                                          dir.z + a * footprint.across.z + b * footprint.up.z});
            const EquirectPoint p = equirect_from_direction(tap);
            xy[0] = p.s * w;
            xy[1] = p.t_down * h;
        }
    }
    taps.level = static_cast<std::uint8_t>(level_index);
    return level_index;
}

} // namespace

Rgba repeat_polar(const Texture& texture, int level_index, const unsigned char* xy) {
    const TextureLevel& level = texture.level(level_index);
    return with_texel_reader(level, [&](auto read) {
        Texel sum = texel(0, 0, 0, 0);
        for (int k = 0; k < kPolarTaps; ++k) {
            float x, y;
            std::memcpy(&x, xy + 8 * static_cast<std::size_t>(k), sizeof x);
            std::memcpy(&y, xy + 8 * static_cast<std::size_t>(k) + 4, sizeof y);
            sum = sum + bilinear_with(level, read, x, y);
        }
        return to_rgba(sum * (1.0f / kPolarTaps));
    });
}

Rgba repeat_taps(const Texture& texture, int level_index, bool mean, int count, float scale, const unsigned char* taps) {
    const TextureLevel& level = texture.level(level_index);
    return with_texel_reader(level, [&](auto read) {
        Texel sum = texel(0, 0, 0, 0);
        for (int k = 0; k < count; ++k) {
            EdgeTap t;
            std::memcpy(&t, taps + sizeof(EdgeTap) * static_cast<std::size_t>(k), sizeof t);
            const Texel t00 = read(level_row(level, t.xy[1]), t.xy[0]), t10 = read(level_row(level, t.xy[3]), t.xy[2]);
            const Texel t01 = read(level_row(level, t.xy[5]), t.xy[4]), t11 = read(level_row(level, t.xy[7]), t.xy[6]);
            const float wx = t.wx, wy = t.wy;
            const Texel tap = t00 * ((1.0f - wx) * (1.0f - wy)) + t10 * (wx * (1.0f - wy)) + t01 * ((1.0f - wx) * wy) +
                              t11 * (wx * wy);
            // One tap alone is its own value (0 + x is x but for -0).
            if (!mean) return to_rgba(tap);
            sum = sum + tap;
        }
        return to_rgba(sum * scale);
    });
}

namespace {

// Round a pole: the taps found, kept in `resolved` when it is given, and
// their texels read unless `texels` says not to.
Rgba polar_lookup(const Texture& texture, Dir dir, const Footprint& footprint, float rows_covered,
                  ResolvedStep* resolved, Texels texels) {
    if (resolved == nullptr && texels == Texels::unread) return kUnreadTexels;
    PolarTaps own;
    PolarTaps& taps = resolved != nullptr ? resolved->polar : own;
    const int level_index = polar_taps(texture, dir, footprint, rows_covered, taps);
    if (resolved != nullptr) resolved->kind = ResolvedStep::texels_of_polar;
    if (texels == Texels::unread) return kUnreadTexels;
    return repeat_polar(texture, level_index, reinterpret_cast<const unsigned char*>(taps.xy));
}

} // namespace

Rgba bilinear(const TextureLevel& level, float x, float y) {
    return with_texel_reader(level, [&](auto read) { return to_rgba(bilinear_with(level, read, x, y)); });
}

Rgba point_lookup(const Texture& texture, Dir dir, LookupStep* step, Texels texels, ResolvedStep* resolved) {
    const TextureLevel& level = texture.level(0);
    const EquirectPoint p = equirect_from_direction(dir);
    const float x = p.s * static_cast<float>(level.width), y = p.t_down * static_cast<float>(level.height);
    if (step != nullptr) {
        *step = LookupStep{};
        step->kind = LookupStep::bilinear;
        step->x = x;
        step->y = y;
    }
    const BilinearTap tap = resolved_tap(level.width, level.height, x, y);
    if (resolved != nullptr) {
        resolved->kind = ResolvedStep::texels_of_tap;
        resolved->tap = tap;
    }
    if (texels == Texels::unread) return kUnreadTexels;
    return repeat_tap(texture, tap);
}

Rgba repeat_tap(const Texture& texture, const BilinearTap& tap) {
    const TextureLevel& level = texture.level(0);
    return with_texel_reader(level, [&](auto read) {
        return to_rgba(bilinear_tap(level, read, tap.x0, tap.y0, tap.y1, tap.wx, tap.wy));
    });
}

Rgba repeat_step(const Texture& texture, const LookupStep& step) {
    const TextureLevel& level = texture.level(0);
    switch (step.kind) {
    case LookupStep::bilinear: return bilinear(level, step.x, step.y);
    case LookupStep::box: return repeat_box(texture, resolve_box(step));
    case LookupStep::taps: {
        TexelGrid grid;
        if (resolve_taps(texture, step, grid)) return repeat_grid(texture, grid);
        return repeat_taps(texture, step);
    }
    default: return Rgba{0, 0, 0, 0};
    }
}

BoxTexels resolve_box(const LookupStep& step) { return box_texels(step.x, step.y, step.size_x, step.size_y); }

Rgba repeat_box(const Texture& texture, const BoxTexels& box) {
    const TextureLevel& level = texture.level(0);
    return with_texel_reader(level, [&](auto read) {
        return to_rgba(box_with(level, read, box.first_x, box.first_y, box.nx, box.ny,
                                reinterpret_cast<const unsigned char*>(box.wx),
                                reinterpret_cast<const unsigned char*>(box.wy)));
    });
}

bool resolve_taps(const Texture& texture, const LookupStep& step, TexelGrid& grid) {
    if (step.along_taps == 0 || step.rows == 0) return false;
    const int height = texture.level_height(step.level);
    // The taps' texels span what their four corner taps' do: a tap's
    // coordinates only grow (or only shrink) along a row and from row to
    // row, and so do the texels each one touches.
    const float step_a = 1.0f / static_cast<float>(step.along_taps), step_b = 1.0f / static_cast<float>(step.rows);
    const int last_tap = step.along_taps - 1, last_row = step.rows - 1;
    int min_x = 0, max_x = 0, min_y = 0, max_y = 0;
    bool first = true;
    for (const int j : {0, last_row}) {
        const TapRow row = tap_row(step, j, step_b);
        for (const int i : {0, last_tap}) {
            at_tap(step, row, i, step_a, [&](float x, float y) {
                const TapTexels t = tap_texels(height, x, y);
                if (first) {
                    min_x = t.x0, max_x = t.x0 + 1, min_y = t.y0, max_y = t.y1;
                    first = false;
                } else {
                    min_x = std::min(min_x, t.x0), max_x = std::max(max_x, t.x0 + 1);
                    min_y = std::min(min_y, t.y0), max_y = std::max(max_y, t.y1);
                }
            });
        }
    }
    const int nx = max_x - min_x + 1, ny = max_y - min_y + 1;
    if (nx > kMaxGridSide || ny > kMaxGridSide || nx * ny > kMaxGridCells) return false;
    grid.first_x = min_x;
    grid.first_y = min_y;
    grid.level = step.level;
    grid.nx = static_cast<std::uint8_t>(nx);
    grid.ny = static_cast<std::uint8_t>(ny);
    std::fill(grid.weights, grid.weights + nx * ny, 0.0f);
    // Every tap lies within the corners' span for finite coordinates; a tap
    // that does not (a non-finite footprint) leaves the grid unused.
    bool inside = true;
#if defined(__SSE2__)
    // Four taps of a row at once, their texels found lane by lane as
    // tap_texels finds them; their weights are then added in tap order, so
    // that every cell sums the same values in the same order.
    const __m128 half = _mm_set1_ps(0.5f), one = _mm_set1_ps(1.0f), zero = _mm_setzero_ps();
    const __m128 last_row_y = _mm_set1_ps(static_cast<float>(height - 1));
    const __m128i rows_below = _mm_set1_epi32(height);
    auto pick = [](__m128 mask, __m128 a, __m128 b) { return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b)); };
    for (int j = 0; j < step.rows && inside; ++j) {
        const TapRow row = tap_row(step, j, step_b);
        for (int i = 0; i < step.along_taps && inside; i += 4) {
            const __m128i lane = _mm_add_epi32(_mm_set1_epi32(i), _mm_set_epi32(3, 2, 1, 0));
            const __m128 a = _mm_sub_ps(_mm_mul_ps(_mm_add_ps(_mm_cvtepi32_ps(lane), half), _mm_set1_ps(step_a)), half);
            const __m128 fx = _mm_sub_ps(_mm_add_ps(_mm_set1_ps(row.x), _mm_mul_ps(a, _mm_set1_ps(step.size_x))), half);
            __m128 fy = _mm_sub_ps(_mm_add_ps(_mm_set1_ps(row.y), _mm_mul_ps(a, _mm_set1_ps(step.size_y))), half);
            // std::clamp(fy, 0, height - 1), which keeps a NaN.
            const __m128 unclamped = fy;
            fy = pick(_mm_cmplt_ps(unclamped, zero), zero, unclamped);
            fy = pick(_mm_cmplt_ps(last_row_y, unclamped), last_row_y, fy);
            const __m128i truncated = _mm_cvttps_epi32(fx);
            const __m128i x0 = _mm_add_epi32(truncated, _mm_castps_si128(_mm_cmplt_ps(fx, _mm_cvtepi32_ps(truncated))));
            const __m128i y0 = _mm_cvttps_epi32(fy);
            const __m128 wx = _mm_sub_ps(fx, _mm_cvtepi32_ps(x0)), wy = _mm_sub_ps(fy, _mm_cvtepi32_ps(y0));
            const __m128i next_row = _mm_add_epi32(y0, _mm_set1_epi32(1));
            const __m128i y1 = _mm_castps_si128(pick(_mm_castsi128_ps(_mm_cmplt_epi32(next_row, rows_below)),
                                                     _mm_castsi128_ps(next_row), _mm_castsi128_ps(y0)));
            // Within the grid, every tap of the four that is a tap of the row.
            const int taps = std::min(4, step.along_taps - i);
            const __m128i column = _mm_sub_epi32(x0, _mm_set1_epi32(min_x));
            const __m128i top_row = _mm_sub_epi32(y0, _mm_set1_epi32(min_y));
            const __m128i bottom_row = _mm_sub_epi32(y1, _mm_set1_epi32(min_y));
            // Compared as they are, nothing added to them: a tap outside
            // the corners' span may lie anywhere an int can.
            __m128i within = _mm_andnot_si128(_mm_cmpgt_epi32(_mm_setzero_si128(), column),
                                              _mm_cmpgt_epi32(_mm_set1_epi32(nx - 1), column));
            within = _mm_andnot_si128(_mm_cmpgt_epi32(_mm_setzero_si128(), top_row), within);
            within = _mm_and_si128(within, _mm_cmpgt_epi32(_mm_set1_epi32(ny), bottom_row));
            within = _mm_andnot_si128(_mm_cmpgt_epi32(top_row, bottom_row), within);
            const __m128i of_the_row = _mm_cmpgt_epi32(_mm_set1_epi32(taps), _mm_sub_epi32(lane, _mm_set1_epi32(i)));
            if (_mm_movemask_epi8(_mm_andnot_si128(within, of_the_row)) != 0) {
                inside = false;
                break;
            }
            const __m128 ux = _mm_sub_ps(one, wx), uy = _mm_sub_ps(one, wy);
            // Each tap's cells as indices into the grid, made four at a
            // time: within the grid an index is below kMaxGridCells, so
            // the low 16 bits of each product are the whole of it.
            const __m128i width = _mm_set1_epi32(nx);
            alignas(16) std::int32_t tops[4], bottoms[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(tops), _mm_add_epi32(_mm_mullo_epi16(top_row, width), column));
            _mm_store_si128(reinterpret_cast<__m128i*>(bottoms), _mm_add_epi32(_mm_mullo_epi16(bottom_row, width), column));
            // Each tap's two weights of a row side by side (left, right), so
            // that its two cells of a row take one two-lane add: each lane
            // the one add the cell had, in the same tap order.
            const __m128 w00 = _mm_mul_ps(ux, uy), w10 = _mm_mul_ps(wx, uy);
            const __m128 w01 = _mm_mul_ps(ux, wy), w11 = _mm_mul_ps(wx, wy);
            alignas(16) float top_pairs[8], bottom_pairs[8];
            _mm_store_ps(top_pairs, _mm_unpacklo_ps(w00, w10));
            _mm_store_ps(top_pairs + 4, _mm_unpackhi_ps(w00, w10));
            _mm_store_ps(bottom_pairs, _mm_unpacklo_ps(w01, w11));
            _mm_store_ps(bottom_pairs + 4, _mm_unpackhi_ps(w01, w11));
            auto add_pair = [](float* cells, const float* pair) {
                const __m128 sum = _mm_add_ps(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cells))),
                                              _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pair))));
                _mm_storel_epi64(reinterpret_cast<__m128i*>(cells), _mm_castps_si128(sum));
            };
            for (int k = 0; k < taps; ++k) {
                // The top pair first: at a pole both rows are one.
                add_pair(grid.weights + tops[k], top_pairs + 2 * k);
                add_pair(grid.weights + bottoms[k], bottom_pairs + 2 * k);
            }
        }
    }
#else
    auto add = [&](const TapTexels& t) {
        const int column = t.x0 - min_x, top_row = t.y0 - min_y, bottom_row = t.y1 - min_y;
        if (!(column >= 0 && column + 1 < nx && top_row >= 0 && bottom_row < ny && top_row <= bottom_row)) {
            inside = false;
            return;
        }
        float* top = grid.weights + top_row * nx + column;
        float* bottom = grid.weights + bottom_row * nx + column;
        top[0] += (1.0f - t.wx) * (1.0f - t.wy);
        top[1] += t.wx * (1.0f - t.wy);
        bottom[0] += (1.0f - t.wx) * t.wy;
        bottom[1] += t.wx * t.wy;
    };
    for_each_tap(step, [&](float x, float y) { add(tap_texels(height, x, y)); });
#endif
    if (!inside) return false;
    const float scale = 1.0f / (static_cast<float>(step.along_taps) * static_cast<float>(step.rows));
    for (int k = 0; k < nx * ny; ++k) grid.weights[k] *= scale;
    return true;
}

Rgba repeat_grid(const Texture& texture, const TexelGrid& grid) {
    const TextureLevel& level = texture.level(grid.level);
    return with_texel_reader(level, [&](auto read) {
        return to_rgba(grid_with(level, read, grid.first_x, grid.first_y, grid.nx, grid.ny,
                                 reinterpret_cast<const unsigned char*>(grid.weights)));
    });
}

Rgba nearest_lookup(const Texture& texture, Dir dir) {
    const TextureLevel& level = texture.level(0);
    const PixelIndex i = nearest_pixel(equirect_from_direction(dir), level.width, level.height);
    return with_texel_reader(level, [&](auto read) { return to_rgba(read(level_row(level, i.row), i.column)); });
}

Rgba filtered_lookup(const Texture& texture, Dir dir, const Footprint& footprint, LookupStep* step,
                     ResolvedStep* resolved, Texels texels) {
    // Most paths below are not steps, nor resolved; those that are say so.
    if (step != nullptr) step->kind = LookupStep::full;
    if (resolved != nullptr) resolved->kind = ResolvedStep::none;
    const TextureLevel& base = texture.level(0);
    const float width = static_cast<float>(base.width), height = static_cast<float>(base.height);
    const float horizontal_sq = dir.x * dir.x + dir.z * dir.z; // cosine of the latitude, squared
    // Most footprints take one tap: told from the longest side against the
    // texel's smallest angular size, before any of the work below. A side's
    // length bounds its tangent part.
    const float texels_per_radian = std::max(width / kTwoPi, height / kPi);
    const float longest_sq =
        std::max(footprint.across.x * footprint.across.x + footprint.across.y * footprint.across.y +
                     footprint.across.z * footprint.across.z,
                 footprint.up.x * footprint.up.x + footprint.up.y * footprint.up.y + footprint.up.z * footprint.up.z);
    const float single_tap = kSingleTapTexels / texels_per_radian;
    if (longest_sq <= single_tap * single_tap * horizontal_sq) return point_lookup(texture, dir, step, texels, resolved);

    const Dir across = tangent(dir, footprint.across), up = tangent(dir, footprint.up);
    const float radius_sq = std::max(across.x * across.x + across.y * across.y + across.z * across.z,
                                     up.x * up.x + up.y * up.y + up.z * up.z);
    if (!(radius_sq > 0.0f)) return point_lookup(texture, dir, step, texels, resolved);

    // Latitude changes the same way everywhere, so its extent is known even
    // at a pole: texel rows per footprint side.
    const float rows_per_radian = height / kPi;
    if (!(radius_sq < kPolarFraction * kPolarFraction * horizontal_sq)) {
        const float horizontal = std::sqrt(horizontal_sq);
        auto rows = [&](Dir v) {
            const float d = horizontal > 0.0f ? horizontal * v.y - dir.y * (dir.x * v.x + dir.z * v.z) / horizontal : v.y;
            return std::fabs(rows_per_radian * d);
        };
        return polar_lookup(texture, dir, footprint, rows(across) + rows(up), resolved, texels);
    }

    // The footprint's two sides in level-0 texels; `along` the longer one.
    const float inverse_horizontal = 1.0f / std::sqrt(horizontal_sq);
    const float columns_per_radian = width / kTwoPi;
    auto s_of = [&](Dir v) { return columns_per_radian * (dir.x * v.z - dir.z * v.x) * inverse_horizontal * inverse_horizontal; };
    auto t_of = [&](Dir v) {
        return -rows_per_radian * (horizontal_sq * v.y - dir.y * (dir.x * v.x + dir.z * v.z)) * inverse_horizontal;
    };
    float along_s = s_of(across), along_t = t_of(across);
    float side_s = s_of(up), side_t = t_of(up);
    float along_sq = along_s * along_s + along_t * along_t;
    const float side_sq = side_s * side_s + side_t * side_t;
    if (side_sq > along_sq) {
        std::swap(along_s, side_s);
        std::swap(along_t, side_t);
        along_sq = side_sq;
    }
    // The width across is no more than the longer side.
    if (along_sq <= kSingleTapTexels * kSingleTapTexels) return point_lookup(texture, dir, step, texels, resolved);

    // A small footprint that is not much longer one way than the other: the
    // exact box over the axis-aligned rectangle with its spread in longitude
    // and latitude (a square's spread is the same however it is turned).
    const float spread_s = along_s * along_s + side_s * side_s, spread_t = along_t * along_t + side_t * side_t;
    const float spread_st = along_s * along_t + side_s * side_t;
    if (takes_exact_box(spread_s, spread_t, spread_st)) {
        const EquirectPoint centre = equirect_from_direction(dir);
        const float x = centre.s * width, y = centre.t_down * height;
        const float size_x = std::max(std::sqrt(spread_s), kSmallestBoxTexels);
        const float size_y = std::max(std::sqrt(spread_t), kSmallestBoxTexels);
        // The step is written in place, as point_lookup writes its own, and
        // resolved from the values at hand: a step made whole on the stack
        // and copied would be read back wider than it was written, which
        // stalls every box lookup.
        if (step != nullptr) {
            *step = LookupStep{};
            step->kind = LookupStep::box;
            step->x = x;
            step->y = y;
            step->size_x = size_x;
            step->size_y = size_y;
        }
        if (resolved == nullptr) {
            return texels == Texels::unread ? kUnreadTexels : repeat_box(texture, box_texels(x, y, size_x, size_y));
        }
        resolved->kind = ResolvedStep::texels_of_box;
        resolved->box = box_texels(x, y, size_x, size_y);
        return texels == Texels::unread ? kUnreadTexels : repeat_box(texture, resolved->box);
    }

    const float along_texels = std::sqrt(along_sq);
    // Across the footprint: its area over its length. A sliver of a
    // footprint near a pole can have two long sides and still be thin.
    const float width_texels = std::fabs(along_s * side_t - along_t * side_s) / along_texels;
    const int level_index = level_for(width_texels, texture.level_count());
    const TextureLevel& level = texture.level_layout(level_index);
    const float kx = 1.0f / level.scale_x, ky = 1.0f / level.scale_y;
    // Rows of taps along the long side; the rows follow the footprint's shear.
    const int n_along = taps_for(length(along_s * kx, along_t * ky));
    const int n_rows = taps_for(width_texels * std::sqrt(kx * ky));
    const EquirectPoint centre = equirect_from_direction(dir);
    // Made in place where the step is asked for, as the box step is, rather
    // than on the stack and copied.
    LookupStep own;
    LookupStep& taps = step != nullptr ? *step : own;
    taps.kind = LookupStep::taps;
    taps.level = static_cast<std::uint8_t>(level_index);
    taps.along_taps = static_cast<std::uint8_t>(n_along);
    taps.rows = static_cast<std::uint8_t>(n_rows);
    taps.x = centre.s * width * kx;
    taps.y = centre.t_down * height * ky;
    taps.size_x = along_s * kx;
    taps.size_y = along_t * ky;
    taps.side_x = side_s * kx;
    taps.side_y = side_t * ky;
    if (resolved == nullptr) return texels == Texels::unread ? kUnreadTexels : repeat_step(texture, taps);
    if (resolve_taps(texture, taps, resolved->grid)) {
        resolved->kind = ResolvedStep::texels_of_grid;
        return texels == Texels::unread ? kUnreadTexels : repeat_grid(texture, resolved->grid);
    }
    return texels == Texels::unread ? kUnreadTexels : repeat_taps(texture, taps);
}

} // namespace korvalx::render
