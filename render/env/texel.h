// One texel of a texture level as linear, premultiplied RGBA: the innermost
// step of every lookup, kept inline.
#ifndef KORVALX_RENDER_ENV_TEXEL_H
#define KORVALX_RENDER_ENV_TEXEL_H

#include "texture.h"

#include <cstdint>
#include <cstring>

namespace korvalx::render {

inline Rgba fetch_texel(const TextureLevel& level, int x, int y) {
    const TexelDecode& decode = level.decode;
    const unsigned char* p = level.data + level.row_bytes * static_cast<std::size_t>(y);
    Rgba c;
    switch (level.type) {
    case SampleType::f32: {
        std::memcpy(&c, p + static_cast<std::size_t>(x) * 16, 16);
        break;
    }
    case SampleType::u8: {
        const std::uint8_t* t = p + static_cast<std::size_t>(x) * 4;
        c = Rgba{decode.colour_table[t[0]], decode.colour_table[t[1]], decode.colour_table[t[2]],
                 static_cast<float>(t[3]) * decode.alpha_scale};
        break;
    }
    case SampleType::u16: {
        std::uint16_t t[4];
        std::memcpy(t, p + static_cast<std::size_t>(x) * 8, 8);
        c = Rgba{decode.colour_table[t[0]], decode.colour_table[t[1]], decode.colour_table[t[2]],
                 static_cast<float>(t[3]) * decode.alpha_scale};
        break;
    }
    case SampleType::f16: {
        std::uint16_t t[4];
        std::memcpy(t, p + static_cast<std::size_t>(x) * 8, 8);
        c = Rgba{decode.colour_table[t[0]], decode.colour_table[t[1]], decode.colour_table[t[2]],
                 decode.colour_table[t[3]]};
        break;
    }
    }
    if (decode.premultiply) {
        c.r *= c.a;
        c.g *= c.a;
        c.b *= c.a;
    }
    return c;
}

} // namespace korvalx::render

#endif
