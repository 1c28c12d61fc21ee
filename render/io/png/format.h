// SPDX-License-Identifier: Apache-2.0
// The PNG format's constants and byte order, shared by the reader and the
// writer: the signature, chunk types and limits, big-endian fields and the
// chunk CRC. Private to the codec (io/png/).
#ifndef KORVALX_RENDER_IO_PNG_FORMAT_H
#define KORVALX_RENDER_IO_PNG_FORMAT_H

#include "messages.h"

#include <libdeflate.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace korvalx::render::png {

constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::uint32_t kMaxChunkLength = 0x7FFFFFFFu;
constexpr std::uint32_t kMaxDimension = 0x7FFFFFFFu;

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr bool kLittleEndian = true;
#else
constexpr bool kLittleEndian = false;
#endif

inline std::uint32_t load_be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline std::uint16_t load_be16(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline void store_be32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}
inline void store_u16(unsigned char* p, std::uint16_t v) { std::memcpy(p, &v, 2); }

inline std::size_t checked_mul(std::size_t a, std::size_t b, const char* what) {
    if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) fail(std::string(what) + " too large");
    return a * b;
}
inline std::size_t checked_add(std::size_t a, std::size_t b, const char* what) {
    if (b > std::numeric_limits<std::size_t>::max() - a) fail(std::string(what) + " too large");
    return a + b;
}

// Chunk types packed big-endian, so that they can be compared and switched on.
constexpr std::uint32_t tag(const char (&name)[5]) {
    return (std::uint32_t(static_cast<unsigned char>(name[0])) << 24) |
           (std::uint32_t(static_cast<unsigned char>(name[1])) << 16) |
           (std::uint32_t(static_cast<unsigned char>(name[2])) << 8) | std::uint32_t(static_cast<unsigned char>(name[3]));
}
constexpr std::uint32_t kIHDR = tag("IHDR"), kPLTE = tag("PLTE"), kIDAT = tag("IDAT"), kIEND = tag("IEND"),
                        ktRNS = tag("tRNS"), kgAMA = tag("gAMA"), ksRGB = tag("sRGB"), kiCCP = tag("iCCP");

inline bool is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Only called on types whose four bytes were checked to be letters.
inline std::string tag_name(std::uint32_t t) {
    const char name[5] = {char(t >> 24), char(t >> 16), char(t >> 8), char(t), '\0'};
    return name;
}

// The ancillary bit (lower case first letter) says a reader may skip a chunk
// it does not know; anything else it does not know changes the image.
inline bool is_critical(std::uint32_t t) { return ((t >> 24) & 0x20u) == 0; }

// The CRC of a chunk's type and data, `crc` being that of the bytes before.
inline std::uint32_t chunk_crc(const unsigned char* type_and_data, std::size_t bytes, std::uint32_t crc = 0) {
    return static_cast<std::uint32_t>(libdeflate_crc32(crc, type_and_data, bytes));
}

enum ColourType : int { grey = 0, rgb = 2, indexed = 3, grey_alpha = 4, rgba = 6 };

} // namespace korvalx::render::png

#endif
