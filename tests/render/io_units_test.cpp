// SPDX-License-Identifier: Apache-2.0
// io/: colour quantisers and temporary file names.
#include "io/atomic_file.h"
#include "io/colour.h"
#include "support/tasks.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace korvalx::render {
namespace {

using korvalx::test::SerialTasks;

// -------------------------------------------------------------- colour

TEST(Quantiser8, RoundsTheDoublePrecisionEncodingOfEveryValue) {
    const TransferCurve curves[] = {{TransferCurve::srgb, 1.0}, {TransferCurve::linear, 1.0}, {TransferCurve::gamma, 2.2}};
    for (const TransferCurve& curve : curves) {
        // Built once per curve and then called for every value, as a renderer would use it.
        const Quantiser8 quantise(curve);
        // The reference: encode in double precision, scale to 255, round half up and clamp. For
        // sRGB 0.5 this is 0.73536 * 255 + 0.5 = 188.02, so 188.
        auto expected = [&](float v) {
            // Written as a negation so that NaN, for which every comparison is false, gives 0
            // together with zero and the negatives.
            if (!(v > 0.0f)) return 0;
            const double code = std::floor(curve.encode(v) * 255.0 + 0.5);
            // Compared while still a double, because converting infinity to int is undefined.
            return code > 255 ? 255 : static_cast<int>(code);
        };
        std::vector<float> values = {0.0f, -1.0f, 1.0f, 2.0f, 1e-30f, std::numeric_limits<float>::infinity()};
        // Every code boundary and its neighbours, where an off-by-one shows.
        for (int k = 0; k < 256; ++k) {
            // The value where code k gives way to k + 1; for k = 187 it decodes 187.5 / 255.
            // Rounding to float may put it on either side, so the reference judges the float
            // itself. For k = 255 it lies above 1 and tests the clamp.
            const float at = static_cast<float>(curve.decode((k + 0.5) / 255.0));
            values.insert(values.end(), {at, std::nextafter(at, 0.0f), std::nextafter(at, 2.0f)});
        }
        for (int i = 0; i <= 100000; ++i) values.push_back(static_cast<float>(i) / 100000.0f);
        for (const float v : values) {
            ASSERT_EQ(quantise(v), expected(v)) << curve.name() << " of " << v;
        }
        EXPECT_EQ(quantise(std::numeric_limits<float>::quiet_NaN()), 0) << curve.name();
    }
    // The reference above relies on the same TransferCurve; this fixed number would also catch an
    // error in the curve.
    EXPECT_EQ(Quantiser8(TransferCurve{TransferCurve::srgb, 1.0})(0.5f), 188);
}

// A shared decode table is its own curve's and type's, whichever were asked
// for before it (more of them than are kept, two gammas among them), and
// the same table again for the same curve.
TEST(DecodeTable, SharedIsTheTableOfItsOwnCurveAndType) {
    const TransferCurve curves[] = {{TransferCurve::srgb, 1.0},  {TransferCurve::gamma, 2.2},
                                    {TransferCurve::gamma, 1.96}, {TransferCurve::linear, 1.0},
                                    {TransferCurve::raw, 1.0},   {TransferCurve::gamma, 2.8},
                                    {TransferCurve::pq, 1.0},    {TransferCurve::hlg, 1.0}};
    for (int round = 0; round < 2; ++round) {
        for (const TransferCurve& curve : curves) {
            for (const SampleType type : {SampleType::u8, SampleType::u16}) {
                const std::shared_ptr<const DecodeTable> shared = shared_decode_table(curve, type);
                const DecodeTable own(curve, type);
                const std::uint32_t max = type == SampleType::u8 ? 255u : 65535u;
                for (const std::uint32_t code : {0u, 1u, max / 3, max / 2, max - 1, max}) {
                    ASSERT_EQ((*shared)[code], own[code]) << curve.name() << " " << sample_type_name(type) << " code "
                                                          << code << ", round " << round;
                }
                EXPECT_EQ(shared_decode_table(curve, type), shared) << curve.name() << " " << sample_type_name(type);
            }
        }
    }
}

// Whole pixels give the codes of their values one by one: colour divided by
// alpha when asked, a pixel without alpha (0, negative, NaN) all zeros.
TEST(Quantiser8, EncodesPixelsAsItsValuesOneByOne) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // 0.0031308 is where the sRGB curve changes from its linear to its power part.
    const float colours[] = {0.0f, -0.5f, 0.25f, 0.5f, 0.999f, 1.0f, 3.0f, 1e-30f, 0.0031308f, nan, inf};
    // 1 - 6e-8 rounds to the largest float below 1, so it takes the path of a real division, with
    // a result next to that of alpha 1.
    const float alphas[] = {1.0f, 0.5f, 0.0f, -1.0f, nan, 1.0f - 6e-8f, 2.0f};
    const TransferCurve curves[] = {{TransferCurve::srgb, 1.0}, {TransferCurve::gamma, 2.2}};
    for (const TransferCurve& curve : curves) {
        const Quantiser8 quantise(curve);
        std::vector<float> pixels;
        for (const float a : alphas) {
            for (std::size_t i = 0; i < std::size(colours); ++i) {
                // The offsets 3 and 7 put different values in the three channels, so swapped
                // channels show: i = 0 gives 0, 0.5 and 1e-30.
                pixels.insert(pixels.end(), {colours[i], colours[(i + 3) % std::size(colours)],
                                             colours[(i + 7) % std::size(colours)], a});
            }
        }
        const std::size_t count = pixels.size() / 4;
        for (const int channels : {3, 4}) {
            for (const bool unpremultiply : {false, true}) {
                // Filled with a value other than zero, so a byte left unwritten shows even where 0
                // is expected.
                std::vector<std::uint8_t> codes(count * channels, 0xab);
                quantise.encode_pixels(pixels.data(), count, channels, unpremultiply, codes.data());
                for (std::size_t p = 0; p < count; ++p) {
                    const float* c = &pixels[4 * p];
                    // Only division makes such a pixel empty; otherwise its colours are encoded
                    // whatever its alpha.
                    const bool none = unpremultiply && !(c[3] > 0.0f);
                    // Multiplying by the reciprocal can differ from a division in the last bit,
                    // enough to cross a code boundary, so the reference must keep this form.
                    const float k = unpremultiply && !none ? 1.0f / c[3] : 1.0f;
                    const float alpha = c[3] > 0.0f ? (c[3] < 1.0f ? c[3] : 1.0f) : 0.0f;
                    // Alpha is rounded without the transfer curve: 0.5 gives 127.5 + 0.5 = 128.
                    const int expected[4] = {none ? 0 : quantise(c[0] * k), none ? 0 : quantise(c[1] * k),
                                             none ? 0 : quantise(c[2] * k),
                                             none ? 0 : static_cast<std::uint8_t>(alpha * 255.0f + 0.5f)};
                    for (int j = 0; j < channels; ++j) {
                        ASSERT_EQ(codes[p * channels + j], expected[j])
                            << curve.name() << ", channel " << j << " of (" << c[0] << ", " << c[1] << ", " << c[2]
                            << ", " << c[3] << "), " << channels << " channels, unpremultiply " << unpremultiply;
                    }
                }
            }
        }
    }
}

