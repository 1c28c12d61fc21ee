// SPDX-License-Identifier: Apache-2.0
// Colour as korvalx-render handles it: every lookup, filter and average
// works in linear light with premultiplied alpha; files are decoded to that
// when read and encoded for their format when written.
#ifndef KORVALX_RENDER_IO_COLOUR_H
#define KORVALX_RENDER_IO_COLOUR_H

#include "io/image.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif


namespace korvalx::render {

class PixelTransform;

// The sRGB curve, both ways, in double precision: the definition every
// table below is built from, and what tests compare against.
double srgb_to_linear(double encoded);
double linear_to_srgb(double linear);

// The HDR video curves, both ways, in double precision, in the renderer's
// linear light, where 1.0 is the diffuse (reference) white:
// SMPTE ST 2084 (PQ) as display light, its signal's absolute luminance
// (10000 cd/m² at 1) divided by ITU-R BT.2408's reference white, 203 cd/m²;
// ARIB STD-B67 (HLG) as scene light, by the inverse of its OETF alone (no
// OOTF, which adapts the picture to one display's peak), divided by the
// scene light of BT.2408's reference white, 75% of the signal. Both curves
// thus put reference white at 1.0; PQ's peak is 10000 / 203 (49.26), HLG's
// 3.774.
constexpr double kPqReferenceWhite = 203.0; // cd/m²
double pq_to_linear(double encoded);
double linear_to_pq(double linear);
double hlg_to_linear(double encoded);
double linear_to_hlg(double linear);

// A transfer curve between file values and linear light. `raw` passes values
// through unchanged both ways.
struct TransferCurve {
    enum Kind : std::uint8_t { raw, linear, srgb, gamma, pq, hlg } kind = raw;
    double exponent = 1.0; // for `gamma`: linear = encoded^exponent
    double decode(double encoded) const;
    double encode(double linear) const;
    bool identity() const { return kind == raw || kind == linear || (kind == gamma && exponent == 1.0); }
    std::string name() const; // "sRGB", "linear", "raw", "gamma 2.2", "PQ (SMPTE ST 2084)"
};

// A colour space given by name on the command line or by the file: one of
// the built-in curves, or a colour space of the OpenColorIO configuration.
struct ColourSpace {
    TransferCurve curve;
    std::string ocio_name; // non-empty: converted through OpenColorIO
    std::string name() const { return ocio_name.empty() ? curve.name() : ocio_name; }
};

// Names every build knows, whatever OpenColorIO configuration is present.
// Returns false when `name` is none of them (case does not matter).
bool builtin_colour_space(const std::string& name, ColourSpace& out);
const char* builtin_colour_space_names(); // "sRGB, linear, raw"

// Integer file values to linear light: one float per code value, for the
// colour channels; alpha is always code / max.
class DecodeTable {
  public:
    DecodeTable(const TransferCurve& curve, SampleType type);
    float operator[](std::uint32_t code) const { return values_[code]; }
    const float* data() const { return values_.data(); }

  private:
    std::vector<float> values_;
};

// The table of `curve` for `type`, made once and shared by every texture
// that decodes alike: each frame of a sequence is a texture of its own, and
// a 16-bit table is 65536 evaluations of the curve (a millisecond or two
// on the thread that reads the frame). The last few kept; safe from any
// thread.
std::shared_ptr<const DecodeTable> shared_decode_table(const TransferCurve& curve, SampleType type);

// Linear light to 8-bit code values exactly as round(encode(value) * 255)
// computed in double precision, clamped to 0..255 (NaN gives 0), in a few
// instructions and no branch: the value is clamped to the range where the
// codes change, a table indexed by the float's top bits (its exponent and
// ten bits of mantissa, cells of equal relative width, as the codes of a
// transfer curve nearly are) gives the code of the cell's least float, and
// one comparison with the next code's exact threshold decides. Cells are
// narrow enough that none holds two thresholds; a curve too steep for that
// takes as many comparisons as its cells need.
class Quantiser8 {
  public:
    explicit Quantiser8(const TransferCurve& curve);
    std::uint8_t operator()(float linear) const {
        // Compiled to a max and a min; NaN takes `below_`.
        float x = linear > below_ ? linear : below_;
        x = x < threshold_[255] ? x : threshold_[255];
        std::uint32_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        std::uint32_t code = first_code_[(bits >> kCellShift) - first_cell_];
        code += x >= threshold_[code + 1] ? 1u : 0u;
        if (steps_ > 1) {
            while (code < 255 && !(x < threshold_[code + 1])) ++code;
        }
        return static_cast<std::uint8_t>(code);
    }
    // `count` pixels of four floats (linear, associated alpha) into
    // `channels` (3 or 4) codes each: with `unpremultiply`, colour divided
    // by alpha first and a pixel without alpha all zeros. The codes
    // operator() gives, a pixel's colour clamped and indexed at once.
    void encode_pixels(const float* rgba, std::size_t count, int channels, bool unpremultiply,
                       std::uint8_t* out) const;

