#include "texture_lookup.h"

#include "texel.h"

#include <algorithm>
#include <cmath>

namespace korvalx::render {
namespace {

// Taps along a footprint's long side, and in each direction of a polar one.
constexpr int kMaxTapsAlong = 64;
constexpr int kPolarTaps = 16;
// A footprint is polar when its angular radius exceeds this fraction of the
// cosine of its latitude: there the longitude is too far from linear over
// the footprint to map it as one parallelogram.
constexpr float kPolarFraction = 0.1f;
constexpr float kTwoPi = 6.283185307179586f;
constexpr float kPi = 3.141592653589793f;
// A footprint up to this much over a texel still takes one tap per side:
// the box over it and the bilinear value at its centre hardly differ, and
// pictures at the panorama's own density are mostly just over a texel.
constexpr float kTapSlack = 0.25f;

int taps_for(float texels, int most) {
    return std::clamp(static_cast<int>(std::ceil(texels - kTapSlack)), 1, most);
}

inline int wrap(int x, int width) {
    x %= width;
    return x < 0 ? x + width : x;
}

inline float length(float a, float b) { return std::sqrt(a * a + b * b); }

inline Dir tangent(Dir d, Dir v) {
    const float k = d.x * v.x + d.y * v.y + d.z * v.z;
    return Dir{v.x - k * d.x, v.y - k * d.y, v.z - k * d.z};
}

inline Dir normalise(Dir v) {
    const float n = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    return Dir{v.x / n, v.y / n, v.z / n};
}

int level_for(float texels, int level_count) {
    // The short side covers at least two texels of the level chosen.
    int level = 0;
    while (level + 1 < level_count && texels >= 4.0f) {
        texels *= 0.5f;
        ++level;
    }
    return level;
}

void accumulate(Rgba& sum, const Rgba& c) {
    sum.r += c.r;
    sum.g += c.g;
    sum.b += c.b;
    sum.a += c.a;
}

Rgba scaled(Rgba c, float k) { return Rgba{c.r * k, c.g * k, c.b * k, c.a * k}; }

Rgba polar_lookup(const Texture& texture, Dir dir, const Footprint& footprint, float rows_covered) {
    // Taps spaced by no more than a texel of the level in latitude; in
    // longitude they spread around the pole with the footprint itself.
    const TextureLevel& level = texture.level(level_for(rows_covered / kPolarTaps * 2.0f, texture.level_count()));
    const float w = static_cast<float>(level.width), h = static_cast<float>(level.height);
    Rgba sum{0, 0, 0, 0};
    for (int j = 0; j < kPolarTaps; ++j) {
        const float b = (static_cast<float>(j) + 0.5f) / kPolarTaps - 0.5f;
        for (int i = 0; i < kPolarTaps; ++i) {
            const float a = (static_cast<float>(i) + 0.5f) / kPolarTaps - 0.5f;
            const Dir tap = normalise(Dir{dir.x + a * footprint.across.x + b * footprint.up.x,
                                          dir.y + a * footprint.across.y + b * footprint.up.y,
                                          dir.z + a * footprint.across.z + b * footprint.up.z});
            const EquirectPoint p = equirect_from_direction(tap);
            accumulate(sum, bilinear(level, p.s * w, p.t_down * h));
        }
    }
    return scaled(sum, 1.0f / (kPolarTaps * kPolarTaps));
}

} // namespace

Rgba bilinear(const TextureLevel& level, float x, float y) {
    const float fx = x - 0.5f;
    const float fy = std::clamp(y - 0.5f, 0.0f, static_cast<float>(level.height - 1));
    const float x_floor = std::floor(fx), y_floor = std::floor(fy);
    const float wx = fx - x_floor, wy = fy - y_floor;
    const int x0 = wrap(static_cast<int>(x_floor), level.width), x1 = x0 + 1 == level.width ? 0 : x0 + 1;
    const int y0 = static_cast<int>(y_floor), y1 = std::min(y0 + 1, level.height - 1);
    const Rgba a = fetch_texel(level, x0, y0), b = fetch_texel(level, x1, y0);
    const Rgba c = fetch_texel(level, x0, y1), d = fetch_texel(level, x1, y1);
    const float w00 = (1.0f - wx) * (1.0f - wy), w10 = wx * (1.0f - wy), w01 = (1.0f - wx) * wy, w11 = wx * wy;
    return Rgba{w00 * a.r + w10 * b.r + w01 * c.r + w11 * d.r, w00 * a.g + w10 * b.g + w01 * c.g + w11 * d.g,
                w00 * a.b + w10 * b.b + w01 * c.b + w11 * d.b, w00 * a.a + w10 * b.a + w01 * c.a + w11 * d.a};
}

Rgba point_lookup(const Texture& texture, Dir dir) {
    const TextureLevel& level = texture.level(0);
    const EquirectPoint p = equirect_from_direction(dir);
    return bilinear(level, p.s * static_cast<float>(level.width), p.t_down * static_cast<float>(level.height));
}

Rgba filtered_lookup(const Texture& texture, Dir dir, const Footprint& footprint) {
    const TextureLevel& base = texture.level(0);
    const float width = static_cast<float>(base.width), height = static_cast<float>(base.height);
    const float horizontal_sq = dir.x * dir.x + dir.z * dir.z; // cosine of the latitude, squared
    // Most footprints are no larger than a texel: told from the longest
    // side against the texel's smallest angular size, before any of the
    // work below. A side's length bounds its tangent part.
    const float texels_per_radian = std::max(width / kTwoPi, height / kPi);
    const float longest_sq = std::max(footprint.across.x * footprint.across.x + footprint.across.y * footprint.across.y +
                                          footprint.across.z * footprint.across.z,
                                      footprint.up.x * footprint.up.x + footprint.up.y * footprint.up.y +
                                          footprint.up.z * footprint.up.z);
    const float point_limit = (1.0f + kTapSlack) / texels_per_radian;
    if (longest_sq <= point_limit * point_limit * horizontal_sq) return point_lookup(texture, dir);

    const Dir across = tangent(dir, footprint.across), up = tangent(dir, footprint.up);
    const float horizontal = std::sqrt(horizontal_sq);
    const float radius = std::max(std::sqrt(across.x * across.x + across.y * across.y + across.z * across.z),
                                  std::sqrt(up.x * up.x + up.y * up.y + up.z * up.z));
    if (!(radius > 0.0f)) return point_lookup(texture, dir);

    // Latitude changes the same way everywhere, so its extent is known even
    // at a pole: texel rows per footprint.
    const float rows_per_radian = height / kPi;
    auto d_latitude = [&](Dir v) { return horizontal > 0.0f ? horizontal * v.y - dir.y * (dir.x * v.x + dir.z * v.z) / horizontal : v.y; };
    const float t_across = -rows_per_radian * d_latitude(across), t_up = -rows_per_radian * d_latitude(up);
    if (!(radius < kPolarFraction * horizontal)) {
        return polar_lookup(texture, dir, footprint, std::fabs(t_across) + std::fabs(t_up));
    }

    // The footprint's two sides in level-0 texels; `along` the longer one.
    const float columns_per_radian = width / kTwoPi;
    auto d_longitude = [&](Dir v) { return (-dir.z * v.x + dir.x * v.z) / horizontal_sq; };
    float along_s = columns_per_radian * d_longitude(across), along_t = t_across;
    float side_s = columns_per_radian * d_longitude(up), side_t = t_up;
    if (length(side_s, side_t) > length(along_s, along_t)) {
        std::swap(along_s, side_s);
        std::swap(along_t, side_t);
    }
    const float along_texels = length(along_s, along_t);
    // Across the footprint: its area over its length. A sliver of a
    // footprint near a pole can have two long sides and still be thin.
    const float width_texels = along_texels > 0.0f ? std::fabs(along_s * side_t - along_t * side_s) / along_texels : 0.0f;
    if (along_texels <= 1.0f + kTapSlack && width_texels <= 1.0f + kTapSlack) return point_lookup(texture, dir);

    const TextureLevel& level = texture.level(level_for(width_texels, texture.level_count()));
    const float kx = 1.0f / level.scale_x, ky = 1.0f / level.scale_y;
    // Rows of taps along the long side, no more than a texel apart along
    // it and across it; the rows follow the footprint's shear.
    const int n_along = taps_for(length(along_s * kx, along_t * ky), kMaxTapsAlong);
    const int n_rows = taps_for(width_texels * std::sqrt(kx * ky), kMaxTapsAlong);
    const EquirectPoint centre = equirect_from_direction(dir);
    const float cx = centre.s * width * kx, cy = centre.t_down * height * ky;
    Rgba sum{0, 0, 0, 0};
    for (int j = 0; j < n_rows; ++j) {
        const float b = (static_cast<float>(j) + 0.5f) / static_cast<float>(n_rows) - 0.5f;
        const float row_x = cx + b * side_s * kx, row_y = cy + b * side_t * ky;
        for (int i = 0; i < n_along; ++i) {
            const float a = (static_cast<float>(i) + 0.5f) / static_cast<float>(n_along) - 0.5f;
            accumulate(sum, bilinear(level, row_x + a * along_s * kx, row_y + a * along_t * ky));
        }
    }
    return scaled(sum, 1.0f / static_cast<float>(n_along * n_rows));
}

} // namespace korvalx::render