// ------------------------------------------------------ temporary names

// Against the matrices published for ACES (ACES2065-1 and ACEScg to linear
// Rec.709, Bradford adaptation from the ACES white to D65), to their digits.
struct PrimariesCase {
    const char* name;
    Chromaticities xy;
    std::array<double, 9> published;
};

const PrimariesCase kPrimaries[] = {
    {"ACES AP0",
     {0.7347f, 0.2653f, 0.0f, 1.0f, 0.0001f, -0.0770f, 0.32168f, 0.33767f},
     {2.52169, -1.13413, -0.38756, -0.27648, 1.37272, -0.09624, -0.01538, -0.15298, 1.16835}},
    {"ACES AP1",
     {0.713f, 0.293f, 0.165f, 0.830f, 0.128f, 0.044f, 0.32168f, 0.33767f},
     {1.70505, -0.62179, -0.08326, -0.13026, 1.14080, -0.01055, -0.02400, -0.12897, 1.15297}},
    {"Rec.709", kRec709, {1, 0, 0, 0, 1, 0, 0, 0, 1}},
    // Rec.2020 to Rec.709, one white: no adaptation.
    {"Rec.2020",
     {0.708f, 0.292f, 0.170f, 0.797f, 0.131f, 0.046f, 0.3127f, 0.3290f},
     {1.66049, -0.58764, -0.07285, -0.12455, 1.13290, -0.00835, -0.01815, -0.10058, 1.11873}},
    // A video's: SMPTE C (BT.601's 525 lines), EBU (625 lines), Display P3.
    {"BT.601 525 (SMPTE 170M)",
     {0.630f, 0.340f, 0.310f, 0.595f, 0.155f, 0.070f, 0.3127f, 0.3290f},
     {0.939542, 0.050181, 0.010277, 0.017772, 0.965793, 0.016435, -0.001622, -0.004370, 1.005991}},
    {"BT.601 625 (BT.470 BG)",
     {0.64f, 0.33f, 0.29f, 0.60f, 0.15f, 0.06f, 0.3127f, 0.3290f},
     {1.044043, -0.044043, 0, 0, 1, 0, 0, 0.011793, 0.988207}},
    {"Display P3",
     {0.680f, 0.320f, 0.265f, 0.690f, 0.150f, 0.060f, 0.3127f, 0.3290f},
     {1.22494, -0.22494, 0, -0.04206, 1.04206, 0, -0.01964, -0.07864, 1.09828}},
};

