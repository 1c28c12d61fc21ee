// SPDX-License-Identifier: Apache-2.0
#include "env/texture.h"
#include "env/texel.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvalx::render {
namespace {

// What one task of the float copy writes: the 2 MiB a huge page, or a table
// of small pages, maps.
constexpr std::size_t kTaskBytes = std::size_t{2} << 20;

float half_bits_to_float(std::uint16_t h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    const std::uint32_t exponent = (h >> 10) & 0x1fu;
    std::uint32_t mantissa = h & 0x3ffu;
    std::uint32_t bits;
    if (exponent == 0x1f) {
        bits = sign | 0x7f800000u | (mantissa << 13);
    } else if (exponent != 0) {
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        bits = sign;
    } else {
        // Subnormal: normalise the mantissa.
        std::uint32_t e = 113;
        while ((mantissa & 0x400u) == 0) {
            mantissa <<= 1;
            --e;
        }
        bits = sign | (e << 23) | ((mantissa & 0x3ffu) << 13);
    }
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

const std::vector<float>& half_table() {
    static const std::vector<float> table = [] {
        std::vector<float> t(65536);
        for (std::uint32_t h = 0; h < 65536; ++h) t[h] = half_bits_to_float(static_cast<std::uint16_t>(h));
        return t;
    }();
    return table;
}

// Float images given in a non-linear curve become linear float once, so
// that lookups never evaluate a curve per texel.
void linearise_float(RgbaImage& image, const TransferCurve& curve, TaskRunner& tasks) {
    const int width = image.header.width, height = image.header.height;
    PixelMemory converted;
    const bool from_half = image.header.type == SampleType::f16;
    if (from_half) {
        converted = PixelMemory(static_cast<std::size_t>(width) * height * 4 * sizeof(float), PixelMemory::Access::scattered);
    }
    const std::vector<float>& halves = half_table();
    tasks.run(static_cast<std::size_t>(height), [&](std::size_t y) {
        float* out = reinterpret_cast<float*>(from_half ? converted.data() + y * width * 16 : image.row(static_cast<int>(y)));
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < 4; ++c) {
                float v;
                if (from_half) {
                    std::uint16_t h;
                    std::memcpy(&h, image.row(static_cast<int>(y)) + (x * 4 + c) * 2, 2);
                    v = halves[h];
                } else {
                    v = out[x * 4 + c];
                }
                out[x * 4 + c] = c == 3 ? v : static_cast<float>(curve.decode(v));
            }
        }
    });
    if (from_half) {
        image.memory = std::move(converted);
        image.header.type = SampleType::f32;
    }
}

} // namespace

float half_to_float(std::uint16_t bits) { return half_table()[bits]; }

Texture::Texture(RgbaImage image, const TransferCurve& curve, TaskRunner& tasks)
    : image_(std::move(image)), tasks_(tasks) {
    TexelDecode decode;
    const SampleType type = image_.header.type;
    if (type == SampleType::u8 || type == SampleType::u16) {
        table_ = shared_decode_table(curve, type);
        decode.colour_table = table_->data();
        decode.alpha_scale = type == SampleType::u8 ? 1.0f / 255.0f : 1.0f / 65535.0f;
    } else {
        if (!curve.identity()) linearise_float(image_, curve, tasks);
        if (image_.header.type == SampleType::f16) decode.colour_table = half_table().data();
    }
    decode.premultiply = image_.header.has_alpha && !image_.header.alpha_associated;

    TextureLevel base;
    base.decode = decode;
    base.width = image_.header.width;
    base.height = image_.header.height;
    base.type = image_.header.type;
    base.data = image_.memory.data();
    base.row_bytes = image_.row_bytes();
    levels_.push_back(base);
    for (int w = base.width, h = base.height; w > 1 || h > 1;) {
        w = std::max(1, (w + 1) / 2);
        h = std::max(1, (h + 1) / 2);
        TextureLevel l;
        l.width = w;
        l.height = h;
        l.type = SampleType::f32;
        l.row_bytes = static_cast<std::size_t>(w) * 4 * sizeof(float);
        l.scale_x = static_cast<float>(base.width) / static_cast<float>(w);
        l.scale_y = static_cast<float>(base.height) / static_cast<float>(h);
        levels_.push_back(l);
    }
    level_memory_.resize(levels_.size());
    built_ = std::make_unique<std::once_flag[]>(levels_.size());
}

const TextureLevel& Texture::built_level(int index) const {
    std::call_once(built_[static_cast<std::size_t>(index)], [&] { build(static_cast<std::size_t>(index)); });
    return levels_[static_cast<std::size_t>(index)];
}

