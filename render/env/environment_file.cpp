// SPDX-License-Identifier: Apache-2.0
#include "env/environment_file.h"

#include "messages.h"
#include "io/modules.h"
#include "io/picture_files.h"

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace korvalx::render {
namespace {

// What the file's values mean when the command line does not say: what the
// file states, else its format's convention (integer pictures are sRGB,
// float ones linear).
ColourSpace file_colour_space(const ImageHeader& header, std::string& why) {
    ColourSpace space;
    // Each case that names a transfer sets the curve and goes on to the shared wording below the
    // switch. Only `unknown` returns early, because its reason is the format's default and not a
    // statement in the file.
    switch (header.colour.transfer) {
    case Transfer::srgb: space.curve.kind = TransferCurve::srgb; break;
    case Transfer::linear: space.curve.kind = TransferCurve::linear; break;
    case Transfer::gamma:
        space.curve.kind = TransferCurve::gamma;
        space.curve.exponent = header.colour.gamma;
        break;
    case Transfer::pq: space.curve.kind = TransferCurve::pq; break;
    case Transfer::hlg: space.curve.kind = TransferCurve::hlg; break;
    case Transfer::unknown: {
        const bool integer = header.type == SampleType::u8 || header.type == SampleType::u16;
        space.curve.kind = integer ? TransferCurve::srgb : TransferCurve::linear;
        why = header.colour.name.empty() ? std::string("the format's default")
                                         : "the format's default; " + header.colour.name + " not interpreted";
        return space;
    }
    }
    // Overwrites the caller's preset "from --colorspace-in", so that text survives only when this
    // function is not called.
    why = header.colour.name.empty() ? std::string("as the file says") : "from the file's " + header.colour.name;
    return space;
}

// Float pictures can hold NaN and infinities, which no filter may spread
// and no output may carry, and values that become infinite when `curve`
// decodes them (sRGB or a gamma of a large value): they read as 0.
// Returns how many samples were.
std::uint64_t replace_non_finite(RgbaImage& image, const TransferCurve& curve, TaskRunner& tasks) {
    const SampleType type = image.header.type;
    // Integer samples cannot hold NaN or infinity, so their rows are not even visited.
    if (type != SampleType::f16 && type != SampleType::f32) return 0;
    // With an identity curve nothing is decoded, so only the stored value itself is tested.
    const bool decoded = !curve.identity();
    // Alpha is never decoded.
    auto bad = [&](float v, std::size_t i) {
        // `i` counts samples along a row, four to a pixel, so `i % 4 == 3` is alpha. The decoded
        // value is tested after narrowing to float, so a result too large for a float counts as
        // infinite too.
        return !std::isfinite(v) || (decoded && i % 4 != 3 && !std::isfinite(static_cast<float>(curve.decode(v))));
    };
    // Rows may be handled by different threads. Each counts in its own `here` and adds to the
    // shared total at most once, so the atomic is not touched for every sample.
    std::atomic<std::uint64_t> replaced{0};
    const std::size_t values = static_cast<std::size_t>(image.header.width) * 4;
    tasks.run(static_cast<std::size_t>(image.header.height), [&](std::size_t y) {
        unsigned char* row = image.row(static_cast<int>(y));
        std::uint64_t here = 0;
        if (type == SampleType::f32) {
            float* v = reinterpret_cast<float*>(row);
            for (std::size_t i = 0; i < values; ++i) {
                if (bad(v[i], i)) {
                    v[i] = 0.0f;
                    ++here;
                }
            }
        } else {
            for (std::size_t i = 0; i < values; ++i) {
                std::uint16_t h;
                std::memcpy(&h, row + 2 * i, 2);
                // A half with all five exponent bits set is an infinity or a NaN, whatever its
                // sign: 0x7c00 and 0xfc00 are caught, while 0x7bff (65504, the largest finite
                // half) passes. The bit test settles these without a conversion; finite halves are
                // converted only when a curve might push them out of range.
                if ((h & 0x7c00u) == 0x7c00u || (decoded && bad(half_to_float(h), i))) {
                    h = 0;
                    std::memcpy(row + 2 * i, &h, 2);
                    ++here;
                }
            }
        }
        if (here) replaced += here;
    });
    return replaced.load();
}

// Through an OpenColorIO transform into linear float, once for the whole
// picture: lookups then read linear values directly.
void convert_through_ocio(RgbaImage& image, const PixelTransform& transform, TaskRunner& tasks) {
    const int width = image.header.width, height = image.header.height;
    const SampleType type = image.header.type;
    const bool associated = image.header.alpha_associated;
    // Four floats a pixel, 16 bytes. Casting `width` first keeps the product in size_t: 20000 x
    // 10000 x 16 is 3,200,000,000, more than an int holds.
    PixelMemory converted(static_cast<std::size_t>(width) * height * 16, PixelMemory::Access::scattered);
    // Brings the largest integer code to 1, so 255 in u8 and 65535 in u16 both become 1.0. Half
    // and float samples are taken as they are.
    const float scale = type == SampleType::u8 ? 1.0f / 255.0f : type == SampleType::u16 ? 1.0f / 65535.0f : 1.0f;
    tasks.run(static_cast<std::size_t>(height), [&](std::size_t y) {
        const unsigned char* in = image.row(static_cast<int>(y));
        // Each row writes only its own stretch of `converted` and reads from the old memory, so
        // rows do not depend on each other.
        float* out = reinterpret_cast<float*>(converted.data() + y * width * 16);
        for (std::size_t i = 0; i < static_cast<std::size_t>(width) * 4; ++i) {
            switch (type) {
            case SampleType::u8: out[i] = in[i] * scale; break;
            case SampleType::u16: {
                std::uint16_t v;
                std::memcpy(&v, in + 2 * i, 2);
                out[i] = v * scale;
                break;
            }
            case SampleType::f16: {
                std::uint16_t v;
                std::memcpy(&v, in + 2 * i, 2);
                out[i] = half_to_float(v);
                break;
            }
            case SampleType::f32: std::memcpy(&out[i], in + 4 * i, 4); break;
            }
        }
        // The transform need not be linear, so it has to see colour without its alpha. A stored
        // red of 0.2 with alpha 0.5 goes in as 0.4, and the result is multiplied by 0.5 again
        // afterwards.
        if (associated) {
            for (int x = 0; x < width; ++x) {
                float* p = out + 4 * x;
                // Avoids a division by zero. Such a pixel's colour goes through the transform as
                // stored.
                if (p[3] > 0.0f) {
                    p[0] /= p[3];
                    p[1] /= p[3];
                    p[2] /= p[3];
                }
            }
        }
        transform.apply(out, static_cast<std::size_t>(width));
        // Restores association, so `alpha_associated` in the header still describes the new
        // pixels.
        if (associated) {
            for (int x = 0; x < width; ++x) {
                float* p = out + 4 * x;
                p[0] *= p[3];
                p[1] *= p[3];
                p[2] *= p[3];
            }
        }
    });
    // The old memory must live until every row has been read, so it is replaced only after the
    // run. The type changes with it, since later steps choose how to read a row by `header.type`.
    image.memory = std::move(converted);
    image.header.type = SampleType::f32;
}

// An integer picture decoded by `curve` into linear float, once (alpha
// code / max), for a colour transform that needs linear values.
void linearise_integer(RgbaImage& image, const TransferCurve& curve, TaskRunner& tasks) {
    const int width = image.header.width, height = image.header.height;
    const SampleType type = image.header.type;
    // Shared: a video's every frame is decoded by the same curve.
    const std::shared_ptr<const DecodeTable> table = shared_decode_table(curve, type);
    // A plain reference for the inner loop; `table` keeps the shared table alive until the run is
    // over.
    const DecodeTable& colour = *table;
    // Any type other than u8 is taken as u16 here, so the caller must send integer pictures only.
    const float scale = type == SampleType::u8 ? 1.0f / 255.0f : 1.0f / 65535.0f;
    PixelMemory converted(static_cast<std::size_t>(width) * height * 16, PixelMemory::Access::scattered);
    tasks.run(static_cast<std::size_t>(height), [&](std::size_t y) {
        const unsigned char* in = image.row(static_cast<int>(y));
        float* out = reinterpret_cast<float*>(converted.data() + y * width * 16);
        for (std::size_t i = 0; i < static_cast<std::size_t>(width) * 4; ++i) {
            // For u8 this byte is the code itself. For u16 it is merely a starting value, replaced
            // below by the two bytes at 2 * i.
            std::uint32_t code = in[i];
            if (type == SampleType::u16) {
                std::uint16_t v;
                std::memcpy(&v, in + 2 * i, 2);
                code = v;
            }
            // Colour goes through the curve's table, but alpha is a plain fraction: a u8 alpha of
            // 51 becomes 0.2 whatever the curve.
            out[i] = i % 4 == 3 ? static_cast<float>(code) * scale : colour[code];
        }
    });
    image.memory = std::move(converted);
    image.header.type = SampleType::f32;
}

// Linear RGB of other primaries to Rec.709's, in float (a half picture
// becomes a float one: the matrix's results are kept as computed). Alpha
// is untouched; associated colour stays associated, the matrix being linear.
void convert_primaries(RgbaImage& image, const std::array<double, 9>& m, TaskRunner& tasks) {
    const int width = image.header.width, height = image.header.height;
    // Anything that is not half is treated as float, so an integer picture must have gone through
    // linearise_integer first.
    const bool half = image.header.type == SampleType::f16;
    PixelMemory converted;
    // Only a half picture needs new memory, its pixels growing from 8 bytes to 16. A float picture
    // is rewritten in place.
    if (half) converted = PixelMemory(static_cast<std::size_t>(width) * height * 16, PixelMemory::Access::scattered);
    const std::array<float, 9> f = {static_cast<float>(m[0]), static_cast<float>(m[1]), static_cast<float>(m[2]),
                                    static_cast<float>(m[3]), static_cast<float>(m[4]), static_cast<float>(m[5]),
                                    static_cast<float>(m[6]), static_cast<float>(m[7]), static_cast<float>(m[8])};
    tasks.run(static_cast<std::size_t>(height), [&](std::size_t y) {
        const unsigned char* in = image.row(static_cast<int>(y));
        float* out = half ? reinterpret_cast<float*>(converted.data() + y * width * 16) : reinterpret_cast<float*>(image.row(static_cast<int>(y)));
        for (int x = 0; x < width; ++x) {
            // All four samples are copied out before any is written. In a float picture source and
            // destination are the same memory, and writing red first would feed the new red into
            // the green and blue sums.
            float p[4];
            if (half) {
                for (int k = 0; k < 4; ++k) {
                    std::uint16_t v;
                    std::memcpy(&v, in + 2 * (4 * static_cast<std::size_t>(x) + k), 2);
                    p[k] = half_to_float(v);
                }
            } else {
                std::memcpy(p, out + 4 * x, sizeof p);
            }
            float* o = out + 4 * x;
            // The matrix is stored row by row: the first three entries weigh the input's red,
            // green and blue for the output's red, and so on.
            o[0] = f[0] * p[0] + f[1] * p[1] + f[2] * p[2];
            o[1] = f[3] * p[0] + f[4] * p[1] + f[5] * p[2];
            o[2] = f[6] * p[0] + f[7] * p[1] + f[8] * p[2];
            o[3] = p[3];
        }
    });
    if (half) {
        image.memory = std::move(converted);
        image.header.type = SampleType::f32;
    }
}

} // namespace

// Any count other than 1, 2 or 3 is described as RGBA.
std::string channel_meaning(int file_channels) {
    switch (file_channels) {
    case 1: return "grey";
    case 2: return "grey + alpha";
    case 3: return "RGB";
    default: return "RGBA";
    }
}

LoadedEnvironment load_environment(const InputFile& file, const EnvironmentSettings& settings, TaskRunner& tasks) {
    RgbaImage image = read_picture(file, "--env", settings.max_pixels, tasks, settings.layer);
    return load_environment_image(std::move(image), "--env " + shown(file.path()), settings, tasks);
}

// Takes the picture by value because it is rewritten step by step and finally moved into the
// texture. Throughout, `curve` is the decoding still left to do: a step that makes the values
// linear must also reset it, or they would be decoded twice.
LoadedEnvironment load_environment_image(RgbaImage image, const std::string& source, const EnvironmentSettings& settings,
                                         TaskRunner& tasks) {
    const std::string where = source + ": ";
    LoadedEnvironment out;
    // A copy, because the conversions below change `image.header.type` to f32 while the notes and
    // the description must still tell the file's own type.
    const ImageHeader header = image.header;
    const ProjectionSettings& projection = settings.projection;
    const Projection& kind = *projection.projection;
    const std::string misfit = kind.misfit(header.width, header.height);
    // Refused before any work on the pixels.
    if (!misfit.empty()) throw std::runtime_error(where + misfit);
    if (!projection.given) {
        if (const Projection* like = shaped_like_another(header.width, header.height)) {
            out.notes.push_back(where + std::to_string(header.width) + "x" + std::to_string(header.height) +
                                " has the shape of a " + like->noun +
                                ", read as an equirectangular panorama (say what it holds with "
                                "--env-projection)");
        }
    } else {
        const std::string doubt = kind.doubt(header.width, header.height);
        if (!doubt.empty()) out.notes.push_back(where + doubt + " (--env-projection " + kind.name + ")");
    }
    if (!header.channel_note.empty()) out.notes.push_back(where + header.channel_note);

    std::string why = "from --colorspace-in";
    const ColourSpace space = settings.colour_in ? *settings.colour_in : file_colour_space(header, why);
    TransferCurve curve = space.curve;
    // Non-finite in the file; then finite but beyond a float once decoded
    // (an sRGB or gamma curve of a large value, or the colour transform).
    const std::uint64_t non_finite = replace_non_finite(image, TransferCurve{}, tasks);
    if (non_finite != 0) {
        out.notes.push_back(where + std::to_string(non_finite) + " sample values are NaN or infinite; they read as 0");
    }
    // Other primaries than the working ones, in a linear float picture whose
    // colour space the command line does not name: converted to Rec.709.
    // An integer picture with primaries (a video's) is decoded by its curve
    // to linear float first. Colours outside Rec.709 keep their values
    // (negative components, or above 1), for the output's encoding alone
    // to clip.
    std::string primaries;
    const bool floats = header.type == SampleType::f16 || header.type == SampleType::f32;
    // The matrix is valid only on linear values: a float picture must already be linear, while an
    // integer one can be made so first.
    if (!settings.colour_in && header.colour.has_chromaticities &&
        (floats ? space.curve.kind == TransferCurve::linear : space.ocio_name.empty()) &&
        !rec709_primaries(header.colour.chromaticities)) {
        const std::string name = primaries_name(header.colour.chromaticities);
        std::array<double, 9> matrix{};
        if (matrix_to_rec709(header.colour.chromaticities, matrix)) {
            if (!floats) {
                linearise_integer(image, curve, tasks);
                // The table has already applied the curve, so the texture must not apply it again.
                curve = TransferCurve{TransferCurve::linear};
            }
            convert_primaries(image, matrix, tasks);
            // Starts with a comma because it is appended to the description; the note below cuts
            // those two characters off with `substr(2)`.
            primaries = ", " + name + " primaries converted to Rec.709";
        } else {
            out.notes.push_back(where + "its chromaticities (" + name +
                                ") describe no RGB primaries; taken as Rec.709");
            primaries = ", taken as Rec.709";
        }
    }
    // What an integer picture's primaries and an HDR curve became, said:
    // a video's, once a run.
    std::string hdr;
    // Asks `space.curve`, not `curve`, which may have been reset to linear above.
    if (space.curve.kind == TransferCurve::pq) {
        hdr = "PQ (SMPTE ST 2084) read as display light, 203 cd/m² (BT.2408's reference white) as 1.0";
    } else if (space.curve.kind == TransferCurve::hlg) {
        hdr = "HLG (ARIB STD-B67) read as scene light by the inverse of its OETF (no OOTF), its reference white "
              "(75% of the signal) as 1.0";
    }
    if ((!floats && !primaries.empty()) || !hdr.empty()) {
        std::string said = primaries.empty() ? "" : primaries.substr(2) + " in linear light (colours outside it keep their values)";
        if (!hdr.empty()) said += (said.empty() ? "" : "; ") + hdr;
        out.notes.push_back(where + said);
    }
    if (!space.ocio_name.empty()) {
        ColourConfigModule& ocio = colour_module();
        const std::unique_ptr<PixelTransform> transform = ocio.transform(space.ocio_name, ocio.scene_linear());
        convert_through_ocio(image, *transform, tasks);
        // The pixels are now linear floats, so nothing is left for the texture to decode.
        curve = TransferCurve{};
    }
    // Uses whatever curve is still to be applied. After a conversion that is a linear one, and the
    // pass then finds only values the conversion itself made infinite or NaN. A picture still in
    // integers returns 0 at once.
    if (const std::uint64_t beyond = replace_non_finite(image, curve, tasks)) {
        out.notes.push_back(where + std::to_string(beyond) + " sample values are too large to decode from " + space.name() +
                            " (or not numbers once converted); they read as 0");
    }
    out.description = std::to_string(header.width) + "x" + std::to_string(header.height) + " " +
                      sample_type_name(header.type) + " " + channel_meaning(header.file_channels) + " (" +
                      std::to_string(header.file_channels) + (header.file_channels == 1 ? " channel" : " channels") +
                      "), " + space.name() + " (" + why + ")" + primaries;
    out.description = kind.describe(kind.geometry(header.width, header.height, projection.fov_degrees)) + out.description;
    // `image` is moved from here on, which is why the description is built from `header`.
    out.texture = std::make_shared<Texture>(std::move(image), curve, tasks);
    // The environment shares ownership of the texture with the result, so either may outlive the
    // other.
    out.environment = kind.panorama ? image_environment(out.texture, settings.filtering)
                                    : projected_environment(out.texture, projection, settings.filtering);
    return out;
}

} // namespace korvalx::render
