/*
 * Renders an image by running a loaded lens shader once or more per pixel on several threads, and
 * answers the calls the shader makes back into this program. render_image shares one RenderJob
 * among its workers; each worker owns a TraceContext, which the exported mi_ functions reach
 * through the render state's host_data. A traced ray becomes an environment lookup, and when that
 * wants differentials the same shader is run again at neighbouring raster positions. Parameters
 * must be set and connected before render_image starts, since the workers read the block without a
 * lock.
 */
#include "renderer.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <thread>

namespace korvalx::render {

// ---------------------------------------------------------------- loading

LoadedShader::LoadedShader(const std::string& path) : path_(path) {
    // The library's mi_* references bind to this executable's exports.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // Throwing from the constructor means the destructor never runs, so dlclose is not given a
    // null handle.
    if (handle_ == nullptr) {
        const char* why = dlerror();
        throw std::runtime_error("--shader " + path + ": cannot load: " + (why ? why : "unknown error"));
    }
}

// Must succeed before shader() or version() is used: both pointers are null until then. A shader
// called "lens" needs the two symbols "lens" and "lens_version".
void LoadedShader::resolve(const std::string& shader_name) {
    shader_ = reinterpret_cast<LensShaderFn>(dlsym(handle_, shader_name.c_str()));
    version_ = reinterpret_cast<VersionFn>(dlsym(handle_, (shader_name + "_version").c_str()));
    if (shader_ == nullptr || version_ == nullptr) {
        throw std::runtime_error("--shader " + path_ + ": does not export " + shader_name + " and " +
                                 shader_name + "_version");
    }
}

// The function pointers point into the library, so this object has to outlive every call through
// them.
LoadedShader::~LoadedShader() { dlclose(handle_); }

// ------------------------------------------------------------ parameters

ParameterRecord::ParameterRecord(const ShaderDeclaration& declaration)
    // At least 4 KiB of zeros: a shader that reads past what its declaration
    // lays out reads zeros, not past the end of the allocation.
    : declaration_(declaration), block_words_(std::max<std::size_t>((declaration.block_size + 3) / 4, 1024)) {
    // Parameters fill the first block_words_ words and their tags start right behind. A 100-byte
    // block needs 25 words but gets 1024, so words_ has 2049 entries and the tags begin at byte
    // 4096.
    words_.assign(block_words_ * 2 + 1, 0);
    connected_.assign(block_words_ + 1, 0);
    for (const ParameterDeclaration& p : declaration.parameters) {
        std::memcpy(reinterpret_cast<char*>(words_.data()) + p.offset, p.default_bytes.data(),
                    p.default_bytes.size());
    }
}

const ParameterDeclaration& ParameterRecord::declared(const std::string& name) const {
    const ParameterDeclaration* p = declaration_.find(name);
    if (p == nullptr) {
        throw std::invalid_argument("unknown parameter '" + name + "'; " + declaration_.name +
                                    " declares " + declaration_.parameter_list());
    }
    return *p;
}

namespace {
std::vector<std::uint8_t> parse_for(const ParameterDeclaration& p, const std::string& value,
                                    const ShaderDeclaration& declaration) {
    try {
        return parse_value(p.type, value);
    } catch (const std::invalid_argument& e) {
        throw std::invalid_argument("parameter '" + p.name + "' (" + type_name(p.type) +
                                    "): " + e.what() + "; " + declaration.name + " declares " +
                                    declaration.parameter_list());
    }
}
} // namespace

// The text is parsed in full before the copy, so a refused value leaves the block as it was.
void ParameterRecord::set(const std::string& name, const std::string& value) {
    const ParameterDeclaration& p = declared(name);
    const std::vector<std::uint8_t> bytes = parse_for(p, value, declaration_);
    std::memcpy(reinterpret_cast<char*>(words_.data()) + p.offset, bytes.data(), bytes.size());
}

// The value goes into connected_, at the same offset it has in the block; the block itself keeps
// its default or what set() wrote. The tag records that this parameter is connected.
void ParameterRecord::connect(const std::string& name, const std::string& value) {
    const ParameterDeclaration& p = declared(name);
    const std::vector<std::uint8_t> bytes = parse_for(p, value, declaration_);
    std::memcpy(reinterpret_cast<char*>(connected_.data()) + p.offset, bytes.data(), bytes.size());
    // The tags sit one block behind the parameters; any non-zero tag marks a
    // connection, and the tag of a vector or colour is beside its first word.
    connection_offset_ = static_cast<std::int32_t>(block_words_ * 4);
    // The constant keeps the tag non-zero even for the parameter at offset 0. With 1024 block
    // words, offset 12 puts 0x4b58000c into word 1027.
    words_[block_words_ + p.offset / 4] = 0x4b580000u + static_cast<std::uint32_t>(p.offset);
}

// Maps an address in the block to the same offset in connected_: a pointer 12 bytes into the block
// comes back as one 12 bytes into connected_. The bytes of parameters never connected are zero
// there.
void* ParameterRecord::connected_value(void* param) {
    char* const start = reinterpret_cast<char*>(words_.data());
    char* const at = static_cast<char*>(param);
    const std::size_t size = declaration_.block_size;
    // Anything that is not a parameter of this block is read where it is.
    if (std::less<const char*>()(at, start) || !std::less<const char*>()(at, start + size)) {
        return param;
    }
    return reinterpret_cast<char*>(connected_.data()) + (at - start);
}

// ------------------------------------------------------------- rendering

namespace {

struct Matrix3 {
    float m[3][3];
    bool identity;
};

// The product is formed in double and rounded to float once at the end. A yaw of 90 degrees takes
// the view direction (0, 0, -1) to (-1, 0, 0), a turn to the left.
Matrix3 camera_to_world(const std::array<double, 3>& degrees) {
    constexpr double kRadians = 3.141592653589793 / 180.0;
    const double yaw = degrees[0] * kRadians, pitch = degrees[1] * kRadians, roll = degrees[2] * kRadians;
    // world = Ry(yaw) * Rx(pitch) * Rz(roll) * camera: roll about the view
    // axis first, then pitch (positive looks up), then yaw (positive turns left).
    const double cy = std::cos(yaw), sy = std::sin(yaw), cp = std::cos(pitch), sp = std::sin(pitch),
                 cr = std::cos(roll), sr = std::sin(roll);
    const double ry[3][3] = {{cy, 0, sy}, {0, 1, 0}, {-sy, 0, cy}};
    const double rx[3][3] = {{1, 0, 0}, {0, cp, -sp}, {0, sp, cp}};
    const double rz[3][3] = {{cr, -sr, 0}, {sr, cr, 0}, {0, 0, 1}};
    double a[3][3] = {}, b[3][3] = {};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) a[i][j] += ry[i][k] * rx[k][j];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) b[i][j] += a[i][k] * rz[k][j];
    Matrix3 out{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) out.m[i][j] = static_cast<float>(b[i][j]);
    // Judged by the angles, not the matrix, so a yaw of 360 still goes through the multiplication.
    // Zero angles let mi_vector_from_camera pass vectors on unchanged.
    out.identity = degrees[0] == 0.0 && degrees[1] == 0.0 && degrees[2] == 0.0;
    return out;
}

