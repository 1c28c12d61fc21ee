// SPDX-License-Identifier: Apache-2.0
#include "command/options.h"

#include "command/frames.h"
#include "messages.h"
#include "numbers.h"
#include "io/raw_frames.h"
#include "io/video_module.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace korvalx::render {
namespace {

// Turns the command line into a CommandOptions through a single table of options, and also serves
// the help text and the facts about options drawn from that table. For each word, parse_options
// finds the table row, takes a value if the row calls for one, lets the row's function check and
// store it, and records what was given. The --dome settings are worked out after the last word,
// because they depend on options that may stand anywhere. The record of given options is what
// keyed_options turns into a key. Bad input throws std::runtime_error with the option's name in
// the message.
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
  --dome [TILT]          a dome master: --fov 180 --rotate 0,90,0 --flip-y; with TILT, for a
                         dome tilted TILT degrees, its front down (--rotate 0,90-TILT,0);
                         an explicit --fov wins, --rotate is refused with it
  --lens none            no lens shader: the renderer's own pinhole camera
  --pinhole-fov DEG      its horizontal field of view, above 0 and below 180 (default 90)
@LENSES@

Picture
  --size WxH             picture size in pixels, 1 to 32768 each (default 1024x1024)
  --spp N                samples per pixel, stratified and box-filtered (default 1)
  --rim-samples N        samples of each pixel the disc's rim crosses, rendered again
                         when N is more than --spp (default 16; 1: none)
  -o FILE                .png (8- or 16-bit), .exr (float), .tif (16-bit) or .jpg (no alpha);
                         .html: the dome preview page, with the picture in it; default korvalx.png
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
  --env-layer NAME       the layer of a layered EXR to read (e.g. ViewLayer.Combined); default:
                         the unnamed layer, else the only one with colour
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
  --display NAME, --view NAME
                         encode through a display and view of the OpenColorIO
                         configuration $OCIO names (e.g. --view Filmic); either alone:
                         the configuration's default display, or that display's default view
  --exposure EV          multiply the light by 2^EV before the encoding (default 0)

Sequences and video
  --env, -o PATTERN      a frame number in the name: pano.%04d.exr or pano.####.exr
  --frames A-B[xS]       the frames to convert, e.g. 1-240 or 1-240x2
                         (default: the frames of the --env pattern that exist)
  --skip-existing        leave frames whose output file exists (a retried chunk resumes)
  --keep-going           convert every frame that can be, then list those that failed
  --keep-plan            keep the traced lens rays in a hidden file beside the outputs,
                         for the other runs converting frames of the same shot
  --env -                raw frames from standard input, until it ends
  --env-raw WxH:FMT      their size and format: rgb24, rgba, rgb48le, gbrpf32le
  -o -                   raw frames to standard output
  --out-raw FMT          their format: rgb24, rgba, rgb48le
  --env, -o VIDEO        a video (.mp4, .mov, .mkv, .webm, ...; -o: .mp4, .mov, .mkv),
                         its sound, other streams, timing and chapters kept
  --video-codec C        h264 (default), hevc, prores (422 HQ, .mov), prores4444 (alpha,
                         .mov), ffv1 (lossless, .mkv)
  --crf N                quality of h264 and hevc, 0 to 51 (default 16 and 20)

Running
  --threads N            threads (default: every core this process may use)
  --stats                print the time of each phase and what was traced
  --quiet                no progress bar
  --check                check the options, the library, the outputs' folders and the
                         inputs (a sequence's first and last frame), then stop
  --version              print the version
  -h, --help             this text

Examples
  korvalx-render --env pano.exr --size 4096x4096 --dome -o dome.png
                         a dome master: up at the centre, the panorama's front at the bottom
  korvalx-render --env pano.exr --size 4096x4096 --dome 20 -o dome.png
                         the same for a dome tilted 20 degrees, its front down
  korvalx-render --env pano.exr --size 2048x2048 --fov 180 --flip-y -o fisheye.png
                         an upright fisheye looking ahead
  korvalx-render --env shot/pano.%04d.exr --dome -o dome/dome.%04d.png --keep-going
                         every frame of a shot that exists; the failed ones listed
  korvalx-render --env dome.png --env-projection fisheye --lens none --pinhole-fov 100 \
                 --rotate 0,30,0 --size 1280x720 -o seat.png
                         a seat's view of a dome master: front, 30 degrees up
)";

// One row of the table. The name includes its dashes and is matched whole, so each alias, such as
// -h for --help, needs a row of its own.
struct Option {
    const char* name;
    // Not consulted by parse_options when value_optional is set, since that is tested first;
    // every_option still reports it.
    bool takes_value;
    // Decides whether keyed_options includes the option: those marked neither are left out. An
    // option marked wrongly would leave the key unchanged when its value changes.
    Reaches reaches;
    // Receives an empty string when the option takes no value or an optional one was left out.
    std::function<void(CommandOptions&, const std::string& value)> apply;
    // The value may be left out (--dome): the next word is taken only when
    // it reads as a number.
    bool value_optional = false;
};

// Marked noreturn so that the helpers below can end in a catch block that calls it without
// returning a value.
[[noreturn]] void refuse(const std::string& flag, const std::string& value, const std::string& why) {
    throw std::runtime_error(flag + " " + shown(value) + ": " + why);
}

// Both limits are ints and are themselves allowed, so the cast back from the wider type loses
// nothing.
int whole(const std::string& flag, const std::string& text, int min, int max) {
    try {
        return static_cast<int>(parse_whole(text, min, max));
    } catch (const std::invalid_argument& e) {
        refuse(flag, text, e.what());
    }
}

// Splits at the first 'x' and checks both sides against 1 to `most`. A failure in either half is
// reported with the whole text, so the user sees what was typed.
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

// Reads three numbers separated by commas, in the order yaw, pitch, roll.
std::array<double, 3> rotation(const std::string& text) {
    std::array<double, 3> out{};
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        const std::size_t comma = text.find(',', start);
        // The first two numbers must be followed by a comma and the third must not. "0,90" fails
        // at the second number, where no comma is left; "0,90,0,5" fails at the third, where one
        // still follows.
        if ((i < 2) == (comma == std::string::npos)) refuse("--rotate", text, "expected YAW,PITCH,ROLL in degrees, e.g. 0,90,0");
        const std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        try {
            out[static_cast<std::size_t>(i)] = parse_finite(part);
        } catch (const std::invalid_argument& e) {
            refuse("--rotate", text, std::string(e.what()) + "; expected YAW,PITCH,ROLL in degrees, e.g. 0,90,0");
        }
        // On the last pass comma is npos and this wraps to 0, which does no harm because the loop
        // ends and start is not read again.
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
    // The limit is printed as a whole number, so callers should pass one: a limit of 180.5 would
    // be described as 180.
    const std::string range = "degrees above 0 and " + std::string(most_included ? "up to " : "below ") +
                              std::to_string(static_cast<int>(most));
    // Written as !(value > 0.0) so that a NaN would be refused as well. With a limit of 180 not
    // included, 179.9 passes and 180 is refused; --env-fov includes its limit, so 360 passes.
    if (!(value > 0.0) || value > most || (!most_included && value == most)) refuse(flag, text, "expected " + range);
    return value;
}

// --dome's tilt: how far the dome's zenith leans towards its front, in
// degrees; a tilt past 90 would put the zenith below the horizon.
double dome_tilt(const std::string& text) {
    // An empty text means --dome stood alone, which is an untilted dome.
    if (text.empty()) return 0.0;
    double value = 0.0;
    try {
        value = parse_finite(text);
    } catch (const std::invalid_argument& e) {
        refuse("--dome", text, std::string(e.what()) + "; expected the dome's tilt in degrees, -90 to 90");
    }
    // Both ends are allowed. They give pitches of 180 and 0 in apply_dome.
    if (value < -90.0 || value > 90.0) refuse("--dome", text, "expected the dome's tilt in degrees, -90 to 90");
    return value;
}

// Reads as a number: a digit, or a sign or point before one.
bool looks_like_number(const char* word) {
    // Looks at the first few characters and no further, so "20deg" counts as a number and goes to
    // dome_tilt to be judged, while "-o" does not and is left to be read as the next option.
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (digit(word[0])) return true;
    // Stepping past a sign or point reaches the terminating null at the furthest, and that is not
    // a digit.
    if (word[0] == '-' || word[0] == '+') ++word;
    if (word[0] == '.') ++word;
    return digit(word[0]);
}

// Assignments --dome makes, before those given: an explicit --fov or
// --param flip_y=off wins, as the later assignment of a parameter does.
void apply_dome(CommandOptions& o) {
    // The tilt is set just when --dome was given, so a tilt of 0 still counts as given.
    if (!o.dome_tilt_degrees) return;
    // Refused wherever --rotate stands, before or after --dome, since both would set the same
    // three angles.
    if (o.rotate_given) {
        throw std::runtime_error("--rotate: --dome sets the rotation (--rotate 0,90-TILT,0); give --dome TILT alone, or "
                                 "--fov 180 --rotate Y,P,R --flip-y for another view");
    }
    if (o.lens_none) throw std::runtime_error("--dome: a dome master is made through the lens shader, not with --lens none");
    // The pitch falls as the tilt grows: --dome alone gives 0,90,0 and --dome 20 gives 0,70,0.
    o.rotate_degrees = {0.0, 90.0 - *o.dome_tilt_degrees, 0.0};
    // The assignments carry --dome as their flag, so that an error in applying them names the
    // option the user typed.
    const std::vector<Assignment> dome = {{false, "fov", "180", "--dome"}, {false, "flip_y", "on", "--dome"}};
    // Put in front whatever the order on the command line: --fov 200 --dome becomes fov 180,
    // flip_y on, fov 200, and 200 wins.
    o.assignments.insert(o.assignments.begin(), dome.begin(), dome.end());
}

Assignment assignment(const std::string& flag, const std::string& text, bool connect) {
    // Splits at the first '=', so the value may hold more of them: a=b=c sets a to "b=c". An empty
    // value is passed on, an empty name is refused here.
    const std::size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) refuse(flag, text, "expected NAME=VALUE");
    return Assignment{connect, text.substr(0, eq), text.substr(eq + 1), flag};
}

