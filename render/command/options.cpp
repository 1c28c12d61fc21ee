// SPDX-License-Identifier: Apache-2.0
#include "command/options.h"

#include "command/frames.h"
#include "messages.h"
#include "numbers.h"
#include "io/raw_frames.h"

#include <cstring>
#include <functional>
#include <stdexcept>

namespace korvalx::render {
namespace {

const char kUsage[] = R"(usage: korvalx-render [options]

Renders a fisheye picture through the korvaLX lens shader library: of an
equirectangular panorama (--env), or of the built-in calibration sky.

Lens and parameters
  --shader FILE          lens shader library (default: korvaLX.so beside this command)
  --declare FILE         shader declaration (default: korvaLX.mi found with the library)
  --fov DEG              shader parameter fov
  --dir-offset X,Y,Z     shader parameter dir_offset
  --flip-x, --flip-y     shader parameters flip_x, flip_y
  --param NAME=VALUE     set any declared shader parameter
  --connect NAME=VALUE   connect a parameter: its value comes through mi_phen_eval
  --rotate Y,P,R         camera yaw, pitch, roll in degrees (default 0,0,0)
  --lens none            no lens shader: the renderer's own pinhole camera
  --pinhole-fov DEG      its horizontal field of view, above 0 and below 180 (default 90)
@LENSES@

Picture
  --size WxH             picture size in pixels, 1 to 32768 each (default 1024x1024)
  --spp N                samples per pixel, stratified and box-filtered (default 1)
  --rim-samples N        samples of each pixel the disc's rim crosses, rendered again
                         when N is more than --spp (default 16; 1: none)
  -o FILE                .png (8- or 16-bit), .exr (float), .tif (16-bit) or .jpg (no alpha);
                         default korvalx.png
  --aov direction        write each pixel's camera-space ray direction (float .exr)
  --aov stmap            write each pixel's equirectangular (s, t) coordinates, origin at
                         the lower left, for compositors' ST-map nodes (float .exr)
  --aov remap            write NAME_x.pgm and NAME_y.pgm (-o NAME.pgm): the source pixel
                         of each output pixel, for ffmpeg's remap filter
  --remap-source WxH     the size of the frames the remap maps read from
  --exr-compression C    none, rle, zips, zip, piz, pxr24, b44, b44a, dwaa, dwab (default zip)
  --bits 8|16            bits a sample of a PNG (default 8; .tif is 16, .jpg 8)

Environment
  --env FILE             the environment: an equirectangular panorama unless
                         --env-projection says otherwise (PNG, EXR, TIFF, JPEG, HDR, ...);
                         default: the built-in calibration sky
@PROJECTIONS@
  --mip auto|off|nearest auto (default): each sample is box-filtered over the part of
                         the panorama it covers; off: one bilinear lookup per sample;
                         nearest: the panorama's pixel that holds the ray (ID and
                         label panoramas)
  --max-env-pixels N     refuse panoramas larger than N pixels (default: sized to
                         this machine's memory, at most 536870912)
  --colorspace-in NAME   what the panorama's values are: sRGB, linear, raw (passed
                         through unchanged), or a colour space of the OpenColorIO
                         configuration $OCIO names; default: what the file says, else
                         sRGB for 8- and 16-bit files and linear for float ones
  --colorspace-out NAME  how the picture is encoded; default sRGB for .png .jpg .tif
                         and linear for .exr

Sequences and video
  --env, -o PATTERN      a frame number in the name: pano.%04d.exr or pano.####.exr
  --frames A-B[xS]       the frames to convert, e.g. 1-240 or 1-240x2
  --skip-existing        leave frames whose output file exists (a retried chunk resumes)
  --keep-plan            keep the traced lens rays in a hidden file beside the outputs,
                         for the other runs converting frames of the same shot
  --env -                raw frames from standard input, until it ends
  --env-raw WxH:FMT      their size and format: rgb24, rgba, rgb48le, gbrpf32le
  -o -                   raw frames to standard output
  --out-raw FMT          their format: rgb24, rgba, rgb48le

Running
  --threads N            threads (default: every core this process may use)
  --stats                print the time of each phase and what was traced
  --quiet                no progress bar
  --check                check the options, the library, the outputs' folders and the
                         inputs (a sequence's first and last frame), then stop
  --version              print the version
  -h, --help             this text
)";

struct Option {
    const char* name;
    bool takes_value;
    std::function<void(CommandOptions&, const std::string& value)> apply;
};

[[noreturn]] void refuse(const std::string& flag, const std::string& value, const std::string& why) {
    throw std::runtime_error(flag + " " + shown(value) + ": " + why);
}

int whole(const std::string& flag, const std::string& text, int min, int max) {
    try {
        return static_cast<int>(parse_whole(text, min, max));
    } catch (const std::invalid_argument& e) {
        refuse(flag, text, e.what());
    }
}

std::pair<int, int> size_pair(const std::string& flag, const std::string& text, int most) {
    const std::size_t x = text.find('x');
    if (x == std::string::npos) refuse(flag, text, "expected WxH, e.g. 1024x1024");
    try {
        return {static_cast<int>(parse_whole(text.substr(0, x), 1, most)),
                static_cast<int>(parse_whole(text.substr(x + 1), 1, most))};
    } catch (const std::invalid_argument& e) {
        refuse(flag, text, e.what());
    }
}

std::array<double, 3> rotation(const std::string& text) {
    std::array<double, 3> out{};
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        const std::size_t comma = text.find(',', start);
        if ((i < 2) == (comma == std::string::npos)) refuse("--rotate", text, "expected YAW,PITCH,ROLL in degrees, e.g. 0,90,0");
        const std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        try {
            out[static_cast<std::size_t>(i)] = parse_finite(part);
        } catch (const std::invalid_argument& e) {
            refuse("--rotate", text, std::string(e.what()) + "; expected YAW,PITCH,ROLL in degrees, e.g. 0,90,0");
        }
        start = comma + 1;
    }
    return out;
}