TEST(Primaries, MatrixToRec709IsThePublishedOne) {
    for (const PrimariesCase& c : kPrimaries) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(primaries_name(c.xy), c.name);
        EXPECT_EQ(rec709_primaries(c.xy), std::string(c.name) == "Rec.709");
        std::array<double, 9> m{};
        ASSERT_TRUE(matrix_to_rec709(c.xy, m));
        for (int i = 0; i < 9; ++i) EXPECT_NEAR(m[i], c.published[i], 6e-5) << "element " << i;
        // White stays white: each row sums to 1.
        for (int r = 0; r < 3; ++r) EXPECT_NEAR(m[3 * r] + m[3 * r + 1] + m[3 * r + 2], 1.0, 1e-9) << "row " << r;
    }
}

// The HDR video curves at the points their standards and ITU-R BT.2408
// publish, in the renderer's linear light (reference white 1.0): PQ's
// absolute luminance over 203 cd/m², HLG's scene light over that of 75%
// signal; and each curve's encoding its decoding's inverse.
struct HdrPoint {
    const char* name;
    TransferCurve::Kind kind;
    double signal;
    double light;     // the standard's: cd/m² for PQ, scene light 0..1 for HLG
    double tolerance; // of `light`
};

TEST(TransferCurve, PqAndHlgAtTheirPublishedPoints) {
    const double hlg_white = (std::exp((0.75 - 0.55991073) / 0.17883277) + 0.28466892) / 12.0;
    const HdrPoint points[] = {
        {"PQ black", TransferCurve::pq, 0.0, 0.0, 1e-12},
        {"PQ 50%", TransferCurve::pq, 0.5, 92.2457, 1e-3},
        {"PQ reference white (58%)", TransferCurve::pq, 0.58069, 203.0, 0.05},
        {"PQ peak", TransferCurve::pq, 1.0, 10000.0, 1e-6},
        {"HLG black", TransferCurve::hlg, 0.0, 0.0, 1e-12},
        {"HLG knee", TransferCurve::hlg, 0.5, 1.0 / 12.0, 1e-12},
        {"HLG reference white (75%)", TransferCurve::hlg, 0.75, hlg_white, 1e-12},
        {"HLG peak", TransferCurve::hlg, 1.0, 1.0, 1e-7},
    };
    for (const HdrPoint& p : points) {
        TransferCurve curve;
        curve.kind = p.kind;
        const double scale = p.kind == TransferCurve::pq ? 1.0 / kPqReferenceWhite : 1.0 / hlg_white;
        EXPECT_NEAR(curve.decode(p.signal), p.light * scale, p.tolerance * scale) << p.name << ", signal " << p.signal;
    }
    EXPECT_NEAR(hlg_white, 0.26497, 1e-5) << "HLG's reference white in scene light";
    for (const TransferCurve::Kind kind : {TransferCurve::pq, TransferCurve::hlg}) {
        TransferCurve curve;
        curve.kind = kind;
        for (int code = 0; code <= 1023; ++code) {
            const double signal = code / 1023.0;
            EXPECT_NEAR(curve.encode(curve.decode(signal)), signal, 1e-12) << curve.name() << ", code " << code << " of 1023";
        }
    }
}

