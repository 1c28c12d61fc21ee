// SPDX-License-Identifier: Apache-2.0
#include "command/route.h"

#include "io/atomic_file.h"
#include "command/frames.h"
#include "messages.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace korvalx::render {
namespace {

// Turns the parsed command options into a Route: the kind of source, the kind of destination, the
// format, depth or codec written, and the frames to take. make_route runs the checks on
// projection, camera and colour options, classifies both paths by name, and has the video options
// checked before it settles the destination. Source and destination are then compared, and last
// the frame list is taken from --frames or, for a file pattern, from the files on disk. A
// contradiction goes to fail, which must not return, since later lines build on what earlier
// checks ruled out.
bool is_pgm(const std::string& path) {
    return path.size() > 4 && path.compare(path.size() - 4, 4, ".pgm") == 0;
}

// The environment's projection and the camera: what goes with what.
void check_projection_and_lens(const CommandOptions& o) {
    // env_projection must be set even without --env, as it is dereferenced here unchecked.
    const Projection& env = *o.env_projection;
    const std::string projection = env.name;
    if (o.env_projection_given && o.env_path.empty()) {
        fail("--env-projection " + projection + ": needs --env; the calibration sky has no projection");
    }
    // Layers belong to a picture file, so both sources without one are refused: no --env at all,
    // which means the sky, and - for raw frames. The message says which of the two it was.
    if (!o.env_layer.empty() && (o.env_path.empty() || o.env_path == "-")) {
        fail("--env-layer " + shown(o.env_layer) + ": needs --env FILE; " +
             (o.env_path.empty() ? "the calibration sky has no layers" : "raw frames have no layers"));
    }
    // Either --display or --view is enough to clash with --colorspace-out, as both sides would
    // decide the output encoding. When both are given the message names --view.
    if ((!o.display.empty() || !o.view.empty()) && !o.colorspace_out.empty()) {
        fail(std::string(o.view.empty() ? "--display" : "--view") +
             ": encodes the output through OpenColorIO's display and view; --colorspace-out names another encoding, give one of them");
    }
    // An exposure of 0 counts as not given, so --exposure 0 passes with an AOV. With several of
    // these options set, the message names one, looking at exposure first, then view, then
    // display.
    if (o.aov != Aov::colour && (o.exposure_ev != 0.0 || !o.display.empty() || !o.view.empty())) {
        fail(std::string(o.exposure_ev != 0.0 ? "--exposure" : !o.view.empty() ? "--view" : "--display") +
             ": for colour; --aov writes data, never exposed or encoded");
    }
    if (o.env_fov_degrees && !env.takes_fov) {
        fail("--env-fov: only for a fisheye picture or another with a field of view (--env-projection " +
             fov_projection_names() + ")");
    }
    // How the top of the range is treated depends on the projection: the value fov_most itself
    // passes only with fov_most_included. The message follows the same flag, saying "up to" or
    // "below".
    if (o.env_fov_degrees && (*o.env_fov_degrees > env.fov_most || (!env.fov_most_included && *o.env_fov_degrees == env.fov_most))) {
        char text[160];
        std::snprintf(text, sizeof text, "--env-fov %.9g: expected degrees above 0 and %s %.9g for a %s", *o.env_fov_degrees,
                      env.fov_most_included ? "up to" : "below", env.fov_most, env.noun);
        fail(text);
    }
    if ((!o.env_face_order.empty() || !o.env_face_rotation.empty()) && !env.takes_face_order) {
        std::string names;
        // The names come from the projection table, so an entry added there with takes_face_order
        // shows up in this message without a change here.
        for (const Projection* p : projections()) {
            if (p->takes_face_order) names += std::string(names.empty() ? "" : ", ") + p->name;
        }
        fail(std::string(o.env_face_order.empty() ? "--env-face-rotation" : "--env-face-order") +
             ": only for a cube map of ffmpeg's layouts or six files (--env-projection " + names + ")");
    }
    if (env.six_files) {
        // The pipe is ruled out first: - holds no {face}, so the next test would refuse it too,
        // but with advice that does not fit.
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
    // The lens projection is looked at before --lens none, and what is left is the lens shader.
    // Shader parameters and files are accepted in that last case alone, and --pinhole-fov under
    // --lens none alone.
    if (o.lens_projection != nullptr) {
        const std::string lens = std::string("--lens ") + o.lens_projection->name;
        if (!o.assignments.empty()) {
            // front() is valid because the list was just found not empty; the first parameter
            // given stands for the rest in the message.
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

// The frames of the --env pattern that exist; of six cube faces, those of
// which any face exists (a frame missing some is read, and says which).
std::vector<int> frames_that_exist(const CommandOptions& o) {
    std::vector<std::string> patterns{o.env_path};
    const std::size_t face = o.env_path.find("{face}");
    // For six cube faces the one pattern becomes six, the first {face} (six characters) replaced
    // in a copy: sky_{face}.%04d.png gives sky_px.%04d.png and so on. FramePattern is then given
    // names without the placeholder.
    if (o.env_projection->six_files && face != std::string::npos) {
        patterns.clear();
        for (const char* name : {"px", "nx", "py", "ny", "pz", "nz"}) patterns.push_back(std::string(o.env_path).replace(face, 6, name));
    }
    std::vector<int> frames;
    for (const std::string& pattern : patterns) {
        const std::vector<int> found = FramePattern(pattern).frames_on_disk();
        frames.insert(frames.end(), found.begin(), found.end());
    }
    // unique drops equal neighbours only, so the sort must come first. If px has frames 1 2 3 and
    // nx has 2 3 4, the joined list 1 2 3 2 3 4 ends as 1 2 3 4, and a frame is taken once however
    // many faces it has.
    std::sort(frames.begin(), frames.end());
    frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
    if (frames.empty()) {
        const std::size_t slash = o.env_path.rfind('/');
        // The directory shown is . for a bare name, / when the only slash is the first character,
        // and otherwise what stands before the last slash: seq for seq/dome.%04d.exr.
        fail("--env " + shown(o.env_path) + ": no file of the frame pattern exists (in " +
             shown(slash == std::string::npos ? "." : o.env_path.substr(0, slash == 0 ? 1 : slash)) +
             "); name the frames with --frames FIRST-LAST");
    }
    // Counted after duplicates are gone, so six faces of one frame weigh as one. Exactly a million
    // frames still pass.
    if (frames.size() > 1000000) fail("--env " + shown(o.env_path) + ": more than a million frames exist; name them with --frames");
    return frames;
}

// What -o may be with a video as --env, for the refusals.
const char kVideoOutputs[] = "a video (.mp4, .mov, .mkv), a frame pattern (dome.%04d.png) or -";

// The video options: codec, quality and container go together.
void check_video_output(const CommandOptions& o, bool out_video, Route& route) {
    // Without a video to write, the codec options have nothing to act on and route.video_codec
    // stays as constructed. A negative crf means not given, so --crf 0 is a real setting and is
    // refused here as well.
    if (!out_video) {
        if (!o.video_codec.empty()) fail("--video-codec: only for a video written (-o dome.mp4, .mov or .mkv)");
        if (o.crf >= 0) fail("--crf: only for a video written (-o dome.mp4, .mov or .mkv)");
        return;
    }
    const std::string extension = lower_extension(o.output_path);
    // is_video_name knows more extensions than can be written, because it also judges --env. An
    // output such as dome.webm therefore counts as a video and is stopped here.
    if (extension != ".mp4" && extension != ".mov" && extension != ".mkv") {
        fail("-o " + shown(o.output_path) + ": a video is written as .mp4, .mov or .mkv");
    }
    if (!o.video_codec.empty()) route.video_codec = o.video_codec;
    // The checks below read the codec from the route, not from the option, so they also hold for
    // the codec that applies when --video-codec is absent.
    const std::string& codec = route.video_codec;
    if ((codec == "prores" || codec == "prores4444") && extension != ".mov") {
        fail("-o " + shown(o.output_path) + ": --video-codec " + codec + " is written in .mov");
    }
    if (codec == "ffv1" && extension != ".mkv") {
        fail("-o " + shown(o.output_path) + ": --video-codec ffv1 is written in .mkv");
    }
    if (o.crf >= 0 && codec != "h264" && codec != "hevc") {
        fail("--crf: for --video-codec h264 and hevc; " + codec + " has no such setting");
    }
    // This runs before the remap branch of make_route, so --aov remap with -o dome.mp4 is refused
    // with this message and not with the one about .pgm names.
    if (o.aov != Aov::colour) fail("-o " + shown(o.output_path) + ": a video carries colour; write an AOV to a file");
    if (o.bits != 0) fail("--bits: for picture files; a video's depth follows its codec (--video-codec)");
}

} // namespace

// Gives the extension with its dot, in lower case, or an empty string: shots/Dome.MP4 gives .mp4,
// while in dir.v2/dome the last dot stands before the slash and belongs to the directory.
std::string lower_extension(const std::string& path) {
    const std::size_t slash = path.rfind('/'), dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string extension = path.substr(dot);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

// Goes by the name alone and does not open the file. A path without an extension yields an empty
// string, which is not in the table, so it is no video.
bool is_video_name(const std::string& path) {
    static const char* const kVideo[] = {".mp4", ".m4v", ".mov", ".mkv", ".webm", ".avi", ".mxf", ".ts", ".m2ts",
                                         ".mts", ".mpg", ".mpeg", ".ogv", ".flv", ".3gp", ".y4m", ".nut"};
    const std::string extension = lower_extension(path);
    return std::find(std::begin(kVideo), std::end(kVideo), extension) != std::end(kVideo);
}

// The checks stop at the first contradiction, so their order decides which message a command with
// several mistakes gets.
Route make_route(const CommandOptions& o) {
    check_projection_and_lens(o);
    Route route;
    const bool env_stream = o.env_path == "-", out_stream = o.output_path == "-";
    const bool env_pattern = !env_stream && FramePattern::holds_pattern(o.env_path);
    const bool out_pattern = !out_stream && FramePattern::holds_pattern(o.output_path);
    // Stream and pattern are tested before video, so the kinds exclude one another. A numbered
    // name such as dome.%04d.mp4 is a frame pattern here, not a video.
    const bool env_video = !env_stream && !env_pattern && !o.env_path.empty() && is_video_name(o.env_path);
    const bool out_video = !out_stream && !out_pattern && is_video_name(o.output_path);
    route.source = o.env_path.empty() ? Route::sky
                  : env_stream       ? Route::stream
                  : env_pattern      ? Route::pattern
                  : env_video        ? Route::video
                                     : Route::still;
    check_video_output(o, out_video, route);
    if (out_video && !env_video) {
        fail("-o " + shown(o.output_path) + ": a video is written from a video (--env show.mp4); write picture "
             "frames (dome.%04d.png) for other sources");
    }
    if (env_video && o.env_projection->six_files) {
        fail("--env " + shown(o.env_path) + ": six cube faces cannot come from one video; send a one-picture layout "
             "(c3x2, c6x1, c1x6, eac or cross)");
    }

    // True when just one of the two is present: - without a raw size, or a raw size (width above
    // 0) without -.
    if (env_stream != (o.raw_in_width > 0)) {
        fail(env_stream ? "--env -: needs --env-raw WxH:FORMAT to say what the frames are"
                        : "--env-raw: only for raw frames on standard input (--env -)");
    }
    if (out_stream != !o.raw_out_format.empty()) {
        fail(out_stream ? "-o -: needs --out-raw FORMAT to say how to write the frames"
                        : "--out-raw: only for raw frames on standard output (-o -)");
    }
    if (env_stream) route.raw_in = parse_raw_format("--env-raw", o.raw_in_format, true);

    if (o.aov == Aov::remap) {
        if (o.remap_width == 0) fail("--aov remap: needs --remap-source WxH, the size of the frames it maps from");
        if (out_stream || out_pattern) fail("-o " + shown(o.output_path) + ": --aov remap writes two files, NAME_x.pgm and NAME_y.pgm; name them with -o NAME.pgm");
        if (!is_pgm(o.output_path)) {
            // Named after -o without its extension, the maps that -o NAME.pgm would give.
            const std::size_t slash = o.output_path.rfind('/'), dot = o.output_path.rfind('.');
            const std::string stem =
                dot != std::string::npos && dot > (slash == std::string::npos ? 0 : slash + 1) ? o.output_path.substr(0, dot)
                                                                                              : o.output_path;
            fail("-o " + shown(o.output_path) + ": --aov remap writes two maps, NAME_x.pgm and NAME_y.pgm; name them with -o NAME.pgm (-o " +
                 shown(stem + ".pgm") + " writes " + shown(stem + "_x.pgm") + " and " + shown(stem + "_y.pgm") + ")");
        }
        if (o.bits != 0) fail("--bits: --aov remap writes its maps in 16 bits, as ffmpeg's remap reads them");
        route.destination = Route::remap_maps;
        // The four characters cut off are the .pgm that is_pgm has just confirmed: maps/st.pgm
        // leaves maps/st as the base for the two map names.
        route.remap_base = o.output_path.substr(0, o.output_path.size() - 4);
    } else if (o.remap_width > 0) {
        fail("--remap-source: only for --aov remap");
    }
    if (o.aov == Aov::stmap && o.spp > 1) {
        fail("--aov stmap: needs --spp 1: averaging coordinates across the seam would be wrong");
    }
    // These branches pick one destination. remap_maps was set above, and the last branch tests for
    // it so that .pgm names do not reach output_format; a remap to - or to a video was refused
    // earlier.
    if (out_stream) {
        if (o.aov != Aov::colour) fail("-o -: raw frames carry colour; write an AOV to a file");
        if (o.bits != 0) fail("--bits: for picture files; raw frames take their depth from --out-raw (rgb48le: 16 bits)");
        route.destination = Route::raw_stream;
        route.raw_out = parse_raw_format("--out-raw", o.raw_out_format, false);
    } else if (out_video) {
        refuse_unnamed_output(o.output_path);
        route.destination = Route::video_file;
    } else if (route.destination != Route::remap_maps) {
        refuse_unnamed_output(o.output_path);
        try {
            route.format = output_format(o.output_path);
        } catch (const std::invalid_argument& e) {
            fail(e.what());
        }
        route.destination = out_pattern ? Route::file_pattern : Route::file;
        route.picture_type = stored_type(route.format);
        if (o.bits != 0) {
            // The one depth the format can have, or 0 if it is not fixed here. --bits 16 with
            // page.jpg meets own 8 and is refused, --bits 8 passes. For PNG own is 0, so the
            // number gets through and 16 changes the stored type below.
            const int own = route.format == PictureFormat::tiff                                         ? 16
                            : route.format == PictureFormat::jpeg || route.format == PictureFormat::html ? 8
                                                                                                          : 0;
            if (route.format == PictureFormat::exr || (own != 0 && o.bits != own)) {
                fail("--bits " + std::to_string(o.bits) + ": -o " + shown(o.output_path) + " is " +
                     (route.format == PictureFormat::exr ? "float" : std::to_string(own) + "-bit") +
                     "; --bits " + std::to_string(o.bits) + " is for PNG" + (o.bits == 16 ? " (or .tif)" : " (or .jpg)"));
            }
            if (route.format == PictureFormat::png && o.bits == 16) route.picture_type = SampleType::u16;
        }
        if (o.aov != Aov::colour && route.format != PictureFormat::exr) {
            fail("-o " + shown(o.output_path) + ": --aov " + (o.aov == Aov::direction ? "direction" : "stmap") +
                 " needs a float picture (.exr)");
        }
    }

    // A video counts as a sequence even when --frames picks a single frame of it, so --lens cube
    // refuses it all the same.
    const bool sequence = env_pattern || env_stream || out_pattern || env_video;
    if (o.lens_projection != nullptr && o.lens_projection->six_files) {
        if (out_stream || route.destination == Route::remap_maps || sequence) {
            fail("--lens cube: writes six files, one picture each, from one picture in; not " +
                 std::string(out_stream ? "raw frames (-o -)" : route.destination == Route::remap_maps ? "remap maps" : "a sequence"));
        }
        if (o.output_path.find("{face}") == std::string::npos) {
            fail("-o " + shown(o.output_path) + ": --lens cube writes six files; name them with {face} standing for px, nx, "
                 "py, ny, pz and nz (e.g. -o face_{face}.png)");
        }
        route.six_faces = true;
    }
    // One output file can hold one frame, so --frames must name exactly one: --frames 12 with -o
    // still.png passes, while no --frames or a range of several is refused.
    if (env_video && (route.destination == Route::file || route.destination == Route::remap_maps) && o.frames.size() != 1) {
        fail("-o " + shown(o.output_path) + ": --env " + shown(o.env_path) + " is a video, so -o is " + kVideoOutputs +
             "; or --frames names the one frame to convert");
    }
    if (env_pattern && !(out_pattern || out_stream)) {
        fail("-o " + shown(o.output_path) + ": --env is a frame pattern, so -o must be one too (e.g. dome.%04d.png) or -");
    }
    // Frames from standard input are many until the input ends; a single
    // file would be replaced by each in turn, keeping only the last.
    if (env_stream && route.destination == Route::file) {
        fail("-o " + shown(o.output_path) +
             ": --env - reads frame after frame, so -o needs a frame number (e.g. dome.%04d.png), or is - for raw frames");
    }
    if (out_pattern && !(env_pattern || env_stream || env_video)) {
        fail("-o " + shown(o.output_path) + ": a frame pattern needs frames to come from --env (a pattern, a video, or -)");
    }
    if (!o.frames.empty() && !sequence) fail("--frames: needs a frame pattern in --env or -o, a video, or --env -");
    // Only a file pattern in --env qualifies; a video or standard input is a sequence too, but not
    // one of separate files.
    if (o.keep_going && !env_pattern) fail("--keep-going: for a sequence of files (a frame pattern in --env)");
    // Frames given by hand win, and the disk is then not searched. Without them a file pattern
    // takes what exists and records a sentence saying so in frames_found. For a video or standard
    // input route.frames stays as constructed, as the number of frames is not known here.
    if (!o.frames.empty()) {
        route.frames = o.frames;
    } else if (env_pattern) {
        route.frames = frames_that_exist(o);
        route.frames_found = "no --frames: taking the frames of --env " + shown(o.env_path) + " that exist, " +
                             describe_frames(route.frames) + " (" + std::to_string(route.frames.size()) +
                             (route.frames.size() == 1 ? " frame)" : " frames)");
    }
    return route;
}

} // namespace korvalx::render
