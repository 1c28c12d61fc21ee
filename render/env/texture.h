// SPDX-License-Identifier: Apache-2.0
// An environment image and its MIP pyramid. Level 0 is the image as read,
// in the file's own sample type (so a PNG costs four bytes a pixel, not
// sixteen); every level above is float, linear and premultiplied, each
// texel the 2x2 box average of the level below, built the first time a
// lookup needs it.
#ifndef KORVALX_RENDER_ENV_TEXTURE_H
#define KORVALX_RENDER_ENV_TEXTURE_H

#include "io/colour.h"
#include "env/environment.h"
#include "io/image.h"

#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

namespace korvalx::render {

// How a level's stored values become linear, premultiplied RGBA. Levels
// above the first are stored that way already.
struct TexelDecode {
    const float* colour_table = nullptr; // integer and half types: code -> linear
    float alpha_scale = 1.0f;            // integer types: 1 / max code
    bool premultiply = false;            // colour is stored unassociated
};

struct TextureLevel {
    int width = 0, height = 0;
    SampleType type = SampleType::f32;
    const unsigned char* data = nullptr;
    std::size_t row_bytes = 0;
    TexelDecode decode;
    // Level-0 texels per texel of this level, across and down.
    float scale_x = 1.0f, scale_y = 1.0f;
};

class Texture {
  public:
    // `image` is level 0 as read (RGBA of its type). Integer images are
    // decoded through `curve` on lookup; float images must already be
    // linear. `tasks` builds the levels above and must outlive the texture.
    Texture(RgbaImage image, const TransferCurve& curve, TaskRunner& tasks);
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;

    int width() const { return levels_[0].width; }
    int height() const { return levels_[0].height; }
    int level_count() const { return static_cast<int>(levels_.size()); }
    // The rows of level `index`, known before the level is built.
    int level_height(int index) const { return levels_[static_cast<std::size_t>(index)].height; }
    // Level `index`'s size and scale, without building it (its data may
    // not be there yet).
    const TextureLevel& level_layout(int index) const { return levels_[static_cast<std::size_t>(index)]; }
    // Level `index`, built first if no lookup has needed it yet. Safe to
    // call from any number of threads. Level 0 is the image itself, asked
    // for by nearly every lookup: inline, without the once-flag.
    const TextureLevel& level(int index) const { return index == 0 ? levels_[0] : built_level(index); }
    // Level 0 as linear, premultiplied float: the form a replayed lookup
    // reads fastest, one load a texel instead of a table lookup a channel.
    // Exactly the values level 0's own reader gives, so that whichever a
    // lookup reads, the bits are the same. Made the first time it is asked
    // for (safe from any thread), with the rows from `first_row` to
    // `last_row` (clamped to the image; the others are not to be read);
    // level 0 itself when that is float and premultiplied already, or when
    // the copy would pass kMostReplayBaseBytes.
    const TextureLevel& replay_base(int first_row = 0, int last_row = std::numeric_limits<int>::max()) const;
    static constexpr std::size_t kMostReplayBaseBytes = std::size_t{512} << 20;
    const ImageHeader& header() const { return image_.header; }
    // Lets the process leave without freeing the pixels.
    void abandon();

  private:
    const TextureLevel& built_level(int index) const;
    void build(std::size_t index) const;

    RgbaImage image_;
    std::shared_ptr<const DecodeTable> table_;
    TaskRunner& tasks_;
    mutable std::vector<TextureLevel> levels_;
    mutable std::vector<PixelMemory> level_memory_;
    mutable std::unique_ptr<std::once_flag[]> built_;
    mutable std::once_flag replay_base_built_;
    mutable TextureLevel replay_base_;
    mutable PixelMemory replay_base_memory_;
};

// Half-precision bits to float, exactly.
float half_to_float(std::uint16_t bits);

} // namespace korvalx::render

#endif
