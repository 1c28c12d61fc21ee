// SPDX-License-Identifier: Apache-2.0
// What one run of korvalx-render does, decided from the options alone:
// where its environments come from and where its pictures go.
#ifndef KORVALX_RENDER_COMMAND_ROUTE_H
#define KORVALX_RENDER_COMMAND_ROUTE_H

#include "command/options.h"
#include "io/picture_files.h"
#include "io/raw_frames.h"

#include <string>
#include <vector>

namespace korvalx::render {

// Where a run's environments come from and where its pictures go.
struct Route {
    enum Source { sky, still, pattern, stream, video } source = sky;
    enum Destination { file, file_pattern, raw_stream, remap_maps, video_file } destination = file;
    // --lens cube: the picture is six faces stacked, each written to the
    // file -o names with {face} standing for px, nx, py, ny, pz, nz.
    bool six_faces = false;
    std::vector<int> frames{0}; // frame numbers; one (unused) for a single picture
    PictureFormat format = PictureFormat::png;
    SampleType picture_type = SampleType::u8; // as the file stores its samples
    RawFormat raw_in = RawFormat::rgb24, raw_out = RawFormat::rgb24;
    std::string remap_base; // -o without .pgm, for NAME_x.pgm and NAME_y.pgm
    // A pattern without --frames takes the frames that exist: what it found,
    // the one line said before the run (empty when --frames was given).
    std::string frames_found;
    std::string video_codec = "h264"; // --video-codec, for a video written
};

// A video file by its name's extension (.mp4, .mov, .mkv, .webm, ...),
// read through the video module; case does not matter.
bool is_video_name(const std::string& path);
// The extension of `path`, lower case with its dot (".mp4"); "" when none.
std::string lower_extension(const std::string& path);

// Checks the combination of options; every refusal happens here, before
// anything is read or rendered (a pattern without --frames lists its
// folder for the frames that exist, and reads nothing else). Throws std::runtime_error with the one line.
Route make_route(const CommandOptions& options);

} // namespace korvalx::render

#endif
