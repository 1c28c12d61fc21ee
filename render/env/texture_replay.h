// SPDX-License-Identifier: Apache-2.0
// The replay of an environment that looks its texels up in one texture:
// kept boxes and grids read that texture's texels again, and a picture's
// kept reach is made ready in it. The environment says how it makes and
// repeats its own steps.
#ifndef KORVALX_RENDER_ENV_TEXTURE_REPLAY_H
#define KORVALX_RENDER_ENV_TEXTURE_REPLAY_H

#include "env/replay_kernels.h"
#include "env/replay_source.h"
#include "env/texture.h"
#include "env/texture_lookup.h"

#include <memory>
#include <utility>

namespace korvalx::render {

class TextureReplay : public ReplaySource {
  public:
    explicit TextureReplay(std::shared_ptr<const Texture> texture) : texture_(std::move(texture)) {}

    Rgba repeat_box(const BoxTexels& box) const override { return korvalx::render::repeat_box(*texture_, box); }
    Rgba repeat_grid(const TexelGrid& grid) const override { return korvalx::render::repeat_grid(*texture_, grid); }
    Rgba repeat_polar(int level, const unsigned char* xy) const override {
        return korvalx::render::repeat_polar(*texture_, level, xy);
    }
    Rgba repeat_tap(const BilinearTap& tap) const override { return korvalx::render::repeat_tap(*texture_, tap); }
    Rgba repeat_taps(int level, bool mean, int count, float scale, const unsigned char* taps) const override {
        return korvalx::render::repeat_taps(*texture_, level, mean, count, scale, taps);
    }
    void prepare_levels(const KeptReach& reach) const override {
        for (int k = 1; k <= reach.deepest_level && k < texture_->level_count(); ++k) texture_->level(k);
        // Replays read level 0 in its float form, made here on every thread
        // rather than by the first tile that needs it, and only the rows
        // they read (a dome master's half of the panorama).
        texture_->replay_base(reach.first_row, reach.last_row);
    }

  protected:
    // The lookup of a still: the texels resolved on the way, as a kept
    // lookup resolves them, so that a still and a sequence's frame agree.
    Rgba lookup_as_kept(Dir dir, const Footprint* footprint) const {
        LookupStep step;
        ResolvedStep resolved;
        return lookup_kept(dir, footprint, step, resolved);
    }
    // The replay of `environment`, which is this source's.
    void replay_of(const Environment& environment, ReplayReader& reader, Rgba* out, std::size_t count) const {
        replay_lookups(*texture_, environment, *this, reader, out, count);
    }

    std::shared_ptr<const Texture> texture_;
};

} // namespace korvalx::render

#endif
