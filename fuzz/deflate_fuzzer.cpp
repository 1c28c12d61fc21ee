// SPDX-License-Identifier: Apache-2.0
// libFuzzer target on the PNG writer's deflate: the first two bytes choose
// into how many chunks the rest is cut and how its rows and pixels lie; the
// chunks deflated apart and joined must be one stream that zlib inflates
// back to exactly the bytes, each chunk within the room its bound promised.
// Short inputs repeated up to a chunk's size reach the long matches and the
// full blocks of a picture's rows.
#include "fuzz_checks.h"
#include "io/png/deflate.h"

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using korvalx::fuzz::broken;
using korvalx::render::png::ChunkDeflater;
using korvalx::render::png::PictureRows;

std::vector<unsigned char> inflated(const std::vector<unsigned char>& stream, std::size_t expected) {
    std::vector<unsigned char> out(expected + 1);
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) broken("zlib: cannot start inflate");
    z.next_in = const_cast<unsigned char*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int code = inflate(&z, Z_FINISH);
    const std::string message = z.msg != nullptr ? z.msg : "";
    const std::size_t left = z.avail_in;
    out.resize(out.size() - z.avail_out);
    inflateEnd(&z);
    if (code != Z_STREAM_END) broken("zlib refuses the stream (code " + std::to_string(code) + ": " + message + ")");
    if (left != 0) broken("bytes after the final block");
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t pieces = 1 + data[0] % 4;
    // Rows of 0 (none), 4..257 bytes, or past the window (ignored), of
    // pixels of 1 to 8 bytes.
    const PictureRows rows{data[1] == 0 ? 0u : data[1] == 255 ? 40000u : 3u + data[1],
                           data[1] == 0 ? 0u : 1u + (data[0] >> 2) % 8u};
    std::vector<unsigned char> bytes(data + 2, data + size);
    // With the first byte's top bit set, the input is repeated up to 300,000
    // bytes, some bytes changed every 4,099, so that blocks fill and matches
    // run long.
    if (!bytes.empty() && data[0] & 0x80) {
        const std::size_t unit = bytes.size();
        bytes.resize(300000);
        for (std::size_t i = unit; i < bytes.size(); ++i) {
            bytes[i] = static_cast<unsigned char>(bytes[i % unit] + (i / 4099 % 7 == 0 ? i / 4099 : 0));
        }
    }
    ChunkDeflater deflater;
    std::vector<unsigned char> stream;
    std::size_t at = 0;
    for (std::size_t k = 0; k < pieces; ++k) {
        const bool last = k + 1 == pieces;
        const std::size_t take = last ? bytes.size() - at : bytes.size() / pieces;
        std::vector<unsigned char> out(ChunkDeflater::bound(take));
        // With the first byte's next bit, each chunk matches into the bytes
        // before it, as the PNG writer's chunks do.
        const std::size_t history = data[0] & 0x40 ? at : 0;
        const std::size_t written = deflater.deflate(bytes.data() + at, take, last, out.data(), rows, history);
        if (written > out.size()) broken("a chunk wrote past its bound");
        stream.insert(stream.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(written));
        at += take;
    }
    if (inflated(stream, bytes.size()) != bytes) broken("the stream inflates to other bytes");
    return 0;
}