struct RenderJob {
    LensShaderFn shader;
    ParameterRecord* parameters;
    Environment* environment;
    Matrix3 rotation;
    Aov aov;
    float sample_spacing; // raster distance between neighbouring samples
    bool differentials;   // the environment filters over a ray's footprint
};

// What the renderer keeps for one render thread; the render state's
// host_data points here.
struct TraceContext {
    const RenderJob* job = nullptr;
    Environment::Thread* lookup = nullptr;
    // Ray differentials are found by probing the shader at neighbouring
    // raster positions; a probe's trace only records its direction.
    bool probing = false;
    // Reset before each probe; the direction below means something only when this is true
    // afterwards.
    bool probe_traced = false;
    Vector3f probe_direction{};
    // The sample being rendered.
    bool traced = false;
    Vector3f dir_camera{};
    std::uint64_t traced_samples = 0;
    // Stays set once any lookup on this thread fails; the worker passes it on when it ends.
    bool lookup_failed = false;
};

TraceContext& context_of(RenderState* state) { return *static_cast<TraceContext*>(state->host_data); }

// Squares in double, because a float component of 1e30 would overflow when squared in single
// precision. The negated comparisons also refuse NaN, which fails every ordinary comparison. Use
// `out` only when this returns true.
bool normalised(const Vector3f& v, Dir& out) {
    const double x = v.x, y = v.y, z = v.z;
    const double length = std::sqrt(x * x + y * y + z * z);
    if (!(length > 0.0) || !(length <= 1e300)) return false;
    out = Dir{static_cast<float>(x / length), static_cast<float>(y / length), static_cast<float>(z / length)};
    return std::isfinite(out.x) && std::isfinite(out.y) && std::isfinite(out.z);
}

