#include "environment.h"

#include <OpenImageIO/imageio.h>
#include <OpenImageIO/texture.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>

namespace korvalx::render {
namespace {

class ImageEnvironment final : public Environment {
  public:
    ImageEnvironment(const std::string& path, bool build_mip_levels, bool has_mip_levels)
        : path_(path), filename_(path), system_(OIIO::TextureSystem::create(/*shared=*/false)),
          mip_levels_(build_mip_levels || has_mip_levels) {
        // MIP levels for plain scanline images (PNG, JPEG) are built in memory
        // on one thread, which costs more than the render; files that have
        // their own levels (tiled EXR, .tx) are filtered with them either way.
        system_->attribute("automip", build_mip_levels ? 1 : 0);
        system_->attribute("autotile", 0);
        system_->attribute("gray_to_rgb", 1);
        system_->attribute("max_memory_MB", 4096.0f);
        handle_ = system_->get_texture_handle(filename_);
    }
    ~ImageEnvironment() override { OIIO::TextureSystem::destroy(system_); }

    class ImageThread final : public Thread {
      public:
        explicit ImageThread(ImageEnvironment& env)
            : env_(env), perthread_(env.system_->create_thread_info()) {}
        ~ImageThread() override { env_.system_->destroy_thread_info(perthread_); }
        bool lookup(Dir dir, Dir d_dx, Dir d_dy, Rgb& colour) override {
            // The texture system's latlong maps face +z at their centre and
            // +x towards their left edge; ours face -z and +x to the right.
            const Dir r{-dir.x, dir.y, -dir.z};
            const Dir drdx{-d_dx.x, d_dx.y, -d_dx.z};
            const Dir drdy{-d_dy.x, d_dy.y, -d_dy.z};
            OIIO::TextureOpt options;
            // Trilinear MIP filtering over the ray's footprint: smooth where
            // the picture shrinks the image, and cheap enough per sample.
            options.mipmode = OIIO::TextureOpt::MipModeTrilinear;
            options.interpmode = OIIO::TextureOpt::InterpBilinear;
            return env_.system_->environment(env_.handle_, perthread_, options, r, drdx, drdy, 3,
                                             colour.data());
        }

      private:
        ImageEnvironment& env_;
        OIIO::TextureSystem::Perthread* perthread_;
    };

    std::unique_ptr<Thread> make_thread() override { return std::make_unique<ImageThread>(*this); }
    // Without MIP levels every footprint reads the full-size image.
    bool wants_differentials() const override { return mip_levels_; }
    bool prepare() override {
        // Lookups of every footprint from the whole sphere down to a point
        // read the image and build each MIP level now, on one thread.
        const std::unique_ptr<Thread> thread = make_thread();
        Rgb colour{};
        bool ok = true;
        for (float footprint = 2.0f; mip_levels_ && footprint > 1e-6f; footprint *= 0.5f) {
            ok = thread->lookup(Dir{0, 0, -1}, Dir{footprint, 0, 0}, Dir{0, footprint, 0}, colour) && ok;
        }
        ok = thread->lookup(Dir{0, 0, -1}, Dir{0, 0, 0}, Dir{0, 0, 0}, colour) && ok;
        // A damaged file can still answer lookups (with black); its errors
        // are queued instead.
        error_ = system_->geterror();
        return ok && error_.empty();
    }
    std::string error() override {
        std::string message = error_.empty() ? system_->geterror() : error_;
        // Keep the first line: the library stacks one message per attempt.
        message = message.substr(0, message.find('\n'));
        return message.empty() ? std::string() : path_ + ": " + message;
    }

