// SPDX-License-Identifier: Apache-2.0
#include "env/projected_environment.h"

#include "env/footprint_rules.h"
#include "env/texel.h"
#include "env/texture_lookup.h"
#include "env/texture_replay.h"
#include "projection/cube_projection.h"
#include "projection/fisheye_projection.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace korvalx::render {
namespace {

// A footprint whose longer side spans no more than this many texels is the
// one bilinear tap at its centre: where a sample covers a texel or less the
// texture is already as sharp as the sample, and a picture resampled onto
// its own grid comes back unchanged.
constexpr float kSingleTapTexels = 1.0625f;
// The most taps along a side beyond that.
constexpr int kMaxTaps = 16;
// Footprints up to this many texels across are mapped as parallelograms.
constexpr float kAffineTexels = 16.0f;

int taps_for(float texels) { return taps_along(texels, kMaxTaps); }

// The texels of a level a face's cell holds: those whose centres lie in it.
struct TexelBounds {
    int x0, y0, x1, y1; // first, and one past the last
};

// How the environment calls its projection's hot mappings: through the
// row's functions, or, for the projections whose pictures are read most
// (cube maps, dome masters), their inline forms, which the compiler can
// fold into the lookups. The same functions either way; only the calls
// differ.
struct ThroughRow {
    static Spot spot(const Projection& p, const PictureGeometry& g, Dir d) { return p.spot(g, d); }
    static bool spot_in_region(const Projection& p, const PictureGeometry& g, int r, Dir d, Spot& s) {
        return p.spot_in_region(g, r, d, s);
    }
    static bool shows(const Projection& p, const PictureGeometry& g, int r, float u, float v) { return p.shows(g, r, u, v); }
};
struct CubeInline {
    static Spot spot(const Projection&, const PictureGeometry& g, Dir d) { return cube_spot_inline(g, d); }
    static bool spot_in_region(const Projection&, const PictureGeometry& g, int r, Dir d, Spot& s) {
        return cube_spot_in_region_inline(g, r, d, s);
    }
    static bool shows(const Projection&, const PictureGeometry&, int, float, float) { return true; }
};
struct FisheyeInline {
    static Spot spot(const Projection&, const PictureGeometry& g, Dir d) { return fisheye_spot_inline(g, d); }
    static bool spot_in_region(const Projection&, const PictureGeometry& g, int, Dir d, Spot& s) {
        s = fisheye_spot_inline(g, d);
        return true;
    }
    static bool shows(const Projection&, const PictureGeometry& g, int, float u, float v) {
        return fisheye_shows_inline(g, u, v);
    }
};

// The replay first, as a panorama's: the trace looks up through it.
template <class Calls> class ProjectedEnvironment final : public TextureReplay, public Environment {
  public:
    ProjectedEnvironment(std::shared_ptr<const Texture> texture, const ProjectionSettings& settings, Filtering filtering)
        : TextureReplay(std::move(texture)), filtering_(filtering), projection_(*settings.projection),
          continues_(projection_.continues_across_edges) {
        const int width = texture_->width(), height = texture_->height();
        geometry_ = projection_.geometry(width, height, settings.fov_degrees);
        const bool reordered = !settings.face_order.empty() || !settings.face_rotation.empty();
        if (projection_.takes_face_order && reordered) reorder_faces(geometry_, settings.face_order, settings.face_rotation);
        std::uint64_t fov_bits = 0;
        std::memcpy(&fov_bits, &settings.fov_degrees, sizeof fov_bits);
        shape_id_ = ((static_cast<std::uint64_t>(width) << 32) | static_cast<std::uint32_t>(height)) ^
                    ((static_cast<std::uint64_t>(projection_index(projection_)) + 1) * 0x9e3779b97f4a7c15ull) ^
                    (projection_.takes_fov ? fov_bits * 0xbf58476d1ce4e5b9ull : 0);
        for (const char c : settings.face_order + settings.face_rotation) shape_id_ = shape_id_ * 131 + static_cast<unsigned char>(c);
        if (shape_id_ == 0) shape_id_ = 1;
        deepest_ = projection_.levels_apart(geometry_, texture_->level_count());
        // The texels of each level a region holds: those whose centres lie in it.
        bounds_.resize(static_cast<std::size_t>(deepest_) + 1);
        for (int k = 0; k <= deepest_; ++k) {
            const TextureLevel& l = texture_->level_layout(k);
            for (int f = 0; f < geometry_.regions; ++f) {
                const CellRect& r = geometry_.rects[f];
                auto first = [](float edge) { return static_cast<int>(std::ceil(edge - 0.5f)); };
                bounds_[static_cast<std::size_t>(k)][f] = TexelBounds{first(r.x0 / l.scale_x), first(r.y0 / l.scale_y),
                                                                      first(r.x1 / l.scale_x), first(r.y1 / l.scale_y)};
            }
        }
    }

    Rgba lookup(Dir dir, const Footprint* footprint) const override { return lookup_as_kept(dir, footprint); }
    bool wants_footprint() const override { return filtering_ == Filtering::automatic; }

    // A lookup within one face (or within the picture) is said as the step
    // a panorama's is, so that a sequence's later frames read its texels
    // again without the mapping; one that reaches over an edge is made
    // again from its ray. Either way the bits are the same.
    Rgba lookup_kept(Dir dir, const Footprint* footprint, LookupStep& step, ResolvedStep& resolved) const override {
        step.kind = LookupStep::full;
        resolved.kind = ResolvedStep::none;
        const Spot centre = spot(dir);
        if (projection_.blend != nullptr && filtering_ != Filtering::nearest) {
            // Where two regions show the direction, the blend of both, made
            // again from its ray on later frames. A nearest lookup (IDs,
            // labels) keeps one texel's value: the region's on its side.
            Spot other;
            const float weight = projection_.blend(geometry_, dir, centre, other);
            if (weight > 0.0f) {
                const Rgba a = centre.inside ? look_at(dir, centre, footprint, nullptr, nullptr) : Rgba{0, 0, 0, 0};
                const Rgba b = look_at(dir, other, footprint, nullptr, nullptr);
                const float keep = 1.0f - weight;
                return Rgba{a.r * keep + b.r * weight, a.g * keep + b.g * weight, a.b * keep + b.b * weight,
                            a.a * keep + b.a * weight};
            }
        }
        if (!centre.inside) {
            resolved.kind = ResolvedStep::nothing_shown;
            return Rgba{0, 0, 0, 0};
        }
        return look_at(dir, centre, footprint, &step, &resolved);
    }
    Rgba repeat(const LookupStep& step) const override {
        switch (step.kind) {
        case LookupStep::box:
            if (step.size_x == 0.0f) return korvalx::render::repeat_box(*texture_, tap_texels(step.x, step.y));
            return korvalx::render::repeat_box(*texture_, resolve_box(step));
        case LookupStep::taps: {
            TexelGrid grid;
            if (resolve_taps(*texture_, step, grid)) return korvalx::render::repeat_grid(*texture_, grid);
            return Rgba{0, 0, 0, 0};
        }
        default: return Rgba{0, 0, 0, 0};
        }
    }
    void replay(ReplayReader& reader, Rgba* out, std::size_t count) const override { replay_of(*this, reader, out, count); }
    // Steps are texels of one layout of one size (and, for a fisheye
    // picture, one field of view): never those of a panorama.
    std::uint64_t shape() const override { return shape_id_; }

  private:
    Rgba look_at(Dir dir, const Spot& centre, const Footprint* footprint, LookupStep* step, ResolvedStep* resolved) const {
        if (filtering_ == Filtering::nearest) return nearest(centre);
        if (footprint == nullptr || filtering_ == Filtering::off) return point(centre, step, resolved);
        return filtered(dir, centre, *footprint, step, resolved);
    }

    Spot spot(Dir d) const { return Calls::spot(projection_, geometry_, d); }

    // Where `d` lies on the mapping of `near`'s region continued (a cube
    // face's plane): a footprint's sides measured in the texels round its
    // centre, even where they reach onto another face.
    bool spot_near(const Spot& near, Dir d, float& x, float& y) const {
        Spot s;
        if (!Calls::spot_in_region(projection_, geometry_, near.face, d, s)) return false;
        x = s.x, y = s.y;
        return std::isfinite(x) && std::isfinite(y);
    }

    Rgba nearest(const Spot& s) const {
        const TextureLevel& level = texture_->level(0);
        int i = floor_int(s.x), j = floor_int(s.y);
        const TexelBounds& b = bounds_[0][s.face];
        i = std::clamp(i, b.x0, b.x1 - 1), j = std::clamp(j, b.y0, b.y1 - 1);
        return with_texel_reader(level, [&](auto read) { return to_rgba(read(level_row(level, j), i)); });
    }

    // The texel (i, j) of level `k` as seen from `face`: its own, or, beyond
    // the face's edge, the texel of the face the plane runs on to; into
    // `xy` (x, then y).
    void face_texel(const TextureLevel& level, int k, int face, int i, int j, std::int32_t* xy) const {
        const TexelBounds& b = bounds_[static_cast<std::size_t>(k)][face];
        xy[0] = i, xy[1] = j;
        if (i >= b.x0 && i < b.x1 && j >= b.y0 && j < b.y1) return;
        xy[0] = std::clamp(i, b.x0, b.x1 - 1), xy[1] = std::clamp(j, b.y0, b.y1 - 1);
        if (!continues_) return;
        const float x = (static_cast<float>(i) + 0.5f) * level.scale_x, y = (static_cast<float>(j) + 0.5f) * level.scale_y;
        Dir beyond;
        projection_.direction(geometry_, face, x, y, beyond);
        const Spot l = spot(beyond);
        if (!(std::isfinite(l.x) && std::isfinite(l.y))) return;
        const TexelBounds& o = bounds_[static_cast<std::size_t>(k)][l.face];
        xy[0] = std::clamp(floor_int(l.x / level.scale_x), o.x0, o.x1 - 1);
        xy[1] = std::clamp(floor_int(l.y / level.scale_y), o.y0, o.y1 - 1);
    }

    // A bilinear tap on level `k` at a spot, resolved to the four texels
    // it weighs and its weights: read by repeat_taps, in a still's lookup
    // as in a sequence's replay of it.
    void resolve_tap(const TextureLevel& level, int k, const Spot& s, EdgeTap& t) const {
        const float fx = s.x / level.scale_x - 0.5f, fy = s.y / level.scale_y - 0.5f;
        const int i = floor_int(fx), j = floor_int(fy);
        t.wx = fx - static_cast<float>(i), t.wy = fy - static_cast<float>(j);
        const TexelBounds& b = bounds_[static_cast<std::size_t>(k)][s.face];
        if (i >= b.x0 && i + 1 < b.x1 && j >= b.y0 && j + 1 < b.y1) {
            t.xy[0] = i, t.xy[1] = j, t.xy[2] = i + 1, t.xy[3] = j;
            t.xy[4] = i, t.xy[5] = j + 1, t.xy[6] = i + 1, t.xy[7] = j + 1;
        } else if (!continues_) {
            const int i0 = std::clamp(i, b.x0, b.x1 - 1), i1 = std::clamp(i + 1, b.x0, b.x1 - 1);
            const int j0 = std::clamp(j, b.y0, b.y1 - 1), j1 = std::clamp(j + 1, b.y0, b.y1 - 1);
            t.xy[0] = i0, t.xy[1] = j0, t.xy[2] = i1, t.xy[3] = j0;
            t.xy[4] = i0, t.xy[5] = j1, t.xy[6] = i1, t.xy[7] = j1;
        } else {
            face_texel(level, k, s.face, i, j, t.xy);
            face_texel(level, k, s.face, i + 1, j, t.xy + 2);
            face_texel(level, k, s.face, i, j + 1, t.xy + 4);
            face_texel(level, k, s.face, i + 1, j + 1, t.xy + 6);
        }
    }

    // Whether texels [x0, x0 + nx) x [y0, y0 + ny) of level `k` all lie in
    // the spot's region, so that a panorama's lookups of them read what
    // this environment's do.
    bool within(const Spot& s, int x0, int y0, int nx, int ny, int k = 0) const {
        const TexelBounds& b = bounds_[static_cast<std::size_t>(k)][s.face];
        return x0 >= b.x0 && x0 + nx <= b.x1 && y0 >= b.y0 && y0 + ny <= b.y1;
    }

    // One bilinear tap on level 0. Within a face it is said as a box of two
    // by two texels with the tap's weights (a box step of no size), which a
    // sequence's later frames read as fast as any box.
    Rgba point(const Spot& s, LookupStep* step, ResolvedStep* resolved) const {
        const BoxTexels texels = tap_texels(s.x, s.y);
        if (!within(s, texels.first_x, texels.first_y, 2, 2)) return tap(s, resolved);
        if (step != nullptr) {
            *step = LookupStep{};
            step->kind = LookupStep::box;
            step->x = s.x;
            step->y = s.y;
        }
        if (resolved != nullptr) {
            resolved->kind = ResolvedStep::texels_of_box;
            resolved->box = texels;
        }
        return korvalx::render::repeat_box(*texture_, texels);
    }

    static BoxTexels tap_texels(float x, float y) {
        BoxTexels t;
        const float fx = x - 0.5f, fy = y - 0.5f;
        t.first_x = floor_int(fx);
        t.first_y = floor_int(fy);
        t.nx = t.ny = 2;
        const float wx = fx - static_cast<float>(t.first_x), wy = fy - static_cast<float>(t.first_y);
        t.wx[0] = 1.0f - wx, t.wx[1] = wx;
        t.wy[0] = 1.0f - wy, t.wy[1] = wy;
        return t;
    }

    // One bilinear tap on level 0 that reaches over its face's edge (or a
    // fisheye picture's rim), resolved to its texels (into `resolved` when
    // given): a sequence's later frames read them again without the mapping.
    Rgba tap(const Spot& s, ResolvedStep* resolved) const {
        EdgeTaps own;
        EdgeTaps& taps = resolved != nullptr ? resolved->taps : own;
        taps.level = 0, taps.mean = 0, taps.count = 1, taps.scale = 1.0f;
        resolve_tap(texture_->level_layout(0), 0, s, taps.taps[0]);
        if (resolved != nullptr) resolved->kind = ResolvedStep::texels_of_taps;
        return repeat_edge(taps);
    }
    Rgba repeat_edge(const EdgeTaps& taps) const {
        return korvalx::render::repeat_taps(*texture_, taps.level, taps.mean != 0, taps.count, taps.scale,
                                            reinterpret_cast<const unsigned char*>(taps.taps));
    }

    Rgba filtered(Dir dir, const Spot& centre, const Footprint& footprint, LookupStep* step,
                  ResolvedStep* resolved) const {
        const Dir ta{dir.x + footprint.across.x, dir.y + footprint.across.y, dir.z + footprint.across.z};
        const Dir tu{dir.x + footprint.up.x, dir.y + footprint.up.y, dir.z + footprint.up.z};
        float ax = 0, ay = 0, ux = 0, uy = 0;
        if (!spot_near(centre, ta, ax, ay) || !spot_near(centre, tu, ux, uy)) return point(centre, step, resolved);
        ax -= centre.x, ay -= centre.y, ux -= centre.x, uy -= centre.y;
        const float across_sq = ax * ax + ay * ay, up_sq = ux * ux + uy * uy;
        const float longest_sq = std::max(across_sq, up_sq);
        if (!(longest_sq > kSingleTapTexels * kSingleTapTexels)) return point(centre, step, resolved);

        // A small footprint not much longer one way than the other: the
        // exact box over the axis-aligned rectangle of its spread, as a
        // panorama's, where its texels lie within the face.
        const float spread_x = ax * ax + ux * ux, spread_y = ay * ay + uy * uy, spread_xy = ax * ay + ux * uy;
        if (takes_exact_box(spread_x, spread_y, spread_xy)) {
            LookupStep box;
            box.kind = LookupStep::box;
            box.x = centre.x;
            box.y = centre.y;
            box.size_x = std::max(std::sqrt(spread_x), kSmallestBoxTexels);
            box.size_y = std::max(std::sqrt(spread_y), kSmallestBoxTexels);
            const BoxTexels texels = resolve_box(box);
            if (within(centre, texels.first_x, texels.first_y, texels.nx, texels.ny) &&
                in_disc(centre.face, 0, texels.first_x, texels.first_y, texels.nx, texels.ny)) {
                if (step != nullptr) *step = box;
                if (resolved != nullptr) {
                    resolved->kind = ResolvedStep::texels_of_box;
                    resolved->box = texels;
                }
                return korvalx::render::repeat_box(*texture_, texels);
            }
        }

        // The level on which the footprint's narrow side spans two to four
        // texels, among those that keep faces apart.
        float narrow = std::fabs(ax * uy - ay * ux) / std::sqrt(longest_sq);
        int k = 0;
        while (k < deepest_ && narrow >= 4.0f) {
            narrow *= 0.5f;
            ++k;
        }
        const TextureLevel& level = texture_->level_layout(k);
        const float per_texel = 1.0f / std::sqrt(level.scale_x * level.scale_y);
        const int n_across = taps_for(std::sqrt(across_sq) * per_texel), n_up = taps_for(std::sqrt(up_sq) * per_texel);
        if (longest_sq <= kAffineTexels * kAffineTexels) {
            // Small enough that the mapping is affine over it: the taps are
            // laid out in texels round the centre, continuing onto the next
            // face through its texels, and beyond a fisheye picture's rim
            // they see nothing.
            // Within one face (or inside the disc) the taps are a panorama's
            // rows of taps, resolved to the texels they read.
            LookupStep taps;
            taps.kind = LookupStep::taps;
            taps.level = static_cast<std::uint8_t>(k);
            taps.along_taps = static_cast<std::uint8_t>(n_across);
            taps.rows = static_cast<std::uint8_t>(n_up);
            taps.x = centre.x / level.scale_x;
            taps.y = centre.y / level.scale_y;
            taps.size_x = ax / level.scale_x;
            taps.size_y = ay / level.scale_y;
            taps.side_x = ux / level.scale_x;
            taps.side_y = uy / level.scale_y;
            TexelGrid grid;
            if (resolve_taps(*texture_, taps, grid) && within(centre, grid.first_x, grid.first_y, grid.nx, grid.ny, k) &&
                in_disc(centre.face, k, grid.first_x, grid.first_y, grid.nx, grid.ny)) {
                if (step != nullptr) *step = taps;
                if (resolved != nullptr) {
                    resolved->kind = ResolvedStep::texels_of_grid;
                    resolved->grid = grid;
                }
                return korvalx::render::repeat_grid(*texture_, grid);
            }
            const float w = static_cast<float>(texture_->width()), h = static_cast<float>(texture_->height());
            return tap_grid(k, n_across, n_up, [&](float a, float b) {
                const Spot s{true, centre.face, centre.x + a * ax + b * ux, centre.y + a * ay + b * uy};
                if (continues_) return s;
                const float u = 2.0f * s.x / w - 1.0f, v = 2.0f * s.y / h - 1.0f;
                return Spot{Calls::shows(projection_, geometry_, s.face, u, v), s.face, s.x, s.y};
            }, resolved);
        }
        // Larger: taps are real directions over the footprint, so one that
        // straddles faces or corners reads each face where it covers it, and
        // taps beyond a fisheye picture's field of view see nothing.
        return tap_grid(k, n_across, n_up, [&](float a, float b) {
            const Dir d{dir.x + a * footprint.across.x + b * footprint.up.x,
                        dir.y + a * footprint.across.y + b * footprint.up.y,
                        dir.z + a * footprint.across.z + b * footprint.up.z};
            if (continues_ || geometry_.regions == 1) return spot(d);
            // Within the centre's region, whose own picture of it is read.
            Spot s;
            if (!Calls::spot_in_region(projection_, geometry_, centre.face, d, s)) return Spot{false, centre.face, 0.0f, 0.0f};
            return s;
        }, resolved);
    }

    // The mean of n_across x n_up bilinear taps on level `k`, evenly over
    // the footprint: `where(a, b)` gives the spot of the tap a across and b
    // up from the centre (each from -0.5 to 0.5); a spot not inside counts
    // as transparent black. The taps are resolved to their texels (into
    // `resolved` when given), which a sequence's later frames read again
    // without the mapping.
    template <typename Where>
    Rgba tap_grid(int k, int n_across, int n_up, const Where& where, ResolvedStep* resolved) const {
        const TextureLevel& level = texture_->level_layout(k);
        EdgeTaps own;
        EdgeTaps& taps = resolved != nullptr ? resolved->taps : own;
        taps.level = static_cast<std::uint8_t>(k), taps.mean = 1;
        taps.scale = 1.0f / static_cast<float>(n_across * n_up);
        int count = 0;
        for (int j = 0; j < n_up; ++j) {
            const float b = (static_cast<float>(j) + 0.5f) / static_cast<float>(n_up) - 0.5f;
            for (int i = 0; i < n_across; ++i) {
                const Spot s = where((static_cast<float>(i) + 0.5f) / static_cast<float>(n_across) - 0.5f, b);
                if (s.inside) resolve_tap(level, k, s, taps.taps[count++]);
            }
        }
        taps.count = static_cast<std::uint16_t>(count);
        if (resolved != nullptr) resolved->kind = ResolvedStep::texels_of_taps;
        return repeat_edge(taps);
    }

    // A fisheye picture's resolved texels must not reach beyond its rim,
    // where the picture shows nothing: every texel centre of level `k` they
    // weigh lies in the disc (or what else the region shows).
    bool in_disc(int region, int k, int x0, int y0, int nx, int ny) const {
        if (continues_) return true;
        const TextureLevel& l = texture_->level_layout(k);
        const float w = static_cast<float>(l.width), h = static_cast<float>(l.height);
        for (int cy = 0; cy < 2; ++cy) {
            for (int cx = 0; cx < 2; ++cx) {
                const float x = static_cast<float>(x0 + cx * (nx - 1)) + 0.5f;
                const float y = static_cast<float>(y0 + cy * (ny - 1)) + 0.5f;
                const float u = 2.0f * x / w - 1.0f, v = 2.0f * y / h - 1.0f;
                if (!Calls::shows(projection_, geometry_, region, u, v)) return false;
            }
        }
        return true;
    }

    Filtering filtering_;
    const Projection& projection_;
    bool continues_;
    PictureGeometry geometry_;
    std::vector<std::array<TexelBounds, kCubeFaces>> bounds_;
    int deepest_ = 0;
    std::uint64_t shape_id_ = 0;
};

} // namespace

std::unique_ptr<Environment> projected_environment(std::shared_ptr<const Texture> texture,
                                                   const ProjectionSettings& settings, Filtering filtering) {
    const Projection& p = *settings.projection;
    if (p.spot == cube_spot && p.spot_in_region == cube_spot_in_region && p.shows == shows_everything) {
        return std::make_unique<ProjectedEnvironment<CubeInline>>(std::move(texture), settings, filtering);
    }
    if (p.spot == fisheye_spot && p.spot_in_region == fisheye_spot_in_region && p.shows == fisheye_shows) {
        return std::make_unique<ProjectedEnvironment<FisheyeInline>>(std::move(texture), settings, filtering);
    }
    return std::make_unique<ProjectedEnvironment<ThroughRow>>(std::move(texture), settings, filtering);
}

const Projection* shaped_like_another(int width, int height) {
    for (const Projection* p : projections()) {
        if (p->shaped_like(width, height)) return p;
    }
    return nullptr;
}

} // namespace korvalx::render