// The world direction of the sample `dx`, `dy` away, if the shader traces one.
bool probe(RenderState* state, float dx, float dy, Dir& out) {
    TraceContext& ctx = context_of(state);
    // The copy keeps host_data, so calls from the nested shader run reach this same context, while
    // the shifted raster position stays out of the real sample's state.
    RenderState neighbour = *state;
    neighbour.raster_x += dx;
    neighbour.raster_y += dy;
    // While this is set, mi_trace_eye records the direction and returns. Without it, each probe
    // would start probes of its own and the recursion would not end.
    ctx.probing = true;
    ctx.probe_traced = false;
    ColorRgba scratch{};
    ctx.job->shader(&scratch, &neighbour, ctx.job->parameters->block());
    ctx.probing = false;
    return ctx.probe_traced && normalised(ctx.probe_direction, out);
}

Dir differential(RenderState* state, const Dir& centre, float dx, float dy) {
    Dir other{};
    if (probe(state, dx, dy, other)) {
        return {other.x - centre.x, other.y - centre.y, other.z - centre.z};
    }
    if (probe(state, -dx, -dy, other)) {
        return {centre.x - other.x, centre.y - other.y, centre.z - other.z};
    }
    return {0, 0, 0};
}

} // namespace
} // namespace korvalx::render

using korvalx::render::context_of;
using korvalx::render::TraceContext;

// The renderer functions, exported from the command so the loaded library
// binds to them exactly as it would to the renderer's.
extern "C" __attribute__((visibility("default"))) void* mi_phen_eval(RenderState* state, void* param) {
    return context_of(state).job->parameters->connected_value(param);
}

extern "C" __attribute__((visibility("default"))) Flag mi_vector_from_camera(RenderState* state,
                                                                            Vector3f* result,
                                                                            const Vector3f* input) {
    TraceContext& ctx = context_of(state);
    const Vector3f in = *input; // result and input may be the same vector
    // Kept before the rotation, so the direction output is in camera space whatever the camera
    // angles. A probe leaves the real sample's value alone.
    if (!ctx.probing) ctx.dir_camera = in;
    const korvalx::render::Matrix3& r = ctx.job->rotation;
    if (r.identity) {
        *result = in;
    } else {
        *result = Vector3f{r.m[0][0] * in.x + r.m[0][1] * in.y + r.m[0][2] * in.z,
                           r.m[1][0] * in.x + r.m[1][1] * in.y + r.m[1][2] * in.z,
                           r.m[2][0] * in.x + r.m[2][1] * in.y + r.m[2][2] * in.z};
    }
    return 1;
}

extern "C" __attribute__((visibility("default"))) Flag mi_trace_eye(ColorRgba* result,
                                                                   RenderState* state,
                                                                   const Vector3f*,
                                                                   const Vector3f* direction) {
    using namespace korvalx::render;
    TraceContext& ctx = context_of(state);
    // A probe counts as no traced sample and makes no lookup. Reporting success lets the shader
    // finish as it would for a real ray.
    if (ctx.probing) {
        ctx.probe_traced = true;
        ctx.probe_direction = *direction;
        *result = ColorRgba{0, 0, 0, 0};
        return 1;
    }
    // Set before the direction is checked, so a degenerate ray counts as traced too.
    ctx.traced = true;
    ++ctx.traced_samples;
    Dir dir{};
    // A degenerate ray sees nothing; it must not reach the lookup.
    if (!normalised(*direction, dir)) {
        *result = ColorRgba{0, 0, 0, 0};
        return 0;
    }
    // Here the environment is not read; render_image replaces the shader's colour with the
    // recorded camera direction.
    if (ctx.job->aov == Aov::direction) {
        *result = ColorRgba{0, 0, 0, 1};
        return 1;
    }
    Dir d_dx{0, 0, 0}, d_dy{0, 0, 0};
    // Costs two to four more shader runs for this sample, one or two for each raster axis.
    if (ctx.job->differentials) {
        const float step = ctx.job->sample_spacing;
        d_dx = differential(state, dir, step, 0.0f);
        d_dy = differential(state, dir, 0.0f, step);
    }
    Rgb colour{0, 0, 0};
    // The shader has no way to pass this failure on, so it is only noted; rendering goes on and
    // render_image throws once the threads are done.
    if (!ctx.lookup->lookup(dir, d_dx, d_dy, colour)) {
        ctx.lookup_failed = true;
    }
    *result = ColorRgba{colour[0], colour[1], colour[2], 1.0f};
    return 1;
}