  private:
    std::string path_;
    OIIO::ustring filename_;
    OIIO::TextureSystem* system_;
    OIIO::TextureSystem::TextureHandle* handle_ = nullptr;
    bool mip_levels_;
    std::string error_;
};

// Procedural, so antialiasing comes from --spp rather than a footprint.
class CalibrationSky final : public Environment {
  public:
    class SkyThread final : public Thread {
      public:
        bool lookup(Dir d, Dir, Dir, Rgb& colour) override {
            constexpr float kPi = 3.14159265358979f;
            constexpr float kDegree = kPi / 180.0f;
            const float latitude = std::asin(std::clamp(d.y, -1.0f, 1.0f));
            // 0 at the front (-z), growing towards the right (+x).
            const float longitude = std::atan2(d.x, -d.z);

            // Sky above the horizon, ground below.
            Rgb c = latitude >= 0.0f ? Rgb{0.35f + 0.25f * d.y, 0.55f + 0.2f * d.y, 0.85f}
                                     : Rgb{0.45f, 0.38f + 0.1f * d.y, 0.3f};
            // Grid lines every 15 degrees, of constant angular width.
            const float line = 0.35f * kDegree;
            const float lat_step = 15.0f * kDegree;
            const float lat_off = std::fabs(latitude - lat_step * std::round(latitude / lat_step));
            const float lon_off = std::fabs(longitude - lat_step * std::round(longitude / lat_step)) *
                                  std::cos(latitude);
            if (lat_off < line || lon_off < line) c = Rgb{0.1f, 0.1f, 0.12f};
            if (std::fabs(latitude) < 2.0f * line) c = Rgb{1.0f, 1.0f, 1.0f};

            struct Marker {
                Dir axis;
                Rgb colour;
            };
            static const Marker kMarkers[] = {
                {{0, 0, -1}, {0.1f, 0.9f, 0.1f}}, // front
                {{0, 0, 1}, {0.9f, 0.1f, 0.9f}},  // back
                {{1, 0, 0}, {0.95f, 0.1f, 0.1f}}, // right
                {{-1, 0, 0}, {0.1f, 0.9f, 0.9f}}, // left
                {{0, 1, 0}, {1.0f, 0.9f, 0.1f}},  // up
                {{0, -1, 0}, {0.1f, 0.2f, 0.95f}}, // down
            };
            for (const Marker& m : kMarkers) {
                const float cosine = d.x * m.axis.x + d.y * m.axis.y + d.z * m.axis.z;
                if (cosine > std::cos(8.0f * kDegree)) {
                    // A disc with a dark ring, so it reads on any background.
                    c = cosine > std::cos(6.5f * kDegree) ? m.colour : Rgb{0.0f, 0.0f, 0.0f};
                }
            }
            colour = c;
            return true;
        }
    };
    std::unique_ptr<Thread> make_thread() override { return std::make_unique<SkyThread>(); }
    bool wants_differentials() const override { return false; }
    std::string error() override { return {}; }
};

} // namespace

std::unique_ptr<Environment> open_image_environment(const std::string& path, MipLevels mip,
                                                    int output_width) {
    auto input = OIIO::ImageInput::open(path);
    if (!input) {
        std::string why = OIIO::geterror();
        if (why.empty()) why = "not a readable image";
        throw std::runtime_error("--env " + path + ": " + why);
    }
    const OIIO::ImageSpec& spec = input->spec();
    if (spec.width < 2 || spec.height < 1 || spec.nchannels < 1) {
        throw std::runtime_error("--env " + path + ": image is too small for an environment (" +
                                 std::to_string(spec.width) + "x" + std::to_string(spec.height) + ")");
    }
    const bool has_mip_levels = input->seek_subimage(0, 1);
    input->close();
    // A 360-degree image as wide as twice a 180-degree picture has about the
    // picture's density; wider, and the picture shrinks it.
    const int width = spec.width;
    const bool build = !has_mip_levels && mip != MipLevels::off &&
                       (mip == MipLevels::on || width > 2 * output_width);
    return std::make_unique<ImageEnvironment>(path, build, has_mip_levels && mip != MipLevels::off);
}

std::unique_ptr<Environment> calibration_sky() { return std::make_unique<CalibrationSky>(); }

} // namespace korvalx::render
