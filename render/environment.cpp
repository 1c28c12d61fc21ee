#include "environment.h"

#include <OpenImageIO/imagecache.h>
#include <OpenImageIO/imageio.h>
#include <OpenImageIO/texture.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace korvalx::render {
namespace {

// One texture system with its own cache: a lookup marks the cache's file
// record as used, so threads that share one cache contend on it.
struct TextureContext {
    OIIO::ImageCache* cache = OIIO::ImageCache::create(/*shared=*/false);
    OIIO::TextureSystem* system = OIIO::TextureSystem::create(/*shared=*/false, cache);
    OIIO::TextureSystem::TextureHandle* handle = nullptr;
    TextureContext() = default;
    TextureContext(const TextureContext&) = delete;
    TextureContext& operator=(const TextureContext&) = delete;
    ~TextureContext() {
        OIIO::TextureSystem::destroy(system);
        OIIO::ImageCache::destroy(cache);
    }
};

// The pixels of a scanline image and its MIP levels, read once and shared
// read-only by every render thread's cache. Stored tile after tile, each
// tile whole (the cache reads tiles that overhang the right and bottom
// edges), because a cache that does not copy a tile reads it contiguously.
struct PreloadedLevel {
    int width = 0, height = 0, tiles_x = 0, tiles_y = 0, channels = 0, tile = 0;
    std::vector<float> pixels;               // float, for building the next level
    std::vector<unsigned char> native;       // the file's pixel type, for the cache
    std::size_t tile_bytes = 0;
    float* tile_start(int tx, int ty) {
        return &pixels[(static_cast<std::size_t>(ty) * tiles_x + tx) * tile * tile * channels];
    }
    float* at(int x, int y) {
        return tile_start(x / tile, y / tile) + ((y % tile) * tile + (x % tile)) * channels;
    }
    const float* at(int x, int y) const { return const_cast<PreloadedLevel*>(this)->at(x, y); }
};

class ImageEnvironment final : public Environment {
  public:
    ImageEnvironment(const std::string& path, bool build_mip_levels, bool has_mip_levels, bool tiled)
        : path_(path), filename_(path), mip_levels_(build_mip_levels || has_mip_levels),
          build_mip_levels_(build_mip_levels), preload_(!tiled) {}

    class ImageThread final : public Thread {
      public:
        explicit ImageThread(TextureContext& context)
            : context_(context), perthread_(context.system->create_thread_info()) {
            // Trilinear MIP filtering over the ray's footprint: smooth where
            // the picture shrinks the image, and cheap enough per sample.
            options_.mipmode = OIIO::TextureOpt::MipModeTrilinear;
            options_.interpmode = OIIO::TextureOpt::InterpBilinear;
        }
        ~ImageThread() override { context_.system->destroy_thread_info(perthread_); }
        bool lookup(Dir dir, Dir d_dx, Dir d_dy, Rgb& colour) override {
            // The texture system's latlong maps face +z at their centre and
            // +x towards their left edge; ours face -z and +x to the right.
            const Dir r{-dir.x, dir.y, -dir.z};
            const Dir drdx{-d_dx.x, d_dx.y, -d_dx.z};
            const Dir drdy{-d_dy.x, d_dy.y, -d_dy.z};
            return context_.system->environment(context_.handle, perthread_, options_, r, drdx, drdy, 3,
                                                colour.data());
        }

      private:
        TextureContext& context_;
        OIIO::TextureSystem::Perthread* perthread_;
        OIIO::TextureOpt options_;
    };

    std::unique_ptr<Thread> make_thread() override {
        if (!preload_) return std::make_unique<ImageThread>(shared_context());
        // Each thread its own cache over the same preloaded pixels.
        std::lock_guard<std::mutex> lock(contexts_mutex_);
        contexts_.push_back(make_context());
        return std::make_unique<ImageThread>(*contexts_.back());
    }

    // Without MIP levels every footprint reads the full-size image.
    bool wants_differentials() const override { return mip_levels_; }

