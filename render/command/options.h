// SPDX-License-Identifier: Apache-2.0
// korvalx-render's command line: every option, read in one place, refused
// with a message that names the option and what it accepts.
#ifndef KORVALX_RENDER_COMMAND_OPTIONS_H
#define KORVALX_RENDER_COMMAND_OPTIONS_H

#include "env/image_environment.h"
#include "env/projected_environment.h"
#include "host/trace_context.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvalx::render {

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
    int width = 1024, height = 1024;
    int spp = 1;
    // --rim-samples: of each pixel the lens's edge crosses; 16 (the strata
    // of --spp 16) gives alpha in steps of 1/16 where one sample gives 0 or 1.
    int rim_samples = 16;
    unsigned threads = 0; // 0: every core the process may use
    Filtering filtering = Filtering::automatic;
    std::array<double, 3> rotate_degrees{0.0, 0.0, 0.0}; // yaw, pitch, roll
    std::vector<Assignment> assignments;
    Aov aov = Aov::colour;
    bool stats = false;
    bool quiet = false;
    bool check_only = false; // --check: every check before the work, then stop
    std::uint64_t max_env_pixels = 0; // 0: sized to the machine
    std::string colorspace_in, colorspace_out; // empty: what the files imply
    std::string exr_compression = "zip";
    int bits = 0; // --bits: of an integer picture's samples; 0: the format's own (8 for PNG)
    // Sequences and video.
    std::vector<int> frames;       // --frames; empty: no sequence
    bool skip_existing = false;
    // --keep-plan: a sequence's planned lookups kept beside its outputs
    // and taken from there by the next run of the same shot.
    bool keep_plan = false;
    int raw_in_width = 0, raw_in_height = 0; // --env-raw WxH:FORMAT, for --env -
    std::string raw_in_format;
    std::string raw_out_format; // --out-raw FORMAT, for -o -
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
};

// Throws std::runtime_error with the one-line message for the user.
CommandOptions parse_options(int argc, const char* const* argv);

// The --help text.
const char* usage_text();

} // namespace korvalx::render

#endif
