// SPDX-License-Identifier: Apache-2.0
// Finding and opening the format modules (format_module.h) beside the
// command: in the build tree they sit next to it, in an installation in
// ../lib/korvalx.
#ifndef KORVALX_RENDER_IO_MODULES_H
#define KORVALX_RENDER_IO_MODULES_H

#include "io/format_module.h"
#include "io/video_module.h"

#include <string>

namespace korvalx::render {

// `name` is "exr" or "oiio"; throws std::runtime_error saying which module
// could not be opened and why. Opened once, kept for the process.
ImageFormatModule& image_module(const std::string& name);
ColourConfigModule& colour_module();
// FFmpeg's libraries, for video files (korvalx-video.so).
VideoModule& video_module();

// From now on image_module("oiio") throws "cannot open the OpenImageIO
// module: WHY" instead of loading it: the libraries it loads start threads
// as they load and one of them hangs when it cannot (a process limit).
void refuse_threaded_module(const std::string& why);

// The folder this command was started from.
std::string command_folder();

} // namespace korvalx::render

#endif