    bool prepare() override {
        if (preload_ && !preload()) return false;
        // Lookups of every footprint from the whole sphere down to a point
        // read the file (or check the preloaded tiles) on one thread now.
        const std::unique_ptr<Thread> thread = make_thread();
        Rgb colour{};
        bool ok = true;
        for (float footprint = 2.0f; mip_levels_ && footprint > 1e-6f; footprint *= 0.5f) {
            ok = thread->lookup(Dir{0, 0, -1}, Dir{footprint, 0, 0}, Dir{0, footprint, 0}, colour) && ok;
        }
        ok = thread->lookup(Dir{0, 0, -1}, Dir{0, 0, 0}, Dir{0, 0, 0}, colour) && ok;
        // A damaged file can still answer lookups (with black); its errors
        // are queued instead.
        if (error_.empty()) error_ = collect_errors();
        return ok && error_.empty();
    }

    std::string error() override {
        std::string message = error_.empty() ? collect_errors() : error_;
        // Keep the first line: the library stacks one message per attempt.
        if (const std::size_t newline = message.find('\n'); newline != std::string::npos) message.resize(newline);
        return message.empty() ? std::string() : path_ + ": " + message;
    }

  private:
    static constexpr int kTile = 32;

    std::unique_ptr<TextureContext> make_context() {
        auto context = std::make_unique<TextureContext>();
        context->cache->attribute("autotile", preload_ ? kTile : 0);
        context->cache->attribute("automip", build_mip_levels_ ? 1 : 0);
        context->cache->attribute("max_memory_MB", 1.0e6f); // preloaded tiles must stay
        context->system->attribute("gray_to_rgb", 1);
        context->handle = context->system->get_texture_handle(filename_);
        if (preload_) {
            for (std::size_t level = 0; level < levels_.size(); ++level) {
                PreloadedLevel& l = levels_[level];
                for (int ty = 0; ty < l.tiles_y; ++ty) {
                    for (int tx = 0; tx < l.tiles_x; ++tx) {
                        const std::size_t tile_index = static_cast<std::size_t>(ty) * l.tiles_x + tx;
                        context->cache->add_tile(filename_, 0, static_cast<int>(level), tx * kTile, ty * kTile, 0,
                                                 0, -1, native_type_, &l.native[tile_index * l.tile_bytes],
                                                 OIIO::AutoStride, OIIO::AutoStride, OIIO::AutoStride,
                                                 /*copy=*/false);
                    }
                }
            }
        }
        return context;
    }

    TextureContext& shared_context() {
        std::lock_guard<std::mutex> lock(contexts_mutex_);
        if (contexts_.empty()) contexts_.push_back(make_context());
        return *contexts_.front();
    }

    std::string collect_errors() {
        std::lock_guard<std::mutex> lock(contexts_mutex_);
        std::string message;
        for (const auto& c : contexts_) {
            if (message.empty()) message = c->system->geterror();
        }
        return message;
    }

