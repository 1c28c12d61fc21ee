// SPDX-License-Identifier: Apache-2.0
#include "io/colour.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>

namespace korvalx::render {

// Converts colour between encoded file values and linear light, and between sets of primaries. One
// pair of double-precision functions per curve does the maths, and TransferCurve picks the pair by
// its kind. DecodeTable samples decode once per integer code, and shared_decode_table keeps a few
// such tables behind a mutex. Quantiser8 goes the other way: its constructor searches out the
// float at which each 8-bit code begins, and encode_pixels then only reads those tables. The
// primaries functions are separate from the curves and chain 3 x 3 matrices through XYZ.
double srgb_to_linear(double encoded) {
    if (!(encoded > 0.04045)) return encoded / 12.92;
    return std::pow((encoded + 0.055) / 1.055, 2.4);
}

double linear_to_srgb(double linear) {
    // The negated test sends NaN and negatives down the straight segment, so NaN stays NaN,
    // negatives keep their sign and pow never gets a negative base. The segments meet where
    // srgb_to_linear switches: 0.0031308 * 12.92 is about 0.04045.
    if (!(linear > 0.0031308)) return linear * 12.92;
    return 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
}

namespace {

// SMPTE ST 2084's constants.
constexpr double kPqM1 = 2610.0 / 16384.0, kPqM2 = 2523.0 / 4096.0 * 128.0;
constexpr double kPqC1 = 3424.0 / 4096.0, kPqC2 = 2413.0 / 4096.0 * 32.0, kPqC3 = 2392.0 / 4096.0 * 32.0;
constexpr double kPqPeak = 10000.0; // cd/m² at signal 1
// ARIB STD-B67's.
constexpr double kHlgA = 0.17883277, kHlgB = 1.0 - 4.0 * kHlgA, kHlgC = 0.55991073; // c = 0.5 - a ln(4a)

// HLG's scene light (0..1) of a signal (0..1), and back.
double hlg_scene(double e) {
    // Zero, negatives and NaN all give 0 here. The two branches below meet at a signal of 0.5,
    // where 0.25 / 3 = 1/12, which is the point where hlg_signal changes branch.
    if (!(e > 0.0)) return 0.0;
    if (e <= 0.5) return e * e / 3.0;
    return (std::exp((e - kHlgC) / kHlgA) + kHlgB) / 12.0;
}

double hlg_signal(double scene) {
    if (!(scene > 0.0)) return 0.0;
    if (scene <= 1.0 / 12.0) return std::sqrt(3.0 * scene);
    return kHlgA * std::log(12.0 * scene - kHlgB) + kHlgC;
}

} // namespace

double pq_to_linear(double encoded) {
    if (!(encoded > 0.0)) return 0.0;
    const double p = std::pow(encoded, 1.0 / kPqM2);
    // The max keeps the base of pow from going negative for signals so small that p is below
    // kPqC1; they decode to 0. At signal 1, p is 1 and the quotient is 0.1640625 / 0.1640625 = 1,
    // the full peak.
    const double light = std::pow(std::max(p - kPqC1, 0.0) / (kPqC2 - kPqC3 * p), 1.0 / kPqM1);
    return light * (kPqPeak / kPqReferenceWhite);
}

double linear_to_pq(double linear) {
    if (!(linear > 0.0)) return 0.0;
    // Rescales to a fraction of the peak first: linear 1.0 becomes 203 / 10000 = 0.0203, which
    // encodes to a signal of about 0.58.
    const double y = std::pow(linear * (kPqReferenceWhite / kPqPeak), kPqM1);
    return std::pow((kPqC1 + kPqC2 * y) / (1.0 + kPqC3 * y), kPqM2);
}

// hlg_scene(0.75) is about 0.265, so dividing by it puts a 75% signal at 1.0. linear_to_hlg must
// multiply by the same value for the two to stay inverses.
double hlg_to_linear(double encoded) { return hlg_scene(encoded) / hlg_scene(0.75); }

double linear_to_hlg(double linear) { return hlg_signal(linear * hlg_scene(0.75)); }

double TransferCurve::decode(double encoded) const {
    switch (kind) {
    case srgb: return srgb_to_linear(encoded);
    case pq: return pq_to_linear(encoded);
    case hlg: return hlg_to_linear(encoded);
    // Zero, negatives and NaN pass through unchanged, since pow of a negative base with a
    // fractional exponent is NaN. encode does the same, so such values survive a round trip.
    case gamma: return encoded > 0.0 ? std::pow(encoded, exponent) : encoded;
    // Both raw and linear end here; they differ only in the name they report.
    default: return encoded;
    }
}

double TransferCurve::encode(double linear) const {
    switch (kind) {
    case srgb: return linear_to_srgb(linear);
    case pq: return linear_to_pq(linear);
    case hlg: return linear_to_hlg(linear);
    case gamma: return linear > 0.0 ? std::pow(linear, 1.0 / exponent) : linear;
    default: return linear;
    }
}

std::string TransferCurve::name() const {
    switch (kind) {
    case srgb: return "sRGB";
    case linear: return "linear";
    case pq: return "PQ (SMPTE ST 2084)";
    case hlg: return "HLG (ARIB STD-B67)";
    case gamma: {
        char text[32];
        std::snprintf(text, sizeof text, "gamma %g", exponent);
        return text;
    }
    default: return "raw";
    }
}

bool builtin_colour_space(const std::string& name, ColourSpace& out) {
    std::string lower = name;
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 127 can be.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // Reset before the name is matched, so a call that returns false still overwrites `out`,
    // leaving the default raw curve and an empty ocio_name.
    out = ColourSpace{};
    if (lower == "srgb") out.curve.kind = TransferCurve::srgb;
    else if (lower == "linear") out.curve.kind = TransferCurve::linear;
    else if (lower == "raw") out.curve.kind = TransferCurve::raw;
    else return false;
    return true;
}

// Kept by hand beside the comparisons in builtin_colour_space; a name added there has to be added
// here too.
const char* builtin_colour_space_names() { return "sRGB, linear, raw"; }

DecodeTable::DecodeTable(const TransferCurve& curve, SampleType type) {
    const std::uint32_t max = type == SampleType::u16 ? 65535u : 255u;
    values_.resize(max + 1);
    for (std::uint32_t code = 0; code <= max; ++code) {
        // Dividing by max, not by the number of entries, makes the top code exactly 1.0 before the
        // curve: 255 / 255 or 65535 / 65535.
        values_[code] = static_cast<float>(curve.decode(static_cast<double>(code) / max));
    }
}

std::shared_ptr<const DecodeTable> shared_decode_table(const TransferCurve& curve, SampleType type) {
    struct Kept {
        TransferCurve::Kind kind;
        double exponent;
        SampleType type;
        std::shared_ptr<const DecodeTable> table;
    };
    constexpr std::size_t kMostKept = 4;
    // Never destroyed: a texture may let its table go while the process ends.
    static std::mutex* const mutex = new std::mutex;
    static std::vector<Kept>* const kept = new std::vector<Kept>;
    const auto same = [&](const Kept& k) {
        // The exponent counts only for gamma. Other kinds ignore it, so comparing it would build
        // duplicate tables for equal curves.
        return k.kind == curve.kind && k.type == type && (curve.kind != TransferCurve::gamma || k.exponent == curve.exponent);
    };
    {
        const std::lock_guard<std::mutex> lock(*mutex);
        const auto found = std::find_if(kept->begin(), kept->end(), same);
        if (found != kept->end()) return found->table;
    }
    // Made outside the lock: another thread's frame need not wait for it.
    auto table = std::make_shared<const DecodeTable>(curve, type);
    const std::lock_guard<std::mutex> lock(*mutex);
    // Searched again because another thread may have added the same table while this one was being
    // built. The later thread drops its own copy and returns the kept one, so both share the
    // memory.
    const auto found = std::find_if(kept->begin(), kept->end(), same);
    if (found != kept->end()) return found->table;
    // Drops the entry added longest ago; a hit does not move an entry back. Textures still holding
    // the dropped table keep it alive through their shared_ptr.
    if (kept->size() >= kMostKept) kept->erase(kept->begin());
    kept->push_back(Kept{curve.kind, curve.exponent, type, table});
    return table;
}

namespace {

// The slow reference that the Quantiser8 constructor measures its thresholds against, so the fast
// lookup can agree with it to the last float.
int code8_of(const TransferCurve& curve, float linear) {
    if (!(linear > 0.0f)) return 0;
    const double scaled = std::floor(curve.encode(static_cast<double>(linear)) * 255.0 + 0.5);
    // Clamped while still a double, because converting an out-of-range double to int is undefined.
    return scaled < 0.0 ? 0 : scaled > 255.0 ? 255 : static_cast<int>(scaled);
}

} // namespace

Quantiser8::Quantiser8(const TransferCurve& curve) {
    for (int k = 1; k <= 255; ++k) {
        // Starts from the value halfway between codes k - 1 and k, where rounding tips over: for k
        // = 1 on the sRGB curve, 0.5 / 255 / 12.92, about 0.000152. Narrowing to float can miss
        // the exact tipping point by a few floats, so the guess is checked against code8_of rather
        // than trusted.
        float x = static_cast<float>(curve.decode((k - 0.5) / 255.0));
        while (code8_of(curve, x) < k) x = std::nextafter(x, 2.0f);
        while (x > 0.0f && code8_of(curve, std::nextafter(x, 0.0f)) >= k) x = std::nextafter(x, 0.0f);
        threshold_[k] = x;
    }
    threshold_[0] = 0.0f;
    threshold_[256] = std::numeric_limits<float>::infinity();
    // Clamping small inputs to this value instead of 0 lets the cell table begin here, without
    // cells for the many smaller exponents that all give code 0.
    below_ = std::nextafter(threshold_[1], 0.0f);
    auto cell_of = [](float x) {
        std::uint32_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        // Each doubling of the value spans 1024 cells: 1.0f has bits 0x3f800000 and falls in cell
        // 130048, 2.0f in cell 131072.
        return bits >> kCellShift;
    };
    // Values from below_ up to threshold_[255] are positive and finite, so
    // their bits grow with them.
    first_cell_ = cell_of(below_);
    const std::uint32_t last_cell = cell_of(threshold_[255]);
    // Both end cells are included, hence the + 1. Lookups clamp to below_ and threshold_[255]
    // before indexing, which keeps the index inside this table.
    first_code_.resize(last_cell - first_cell_ + 1);
    // Carried from cell to cell and not reset: cells and thresholds both ascend, so one pass over
    // the thresholds serves the whole table.
    int code = 0;
    for (std::uint32_t cell = first_cell_; cell <= last_cell; ++cell) {
        const std::uint32_t start_bits = cell << kCellShift;
        float start;
        std::memcpy(&start, &start_bits, sizeof start);
        while (code < 255 && !(start < threshold_[code + 1])) ++code;
        first_code_[cell - first_cell_] = static_cast<std::uint8_t>(code);
        // The codes inside the cell, up to its greatest float.
        const std::uint32_t end_bits = start_bits | ((1u << kCellShift) - 1);
        float end;
        std::memcpy(&end, &end_bits, sizeof end);
        int last = code;
        while (last < 255 && !(end < threshold_[last + 1])) ++last;
        // last - code is the number of thresholds crossed after the cell's start. steps_ begins at
        // 1, so a result of 1 means that one comparison settles every cell.
        steps_ = std::max(steps_, last - code);
    }
}

void Quantiser8::encode_pixels(const float* rgba, std::size_t count, int channels, bool unpremultiply,
                               std::uint8_t* out) const {
#if defined(__SSE2__)
    if (steps_ == 1) {
        // The tables' places in locals: the codes written through `out` may
        // alias anything, and would make every field be read again per value.
        const std::uint8_t* const first_code = first_code_.data();
        const float* const threshold = threshold_.data();
        // Everything from threshold_[255] up has code 255, so clamping there loses nothing and
        // keeps infinities inside the table.
        const __m128 below = _mm_set1_ps(below_), top = _mm_set1_ps(threshold_[255]);
        const __m128i first = _mm_set1_epi32(static_cast<int>(first_cell_));
        for (std::size_t i = 0; i < count; ++i, rgba += 4, out += channels) {
            const float a = rgba[3];
            // Written as a negation so that a NaN alpha, like zero or a negative one, counts as
            // transparent and is never divided by.
            if (unpremultiply && !(a > 0.0f)) {
                // Transparent (outside a dome's disc): no colour. Whole runs
                // of pixels take this branch alike.
                out[0] = out[1] = out[2] = 0;
                if (channels == 4) out[3] = 0;
                continue;
            }
            // An unaligned load, so the caller's rows need no 16-byte alignment; the local arrays
            // below are aligned for the stores.
            __m128 c = _mm_loadu_ps(rgba);
            // 1 / 1 is 1 exactly: an opaque pixel's colour keeps its bits.
            // The alpha lane is scaled too but never looked up: its code is
            // made from `a` below.
            if (unpremultiply) c = _mm_mul_ps(c, _mm_set1_ps(1.0f / a));
            // max(c, below) is below for NaN, as operator()'s comparison is.
            const __m128 clamped = _mm_min_ps(_mm_max_ps(c, below), top);
            alignas(16) float x[4];
            alignas(16) std::uint32_t cell[4];
            _mm_store_ps(x, clamped);
            _mm_store_si128(reinterpret_cast<__m128i*>(cell),
                            _mm_sub_epi32(_mm_srli_epi32(_mm_castps_si128(clamped), kCellShift), first));
            for (int j = 0; j < 3; ++j) {
                std::uint32_t code = first_code[cell[j]];
                // Adds one when the value has reached the next code's threshold within its cell.
                // At code 255 it compares with the infinite threshold_[256] and adds nothing.
                code += x[j] >= threshold[code + 1] ? 1u : 0u;
                out[j] = static_cast<std::uint8_t>(code);
            }
            // Alpha is scaled directly and never goes through the curve: 0.5 gives 127.5 + 0.5 =
            // 128. Without unpremultiply, negative or NaN alpha can get here, and unit_alpha turns
            // it into 0.
            if (channels == 4) out[3] = static_cast<std::uint8_t>(unit_alpha(a) * 255.0f + 0.5f);
        }
        return;
    }
#endif
    // Value by value: without SSE2, or for a curve whose cells hold several
    // thresholds.
    for (std::size_t i = 0; i < count; ++i, rgba += 4, out += channels) {
        float c[4] = {rgba[0], rgba[1], rgba[2], rgba[3]};
        if (unpremultiply && !(c[3] > 0.0f)) {
            for (int k = 0; k < channels; ++k) out[k] = 0;
            continue;
        }
        if (unpremultiply) {
            // Multiplies by the reciprocal, as the SSE2 path does; dividing directly could round
            // differently and give another code for the same pixel.
            const float k = 1.0f / c[3];
            for (int j = 0; j < 3; ++j) c[j] *= k;
        }
        for (int j = 0; j < 3; ++j) out[j] = (*this)(c[j]);
        if (channels == 4) out[3] = static_cast<std::uint8_t>(unit_alpha(c[3]) * 255.0f + 0.5f);
    }
}

std::uint16_t quantise16(const TransferCurve& curve, float linear) {
    if (!(linear > 0.0f)) return 0;
    const double scaled = std::floor(curve.encode(static_cast<double>(linear)) * 65535.0 + 0.5);
    // Only the top needs a clamp before the conversion, as the early return has already taken
    // zero, negatives and NaN.
    return scaled > 65535.0 ? 65535 : static_cast<std::uint16_t>(scaled);
}

bool rec709_primaries(const Chromaticities& xy) {
    for (std::size_t i = 0; i < xy.size(); ++i)
        if (!(std::fabs(xy[i] - kRec709[i]) <= 1e-4f)) return false;
    return true;
}

namespace {

using Matrix3 = std::array<double, 9>;

// Matrices are stored by rows and applied to column vectors, so in the product `b` acts first and
// `a` second.
Matrix3 multiply(const Matrix3& a, const Matrix3& b) {
    Matrix3 m{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < 3; ++k) m[3 * r + c] += a[3 * r + k] * b[3 * k + c];
    return m;
}

bool invert(const Matrix3& a, Matrix3& out) {
    const double det = a[0] * (a[4] * a[8] - a[5] * a[7]) - a[1] * (a[3] * a[8] - a[5] * a[6]) +
                       a[2] * (a[3] * a[7] - a[4] * a[6]);
    // Primaries lying on one line give a determinant of 0, or nearly so after rounding, and are
    // refused here. `out` is then left untouched.
    if (!std::isfinite(det) || std::fabs(det) < 1e-12) return false;
    out = {(a[4] * a[8] - a[5] * a[7]) / det, (a[2] * a[7] - a[1] * a[8]) / det, (a[1] * a[5] - a[2] * a[4]) / det,
           (a[5] * a[6] - a[3] * a[8]) / det, (a[0] * a[8] - a[2] * a[6]) / det, (a[2] * a[3] - a[0] * a[5]) / det,
           (a[3] * a[7] - a[4] * a[6]) / det, (a[1] * a[6] - a[0] * a[7]) / det, (a[0] * a[4] - a[1] * a[3]) / det};
    return true;
}

// XYZ of chromaticity (x, y) at Y = 1.
bool xyz_of(double x, double y, std::array<double, 3>& out) {
    // y is the divisor below, so values near zero are refused along with non-finite ones. For D65,
    // (0.3127, 0.3290) gives X of about 0.9505 and Z of about 1.089.
    if (!std::isfinite(x) || !std::isfinite(y) || !(std::fabs(y) > 1e-9)) return false;
    out = {x / y, 1.0, (1.0 - x - y) / y};
    return true;
}

// RGB to XYZ: the primaries' XYZ as columns, each scaled so that RGB 1, 1, 1
// is the white point at Y = 1.
bool rgb_to_xyz(const Chromaticities& xy, Matrix3& out) {
    std::array<double, 3> r{}, g{}, b{}, w{};
    if (!xyz_of(xy[0], xy[1], r) || !xyz_of(xy[2], xy[3], g) || !xyz_of(xy[4], xy[5], b) || !xyz_of(xy[6], xy[7], w)) {
        return false;
    }
    const Matrix3 primaries = {r[0], g[0], b[0], r[1], g[1], b[1], r[2], g[2], b[2]};
    Matrix3 inverse{};
    if (!invert(primaries, inverse)) return false;
    double scale[3];
    // Solves primaries * scale = white: the inverse times the white's XYZ tells how much of each
    // primary adds up to white.
    for (int i = 0; i < 3; ++i) scale[i] = inverse[3 * i] * w[0] + inverse[3 * i + 1] * w[1] + inverse[3 * i + 2] * w[2];
    for (int row = 0; row < 3; ++row)
        for (int c = 0; c < 3; ++c) out[3 * row + c] = primaries[3 * row + c] * scale[c];
    return true;
}

} // namespace

bool matrix_to_rec709(const Chromaticities& xy, std::array<double, 9>& matrix) {
    Matrix3 from{}, to{}, to_inverse{};
    if (!rgb_to_xyz(xy, from) || !rgb_to_xyz(kRec709, to) || !invert(to, to_inverse)) return false;
    Matrix3 adapt = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // Where the whites agree within the tolerance rec709_primaries uses, adapt stays the identity.
    if (std::fabs(xy[6] - kRec709[6]) > 1e-4f || std::fabs(xy[7] - kRec709[7]) > 1e-4f) {
        // Bradford's cone responses, each scaled from the file's white to D65.
        const Matrix3 bradford = {0.8951, 0.2664, -0.1614, -0.7502, 1.7135, 0.0367, 0.0389, -0.0685, 1.0296};
        Matrix3 bradford_inverse{};
        std::array<double, 3> source{}, target{};
        if (!invert(bradford, bradford_inverse) || !xyz_of(xy[6], xy[7], source) ||
            !xyz_of(kRec709[6], kRec709[7], target)) {
            return false;
        }
        Matrix3 scale{};
        for (int i = 0; i < 3; ++i) {
            double s = 0, t = 0;
            for (int k = 0; k < 3; ++k) s += bradford[3 * i + k] * source[k], t += bradford[3 * i + k] * target[k];
            if (!(std::fabs(s) > 1e-12)) return false;
            // Index 4 * i walks the diagonal (0, 4, 8); the other entries stay 0, so each cone
            // response is scaled on its own.
            scale[4 * i] = t / s;
        }
        adapt = multiply(bradford_inverse, multiply(scale, bradford));
    }
    // Read from the right: source RGB to XYZ, white adaptation, then XYZ to Rec.709. `matrix` is
    // written before the check below, so a false from there leaves unusable values in it, while
    // the earlier failures leave it as it was.
    matrix = multiply(to_inverse, multiply(adapt, from));
    for (const double v : matrix)
        if (!std::isfinite(v)) return false;
    return true;
}

std::string primaries_name(const Chromaticities& xy) {
    static const struct {
        const char* name;
        Chromaticities xy;
    } kKnown[] = {
        {"Rec.709", kRec709},
        {"ACES AP0", {0.7347f, 0.2653f, 0.0f, 1.0f, 0.0001f, -0.0770f, 0.32168f, 0.33767f}},
        {"ACES AP1", {0.713f, 0.293f, 0.165f, 0.830f, 0.128f, 0.044f, 0.32168f, 0.33767f}},
        {"Rec.2020", {0.708f, 0.292f, 0.170f, 0.797f, 0.131f, 0.046f, 0.3127f, 0.3290f}},
        {"BT.601 525 (SMPTE 170M)", {0.630f, 0.340f, 0.310f, 0.595f, 0.155f, 0.070f, 0.3127f, 0.3290f}},
        {"BT.601 625 (BT.470 BG)", {0.64f, 0.33f, 0.29f, 0.60f, 0.15f, 0.06f, 0.3127f, 0.3290f}},
        {"DCI-P3", {0.680f, 0.320f, 0.265f, 0.690f, 0.150f, 0.060f, 0.314f, 0.351f}},
        {"Display P3", {0.680f, 0.320f, 0.265f, 0.690f, 0.150f, 0.060f, 0.3127f, 0.3290f}},
    };
    for (const auto& known : kKnown) {
        bool same = true;
        // All eight values have to match, white included: DCI-P3 and Display P3 share their
        // primaries and differ only in white. A NaN coordinate matches no entry, so the numbers
        // are printed instead.
        for (std::size_t i = 0; i < xy.size(); ++i) same = same && std::fabs(xy[i] - known.xy[i]) <= 1e-4f;
        if (same) return known.name;
    }
    // Room enough: eight numbers of at most ten characters each, such as -1.235e+38, plus 28
    // characters of words and separators.
    char text[160];
    std::snprintf(text, sizeof text, "red %.4g,%.4g green %.4g,%.4g blue %.4g,%.4g white %.4g,%.4g", xy[0], xy[1],
                  xy[2], xy[3], xy[4], xy[5], xy[6], xy[7]);
    return text;
}

} // namespace korvalx::render
