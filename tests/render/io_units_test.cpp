// SPDX-License-Identifier: Apache-2.0
// io/: colour quantisers and temporary file names.
#include "io/atomic_file.h"
#include "io/colour.h"
#include "support/tasks.h"

#include <gtest/gtest.h>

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