void Texture::build(std::size_t index) const {
    const TextureLevel& below = level(static_cast<int>(index) - 1);
    TextureLevel& out = levels_[index];
    level_memory_[index] = PixelMemory(out.row_bytes * static_cast<std::size_t>(out.height), PixelMemory::Access::scattered);
    unsigned char* const data = level_memory_[index].data();
    with_texel_reader(below, [&](auto read) {
        tasks_.run(static_cast<std::size_t>(out.height), [&](std::size_t y) {
            const int y0 = std::min(2 * static_cast<int>(y), below.height - 1);
            const int y1 = std::min(2 * static_cast<int>(y) + 1, below.height - 1);
            const unsigned char *top = level_row(below, y0), *bottom = level_row(below, y1);
            float* row = reinterpret_cast<float*>(data + out.row_bytes * y);
            for (int x = 0; x < out.width; ++x) {
                // Longitude wraps: an odd width's last texel averages with the first.
                const int x0 = (2 * x) % below.width, x1 = (2 * x + 1) % below.width;
                const Rgba mean = to_rgba((read(top, x0) + read(top, x1) + read(bottom, x0) + read(bottom, x1)) * 0.25f);
                std::memcpy(row + 4 * x, &mean, sizeof mean);
            }
        });
    });
    out.data = data;
}

const TextureLevel& Texture::replay_base(int first_row, int last_row) const {
    std::call_once(replay_base_built_, [&] {
        const TextureLevel& base = levels_[0];
        replay_base_ = base;
        const bool float_already = base.type == SampleType::f32 && !base.decode.premultiply;
        const std::size_t row_bytes = static_cast<std::size_t>(base.width) * 4 * sizeof(float);
        if (float_already || row_bytes * static_cast<std::size_t>(base.height) > kMostReplayBaseBytes) return;
        // Gathered at random: on one thread in huge pages, for its TLB
        // misses. On several, each task writes 2 MiB of it that no other
        // thread's faults share, and small pages cost the gathers nothing
        // measured there and the first touch a fraction (io/image.cpp).
        const bool several = tasks_.threads() > 1;
        PixelMemory memory(row_bytes * static_cast<std::size_t>(base.height),
                           several ? PixelMemory::Access::touched_alone : PixelMemory::Access::scattered);
        unsigned char* const data = memory.data();
        const bool streamed = reinterpret_cast<std::uintptr_t>(data) % 16 == 0;
        const int first = std::max(first_row, 0), last = std::min(last_row, base.height - 1);
        with_texel_reader(base, [&](auto read) {
            auto copy_row = [&](std::size_t y) {
                const unsigned char* in = level_row(base, static_cast<int>(y));
                unsigned char* out = data + row_bytes * y;
                // The reader and the width in locals: a vector store may
                // alias anything, and would make both be loaded again for
                // every texel.
                const auto texel_at = read;
                const int width = base.width;
#if defined(__SSE2__)
                // Streamed past the caches: the copy is far larger than they
                // are, and a plain store would first read every line it
                // writes. Each row starts on 16 bytes when the block does (a
                // row is a whole number of texels); the fence orders the
                // streamed stores before the task is seen done.
                if (streamed) {
                    for (int x = 0; x < width; ++x) {
                        _mm_stream_ps(reinterpret_cast<float*>(out + 16 * static_cast<std::size_t>(x)), texel_at(in, x).v);
                    }
                    _mm_sfence();
                    return;
                }
#endif
                for (int x = 0; x < width; ++x) {
                    const Rgba texel = to_rgba(texel_at(in, x));
                    std::memcpy(out + 16 * static_cast<std::size_t>(x), &texel, sizeof texel);
                }
            };
            if (last < first) return;
            // A task a whole number of rows of one 2 MiB of the block.
            const std::size_t rows_a_task = std::max<std::size_t>(1, kTaskBytes / row_bytes);
            const std::size_t first_task = static_cast<std::size_t>(first) / rows_a_task;
            const std::size_t tasks = static_cast<std::size_t>(last) / rows_a_task - first_task + 1;
            tasks_.run(tasks, [&](std::size_t task) {
                const std::size_t from = std::max(static_cast<std::size_t>(first), (first_task + task) * rows_a_task);
                const std::size_t to = std::min(static_cast<std::size_t>(last) + 1, (first_task + task + 1) * rows_a_task);
                for (std::size_t y = from; y < to; ++y) copy_row(y);
            });
        });
        replay_base_memory_ = std::move(memory);
        replay_base_.type = SampleType::f32;
        replay_base_.data = data;
        replay_base_.row_bytes = row_bytes;
        replay_base_.decode = TexelDecode{};
    });
    return replay_base_;
}

void Texture::abandon() {
    replay_base_memory_.abandon();
    image_.memory.abandon();
    for (PixelMemory& m : level_memory_) m.abandon();
}

} // namespace korvalx::render
