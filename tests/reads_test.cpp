// SPDX-License-Identifier: Apache-2.0
// What korvaLX_FOV reads of the renderer's records, and nothing more: the
// running shader's connection offset, the raster position, the camera's
// resolution, the parameters and, for connected ones, their tags. Every
// other byte around and between them is poisoned for AddressSanitizer,
// which stops the run at the first read of one (the sanitizer gate runs
// this test); the ray origin's address is handed to the trace, its value
// never read. Without the sanitizer the same calls check only the results.
#include "fake_renderer.h"
#include "korvaLX_FOV.h"

#include <gtest/gtest.h>

#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstring>
#include <vector>

#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

namespace korvalx::test {
namespace {

// Memory the shader may read in the middle of poison: `bytes` of it at an
// 8-byte boundary, 64 poisoned bytes on each side.
class Island {
  public:
    explicit Island(std::size_t bytes) : bytes_(bytes), memory_(bytes + 128 + 8, 0) {
        ASAN_POISON_MEMORY_REGION(memory_.data(), memory_.size());
        ASAN_UNPOISON_MEMORY_REGION(data(), bytes_);
    }
    ~Island() { ASAN_UNPOISON_MEMORY_REGION(memory_.data(), memory_.size()); }
    Island(const Island&) = delete;
    Island& operator=(const Island&) = delete;
    unsigned char* data() { return memory_.data() + 64; }
    // Makes [offset, offset + bytes) of the island readable again.
    void unpoison(std::size_t offset, std::size_t bytes) { ASAN_UNPOISON_MEMORY_REGION(data() + offset, bytes); }
    void poison(std::size_t offset, std::size_t bytes) { ASAN_POISON_MEMORY_REGION(data() + offset, bytes); }

  private:
    std::size_t bytes_;
    std::vector<unsigned char> memory_;
};

// Serves connected values from its own block and counts the calls.
class ServingRenderer final : public FakeRenderer {
  public:
    korvaLX_FOV_params served{90.0f, {0.25f, 0.5f, 0.125f}, 1, 1};
    const unsigned char* block = nullptr;
    int calls = 0;
    void* phen_eval(RenderState*, void* param) override {
        ++calls;
        return reinterpret_cast<unsigned char*>(&served) + (static_cast<unsigned char*>(param) - block);
    }
    Flag vector_from_camera(RenderState*, Vector3f* result, const Vector3f* input) override {
        ++calls;
        *result = *input;
        return 1;
    }
    Flag trace_eye(ColorRgba* result, RenderState*, const Vector3f*, const Vector3f*) override {
        ++calls;
        *result = ColorRgba{1, 1, 1, 1};
        return 1;
    }
};

TEST(ShaderReads, OnlyTheDocumentedFieldsOfTheRenderersRecords) {
    // The render state: its two record pointers and the raster position are
    // read; the ray origin and everything after it are not.
    Island state_memory(sizeof(RenderState));
    auto* state = new (state_memory.data()) RenderState{};
    state_memory.poison(offsetof(RenderState, ray_origin), sizeof(RenderState) - offsetof(RenderState, ray_origin));
    Island shader_memory(sizeof(ShaderRecord)), camera_memory(sizeof(CameraRecord));
    auto* shader = new (shader_memory.data()) ShaderRecord{0};
    auto* camera = new (camera_memory.data()) CameraRecord{64, 48};
    // The block, then the tags 32 bytes on: only the tags of the four
    // parameters exist to be read, not those of dir_offset's y and z.
    constexpr std::int32_t kTags = 32;
    Island block_memory(kTags + sizeof(korvaLX_FOV_params));
    block_memory.poison(sizeof(korvaLX_FOV_params), kTags - sizeof(korvaLX_FOV_params));
    block_memory.poison(kTags + offsetof(korvaLX_FOV_params, dir_offset) + 4, 8);
    auto* params = new (block_memory.data()) korvaLX_FOV_params{180.0f, {0, 0, 0}, 0, 0};

    ServingRenderer renderer;
    renderer.block = block_memory.data();
    ScopedRenderer installed(renderer);
    state->shader = shader;
    state->camera = camera;
    int inside = 0;
    for (const bool connected : {false, true}) {
        shader->connection_offset = connected ? kTags : 0;
        for (const std::size_t offset : {offsetof(korvaLX_FOV_params, fov), offsetof(korvaLX_FOV_params, dir_offset),
                                         offsetof(korvaLX_FOV_params, flip_x), offsetof(korvaLX_FOV_params, flip_y)}) {
            const ConnectionTag tag = connected ? 1u : 0u;
            std::memcpy(block_memory.data() + kTags + offset, &tag, sizeof tag);
        }
        for (int y = 0; y < 48; y += 3) {
            for (int x = 0; x < 64; x += 3) {
                state->raster_x = static_cast<float>(x) + 0.5f;
                state->raster_y = static_cast<float>(y) + 0.5f;
                ColorRgba result{-1, -1, -1, -1};
                inside += korvaLX_FOV(&result, state, params) != 0;
            }
        }
    }
    EXPECT_GT(inside, 300);
    EXPECT_GT(renderer.calls, 0);
}

} // namespace
} // namespace korvalx::test