    // Reads the whole image once; levels below the first are 2x2 box
    // averages of the one above, sized as the cache expects them.
    bool preload() {
        auto input = OIIO::ImageInput::open(path_);
        if (!input) {
            error_ = OIIO::geterror();
            return false;
        }
        const OIIO::ImageSpec header = input->spec_dimensions(0, 0);
        channels_ = header.nchannels;
        native_type_ = header.format;
        if (!header.channelformats.empty()) {
            preload_ = false; // mixed channel types: the cache reads the file itself
            return true;
        }
        // The cache's view of the file: its tile size and the level sizes.
        // No tiles are preloaded yet, so this context shows the cache's own view.
        const std::unique_ptr<TextureContext> probe = make_context();
        OIIO::ImageSpec level_spec;
        for (int level = 0; probe->cache->get_imagespec(filename_, level_spec, 0, level); ++level) {
            if (level_spec.tile_width != kTile || level_spec.nchannels != channels_) {
                preload_ = false; // the cache reads this file itself
                levels_.clear();
                return true;
            }
            PreloadedLevel l;
            l.width = level_spec.width;
            l.height = level_spec.height;
            l.tile = kTile;
            l.channels = channels_;
            l.tiles_x = (l.width + kTile - 1) / kTile;
            l.tiles_y = (l.height + kTile - 1) / kTile;
            // The cache keeps tiles it does not copy in the file's own type.
            const std::size_t pixel_bytes = channels_ * native_type_.size();
            l.tile_bytes = static_cast<std::size_t>(kTile) * kTile * pixel_bytes;
            l.native.assign(l.tile_bytes * l.tiles_x * l.tiles_y, 0);
            const std::size_t values = l.native.size() / native_type_.size();
            if (level == 0) {
                std::vector<unsigned char> rows(static_cast<std::size_t>(l.width) * l.height * pixel_bytes);
                const bool read = input->read_image(0, 0, 0, channels_, native_type_, rows.data());
                if (!read || input->has_error()) {
                    error_ = input->geterror();
                    if (error_.empty()) error_ = "cannot read pixels";
                    return false;
                }
                for (int y = 0; y < l.height; ++y) {
                    for (int tx = 0; tx < l.tiles_x; ++tx) {
                        const int x = tx * kTile, run = std::min(kTile, l.width - x);
                        const std::size_t tile_index = static_cast<std::size_t>(y / kTile) * l.tiles_x + tx;
                        std::memcpy(&l.native[tile_index * l.tile_bytes + (y % kTile) * kTile * pixel_bytes],
                                    &rows[(static_cast<std::size_t>(y) * l.width + x) * pixel_bytes], run * pixel_bytes);
                    }
                }
                if (build_mip_levels_) {
                    l.pixels.resize(values);
                    OIIO::convert_pixel_values(native_type_, l.native.data(), OIIO::TypeDesc::FLOAT, l.pixels.data(),
                                               static_cast<int>(values));
                }
            } else {
                l.pixels.assign(values, 0.0f);
                halve(levels_.back(), l);
                OIIO::convert_pixel_values(OIIO::TypeDesc::FLOAT, l.pixels.data(), native_type_, l.native.data(),
                                           static_cast<int>(values));
            }
            levels_.push_back(std::move(l));
            if (!build_mip_levels_) break;
        }
        if (levels_.empty()) {
            error_ = probe->cache->geterror();
            return false;
        }
        return true;
    }

    void halve(const PreloadedLevel& src, PreloadedLevel& out) const {
        const int c_count = channels_;
        for (int y = 0; y < out.height; ++y) {
            const int y0 = std::min(2 * y, src.height - 1), y1 = std::min(2 * y + 1, src.height - 1);
            for (int x = 0; x < out.width; ++x) {
                const int x0 = std::min(2 * x, src.width - 1), x1 = std::min(2 * x + 1, src.width - 1);
                const float *a = src.at(x0, y0), *b = src.at(x1, y0), *c = src.at(x0, y1), *d = src.at(x1, y1);
                float* o = out.at(x, y);
                for (int ch = 0; ch < c_count; ++ch) o[ch] = 0.25f * (a[ch] + b[ch] + c[ch] + d[ch]);
            }
        }
    }

    std::string path_;
    OIIO::ustring filename_;
    bool mip_levels_;
    bool build_mip_levels_;
    bool preload_;
    int channels_ = 0;
    OIIO::TypeDesc native_type_;
    std::vector<PreloadedLevel> levels_;
    std::mutex contexts_mutex_;
    std::vector<std::unique_ptr<TextureContext>> contexts_;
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
    // The first level's size, channels and tiling, copied before any seek.
    const OIIO::ImageSpec header = input->spec_dimensions(0, 0);
    if (header.width < 2 || header.height < 1 || header.nchannels < 1) {
        throw std::runtime_error("--env " + path + ": image is too small for an environment (" +
                                 std::to_string(header.width) + "x" + std::to_string(header.height) + ")");
    }
    const bool tiled = header.tile_width > 0;
    const bool has_mip_levels = input->seek_subimage(0, 1);
    input->close();
    // A 360-degree image as wide as twice a 180-degree picture has about the
    // picture's density; wider, and the picture shrinks it.
    const bool build = !has_mip_levels && mip != MipLevels::off &&
                       (mip == MipLevels::on || header.width > 2 * output_width);
    return std::make_unique<ImageEnvironment>(path, build, has_mip_levels && mip != MipLevels::off, tiled);
}

std::unique_ptr<Environment> calibration_sky() { return std::make_unique<CalibrationSky>(); }

} // namespace korvalx::render
