// SPDX-License-Identifier: Apache-2.0
// Drives a built korvaLX library, loaded with dlopen, over many samples and
// reports what it did, for comparing builds and implementations:
//   library_probe digest LIB   one digest of the verdicts and direction bits
//                              of the mapping's edge cases and 1,000,000
//                              seeded pseudo-random samples
//   library_probe dump LIB     for each line on stdin
//                              "raster_x raster_y res_x res_y fov ox oy oz flip_x flip_y"
//                              (floats as hex bits) prints "traced dir_x dir_y dir_z"
// The inputs are made from integers only, so every build of this program
// makes the same ones; the library under test does all the arithmetic.
#include "bit_patterns.h"
#include "fake_renderer.h"
#include "splitmix.h"
#include "korvaLX_FOV_params.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

namespace {

struct Seen {
    bool traced;
    Vector3f direction;
};
thread_local Seen g_seen;

using ShaderFn = Flag (*)(ColorRgba*, RenderState*, korvaLX_FOV_params*);

} // namespace

// Records what the library traced; the probe runs on one thread.
class ProbeRenderer final : public korvalx::test::FakeRenderer {
  public:
    Flag vector_from_camera(RenderState*, Vector3f* result, const Vector3f* input) override {
        g_seen.direction = *input;
        *result = *input;
        return 1;
    }
    Flag trace_eye(ColorRgba* result, RenderState*, const Vector3f*, const Vector3f*) override {
        g_seen.traced = true;
        *result = ColorRgba{1, 1, 1, 1};
        return 1;
    }
};
ProbeRenderer g_renderer;

namespace {

using korvalx::test::bits;
using korvalx::test::from_bits;

struct Sample {
    float raster_x, raster_y;
    std::int32_t resolution_x, resolution_y;
    korvaLX_FOV_params params;
};

// What the library does with one sample: whether it traced, the direction
// it converted, its flag and the result's alpha.
struct Outcome {
    Flag flag;
    bool traced;
    Vector3f direction;
    float alpha;
};

Outcome run(ShaderFn shader, Sample s) {
    const ShaderRecord record{0};
    const CameraRecord camera{s.resolution_x, s.resolution_y};
    RenderState state{&record, &camera, s.raster_x, s.raster_y, {0, 0, 0}, nullptr};
    g_seen = Seen{false, {0, 0, 0}};
    ColorRgba result{-1, -1, -1, -1};
    const Flag flag = shader(&result, &state, &s.params);
    return {flag, g_seen.traced, g_seen.traced ? g_seen.direction : Vector3f{0, 0, 0}, result.a};
}

using korvalx::test::splitmix;

// A float k / 2^24 * span + low, with k an integer: exact in single precision
// for the spans used here, whatever compiles it.
float spread(std::uint64_t& state, int low, int span) {
    const std::uint32_t k = static_cast<std::uint32_t>(splitmix(state) >> 40);
    return from_bits(bits(static_cast<float>(static_cast<double>(k) * span / 16777216.0 + low)));
}

Sample random_sample(std::uint64_t& state) {
    Sample s{};
    const std::uint64_t pick = splitmix(state);
    s.resolution_x = 1 + static_cast<std::int32_t>(splitmix(state) % 4096);
    s.resolution_y = (pick & 7) == 0 ? s.resolution_x : 1 + static_cast<std::int32_t>(splitmix(state) % 4096);
    if (pick % 97 == 0) s.resolution_x = 0;
    if (pick % 89 == 0) s.resolution_y = -s.resolution_y;
    // Raster positions over the frame and a margin around it.
    s.raster_x = spread(state, 0, 1) * 1.2f * static_cast<float>(s.resolution_x) - 0.1f * static_cast<float>(s.resolution_x);
    s.raster_y = spread(state, 0, 1) * 1.2f * static_cast<float>(s.resolution_y) - 0.1f * static_cast<float>(s.resolution_y);
    s.params.fov = spread(state, -720, 1440);
    const bool offset = (pick >> 8) % 5 == 0;
    s.params.dir_offset = offset ? Vector3f{spread(state, -2, 4), spread(state, -2, 4), spread(state, -2, 4)}
                                 : Vector3f{0, 0, 0};
    s.params.flip_x = static_cast<Flag>((pick >> 16) % 3 == 0 ? splitmix(state) : 0);
    s.params.flip_y = static_cast<Flag>((pick >> 24) % 3 == 0 ? splitmix(state) : 0);
    return s;
}

void mix(std::uint64_t& digest, std::uint32_t word) {
    for (int i = 0; i < 4; ++i) {
        digest ^= (word >> (8 * i)) & 0xffu;
        digest *= 0x100000001b3ull; // FNV-1a
    }
}

ShaderFn load(const char* path) {
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "library_probe: %s: %s\n", path, dlerror());
        return nullptr;
    }
    auto shader = reinterpret_cast<ShaderFn>(dlsym(handle, "korvaLX_FOV"));
    if (shader == nullptr) std::fprintf(stderr, "library_probe: %s: no korvaLX_FOV\n", path);
    return shader;
}

