// SPDX-License-Identifier: Apache-2.0
// The built plug-in, loaded the way a renderer loads it: dlopen by path, the
// two exports found with dlsym, and the library's undefined mi_* functions
// bound to the ones this executable exports. Usage: loaded_library_test KORVALX_SO
#include "fake_renderer.h"
#include "fisheye_mapping.h"
#include "float_bits.h"
#include "korvaLX_FOV.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string g_library_path;

using ShaderFn = Flag (*)(ColorRgba*, RenderState*, korvaLX_FOV_params*);
using VersionFn = int32_t (*)();

// The per-sample host data: where a connected value lives.
struct HostSample {
    korvaLX_FOV_params connected;
};

constexpr std::int32_t kWidth = 48, kHeight = 32;

} // namespace

// Connected parameters are served from the host's record of the sample, and
// the colour is the direction itself, so a picture is a direction bake.
class BakingRenderer final : public korvalx::test::FakeRenderer {
  public:
    void* phen_eval(RenderState* state, void*) override {
        // Only flip_y is ever connected in these tests.
        return &static_cast<HostSample*>(state->host_data)->connected.flip_y;
    }
    Flag trace_eye(ColorRgba* result, RenderState*, const Vector3f*, const Vector3f* direction) override {
        *result = ColorRgba{direction->x, direction->y, direction->z, 1.0f};
        return 1;
    }
};
BakingRenderer g_renderer;

namespace {

class LoadedLibrary : public ::testing::Test {
  protected:
    void SetUp() override {
        handle_ = dlopen(g_library_path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << g_library_path << ": " << dlerror();
        shader_ = reinterpret_cast<ShaderFn>(dlsym(handle_, "korvaLX_FOV"));
        version_ = reinterpret_cast<VersionFn>(dlsym(handle_, "korvaLX_FOV_version"));
        ASSERT_NE(shader_, nullptr);
        ASSERT_NE(version_, nullptr);
    }
    void TearDown() override {
        if (handle_ != nullptr) dlclose(handle_);
    }

    // Renders rows [row_begin, row_end) of the image into `pixels`.
    void render(korvaLX_FOV_params* params, std::int32_t connection_offset, int row_begin,
                int row_end, std::vector<ColorRgba>& pixels, std::vector<Flag>& flags) const {
        const ShaderRecord shader{connection_offset};
        const CameraRecord camera{kWidth, kHeight};
        HostSample host{{0, {0, 0, 0}, 0, 1}};
        for (int row = row_begin; row < row_end; ++row) {
            for (int col = 0; col < kWidth; ++col) {
                RenderState state{&shader, &camera, col + 0.5f, row + 0.5f, {0, 0, 0}, &host};
                const std::size_t i = static_cast<std::size_t>(row) * kWidth + col;
                flags[i] = shader_(&pixels[i], &state, params);
            }
        }
    }

    void* handle_ = nullptr;
    ShaderFn shader_ = nullptr;
    VersionFn version_ = nullptr;
};

TEST_F(LoadedLibrary, ReportsVersionOne) { EXPECT_EQ(version_(), 1); }

TEST_F(LoadedLibrary, TracesTheFisheyeDirectionOfEveryInsidePixel) {
    korvaLX_FOV_params params{200.0f, {0.0f, 0.125f, 0.0f}, 1, 0};
    const std::size_t n = std::size_t{kWidth} * kHeight;
    std::vector<ColorRgba> pixels(n);
    std::vector<Flag> flags(n);
    render(&params, 0, 0, kHeight, pixels, flags);
    int inside = 0;
    for (int row = 0; row < kHeight; ++row) {
        for (int col = 0; col < kWidth; ++col) {
            const std::size_t i = static_cast<std::size_t>(row) * kWidth + col;
            const korvalx::FisheyeSample s = korvalx::fisheye_map(
                col + 0.5f, row + 0.5f, kWidth, kHeight, params.fov, {0.0f, 0.125f, 0.0f});
            SCOPED_TRACE("pixel " + std::to_string(col) + "," + std::to_string(row));
            if (s.verdict == korvalx::Verdict::inside) {
                ++inside;
                const korvalx::Float3 d = korvalx::apply_flips(s.dir_camera, true, false);
                ASSERT_EQ(flags[i], 1);
                ASSERT_TRUE(korvalx::test::same_bits(Vector3f{pixels[i].r, pixels[i].g, pixels[i].b},
                                                     Vector3f{d.x, d.y, d.z}));
                ASSERT_EQ(pixels[i].a, 1.0f);
            } else {
                ASSERT_EQ(flags[i], 0);
                ASSERT_EQ(pixels[i].a, 0.0f);
            }
        }
    }
    EXPECT_GT(inside, kWidth * kHeight / 2);
}

// Render threads share one parameter block and make their calls at once.
TEST_F(LoadedLibrary, ManyThreadsOnOneBlockMatchOneThread) {
    struct Block {
        korvaLX_FOV_params params{150.0f, {0.5f, 0.0f, 0.25f}, 0, 0};
        ConnectionTag tags[6]{0, 0, 0, 0, 0, 1}; // flip_y connected
    } block;
    const std::int32_t offset = offsetof(Block, tags);
    const std::size_t n = std::size_t{kWidth} * kHeight;
    std::vector<ColorRgba> reference(n), shared(n);
    std::vector<Flag> reference_flags(n), shared_flags(n);
    render(&block.params, offset, 0, kHeight, reference, reference_flags);

    constexpr int kThreads = 16, kRounds = 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                // Every thread renders every row; rows are owned by one thread
                // at a time only in the final round, whose output is compared.
                std::vector<ColorRgba> local(n);
                std::vector<Flag> local_flags(n);
                render(&block.params, offset, 0, kHeight, local, local_flags);
                if (round == kRounds - 1) {
                    for (int row = t; row < kHeight; row += kThreads) {
                        for (int col = 0; col < kWidth; ++col) {
                            const std::size_t i = static_cast<std::size_t>(row) * kWidth + col;
                            shared[i] = local[i];
                            shared_flags[i] = local_flags[i];
                        }
                    }
                }
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(shared_flags[i], reference_flags[i]) << "pixel " << i;
        ASSERT_TRUE(korvalx::test::same_bits(Vector3f{shared[i].r, shared[i].g, shared[i].b},
                                             Vector3f{reference[i].r, reference[i].g, reference[i].b}))
            << "pixel " << i;
    }
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s KORVALX_SO\n", argv[0]);
        return 2;
    }
    g_library_path = argv[1];
    korvalx::test::install_for_process(&g_renderer);
    return RUN_ALL_TESTS();
}