namespace korvalx::render {
namespace {

std::uint64_t mix(std::uint64_t x) {
    // splitmix64: a fixed, platform-independent hash for the jitter.
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// Keeps the top 24 bits, which a float holds exactly, so the result is at least 0 and never
// reaches 1. The largest is 16777215 / 16777216, and a jittered sample therefore does not round up
// here into the next cell.
float unit_float(std::uint64_t bits) { return static_cast<float>(bits >> 40) * (1.0f / 16777216.0f); }

constexpr int kTile = 32;
// Fixed, so that repeated renders get the same jitter.
constexpr std::uint64_t kSeed = 0x6b6f7276614c5831ull;

} // namespace

std::vector<float> render_image(LensShaderFn shader, ParameterRecord& parameters,
                                Environment& environment, const RenderSettings& settings,
                                RenderStats& stats) {
    const int width = settings.width, height = settings.height, spp = settings.spp;
    // Splits the pixel into a grid with at least spp cells, one sample to a cell. 16 samples give
    // 4 by 4; 5 samples give 3 across and 2 down, with one cell left empty.
    const int strata_x = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(spp))));
    const int strata_y = (spp + strata_x - 1) / strata_x;
    const RenderJob job{shader, &parameters, &environment, camera_to_world(settings.rotate_degrees),
                        settings.aov, spp == 1 ? 1.0f : 1.0f / static_cast<float>(strata_x),
                        environment.wants_differentials()};

    // The offset is copied here, so a connect() made later would not reach the shader.
    const ShaderRecord shader_record{parameters.connection_offset()};
    const CameraRecord camera{width, height};
    std::vector<float> image(static_cast<std::size_t>(width) * height * 4, 0.0f);

    // Rounded up, so a partial tile covers the rest: a width of 100 gives 4 tiles, the last 4
    // pixels wide. The pixel loops clip to the image.
    const int tiles_x = (width + kTile - 1) / kTile, tiles_y = (height + kTile - 1) / kTile;
    const int tile_count = tiles_x * tiles_y;
    // A stride near the golden section of the tile count, coprime with it.
    std::int64_t tile_stride = std::max(1, static_cast<int>(tile_count * 0.6180339887));
    while (std::gcd<std::int64_t>(tile_stride, tile_count) != 1) ++tile_stride;
    std::atomic<int> next_tile{0}, tiles_done{0};
    std::atomic<std::uint64_t> traced{0};
    std::atomic<bool> failed{false};

    // Captures this function's locals by reference, so the threads have to be joined before it
    // returns. The context and the lookup object belong to one thread and need no lock.
    auto worker = [&] {
        TraceContext ctx;
        ctx.job = &job;
        const std::unique_ptr<Environment::Thread> lookup = environment.make_thread();
        ctx.lookup = lookup.get();
        // The atomic increment gives each number to one worker, and a stride coprime with the
        // count turns the numbers into every tile exactly once. With 16 tiles the stride is 9, and
        // the order begins 0, 9, 2, 11.
        for (int handed = next_tile++; handed < tile_count; handed = next_tile++) {
            // Tiles are handed out far apart, so that threads working at the
            // same moment read different parts of the environment's cache.
            const int tile = static_cast<int>((static_cast<std::int64_t>(handed) * tile_stride) % tile_count);
            const int x0 = (tile % tiles_x) * kTile, y0 = (tile / tiles_x) * kTile;
            for (int raster_row = y0; raster_row < std::min(y0 + kTile, height); ++raster_row) {
                for (int column = x0; column < std::min(x0 + kTile, width); ++column) {
                    float sum[4] = {0, 0, 0, 0};
                    const std::uint64_t pixel = static_cast<std::uint64_t>(raster_row) * width + column;
                    for (int s = 0; s < spp; ++s) {
                        float raster_x = column + 0.5f, raster_y = raster_row + 0.5f;
                        if (spp > 1) {
                            // The jitter depends only on the pixel and the sample number, not on
                            // which thread renders the tile. Hash inputs of different pixels stay
                            // distinct while spp is at most 1024.
                            const std::uint64_t h = mix(kSeed ^ mix(pixel * 1024u + s));
                            // With 4 samples in a 2 by 2 grid, sample 3 falls in cell (1, 1): half
                            // a pixel plus up to another half along each axis.
                            raster_x = column + ((s % strata_x) + unit_float(h)) / strata_x;
                            raster_y = raster_row + ((s / strata_x) + unit_float(mix(h))) / strata_y;
                        }
                        RenderState state{&shader_record, &camera, raster_x, raster_y, {0, 0, 0}, &ctx};
                        // dir_camera still holds an earlier sample's value, so this flag decides
                        // whether it may be used.
                        ctx.traced = false;
                        ColorRgba colour{0, 0, 0, 0};
                        job.shader(&colour, &state, parameters.block());
                        if (job.aov == Aov::direction) {
                            colour = ctx.traced ? ColorRgba{ctx.dir_camera.x, ctx.dir_camera.y,
                                                            ctx.dir_camera.z, 1.0f}
                                                : ColorRgba{0, 0, 0, 0};
                        }
                        sum[0] += colour.r;
                        sum[1] += colour.g;
                        sum[2] += colour.b;
                        sum[3] += colour.a;
                    }
                    // Images are stored top row first; raster y grows upward.
                    float* out = &image[(static_cast<std::size_t>(height - 1 - raster_row) * width + column) * 4];
                    // Tiles do not overlap, so workers write to separate pixels and the image
                    // needs no lock. In an image 100 rows high, raster row 0 lands in stored row
                    // 99.
                    for (int c = 0; c < 4; ++c) out[c] = spp == 1 ? sum[c] : sum[c] / static_cast<float>(spp);
                }
            }
            // Counts finished tiles, unlike next_tile, which also counts those still being worked
            // on and runs past the total as workers stop.
            ++tiles_done;
        }
        // Added once per thread, which spares the workers a shared atomic update for each sample.
        traced += ctx.traced_samples;
        if (ctx.lookup_failed) failed = true;
    };

    // hardware_concurrency may return 0 when the number is not known.
    unsigned thread_count = settings.threads > 0 ? static_cast<unsigned>(settings.threads)
                                                 : std::max(1u, std::thread::hardware_concurrency());
    // More threads than tiles would find nothing to do: a 64 by 32 image has 2 tiles and gets at
    // most 2 threads.
    thread_count = std::min<unsigned>(thread_count, static_cast<unsigned>(tile_count));
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < thread_count; ++t) threads.emplace_back(worker);

    const bool show_progress = settings.progress && isatty(STDERR_FILENO);
    auto draw_progress = [&](int done) {
        constexpr int kWidth = 40;
        char bar[kWidth + 1];
        // Integer division rounds down, so the bar fills only at the end: 3 of 8 tiles show 15
        // marks and 37%.
        const int filled = kWidth * done / tile_count;
        for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
        bar[kWidth] = '\0';
        std::fprintf(stderr, "\rrendering [%s] %3d%%", bar, 100 * done / tile_count);
    };
    while (show_progress && tiles_done.load() < tile_count) {
        draw_progress(tiles_done.load());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // After the joins the image, the sample count and the failure flag are final and can be read
    // here.
    for (std::thread& t : threads) t.join();
    if (show_progress) {
        draw_progress(tile_count);
        std::fputc('\n', stderr);
    }

    // Taken after the joins, so with the progress bar on it can include the rest of a 100 ms
    // sleep.
    stats.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stats.traced_samples = traced.load();
    // A failed lookup does not stop the other tiles; the finished image is dropped here in favour
    // of the environment's own message, if it has one.
    if (failed) {
        std::string why = environment.error();
        throw std::runtime_error(why.empty() ? "environment lookup failed" : why);
    }
    return image;
}

} // namespace korvalx::render