  private:
    static constexpr int kCellShift = 13;
    // threshold_[k]: the least float whose code is k (k = 1..255); [256]
    // is infinite, so that the comparison after code 255 never passes.
    std::array<float, 257> threshold_{};
    float below_ = 0.0f;                   // the greatest float whose code is 0
    std::vector<std::uint8_t> first_code_; // the code of each cell's least float
    std::uint32_t first_cell_ = 0;         // the cell of below_
    int steps_ = 1;                        // the most thresholds a cell holds
};

// Alpha as an integer file stores it: clamped to 0..1, NaN 0. Without
// branches where SSE has a max and a min (the compiler makes branches of
// the comparisons): a dome's alpha is 1 or an ulp either side of it from
// pixel to pixel, and a branch on it mispredicts. MAXSS gives its second
// operand (+0) for NaN and for -0, as the comparisons do.
inline float unit_alpha(float a) {
#if defined(__SSE2__)
    return _mm_cvtss_f32(_mm_min_ss(_mm_max_ss(_mm_set_ss(a), _mm_setzero_ps()), _mm_set_ss(1.0f)));
#else
    return a > 0.0f ? (a < 1.0f ? a : 1.0f) : 0.0f;
#endif
}

// 16-bit code values: round(encode(value) * 65535), clamped; NaN gives 0.
std::uint16_t quantise16(const TransferCurve& curve, float linear);

// Primaries and white point as CIE xy: red x, y, green x, y, blue x, y,
// white x, y (as OpenEXR's chromaticities hold them).
using Chromaticities = std::array<float, 8>;
// Rec.709's (sRGB's) with D65: korvalx-render's working primaries.
constexpr Chromaticities kRec709 = {0.64f, 0.33f, 0.30f, 0.60f, 0.15f, 0.06f, 0.3127f, 0.3290f};
// Whether `xy` are Rec.709's, to within 10^-4 in each coordinate (what
// files that write them out as decimals or halves hold).
bool rec709_primaries(const Chromaticities& xy);
// The 3 x 3 matrix (rows) from linear RGB of `xy` to linear Rec.709: RGB to
// XYZ from the primaries and their white point, the white adapted to D65
// by Bradford's transform where the white points differ, XYZ to Rec.709.
// False where `xy` describe no RGB space (a y of 0, primaries in a line,
// values that are not finite).
bool matrix_to_rec709(const Chromaticities& xy, std::array<double, 9>& matrix);
// "ACES AP0", "ACES AP1", "Rec.2020", "BT.601 525 (SMPTE 170M)", "BT.601 625
// (BT.470 BG)", "DCI-P3", "Display P3" or the numbers.
std::string primaries_name(const Chromaticities& xy);

// Linear premultiplied RGBA to what a file of `type` stores: colour divided
// by alpha (integer files hold unassociated colour), then encoded. Used per
// row by the picture writers, on the render threads.
struct OutputEncoding {
    ColourSpace space;                       // what the values are encoded as
    const PixelTransform* ocio = nullptr;    // set when space.ocio_name is
    float exposure = 1.0f;                   // --exposure: linear light times 2^EV, before the encoding
    bool unpremultiply = true;               // integer files: unassociated alpha
};

} // namespace korvalx::render

#endif
