// SPDX-License-Identifier: Apache-2.0
// Texels of a texture level as linear, premultiplied RGBA: the innermost
// step of every lookup. One reader per stored form, chosen once per lookup
// rather than per texel, and four-wide arithmetic where the processor has it.
#ifndef KORVALX_RENDER_ENV_TEXEL_H
#define KORVALX_RENDER_ENV_TEXEL_H

#include "env/texture.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvalx::render {

#if defined(__SSE2__)
// Four lanes in the order r, g, b, a; texel_load and to_rgba rely on that order matching memory.
struct Texel {
    __m128 v;
};
inline Texel texel(float r, float g, float b, float a) { return {_mm_setr_ps(r, g, b, a)}; }
// The unaligned load matters: a row pointer is only a byte address, with no promise of 16-byte
// alignment.
inline Texel texel_load(const unsigned char* p) { return {_mm_loadu_ps(reinterpret_cast<const float*>(p))}; }
inline Texel operator+(Texel a, Texel b) { return {_mm_add_ps(a.v, b.v)}; }
inline Texel operator*(Texel a, float k) { return {_mm_mul_ps(a.v, _mm_set1_ps(k))}; }
// Writes 16 bytes from c.r onwards, so Rgba has to stay four adjacent floats in the order r, g, b,
// a.
inline Rgba to_rgba(Texel t) {
    Rgba c;
    _mm_storeu_ps(&c.r, t.v);
    return c;
}
#else
struct Texel {
    float v[4];
};
inline Texel texel(float r, float g, float b, float a) { return {{r, g, b, a}}; }
inline Texel texel_load(const unsigned char* p) {
    Texel t;
    std::memcpy(t.v, p, 16);
    return t;
}
inline Texel operator+(Texel a, Texel b) { return {{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3]}}; }
inline Texel operator*(Texel a, float k) { return {{a.v[0] * k, a.v[1] * k, a.v[2] * k, a.v[3] * k}}; }
inline Rgba to_rgba(Texel t) { return Rgba{t.v[0], t.v[1], t.v[2], t.v[3]}; }
#endif

// Both parameters are fixed at compile time, so the per-texel call carries no branch on the stored
// form.
template <SampleType Type, bool Premultiply>
struct TexelReader {
    // Indexed by the raw stored code; the f32 reader never touches it, so it may be null there.
    const float* table;
    float alpha_scale;
    Texel operator()(const unsigned char* row, int x) const {
        float r, g, b, a;
        if constexpr (Type == SampleType::f32) {
            // Already in the wanted form, so the 16 bytes load as they are.
            if constexpr (!Premultiply) return texel_load(row + static_cast<std::size_t>(x) * 16);
            float v[4];
            std::memcpy(v, row + static_cast<std::size_t>(x) * 16, 16);
            r = v[0], g = v[1], b = v[2], a = v[3];
        } else if constexpr (Type == SampleType::u8) {
            const std::uint8_t* t = row + static_cast<std::size_t>(x) * 4;
            // Alpha skips the colour table and is only scaled: with a scale of 1/255, a stored 51
            // gives 0.2.
            r = table[t[0]], g = table[t[1]], b = table[t[2]], a = static_cast<float>(t[3]) * alpha_scale;
        } else {
            std::uint16_t t[4];
            std::memcpy(t, row + static_cast<std::size_t>(x) * 8, 8);
            r = table[t[0]], g = table[t[1]], b = table[t[2]];
            // Half alpha is a bit pattern rather than a count, so it needs the table as its
            // colours do.
            a = Type == SampleType::u16 ? static_cast<float>(t[3]) * alpha_scale : table[t[3]];
        }
        // Colour 0.8 at alpha 0.5 becomes 0.4, while alpha itself is kept.
        if constexpr (Premultiply) return texel(r * a, g * a, b * a, a);
        return texel(r, g, b, a);
    }
};

// Calls `f` with the reader for `level`'s stored form.
template <typename F>
decltype(auto) with_texel_reader(const TextureLevel& level, F&& f) {
    // `f` is instantiated for all eight readers and must return the same type from each.
    const TexelDecode& d = level.decode;
    const float* t = d.colour_table;
    const float s = d.alpha_scale;
    switch (level.type) {
    case SampleType::u8:
        return d.premultiply ? f(TexelReader<SampleType::u8, true>{t, s}) : f(TexelReader<SampleType::u8, false>{t, s});
    case SampleType::u16:
        return d.premultiply ? f(TexelReader<SampleType::u16, true>{t, s}) : f(TexelReader<SampleType::u16, false>{t, s});
    case SampleType::f16:
        return d.premultiply ? f(TexelReader<SampleType::f16, true>{t, s}) : f(TexelReader<SampleType::f16, false>{t, s});
    default:
        return d.premultiply ? f(TexelReader<SampleType::f32, true>{t, s}) : f(TexelReader<SampleType::f32, false>{t, s});
    }
}

// `y` is not checked: callers clamp it to 0..height - 1 first, and the level's data must already
// be built.
inline const unsigned char* level_row(const TextureLevel& level, int y) {
    return level.data + level.row_bytes * static_cast<std::size_t>(y);
}

} // namespace korvalx::render

#endif