// An angle above 0 and below `most` (or up to it, with `most_included`).
double degrees(const std::string& flag, const std::string& text, double most, bool most_included) {
    double value = 0.0;
    try {
        value = parse_finite(text);
    } catch (const std::invalid_argument& e) {
        refuse(flag, text, e.what());
    }
    const std::string range = "degrees above 0 and " + std::string(most_included ? "up to " : "below ") +
                              std::to_string(static_cast<int>(most));
    if (!(value > 0.0) || value > most || (!most_included && value == most)) refuse(flag, text, "expected " + range);
    return value;
}

Assignment assignment(const std::string& flag, const std::string& text, bool connect) {
    const std::size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) refuse(flag, text, "expected NAME=VALUE");
    return Assignment{connect, text.substr(0, eq), text.substr(eq + 1), flag};
}

const std::vector<Option>& option_table() {
    static const std::vector<Option> table = {
        {"--help", false, [](CommandOptions& o, const std::string&) { o.help = true; }},
        {"-h", false, [](CommandOptions& o, const std::string&) { o.help = true; }},
        {"--version", false, [](CommandOptions& o, const std::string&) { o.version = true; }},
        // An empty name would otherwise quietly mean the default library.
        {"--shader", true, [](CommandOptions& o, const std::string& v) {
             if (v.empty()) refuse("--shader", v, "the file name is empty");
             o.shader_path = v;
         }},
        {"--declare", true, [](CommandOptions& o, const std::string& v) {
             if (v.empty()) refuse("--declare", v, "the file name is empty");
             o.declaration_path = v;
         }},
        {"--size", true, [](CommandOptions& o, const std::string& v) { std::tie(o.width, o.height) = size_pair("--size", v, 32768); }},
        {"--spp", true, [](CommandOptions& o, const std::string& v) { o.spp = whole("--spp", v, 1, 65536); }},
        {"--rim-samples", true,
         [](CommandOptions& o, const std::string& v) { o.rim_samples = whole("--rim-samples", v, 1, 65536); }},
        {"--threads", true,
         [](CommandOptions& o, const std::string& v) { o.threads = static_cast<unsigned>(whole("--threads", v, 1, 4096)); }},
        {"--env", true, [](CommandOptions& o, const std::string& v) {
             if (v.empty()) refuse("--env", v, "the file name is empty");
             o.env_path = v;
         }},
        {"--mip", true,
         [](CommandOptions& o, const std::string& v) {
             // "on" is what scripts written for the earlier texture-system
             // lookups ask for; the footprint filter needs no forcing.
             if (v == "auto" || v == "on") o.filtering = Filtering::automatic;
             else if (v == "off") o.filtering = Filtering::off;
             else if (v == "nearest") o.filtering = Filtering::nearest;
             else refuse("--mip", v, "expected auto, off or nearest");
         }},
        {"--env-projection", true,
         [](CommandOptions& o, const std::string& v) {
             const Projection* p = projection_named(v);
             if (p == nullptr) refuse("--env-projection", v, "expected " + projection_names());
             o.env_projection = p;
             o.env_projection_given = true;
         }},
        {"--env-face-order", true,
         [](CommandOptions& o, const std::string& v) {
             if (!valid_face_order(v)) {
                 refuse("--env-face-order", v, "expected six letters, each of r l u d f b once, the faces' places in the "
                                               "layout (ffmpeg's in_forder; its own is rludfb)");
             }
             o.env_face_order = v;
         }},
        {"--env-face-rotation", true,
         [](CommandOptions& o, const std::string& v) {
             if (!valid_face_rotation(v)) {
                 refuse("--env-face-rotation", v, "expected six digits 0 to 3, quarter turns clockwise of the face at "
                                                  "each place (ffmpeg's in_frot; its own is 000000)");
             }
             o.env_face_rotation = v;
         }},
        {"--env-fov", true, [](CommandOptions& o, const std::string& v) { o.env_fov_degrees = degrees("--env-fov", v, 360.0, true); }},
        {"--lens", true,
         [](CommandOptions& o, const std::string& v) {
             if (v == "none") {
                 o.lens_none = true;
                 return;
             }
             const Projection* p = projection_named(v);
             if (p == nullptr || !renders_as_lens(*p)) {
                 std::string names;
                 for (const Projection* q : projections()) {
                     if (renders_as_lens(*q)) names += std::string(", ") + q->name;
                 }
                 refuse("--lens", v, "expected none" + names + " (the lens shader is named with --shader)");
             }
             o.lens_projection = p;
         }},
        {"--pinhole-fov", true,
         [](CommandOptions& o, const std::string& v) { o.pinhole_fov_degrees = degrees("--pinhole-fov", v, 180.0, false); }},
        {"--rotate", true, [](CommandOptions& o, const std::string& v) { o.rotate_degrees = rotation(v); }},
        {"--fov", true, [](CommandOptions& o, const std::string& v) { o.assignments.push_back({false, "fov", v, "--fov"}); }},
        {"--dir-offset", true,
         [](CommandOptions& o, const std::string& v) { o.assignments.push_back({false, "dir_offset", v, "--dir-offset"}); }},
        {"--flip-x", false, [](CommandOptions& o, const std::string&) { o.assignments.push_back({false, "flip_x", "on", "--flip-x"}); }},
        {"--flip-y", false, [](CommandOptions& o, const std::string&) { o.assignments.push_back({false, "flip_y", "on", "--flip-y"}); }},
        {"--param", true, [](CommandOptions& o, const std::string& v) { o.assignments.push_back(assignment("--param", v, false)); }},
        {"--connect", true,
         [](CommandOptions& o, const std::string& v) { o.assignments.push_back(assignment("--connect", v, true)); }},
        {"--aov", true,
         [](CommandOptions& o, const std::string& v) {
             if (v == "direction") o.aov = Aov::direction;
             else if (v == "stmap") o.aov = Aov::stmap;
             else if (v == "remap") o.aov = Aov::remap;
             else refuse("--aov", v, "expected direction, stmap or remap");
         }},
        {"-o", true, [](CommandOptions& o, const std::string& v) { o.output_path = v; }},
        {"--output", true, [](CommandOptions& o, const std::string& v) { o.output_path = v; }},
        {"--stats", false, [](CommandOptions& o, const std::string&) { o.stats = true; }},
        {"--quiet", false, [](CommandOptions& o, const std::string&) { o.quiet = true; }},
        {"--check", false, [](CommandOptions& o, const std::string&) { o.check_only = true; }},
        {"--max-env-pixels", true,
         [](CommandOptions& o, const std::string& v) {
             try {
                 o.max_env_pixels = static_cast<std::uint64_t>(parse_whole(v, 1, std::int64_t{1} << 40));
             } catch (const std::invalid_argument& e) {
                 refuse("--max-env-pixels", v, e.what());
             }
         }},
        {"--colorspace-in", true, [](CommandOptions& o, const std::string& v) {
             if (v.empty()) refuse("--colorspace-in", v, "the name is empty");
             o.colorspace_in = v;
         }},
        {"--colorspace-out", true, [](CommandOptions& o, const std::string& v) {
             if (v.empty()) refuse("--colorspace-out", v, "the name is empty");
             o.colorspace_out = v;
         }},
        {"--frames", true, [](CommandOptions& o, const std::string& v) { o.frames = parse_frame_range(v); }},
        {"--skip-existing", false, [](CommandOptions& o, const std::string&) { o.skip_existing = true; }},
        {"--keep-plan", false, [](CommandOptions& o, const std::string&) { o.keep_plan = true; }},
        {"--env-raw", true,
         [](CommandOptions& o, const std::string& v) {
             const std::size_t colon = v.find(':');
             if (colon == std::string::npos) refuse("--env-raw", v, "expected WxH:FORMAT, e.g. 3840x1920:rgb24");
             std::tie(o.raw_in_width, o.raw_in_height) = size_pair("--env-raw", v.substr(0, colon), 65535);
             o.raw_in_format = v.substr(colon + 1);
             (void)parse_raw_format("--env-raw", o.raw_in_format, true);
         }},
        {"--out-raw", true,
         [](CommandOptions& o, const std::string& v) {
             (void)parse_raw_format("--out-raw", v, false);
             o.raw_out_format = v;
         }},
        {"--remap-source", true,
         [](CommandOptions& o, const std::string& v) {
             std::tie(o.remap_width, o.remap_height) = size_pair("--remap-source", v, 65534);
         }},
        {"--bits", true,
         [](CommandOptions& o, const std::string& v) {
             if (v != "8" && v != "16") refuse("--bits", v, "expected 8 or 16");
             o.bits = v == "8" ? 8 : 16;
         }},
        {"--exr-compression", true,
         [](CommandOptions& o, const std::string& v) {
             static const char* const kNames[] = {"none", "rle", "zips", "zip", "piz", "pxr24", "b44", "b44a", "dwaa", "dwab"};
             for (const char* name : kNames) {
                 if (v == name) {
                     o.exr_compression = v;
                     return;
                 }
             }
             refuse("--exr-compression", v, "expected none, rle, zips, zip, piz, pxr24, b44, b44a, dwaa or dwab");
         }},
    };
    return table;
}

