// Writing pictures so that a failed or interrupted write never leaves a
// truncated file: a temporary file beside the target, renamed when complete.
#ifndef KORVALX_RENDER_IMAGE_FILE_H
#define KORVALX_RENDER_IMAGE_FILE_H

#include <string>
#include <vector>

namespace korvalx::render {

enum class PixelFormat { uint8, uint16, float32 };

// The file format's pixel type, from the extension (.png .jpg .jpeg .tif
// .tiff .exr); throws std::invalid_argument naming the flag otherwise.
PixelFormat pixel_format_for(const std::string& path);

// The folder that holds `path`: "." for a bare name, "/" for a file at the root.
std::string folder_of(const std::string& path);

// Fails early, before any rendering, when the folder cannot take the file.
void check_writable(const std::string& path);

// `rgba`: width x height pixels, top row first. Throws std::runtime_error
// naming the file; the target is then left as it was.
void write_image(const std::string& path, int width, int height, const std::vector<float>& rgba);

// Removes a half-written temporary file when the process is interrupted.
void install_interrupt_cleanup();

} // namespace korvalx::render

#endif