TEST(Primaries, NoMatrixFromChromaticitiesOfNoRgbSpace) {
    const Chromaticities cases[] = {
        {0.64f, 0.0f, 0.30f, 0.60f, 0.15f, 0.06f, 0.3127f, 0.3290f},       // a y of 0
        {0.2f, 0.2f, 0.3f, 0.3f, 0.4f, 0.4f, 0.3127f, 0.3290f},            // primaries in a line
        {0.64f, 0.33f, 0.30f, 0.60f, 0.15f, 0.06f, 0.3127f, 0.0f},         // a white of y 0
        {std::nanf(""), 0.33f, 0.30f, 0.60f, 0.15f, 0.06f, 0.3127f, 0.3290f},
        {0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const Chromaticities& xy : cases) {
        std::array<double, 9> m{};
        EXPECT_FALSE(matrix_to_rec709(xy, m)) << primaries_name(xy);
    }
}

TEST(TemporaryName, FitsAFileSystemNameAndCutsBetweenCharacters) {
    // The two-byte characters fill bytes 240 to 245, near where a name shortened to make room has
    // to end, so a cut by bytes alone could split one.
    const std::string long_name = std::string(240, 'a') + "\xc3\xa9\xc3\xa9\xc3\xa9.png"; // 252 bytes, é x3
    const std::string temp = temporary_name(long_name);
    EXPECT_LE(temp.size(), 255u);
    EXPECT_EQ(temp[0], '.');
    // No byte of a cut character is left dangling.
    for (std::size_t i = 0; i + 1 < temp.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(temp[i]), next = static_cast<unsigned char>(temp[i + 1]);
        // In UTF-8 a byte with both top bits set starts a character and must be followed by a
        // continuation byte, 10 in its top bits. A lone 0xc3 before a dot would fail.
        if ((c & 0xc0) == 0xc0) {
            EXPECT_EQ(next & 0xc0, 0x80) << "at " << i;
        }
    }
    // A name with room to spare is kept whole inside the temporary one.
    EXPECT_NE(temporary_name("out.png").find("out.png"), std::string::npos);
}

// Two writes of one target may overlap; they must never share a file.
TEST(TemporaryName, DiffersForEveryWriteOfOneTarget) {
    const std::string first = temporary_name("out.png"), second = temporary_name("out.png");
    EXPECT_NE(first, second);
    // 252 + 4 = 256 bytes, one more than a file name may have, so this one has to be cut. The part
    // that tells two writes apart must survive the cut.
    const std::string cut = std::string(252, 'c') + ".png";
    EXPECT_NE(temporary_name(cut), temporary_name(cut)) << "a name cut to fit keeps its number";
}

} // namespace
} // namespace korvalx::render
