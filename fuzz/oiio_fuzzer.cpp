// SPDX-License-Identifier: Apache-2.0
// libFuzzer target on the OpenImageIO module's reader (korvalx-oiio.so,
// opened as a run opens it): the first byte picks the file's extension
// (TIFF, JPEG, HDR, and Targa, BMP, GIF, ICO, PNM of the rest it reads),
// the rest is the file. The module refuses it with a one-line reason, or
// asks for pixels once, of the size it then reports, within the limit it
// was given, and fills them; grey, grey + alpha, RGB and RGBA only.
#include "fuzz_files.h"
#include "io/image.h"
#include "io/input_file.h"
#include "io/modules.h"

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

using namespace korvalx::render;
using korvalx::fuzz::broken;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static const char* const kExtensions[] = {".tif", ".jpg", ".hdr", ".tif", ".tga", ".bmp", ".gif", ".ico", ".pnm", ".jpg"};
    const std::string path =
        korvalx::fuzz::scratch_folder("oiio") + "/env" + kExtensions[data[0] % (sizeof kExtensions / sizeof *kExtensions)];
    korvalx::fuzz::put_file(path, data + 1, size - 1);
    constexpr std::uint64_t kMostPixels = std::uint64_t{1} << 20;
    ImageHeader asked;
    int calls = 0;
    PixelMemory memory;
    const PixelAllocator allocate = [&](const ImageHeader& header) -> unsigned char* {
        ++calls;
        asked = header;
        const std::uint64_t pixels = static_cast<std::uint64_t>(header.width) * static_cast<std::uint64_t>(header.height);
        if (header.width < 1 || header.height < 1 || pixels > kMostPixels) throw std::runtime_error("refused size");
        memory = PixelMemory(static_cast<std::size_t>(pixels) * 4 * sample_bytes(header.type));
        return memory.data();
    };
    static korvalx::fuzz::SerialTasks tasks;
    ImageFormatModule& module = image_module("oiio");
    ImageHeader got;
    try {
        const InputFile file = open_input_file("--env", path);
        got = module.read(file.fd(), file.path(), allocate, tasks);
    } catch (const std::exception& e) {
        if (*e.what() == '\0') broken("a refusal without a reason");
        return 0;
    }
    if (calls != 1) broken("pixels asked for " + std::to_string(calls) + " times");
    if (got.width != asked.width || got.height != asked.height || got.type != asked.type) {
        broken("the pixels asked for are not of the picture read");
    }
    if (got.file_channels < 1) broken("a picture of no channels");
    if (got.colour.name.find('\n') != std::string::npos) broken("a colour name of more than one line");
    return 0;
}
