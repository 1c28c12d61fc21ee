// SPDX-License-Identifier: Apache-2.0
#include "env/image_environment.h"

#include "env/texture_lookup.h"
#include "env/texture_replay.h"

namespace korvalx::render {
namespace {

// The replay first: the trace looks up through it, without adjusting `this`.
class ImageEnvironment final : public TextureReplay, public Environment {
  public:
    ImageEnvironment(std::shared_ptr<const Texture> texture, Filtering filtering, Texels texels)
        : TextureReplay(std::move(texture)), filtering_(filtering), texels_(texels) {}
    Rgba lookup(Dir dir, const Footprint* footprint) const override { return lookup_as_kept(dir, footprint); }
    // Only automatic filtering uses a footprint; lookup_kept ignores one in the other modes.
    bool wants_footprint() const override { return filtering_ == Filtering::automatic; }

    Rgba lookup_kept(Dir dir, const Footprint* footprint, LookupStep& step, ResolvedStep& resolved) const override {
        // Automatic filtering without a footprint falls through to the point lookup, the same path
        // as `off`.
        if (footprint != nullptr && filtering_ == Filtering::automatic) {
            return filtered_lookup(*texture_, dir, *footprint, &step, &resolved, texels_);
        }
        resolved.kind = ResolvedStep::none;
        if (filtering_ == Filtering::nearest) {
            // A nearest lookup records no texels to repeat; `full` marks that the ray itself has
            // to be kept.
            step.kind = LookupStep::full;
            return texels_ == Texels::unread ? kUnreadTexels : nearest_lookup(*texture_, dir);
        }
        return point_lookup(*texture_, dir, &step, texels_, &resolved);
    }
    Rgba repeat(const LookupStep& step) const override { return repeat_step(*texture_, step); }
    void replay(ReplayReader& reader, Rgba* out, std::size_t count) const override { replay_of(*this, reader, out, count); }
    std::uint64_t shape() const override {
        // Width in the high 32 bits, height in the low, so 4096x2048 and 2048x4096 differ. The
        // height goes through uint32 so that no sign bits can spill into the width's half.
        return (static_cast<std::uint64_t>(texture_->width()) << 32) | static_cast<std::uint32_t>(texture_->height());
    }

  private:
    Filtering filtering_;
    Texels texels_;
};

} // namespace

std::unique_ptr<Environment> image_environment(std::shared_ptr<const Texture> texture, Filtering filtering) {
    return std::make_unique<ImageEnvironment>(std::move(texture), filtering, Texels::read);
}

std::unique_ptr<Environment> rehearsal_environment(int width, int height, Filtering filtering, TaskRunner& tasks) {
    // Only the header is filled in, and no pixel memory is allocated here. The environment must
    // therefore be made with Texels::unread, under which a nearest lookup returns kUnreadTexels
    // instead of touching the texture.
    RgbaImage shape_only;
    shape_only.header.width = width;
    shape_only.header.height = height;
    shape_only.header.type = SampleType::u8;
    auto texture = std::make_shared<const Texture>(std::move(shape_only), TransferCurve{}, tasks);
    return std::make_unique<ImageEnvironment>(std::move(texture), filtering, Texels::unread);
}

} // namespace korvalx::render