const Option* find_option(const std::string& name) {
    for (const Option& option : option_table()) {
        if (name == option.name) return &option;
    }
    return nullptr;
}

} // namespace

const char* usage_text() {
    // The projections' lines come from their registry.
    static const std::string text = [] {
        std::string usage = kUsage;
        const std::string mark = "@PROJECTIONS@";
        usage.replace(usage.find(mark), mark.size() + 1, projection_help());
        std::string lenses;
        for (const Projection* p : projections()) {
            if (renders_as_lens(*p)) lenses += std::string(lenses.empty() ? "" : ", ") + p->name;
        }
        const std::string lens_mark = "@LENSES@";
        usage.replace(usage.find(lens_mark), lens_mark.size() + 1,
                      "  --lens PROJECTION      no lens shader: the renderer's own spherical camera, writing a\n"
                      "                         picture of that projection (as --env-projection names it):\n"
                      "                         " + lenses + "\n");
        return usage;
    }();
    return text.c_str();
}

CommandOptions parse_options(int argc, const char* const* argv) {
    CommandOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const Option* option = find_option(arg);
        if (option == nullptr) throw std::runtime_error("unknown option '" + shown(arg) + "' (see --help)");
        std::string value;
        if (option->takes_value) {
            // The next word is an option itself: this one's value is missing
            // (a value that merely starts with '-', like -90, is fine).
            if (i + 1 >= argc || find_option(argv[i + 1]) != nullptr) {
                throw std::runtime_error(arg + ": missing its value" +
                                         (i + 1 < argc ? " (found the option " + shown(argv[i + 1]) + ")" : ""));
            }
            value = argv[++i];
        }
        option->apply(options, value);
    }
    return options;
}

} // namespace korvalx::render
