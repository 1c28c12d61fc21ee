// SPDX-License-Identifier: Apache-2.0
// korvalx-render's command line: every option, read in one place, refused
// with a message that names the option and what it accepts.
#ifndef KORVALX_RENDER_COMMAND_OPTIONS_H
#define KORVALX_RENDER_COMMAND_OPTIONS_H

#include "env/image_environment.h"
#include "env/projected_environment.h"
#include "host/aov.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvalx::render {

// What an option reaches of the picture a sequence's kept plan serves: the
// rays the lens traces (the lens, its parameters, the camera, the samples),
// how a ray is looked up (the environment's projection, filtering and
// colour, what a sample gives), or neither (which frames, where and how the
// picture is written, what is shown). Each option of the table says it
// once; a plan is kept under those that reach the rays or the lookups.
enum class Reaches { neither, rays, lookups };

// An option as given on the command line.
struct GivenOption {
    std::string name;
    std::string value; // empty for an option that takes none
    Reaches reaches;
};

// A shader parameter given on the command line, in the order given.
struct Assignment {
    bool connect;     // through mi_phen_eval (--connect) rather than in the block
    std::string name; // as declared
    std::string value;
    std::string flag; // the option that gave it, for messages
};

struct CommandOptions {
    bool help = false;
    bool version = false;
    std::string shader_path;      // empty: korvaLX.so found beside the command
    std::string declaration_path; // empty: korvaLX.mi found with the library
    std::string env_path;         // empty: the calibration sky
    std::string output_path = "korvalx.png";
    bool output_given = false; // -o given; else a note says where the picture went
    int width = 1024, height = 1024;
    int spp = 1;
    // --rim-samples: of each pixel the lens's edge crosses; 16 (the strata
    // of --spp 16) gives alpha in steps of 1/16 where one sample gives 0 or 1.
    int rim_samples = 16;
    unsigned threads = 0; // 0: every core the process may use
    Filtering filtering = Filtering::automatic;
    std::array<double, 3> rotate_degrees{0.0, 0.0, 0.0}; // yaw, pitch, roll
    bool rotate_given = false;
    // --dome [TILT]: a dome master, --fov 180 --rotate 0,90-TILT,0 --flip-y
    // (explicit --fov, --flip-x, --param win; --rotate is refused with it).
    std::optional<double> dome_tilt_degrees;
    std::vector<Assignment> assignments;
    Aov aov = Aov::colour;
    bool stats = false;
    bool quiet = false;
    bool check_only = false; // --check: every check before the work, then stop
    std::uint64_t max_env_pixels = 0; // 0: sized to the machine
    std::string colorspace_in, colorspace_out; // empty: what the files imply
    std::string env_layer; // --env-layer: the layer of a layered EXR; empty: as the reader chooses
    double exposure_ev = 0.0; // --exposure: linear light times 2^EV before the output's encoding
    // --display, --view: an OpenColorIO display and view for the output
    // (either alone: the configuration's default for the other).
    std::string display, view;
    std::string exr_compression = "zip";
    int bits = 0; // --bits: of an integer picture's samples; 0: the format's own (8 for PNG)
    // Sequences and video.
    std::vector<int> frames;       // --frames; empty: no sequence
    bool skip_existing = false;
    // --keep-going: a frame that fails is listed at the end, and the others
    // are still converted.
    bool keep_going = false;
    // --keep-plan: a sequence's planned lookups kept beside its outputs
    // and taken from there by the next run of the same shot.
    bool keep_plan = false;
    int raw_in_width = 0, raw_in_height = 0; // --env-raw WxH:FORMAT, for --env -
    std::string raw_in_format;
    std::string raw_out_format; // --out-raw FORMAT, for -o -
    std::string video_codec;    // --video-codec, for -o VIDEO; empty: h264
    int crf = -1;               // --crf, for h264 and hevc; -1: the codec's default here
    int remap_width = 0, remap_height = 0; // --remap-source WxH, for --aov remap
    // What --env holds, and for a fisheye picture its field of view.
    const Projection* env_projection = &equirect_projection();
    bool env_projection_given = false;
    std::optional<double> env_fov_degrees;
    std::string env_face_order, env_face_rotation; // --env-face-order, --env-face-rotation
    // --lens none: the renderer's own pinhole camera, no shader library.
    bool lens_none = false;
    // --lens equirect, c3x2, ...: the renderer's own spherical camera,
    // writing a picture of that projection; no shader library.
    const Projection* lens_projection = nullptr;
    std::optional<double> pinhole_fov_degrees;
    // Every option, in the order given.
    std::vector<GivenOption> given;
};

// Throws std::runtime_error with the one-line message for the user.
CommandOptions parse_options(int argc, const char* const* argv);

// The --help text.
const char* usage_text();

// Every option of the table.
struct OptionFacts {
    std::string name;
    bool takes_value;
    Reaches reaches;
};
std::vector<OptionFacts> every_option();

// What of `options` a kept plan is made for: each option given that
// reaches the rays or the lookups, with its value, in the order given.
std::string keyed_options(const CommandOptions& options);

} // namespace korvalx::render

#endif
