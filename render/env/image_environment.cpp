#include "image_environment.h"

#include "texture_lookup.h"

namespace korvalx::render {
namespace {

class ImageEnvironment final : public Environment {
  public:
    ImageEnvironment(std::shared_ptr<const Texture> texture, Filtering filtering)
        : texture_(std::move(texture)), filtering_(filtering) {}
    Rgba lookup(Dir dir, const Footprint* footprint) const override {
        if (footprint != nullptr && filtering_ == Filtering::automatic) {
            return filtered_lookup(*texture_, dir, *footprint);
        }
        if (filtering_ == Filtering::nearest) return nearest_lookup(*texture_, dir);
        return point_lookup(*texture_, dir);
    }
    bool wants_footprint() const override { return filtering_ == Filtering::automatic; }

  private:
    std::shared_ptr<const Texture> texture_;
    Filtering filtering_;
};

} // namespace

std::unique_ptr<Environment> image_environment(std::shared_ptr<const Texture> texture, Filtering filtering) {
    return std::make_unique<ImageEnvironment>(std::move(texture), filtering);
}

} // namespace korvalx::render