int digest(ShaderFn shader) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const Sample edges[] = {
        {50, 50, 100, 100, {180, {0, 0, 0}, 0, 0}},       {75, 50, 100, 100, {180, {0, 0, 0}, 0, 0}},
        {50, 75, 100, 100, {180, {0, 0, 0}, 0, 0}},       {25, 50, 100, 100, {180, {0, 0, 0}, 0, 0}},
        {50, 25, 100, 100, {180, {0, 0, 0}, 0, 0}},       {100, 50, 100, 100, {180, {0, 0, 0}, 0, 0}},
        {50, 0, 100, 100, {180, {0, 0, 0}, 0, 0}},        {100, 100, 100, 100, {180, {0, 0, 0}, 0, 0}},
        {50, 50, 0, 100, {180, {0, 0, 0}, 0, 0}},         {640, 240, 640, 480, {180, {0, 0, 0}, 0, 0}},
        {320, 480, 640, 480, {180, {0, 0, 0}, 0, 0}},     {99.5f, 50, 100, 100, {360, {0, 0, 0}, 0, 0}},
        {75, 50, 100, 100, {-90, {0, 0, 0}, 0, 0}},       {75, 50, 100, 100, {180, {0.25f, 0.5f, 0.125f}, 0, 0}},
        {75, 50, 100, 100, {180, {0.25f, 0.5f, 0.125f}, 1, 1}}, {50.0001f, 60, 100, 100, {180, {0, 0, 0}, 0, 0}},
        {75, 50, 100, 100, {nan, {0, 0, 0}, 0, 0}},       {75, 50, 100, 100, {inf, {0, 0, 0}, 0, 0}},
        {75, 50, 100, 100, {180, {nan, 0, 0}, 0, 0}},     {75, 50, 100, 100, {1e6f, {0, 0, 0}, 0, 0}},
    };
    std::uint64_t d = 0xcbf29ce484222325ull;
    std::uint64_t inside = 0, total = 0;
    auto account = [&](const Sample& s) {
        const Outcome o = run(shader, s);
        mix(d, static_cast<std::uint32_t>(o.flag));
        mix(d, o.traced ? 1u : 0u);
        mix(d, bits(o.direction.x));
        mix(d, bits(o.direction.y));
        mix(d, bits(o.direction.z));
        mix(d, bits(o.alpha));
        inside += o.traced ? 1 : 0;
        ++total;
    };
    for (const Sample& s : edges) account(s);
    std::uint64_t state = 20261222;
    for (int i = 0; i < 1000000; ++i) account(random_sample(state));
    std::printf("%016llx %llu samples, %llu traced\n", static_cast<unsigned long long>(d),
                static_cast<unsigned long long>(total), static_cast<unsigned long long>(inside));
    return 0;
}

int dump(ShaderFn shader) {
    unsigned rx, ry, fov, ox, oy, oz;
    int w, h, fx, fy;
    while (std::scanf("%x %x %d %d %x %x %x %x %d %d", &rx, &ry, &w, &h, &fov, &ox, &oy, &oz, &fx, &fy) == 10) {
        const Sample s{from_bits(rx), from_bits(ry), w, h, {from_bits(fov), {from_bits(ox), from_bits(oy), from_bits(oz)}, fx, fy}};
        const Outcome o = run(shader, s);
        std::printf("%d %08x %08x %08x\n", o.traced ? 1 : 0, bits(o.direction.x), bits(o.direction.y), bits(o.direction.z));
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::string(argv[1]) != "digest" && std::string(argv[1]) != "dump")) {
        std::fprintf(stderr, "usage: library_probe digest|dump KORVALX_SO\n");
        return 2;
    }
    korvalx::test::install_for_process(&g_renderer);
    const ShaderFn shader = load(argv[2]);
    if (shader == nullptr) return 1;
    return std::string(argv[1]) == "digest" ? digest(shader) : dump(shader);
}
