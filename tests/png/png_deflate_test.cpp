// SPDX-License-Identifier: Apache-2.0
// The PNG writer's deflate: chunks deflated apart and joined are one stream
// zlib inflates back to the bytes, in every block form the encoder picks,
// and about as small as zlib's level 1 makes them.
#include "io/png/deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace korvalx::render::png {
namespace {

using Bytes = std::vector<unsigned char>;

std::uint32_t next_random(std::uint32_t& state) {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
}

// Inputs that reach each part of the encoder.
struct Input {
    const char* name;
    Bytes bytes;
};

std::vector<Input> inputs() {
    std::vector<Input> all;
    all.push_back({"empty", {}});
    all.push_back({"one_byte", {42}});
    all.push_back({"three_bytes", {1, 2, 3}});
    all.push_back({"zeros", Bytes(300000, 0)});
    std::uint32_t s = 7;
    Bytes noise(100000);
    for (auto& b : noise) b = static_cast<unsigned char>(next_random(s));
    all.push_back({"noise_stored", noise});
    // Pixels of a few colours in runs: long matches near and far.
    Bytes pixels(262144);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        const std::size_t pixel = i / 4;
        pixels[i] = static_cast<unsigned char>(((pixel / 37) % 5) * 50 + i % 4);
    }
    all.push_back({"pixel_runs", pixels});
    // Pixels in eights, alike and then each one red step on from the one
    // before: matches of three bytes a pixel back, the shortest deflate has.
    Bytes steps(100000);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const std::size_t pixel = i / 4, eight = pixel / 8, channel = i % 4;
        const std::size_t red = eight * 13 + (eight % 2 == 1 ? pixel % 8 * 9 : 0);
        steps[i] = static_cast<unsigned char>(channel == 0 ? red : channel * 40);
    }
    all.push_back({"one_sample_steps", steps});
    // Bytes 0..19 of geometric frequency: codes far deeper than 15 bits
    // before they are limited.
    Bytes skewed(200000);
    for (auto& b : skewed) {
        const std::uint32_t r = next_random(s) | 1;
        b = static_cast<unsigned char>(std::min(19, __builtin_ctz(r)));
    }
    all.push_back({"skewed_bytes", skewed});
    // Mostly one byte with rare others: a literal code whose lengths run
    // from 1 bit to the limit.
    Bytes rare(150000);
    for (std::size_t i = 0; i < rare.size(); ++i) {
        const std::uint32_t r = next_random(s);
        rare[i] = static_cast<unsigned char>(r % 97 == 0 ? r % 256 : (i * 7) % 251);
    }
    all.push_back({"rare_bytes", rare});
    return all;
}

Bytes inflate_raw(const Bytes& stream, std::size_t expected) {
    Bytes out(expected + 1);
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    z.next_in = const_cast<unsigned char*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int code = inflate(&z, Z_FINISH);
    EXPECT_EQ(code, Z_STREAM_END) << (z.msg ? z.msg : "");
    EXPECT_EQ(z.avail_in, 0u) << "bytes after the final block";
    out.resize(out.size() - z.avail_out);
    inflateEnd(&z);
    return out;
}

// The input in `pieces` chunks, each deflated on its own, joined; with
// `history`, each chunk may match into the window of bytes before it.
Bytes deflate_in_chunks(const Bytes& in, std::size_t pieces, const PictureRows& rows = {}, bool history = false) {
    ChunkDeflater deflater;
    Bytes stream;
    std::size_t at = 0;
    for (std::size_t k = 0; k < pieces; ++k) {
        const std::size_t take = k + 1 == pieces ? in.size() - at : in.size() / pieces;
        Bytes out(ChunkDeflater::bound(take));
        const std::size_t size =
            deflater.deflate(in.data() + at, take, k + 1 == pieces, out.data(), rows, history ? at : 0);
        EXPECT_LE(size, out.size());
        stream.insert(stream.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size));
        at += take;
    }
    return stream;
}

TEST(ChunkDeflate, JoinedChunksInflateToTheBytes) {
    for (const Input& input : inputs()) {
        for (std::size_t pieces : {1, 3}) {
            // Not rows; rows of RGBA pixels (grain takes its own matches); rows of one byte a pixel.
            for (const PictureRows rows : {PictureRows{0, 0}, PictureRows{4097, 4}, PictureRows{301, 1}}) {
                for (const bool history : {false, true}) {
                    const Bytes stream = deflate_in_chunks(input.bytes, pieces, rows, history);
                    EXPECT_TRUE(inflate_raw(stream, input.bytes.size()) == input.bytes)
                        << input.name << " in " << pieces << " chunks, " << input.bytes.size() << " bytes, rows of "
                        << rows.row_bytes << ", pixels of " << rows.pixel_bytes << (history ? ", with history" : "");
                    // Never much more than the bytes stored.
                    EXPECT_LE(stream.size(), input.bytes.size() + input.bytes.size() / 1024 + 64 * pieces)
                        << input.name;
                }
            }
        }
    }
}

std::size_t zlib_level1_size(const Bytes& in) {
    uLongf size = compressBound(static_cast<uLong>(in.size()));
    Bytes out(size);
    EXPECT_EQ(compress2(out.data(), &size, in.data(), static_cast<uLong>(in.size()), 1), Z_OK);
    return size;
}

// Rows of a rendered picture: flat patches and smooth ramps, and grain.
TEST(ChunkDeflate, AboutAsSmallAsZlibLevelOne) {
    std::uint32_t s = 99;
    Bytes patches(262144), ramps(262144), grain(262144);
    for (std::size_t i = 0; i < patches.size(); ++i) {
        const std::size_t pixel = i / 4, x = pixel % 1024, y = pixel / 1024;
        patches[i] = i % 4 == 3 ? 255 : static_cast<unsigned char>((x / 16 + y / 16) * 37 + i % 4);
        ramps[i] = i % 4 == 3 ? 255 : static_cast<unsigned char>(x / 4 + y + i % 4);
        grain[i] = i % 4 == 3 ? 255 : static_cast<unsigned char>(128 + (x / 64) * 3 + (next_random(s) % 24));
    }
    for (const auto& [name, bytes] : {std::pair<const char*, const Bytes&>{"patches", patches}, {"ramps", ramps},
                                      {"grain", grain}}) {
        const std::size_t ours = deflate_in_chunks(bytes, 1, {4096, 4}).size(), zlib = zlib_level1_size(bytes);
        EXPECT_LT(static_cast<double>(ours), 1.05 * static_cast<double>(zlib)) << name << ": " << ours << " against " << zlib;
    }
}

} // namespace
} // namespace korvalx::render::png
