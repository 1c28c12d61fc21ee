// SPDX-License-Identifier: Apache-2.0
#include "command/plan.h"

#include "io/atomic_file.h"
#include "command/frames.h"
#include "messages.h"

#include <cstdio>
#include <stdexcept>

namespace korvalx::render {
namespace {

// Turns the parsed command options into a Plan: where the environment comes from, where the
// pictures go, and in what format and depth they are written. make_plan first has the projection
// and camera options checked, then classifies both paths, settles the destination, and last
// compares source with destination. A contradiction goes to fail with a message naming the flag,
// and the lines after rely on fail not returning. The order matters: the closing checks read
// plan.destination, which the output branches set, and remap must be settled before the branch for
// ordinary files tests for it.
bool is_pgm(const std::string& path) {
    return path.size() > 4 && path.compare(path.size() - 4, 4, ".pgm") == 0;
}

// The environment's projection and the camera: what goes with what.
void check_projection_and_lens(const CommandOptions& o) {
    // Dereferenced unchecked, so env_projection must point at a projection even when no --env is
    // given. That is why the next test goes by env_projection_given: the pointer alone cannot tell
    // whether the option was used.
    const Projection& env = *o.env_projection;
    const std::string projection = env.name;
    if (o.env_projection_given && o.env_path.empty()) {
        fail("--env-projection " + projection + ": needs --env; the calibration sky has no projection");
    }
    if (o.env_fov_degrees && !env.takes_fov) {
        fail("--env-fov: only for a fisheye picture or another with a field of view (--env-projection " +
             fov_projection_names() + ")");
    }
    // The upper bound is inclusive or exclusive by projection. With a fov_most of 180, for
    // example, 180 passes when fov_most_included is set and is refused when it is not, while 180.5
    // is refused either way.
    if (o.env_fov_degrees && (*o.env_fov_degrees > env.fov_most || (!env.fov_most_included && *o.env_fov_degrees == env.fov_most))) {
        char text[160];
        std::snprintf(text, sizeof text, "--env-fov %.9g: expected degrees above 0 and %s %.9g for a %s", *o.env_fov_degrees,
                      env.fov_most_included ? "up to" : "below", env.fov_most, env.noun);
        fail(text);
    }
    if ((!o.env_face_order.empty() || !o.env_face_rotation.empty()) && !env.takes_face_order) {
        std::string names;
        for (const Projection* p : projections()) {
            if (p->takes_face_order) names += std::string(names.empty() ? "" : ", ") + p->name;
        }
        fail(std::string(o.env_face_order.empty() ? "--env-face-rotation" : "--env-face-order") +
             ": only for a cube map of ffmpeg's layouts (--env-projection " + names + ")");
    }
    if (env.six_files) {
        // Tested before the {face} search, because - has no {face} in it either and would get
        // advice about file names instead of about the pipe.
        if (o.env_path == "-") {
            fail("--env -: six cube faces cannot come through one pipe; send a one-picture layout (c3x2, c6x1, c1x6, "
                 "eac or cross)");
        }
        if (o.env_path.find("{face}") == std::string::npos) {
            fail("--env " + shown(o.env_path) + ": --env-projection cube needs {face} in the name, standing for px, "
                 "nx, py, ny, pz and nz");
        }
    }
    if ((o.aov == Aov::stmap || o.aov == Aov::remap) && !env.panorama) {
        fail(std::string("--aov ") + (o.aov == Aov::stmap ? "stmap" : "remap") +
             ": ST and remap maps address an equirectangular panorama, not a " + projection + " environment");
    }
    // Three cases: a lens projection, --lens none, and otherwise the lens shader. The first two
    // render through the renderer's own camera, so shader parameters, --shader and --declare are
    // refused there; --pinhole-fov passes in the second case alone.
    if (o.lens_projection != nullptr) {
        const std::string lens = std::string("--lens ") + o.lens_projection->name;
        if (!o.assignments.empty()) {
            fail(o.assignments.front().flag + ": a parameter of the lens shader; " + lens +
                 " renders through the renderer's own spherical camera");
        }
        if (!o.shader_path.empty()) fail("--shader: not used with " + lens);
        if (!o.declaration_path.empty()) fail("--declare: not used with " + lens);
        if (o.pinhole_fov_degrees) fail("--pinhole-fov: only for the renderer's own camera (--lens none)");
    } else if (o.lens_none) {
        if (!o.assignments.empty()) {
            fail(o.assignments.front().flag + ": a parameter of the lens shader; --lens none renders through the "
                 "renderer's own pinhole camera (its field of view is --pinhole-fov)");
        }
        if (!o.shader_path.empty()) fail("--shader: not used with --lens none");
        if (!o.declaration_path.empty()) fail("--declare: not used with --lens none");
    } else if (o.pinhole_fov_degrees) {
        fail("--pinhole-fov: only for the renderer's own camera (--lens none)");
    }
}

} // namespace

// Returns a Plan only when no check has refused the options; a command with several contradictions
// reports the first one met.
Plan make_plan(const CommandOptions& o) {
    check_projection_and_lens(o);
    Plan plan;
    // The name - is set aside before the pattern test, so a path counts as a stream, as a pattern
    // or as neither, but not as both.
    const bool env_stream = o.env_path == "-", out_stream = o.output_path == "-";
    const bool env_pattern = !env_stream && FramePattern::holds_pattern(o.env_path);
    const bool out_pattern = !out_stream && FramePattern::holds_pattern(o.output_path);
    plan.source = o.env_path.empty() ? Plan::sky : env_stream ? Plan::stream : env_pattern ? Plan::pattern : Plan::still;

    // Both sides must agree: the inequality holds when --env - comes without a raw size, or a raw
    // size without --env -. A width of 0 stands for no --env-raw.
    if (env_stream != (o.raw_in_width > 0)) {
        fail(env_stream ? "--env -: needs --env-raw WxH:FORMAT to say what the frames are"
                        : "--env-raw: only for raw frames on standard input (--env -)");
    }
    if (out_stream != !o.raw_out_format.empty()) {
        fail(out_stream ? "-o -: needs --out-raw FORMAT to say how to write the frames"
                        : "--out-raw: only for raw frames on standard output (-o -)");
    }
    if (env_stream) plan.raw_in = parse_raw_format("--env-raw", o.raw_in_format, true);

    if (o.aov == Aov::remap) {
        if (o.remap_width == 0) fail("--aov remap: needs --remap-source WxH, the size of the frames it maps from");
        if (out_stream || out_pattern) fail("-o " + shown(o.output_path) + ": --aov remap writes two files, NAME_x.pgm and NAME_y.pgm; name them with -o NAME.pgm");
        if (!is_pgm(o.output_path)) {
            // Named after -o without its extension, the maps that -o NAME.pgm would give.
            const std::size_t slash = o.output_path.rfind('/'), dot = o.output_path.rfind('.');
            // The dot must lie past the first character of the file name. maps/st.exr gives
            // maps/st (slash at 4, dot at 7), while maps/.exr and a.b/st stay whole, since their
            // last dot starts the name or belongs to the directory.
            const std::string stem =
                dot != std::string::npos && dot > (slash == std::string::npos ? 0 : slash + 1) ? o.output_path.substr(0, dot)
                                                                                              : o.output_path;
            fail("-o " + shown(o.output_path) + ": --aov remap writes two maps, NAME_x.pgm and NAME_y.pgm; name them with -o NAME.pgm (-o " +
                 shown(stem + ".pgm") + " writes " + shown(stem + "_x.pgm") + " and " + shown(stem + "_y.pgm") + ")");
        }
        if (o.bits != 0) fail("--bits: --aov remap writes its maps in 16 bits, as ffmpeg's remap reads them");
        plan.destination = Plan::remap_maps;
        // is_pgm has shown the name to be longer than four characters, so the subtraction cannot
        // wrap; maps/st.pgm leaves maps/st.
        plan.remap_base = o.output_path.substr(0, o.output_path.size() - 4);
    } else if (o.remap_width > 0) {
        fail("--remap-source: only for --aov remap");
    }
    if (o.aov == Aov::stmap && o.spp > 1) {
        fail("--aov stmap: needs --spp 1: averaging coordinates across the seam would be wrong");
    }
    if (out_stream) {
        if (o.aov != Aov::colour) fail("-o -: raw frames carry colour; write an AOV to a file");
        if (o.bits != 0) fail("--bits: for picture files; raw frames take their depth from --out-raw (rgb48le: 16 bits)");
        plan.destination = Plan::raw_stream;
        plan.raw_out = parse_raw_format("--out-raw", o.raw_out_format, false);
    } else if (plan.destination != Plan::remap_maps) {
        refuse_unnamed_output(o.output_path);
        // An invalid_argument from output_format is turned into a fail with the same text, so this
        // refusal leaves the same way as the others.
        try {
            plan.format = output_format(o.output_path);
        } catch (const std::invalid_argument& e) {
            fail(e.what());
        }
        plan.destination = out_pattern ? Plan::file_pattern : Plan::file;
        plan.picture_type = stored_type(plan.format);
        if (o.bits != 0) {
            // The depth the format fixes, or 0 where there is none to compare. --bits 8 with
            // st.tif meets own 16 and is refused; --bits 16 passes and keeps the type stored_type
            // gave. EXR is refused whatever the number, being float.
            const int own = plan.format == PictureFormat::tiff ? 16 : plan.format == PictureFormat::jpeg ? 8 : 0;
            if (plan.format == PictureFormat::exr || (own != 0 && o.bits != own)) {
                fail("--bits " + std::to_string(o.bits) + ": -o " + shown(o.output_path) + " is " +
                     (plan.format == PictureFormat::exr ? "float" : std::to_string(own) + "-bit") +
                     "; --bits " + std::to_string(o.bits) + " is for PNG" + (o.bits == 16 ? " (or .tif)" : " (or .jpg)"));
            }
            if (plan.format == PictureFormat::png && o.bits == 16) plan.picture_type = SampleType::u16;
        }
        // remap took its own branch above, so the message has direction and stmap left to name.
        if (o.aov != Aov::colour && plan.format != PictureFormat::exr) {
            fail("-o " + shown(o.output_path) + ": --aov " + (o.aov == Aov::direction ? "direction" : "stmap") +
                 " needs a float picture (.exr)");
        }
    }

    const bool sequence = env_pattern || env_stream || out_pattern;
    if (o.lens_projection != nullptr && o.lens_projection->six_files) {
        if (out_stream || plan.destination == Plan::remap_maps || sequence) {
            fail("--lens cube: writes six files, one picture each, from one picture in; not " +
                 std::string(out_stream ? "raw frames (-o -)" : plan.destination == Plan::remap_maps ? "remap maps" : "a sequence"));
        }
        if (o.output_path.find("{face}") == std::string::npos) {
            fail("-o " + shown(o.output_path) + ": --lens cube writes six files; name them with {face} standing for px, nx, "
                 "py, ny, pz and nz (e.g. -o face_{face}.png)");
        }
        plan.six_faces = true;
    }
    if (env_pattern && !(out_pattern || out_stream)) {
        fail("-o " + shown(o.output_path) + ": --env is a frame pattern, so -o must be one too (e.g. dome.%04d.png) or -");
    }
    // Frames from standard input are many until the input ends; a single
    // file would be replaced by each in turn, keeping only the last.
    if (env_stream && plan.destination == Plan::file) {
        fail("-o " + shown(o.output_path) +
             ": --env - reads frame after frame, so -o needs a frame number (e.g. dome.%04d.png), or is - for raw frames");
    }
    // The sky or a still gives one picture, so numbered output names would have nothing to count.
    if (out_pattern && !(env_pattern || env_stream)) {
        fail("-o " + shown(o.output_path) + ": a frame pattern needs frames to come from --env (a pattern, or -)");
    }
    // The pattern alone does not say which numbers to read. --env - may go without --frames, and
    // plan.frames then stays as constructed.
    if (env_pattern && o.frames.empty()) fail("--env " + shown(o.env_path) + ": a frame pattern needs --frames FIRST-LAST");
    if (!o.frames.empty() && !sequence) fail("--frames: needs a frame pattern in --env or -o, or --env -");
    if (!o.frames.empty()) plan.frames = o.frames;
    return plan;
}

} // namespace korvalx::render
