// SPDX-License-Identifier: Apache-2.0
// Textures and lookups the env and replay unit tests share.
#ifndef KORVALX_TESTS_RENDER_TEXTURE_FIXTURES_H
#define KORVALX_TESTS_RENDER_TEXTURE_FIXTURES_H

#include "env/environment.h"
#include "env/lookup_step.h"
#include "env/texture.h"
#include "io/colour.h"
#include "io/image.h"

#include <cstring>
#include <memory>

namespace korvalx::render::test {

// width x height RGBA pixels of `type`, to be filled in.
inline RgbaImage unfilled_image(int width, int height, SampleType type, int file_channels) {
    RgbaImage image;
    image.header.width = width;
    image.header.height = height;
    image.header.type = type;
    image.header.file_channels = file_channels;
    image.memory = PixelMemory(static_cast<std::size_t>(width) * height * 4 * sample_bytes(type));
    return image;
}

// A 4x2 float texture whose texels are their own numbers, in red.
inline Texture numbered_texture(TaskRunner& tasks, int width = 4, int height = 2) {
    RgbaImage image = unfilled_image(width, height, SampleType::f32, 4);
    for (int i = 0; i < width * height; ++i) {
        const float texel[4] = {static_cast<float>(i), 0.0f, 0.0f, 1.0f};
        std::memcpy(image.memory.data() + 16 * i, texel, 16);
    }
    return Texture(std::move(image), TransferCurve{}, tasks);
}


// An 8-bit sRGB panorama with a different value in every texel, so that a
// lookup that reads other texels, or weighs them otherwise, changes bits.
// `frame` changes every value, as the next frame of a sequence would.
inline std::shared_ptr<const Texture> patterned_texture(TaskRunner& tasks, int width, int height, int frame = 0) {
    RgbaImage image = unfilled_image(width, height, SampleType::u8, 3);
    for (int i = 0; i < width * height; ++i) {
        const unsigned char texel[4] = {static_cast<unsigned char>(i * 7 + frame * 29), static_cast<unsigned char>(i / 3 * 5),
                                        static_cast<unsigned char>(i % 251), 255};
        std::memcpy(image.memory.data() + 4 * static_cast<std::size_t>(i), texel, 4);
    }
    return std::make_shared<const Texture>(std::move(image), TransferCurve{TransferCurve::srgb, 1.0}, tasks);
}


// Footprints that take each way a lookup is made on a 2048 x 1024
// panorama (a texel is about 0.00307 radians).
struct LookupCase {
    const char* name;
    Dir dir;
    Footprint footprint;
    LookupStep::Kind kind;
    ResolvedStep::Kind resolved;
};
inline const LookupCase kLookupCases[] = {
    {"one tap", {0, 0, -1}, {{0.0003f, 0, 0}, {0, 0.0003f, 0}}, LookupStep::bilinear, ResolvedStep::texels_of_tap},
    {"one tap at the seam", {0.0001f, 0.1f, 0.995f}, {{0.0003f, 0, 0}, {0, 0.0003f, 0}}, LookupStep::bilinear,
     ResolvedStep::texels_of_tap},
    {"box of a texel", {0.3f, 0.2f, -0.93f}, {{0.003f, 0, 0}, {0, 0.003f, 0}}, LookupStep::box,
     ResolvedStep::texels_of_box},
    {"box at the seam", {0.001f, 0.1f, 0.995f}, {{0.0035f, 0, 0}, {0, 0.0025f, 0}}, LookupStep::box,
     ResolvedStep::texels_of_box},
    {"long and thin: a grid", {0, 0, -1}, {{0.01f, 0, 0}, {0, 0.003f, 0}}, LookupStep::taps,
     ResolvedStep::texels_of_grid},
    {"wide: a grid on a MIP level", {0, 0, -1}, {{0.018f, 0, 0}, {0, 0.0125f, 0}}, LookupStep::taps,
     ResolvedStep::texels_of_grid},
    {"thin and diagonal, wider than a grid: taps", {0, 0, -1}, {{0.06f, 0.06f, 0}, {0.002f, -0.002f, 0}},
     LookupStep::taps, ResolvedStep::none},
    {"round the pole", {0.001f, 1, 0}, {{0.05f, 0, 0}, {0, 0, 0.05f}}, LookupStep::full, ResolvedStep::texels_of_polar},
};

// A sequence's rays are kept from a picture of the first frame's size

} // namespace korvalx::render::test

#endif