// Built at the first call and not changed afterwards, so the pointers find_option returns stay
// valid. A row's function checks its value and stores it; checks that involve several options,
// such as those of --dome, wait until parsing is done. The order of rows matters to
// suggestion_for, where the earlier row wins a tie.
const std::vector<Option>& option_table() {
    static const std::vector<Option> table = {
        {"--help", false, Reaches::neither, [](CommandOptions& o, const std::string&) { o.help = true; }},
        {"-h", false, Reaches::neither, [](CommandOptions& o, const std::string&) { o.help = true; }},
        {"--version", false, Reaches::neither, [](CommandOptions& o, const std::string&) { o.version = true; }},
        // An empty name would otherwise quietly mean the default library.
        {"--shader", true, Reaches::rays, [](CommandOptions& o, const std::string& v) {
             if (v.empty()) refuse("--shader", v, "the file name is empty");
             o.shader_path = v;
         }},
        {"--declare", true, Reaches::rays, [](CommandOptions& o, const std::string& v) {
             if (v.empty()) refuse("--declare", v, "the file name is empty");
             o.declaration_path = v;
         }},
        {"--size", true, Reaches::rays, [](CommandOptions& o, const std::string& v) { std::tie(o.width, o.height) = size_pair("--size", v, 32768); }},
        {"--spp", true, Reaches::rays, [](CommandOptions& o, const std::string& v) { o.spp = whole("--spp", v, 1, 65536); }},
        {"--rim-samples", true, Reaches::rays,
         [](CommandOptions& o, const std::string& v) { o.rim_samples = whole("--rim-samples", v, 1, 65536); }},
        {"--threads", true, Reaches::neither,
         [](CommandOptions& o, const std::string& v) { o.threads = static_cast<unsigned>(whole("--threads", v, 1, 4096)); }},
        {"--env", true, Reaches::neither, [](CommandOptions& o, const std::string& v) {
             if (v.empty()) refuse("--env", v, "the file name is empty");
             // Stored as typed. Whether it is "-", a frame pattern, a video or a plain picture is
             // not decided here.
             o.env_path = v;
         }},
        {"--mip", true, Reaches::lookups,
         [](CommandOptions& o, const std::string& v) {
             // "on" is what scripts written for the earlier texture-system
             // lookups ask for; the footprint filter needs no forcing.
             if (v == "auto" || v == "on") o.filtering = Filtering::automatic;
             else if (v == "off") o.filtering = Filtering::off;
             else if (v == "nearest") o.filtering = Filtering::nearest;
             else refuse("--mip", v, "expected auto, off or nearest");
         }},
        {"--env-projection", true, Reaches::lookups,
         [](CommandOptions& o, const std::string& v) {
             const Projection* p = projection_named(v);
             if (p == nullptr) refuse("--env-projection", v, "expected " + projection_names());
             // Keeps a pointer to the projection's entry, not a copy of it.
             o.env_projection = p;
             // Records that the user made a choice, separately from which projection was chosen.
             o.env_projection_given = true;
         }},
        {"--env-face-order", true, Reaches::lookups,
         [](CommandOptions& o, const std::string& v) {
             if (!valid_face_order(v)) {
                 refuse("--env-face-order", v, "expected six letters, each of r l u d f b once, the faces' places in the "
                                               "layout (ffmpeg's in_forder; its own is rludfb)");
             }
             o.env_face_order = v;
         }},
        {"--env-face-rotation", true, Reaches::lookups,
         [](CommandOptions& o, const std::string& v) {
             if (!valid_face_rotation(v)) {
                 refuse("--env-face-rotation", v, "expected six digits 0 to 3, quarter turns clockwise of the face at "
                                                  "each place (ffmpeg's in_frot; its own is 000000)");
             }
             o.env_face_rotation = v;
         }},
        {"--env-fov", true, Reaches::lookups, [](CommandOptions& o, const std::string& v) { o.env_fov_degrees = degrees("--env-fov", v, 360.0, true); }},
        {"--lens", true, Reaches::rays,
         [](CommandOptions& o, const std::string& v) {
             // Handled ahead of the registry, because "none" selects the pinhole camera through
             // its own flag and leaves lens_projection alone.
             if (v == "none") {
                 o.lens_none = true;
                 return;
             }
             const Projection* p = projection_named(v);
             // A projection can be known and still not be one a picture can be rendered in; both
             // cases get the same message.
             if (p == nullptr || !renders_as_lens(*p)) {
                 std::string names;
                 for (const Projection* q : projections()) {
                     // Uses the same test as the refusal, so the names offered are ones this
                     // option accepts. Each starts with a comma because "none" comes before it.
                     if (renders_as_lens(*q)) names += std::string(", ") + q->name;
                 }
                 refuse("--lens", v, "expected none" + names + " (the lens shader is named with --shader)");
             }
             o.lens_projection = p;
         }},
        {"--pinhole-fov", true, Reaches::rays,
         [](CommandOptions& o, const std::string& v) { o.pinhole_fov_degrees = degrees("--pinhole-fov", v, 180.0, false); }},
        {"--rotate", true, Reaches::rays, [](CommandOptions& o, const std::string& v) {
             o.rotate_degrees = rotation(v);
             // Needed by apply_dome: --rotate 0,0,0 equals the default, so the angles alone would
             // not show that the option was given.
             o.rotate_given = true;
         }},
        {"--dome", true, Reaches::rays, [](CommandOptions& o, const std::string& v) { o.dome_tilt_degrees = dome_tilt(v); }, true},
        {"--fov", true, Reaches::rays, [](CommandOptions& o, const std::string& v) { o.assignments.push_back({false, "fov", v, "--fov"}); }},
        {"--dir-offset", true, Reaches::rays,
         [](CommandOptions& o, const std::string& v) { o.assignments.push_back({false, "dir_offset", v, "--dir-offset"}); }},
        {"--flip-x", false, Reaches::rays, [](CommandOptions& o, const std::string&) { o.assignments.push_back({false, "flip_x", "on", "--flip-x"}); }},
        {"--flip-y", false, Reaches::rays, [](CommandOptions& o, const std::string&) { o.assignments.push_back({false, "flip_y", "on", "--flip-y"}); }},
        {"--param", true, Reaches::rays, [](CommandOptions& o, const std::string& v) { o.assignments.push_back(assignment("--param", v, false)); }},
        {"--connect", true, Reaches::rays,
         [](CommandOptions& o, const std::string& v) { o.assignments.push_back(assignment("--connect", v, true)); }},
        {"--aov", true, Reaches::lookups,
         [](CommandOptions& o, const std::string& v) {
             // The choice is held in one field, so when --aov is given twice the later one counts.
             if (v == "direction") o.aov = Aov::direction;
             else if (v == "stmap") o.aov = Aov::stmap;
             else if (v == "remap") o.aov = Aov::remap;
             else refuse("--aov", v, "expected direction, stmap or remap");
         }},
        {"-o", true, Reaches::neither, [](CommandOptions& o, const std::string& v) {
             o.output_path = v;
             // Tells a name the user typed from the default one, even when both are korvalx.png.
             o.output_given = true;
         }},
        {"--output", true, Reaches::neither, [](CommandOptions& o, const std::string& v) {
             // The long spelling of -o. It has to set the same two fields, so change both rows
             // together.
             o.output_path = v;
             o.output_given = true;
         }},
        {"--stats", false, Reaches::neither, [](CommandOptions& o, const std::string&) { o.stats = true; }},
        {"--quiet", false, Reaches::neither, [](CommandOptions& o, const std::string&) { o.quiet = true; }},
        {"--check", false, Reaches::neither, [](CommandOptions& o, const std::string&) { o.check_only = true; }},
        {"--max-env-pixels", true, Reaches::neither,
         [](CommandOptions& o, const std::string& v) {
             try {
                 // Calls parse_whole directly because the limit, 2^40, does not fit the int limits
                 // of whole(). The minimum of 1 makes the cast to unsigned exact.
                 o.max_env_pixels = static_cast<std::uint64_t>(parse_whole(v, 1, std::int64_t{1} << 40));
             } catch (const std::invalid_argument& e) {
                 refuse("--max-env-pixels", v, e.what());
             }
         }},
        {"--colorspace-in", true, Reaches::lookups, [](CommandOptions& o, const std::string& v) {
             if (v.empty()) refuse("--colorspace-in", v, "the name is empty");
             o.colorspace_in = v;
         }},
        {"--env-layer", true, Reaches::lookups, [](CommandOptions& o, const std::string& v) {
             if (v.empty()) refuse("--env-layer", v, "the name is empty");
             o.env_layer = v;
         }},
        {"--exposure", true, Reaches::neither,
         [](CommandOptions& o, const std::string& v) {
             try {
                 // Both comparisons below are false for a NaN, so the range check relies on
                 // parse_finite to return a finite number.
                 o.exposure_ev = parse_finite(v);
             } catch (const std::invalid_argument& e) {
                 refuse("--exposure", v, e.what());
             }
             // 2^EV stays a finite float, above the smallest normal one.
             if (o.exposure_ev < -100.0 || o.exposure_ev > 100.0) refuse("--exposure", v, "expected stops from -100 to 100");
         }},
        {"--display", true, Reaches::neither, [](CommandOptions& o, const std::string& v) {
             if (v.empty()) refuse("--display", v, "the name is empty");
             o.display = v;
         }},
        {"--view", true, Reaches::neither, [](CommandOptions& o, const std::string& v) {
             if (v.empty()) refuse("--view", v, "the name is empty");
             o.view = v;
         }},
        {"--colorspace-out", true, Reaches::neither, [](CommandOptions& o, const std::string& v) {
             if (v.empty()) refuse("--colorspace-out", v, "the name is empty");
             o.colorspace_out = v;
         }},
        {"--frames", true, Reaches::neither, [](CommandOptions& o, const std::string& v) { o.frames = parse_frame_range(v); }},
        {"--skip-existing", false, Reaches::neither, [](CommandOptions& o, const std::string&) { o.skip_existing = true; }},
        {"--keep-going", false, Reaches::neither, [](CommandOptions& o, const std::string&) { o.keep_going = true; }},
        {"--keep-plan", false, Reaches::neither, [](CommandOptions& o, const std::string&) { o.keep_plan = true; }},
        {"--env-raw", true, Reaches::lookups,
         [](CommandOptions& o, const std::string& v) {
             // For 3840x1920:rgb24 the size is what stands before the first colon and the format
             // what follows it.
             const std::size_t colon = v.find(':');
             if (colon == std::string::npos) refuse("--env-raw", v, "expected WxH:FORMAT, e.g. 3840x1920:rgb24");
             std::tie(o.raw_in_width, o.raw_in_height) = size_pair("--env-raw", v.substr(0, colon), 65535);
             // The format is parsed right after this just to have a bad one refused while the
             // option can be named; the result is dropped and the text kept. The last argument is
             // true for input and false for --out-raw, whose list of formats is shorter.
             o.raw_in_format = v.substr(colon + 1);
             (void)parse_raw_format("--env-raw", o.raw_in_format, true);
         }},
        {"--out-raw", true, Reaches::neither,
         [](CommandOptions& o, const std::string& v) {
             (void)parse_raw_format("--out-raw", v, false);
             // Stored after the check above, which throws for a format it does not accept.
             o.raw_out_format = v;
         }},
        {"--video-codec", true, Reaches::neither,
         [](CommandOptions& o, const std::string& v) {
             // This list decides what is accepted, while video_codec_names() supplies the message.
             // A new codec has to be added to both, and to the usage text, or the help and the
             // check will disagree.
             for (const char* name : {"h264", "hevc", "prores", "prores4444", "ffv1"}) {
                 if (v == name) {
                     o.video_codec = v;
                     return;
                 }
             }
             refuse("--video-codec", v, std::string("expected ") + video_codec_names());
         }},
        {"--crf", true, Reaches::neither,
         [](CommandOptions& o, const std::string& v) {
             try {
                 o.crf = static_cast<int>(parse_whole(v, 0, 51));
             } catch (const std::invalid_argument& e) {
                 refuse("--crf", v, e.what());
             }
         }},
        {"--remap-source", true, Reaches::lookups,
         [](CommandOptions& o, const std::string& v) {
             // Both fields are assigned together after both numbers have been checked, so a bad
             // height does not leave a new width behind.
             std::tie(o.remap_width, o.remap_height) = size_pair("--remap-source", v, 65534);
         }},
        {"--bits", true, Reaches::neither,
         [](CommandOptions& o, const std::string& v) {
             // Compares the text and not a number, so "08" is refused. Once this has passed, a
             // value other than "8" can only be "16", which the next line relies on.
             if (v != "8" && v != "16") refuse("--bits", v, "expected 8 or 16");
             o.bits = v == "8" ? 8 : 16;
         }},
        {"--exr-compression", true, Reaches::neither,
         [](CommandOptions& o, const std::string& v) {
             // The names are repeated in the message below and in the usage text; a new one
             // belongs in all three places.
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

// Wants the exact name and returns null for anything else. parse_options also uses it on the word
// after an option, to notice that a value was forgotten.
const Option* find_option(const std::string& name) {
    for (const Option& option : option_table()) {
        if (name == option.name) return &option;
    }
    return nullptr;
}

// Edits (a letter left out, added, changed, or two swapped) from a to b.
std::size_t edits_between(const std::string& a, const std::string& b) {
    // d[i][j] is the number of edits that turn the first i letters of a into the first j letters
    // of b, so the last cell is the answer.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    // Against an empty string each letter costs one edit; this fills the first column, and the
    // next line the first row.
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // The three choices are to drop a letter of a, to add a letter of b, or to go on from
            // both, which is free when the letters agree and costs one when they differ.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            // Two neighbouring letters swapped count as one edit: --szie is 1 from --size, where
            // two changed letters would make 2. It looks two cells back, hence the test that i and
            // j are above 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// What an unknown option was probably meant to be: "; did you mean
// --size?" for --sizee, --flip_y or -size; empty when nothing is near.
std::string suggestion_for(const std::string& arg) {
    // Comes before the hint about '=', so a --shader=PATH of more than 64 characters gets no
    // suggestion of either kind.
    if (arg.size() > 64) return "";
    // --size=64x64: the value goes in the next word.
    if (const std::size_t eq = arg.find('='); eq != std::string::npos && find_option(arg.substr(0, eq)) != nullptr) {
        return "; write the value as the next word: " + arg.substr(0, eq) + " " + shown(arg.substr(eq + 1));
    }
    std::string word = arg;
    // Brings common slips into the form the table uses before edits are counted: --flip_y becomes
    // --flip-y and costs nothing.
    for (char& c : word) c = c == '_' ? '-' : c;
    // A single dash before a longer word is doubled, so -size becomes --size. Two-character words
    // such as -p are left alone, as they may be meant for -o or -h.
    if (word.size() > 2 && word[0] == '-' && word[1] != '-') word = "-" + word;
    const Option* best = nullptr;
    // Holds no meaning until best is set, which is why the comparison below tests best for null
    // first.
    std::size_t best_edits = 0;
    for (const Option& option : option_table()) {
        // Names whose lengths differ by more than two are more than two
        // edits apart: not worth the table of edits.
        const std::size_t length = std::string(option.name).size();
        // Written with additions because the lengths are unsigned, and a difference below zero
        // would wrap to a huge number.
        if (word.size() > length + 2 || length > word.size() + 2) continue;
        const std::size_t edits = edits_between(word, option.name);
        // A strict comparison, so the earlier row wins a tie: --flip-z is one edit from both
        // --flip-x and --flip-y, and --flip-x is suggested.
        if (best == nullptr || edits < best_edits) best = &option, best_edits = edits;
    }
    if (best == nullptr) return "";
    // Near enough to be a slip: one edit of a short name, two of a longer.
    const std::size_t most = std::string(best->name).size() >= 7 ? 2 : 1;
    return best_edits <= most ? std::string("; did you mean ") + best->name + "?" : "";
}

} // namespace

// Fills the marks in kUsage at the first call and keeps the finished text, so the returned pointer
// stays valid until the program exits.
const char* usage_text() {
    // The projections' lines come from their registry.
    static const std::string text = [] {
        std::string usage = kUsage;
        const std::string mark = "@PROJECTIONS@";
        // Replaces the mark and the newline after it. The mark must stay in kUsage: without it
        // find returns npos and replace throws std::out_of_range.
        usage.replace(usage.find(mark), mark.size() + 1, projection_help());
        std::string lenses;
        for (const Projection* p : projections()) {
            // Filtered by the test that --lens itself applies, so the help lists the projections
            // that option accepts.
            if (renders_as_lens(*p)) lenses += std::string(lenses.empty() ? "" : ", ") + p->name;
        }
        const std::string lens_mark = "@LENSES@";
        // Works as for the other mark; the replacement ends with a newline of its own to make up
        // for the one removed.
        usage.replace(usage.find(lens_mark), lens_mark.size() + 1,
                      "  --lens PROJECTION      no lens shader: the renderer's own spherical camera, writing a\n"
                      "                         picture of that projection (as --env-projection names it):\n"
                      "                         " + lenses + "\n");
        return usage;
    }();
    return text.c_str();
}

// Copies the name, whether a value is taken, and what the option reaches. That a value may be left
// out is not passed on, so --dome appears here as an option that takes one.
std::vector<OptionFacts> every_option() {
    std::vector<OptionFacts> facts;
    for (const Option& option : option_table()) facts.push_back({option.name, option.takes_value, option.reaches});
    return facts;
}

// Joins the options in the order given, as typed, repeats included. Equal keys therefore mean the
// same list of options, while different keys may still describe the same settings: --spp 4 --spp 8
// does not match --spp 8 alone.
std::string keyed_options(const CommandOptions& options) {
    std::string key;
    for (const GivenOption& given : options.given) {
        // Options such as --threads or --quiet are dropped here, so two runs that differ just in
        // those have the same key.
        if (given.reaches == Reaches::neither) continue;
        // Each with its length, so that no two lists run together alike.
        for (const std::string* part : {&given.name, &given.value}) {
            // --size 64x64 is written as 6:--size5:64x64.
            key += std::to_string(part->size()) + ':';
            key += *part;
        }
    }
    return key;
}

CommandOptions parse_options(int argc, const char* const* argv) {
    CommandOptions options;
    // Starts at 1 because argv[0] is the command's own name.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const Option* option = find_option(arg);
        if (option == nullptr) {
            throw std::runtime_error("unknown option '" + shown(arg) + "'" + suggestion_for(arg) + " (see --help)");
        }
        std::string value;
        if (option->value_optional) {
            // If the next word does not read as a number it is not consumed, and the loop treats
            // it as an option in its next pass: --dome 20 takes the 20, --dome -o leaves the -o.
            if (i + 1 < argc && looks_like_number(argv[i + 1])) value = argv[++i];
        } else if (option->takes_value) {
            // The next word is an option itself: this one's value is missing
            // (a value that merely starts with '-', like -90, is fine).
            if (i + 1 >= argc || find_option(argv[i + 1]) != nullptr) {
                // Says which option was found in the value's place, or nothing more when the
                // command line simply ended.
                throw std::runtime_error(arg + ": missing its value" +
                                         (i + 1 < argc ? " (found the option " + shown(argv[i + 1]) + ")" : ""));
            }
            // Moves i past the value, so the loop does not read it as an option.
            value = argv[++i];
        }
        // Options take effect in the order given, so a later one overwrites what an earlier one
        // stored in the same field, while shader parameters are appended to the list of
        // assignments.
        option->apply(options, value);
        // Keeps the value as typed, after it has been accepted. keyed_options works from this
        // record, so an option left out of it would be missing from the key.
        options.given.push_back({option->name, value, option->reaches});
    }
    // Has to follow the loop: it checks whether --rotate or --lens none was given at all, and puts
    // its own assignments ahead of those collected.
    apply_dome(options);
    return options;
}

} // namespace korvalx::render
