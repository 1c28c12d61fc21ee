// SPDX-License-Identifier: Apache-2.0
// Six face pictures read as one cube map.
#include "env/environment_file.h"

#include "messages.h"
#include "io/picture_files.h"

#include <cstring>
#include <stdexcept>

namespace korvalx::render {

std::string cube_face_file(const std::string& pattern, int face) {
    static const std::string placeholder = "{face}";
    std::string name = pattern;
    for (std::size_t at = name.find(placeholder); at != std::string::npos;
         at = name.find(placeholder, at + std::strlen(kCubeFaceNames[face]))) {
        name.replace(at, placeholder.size(), kCubeFaceNames[face]);
    }
    return name;
}

LoadedEnvironment load_cube_faces(const std::vector<InputFile>& faces, const std::string& where,
                                  const EnvironmentSettings& settings, TaskRunner& tasks) {
    RgbaImage stacked;
    ImageHeader first;
    std::string first_name;
    for (int f = 0; f < kCubeFaces; ++f) {
        const InputFile& file = faces[static_cast<std::size_t>(f)];
        const std::string name = "--env " + shown(file.path()) + ": ";
        // Each face's size is checked from its header, before its pixels
        // are read: six faces that each claim a picture's most are refused
        // at the first one, unread.
        const auto check_size = [&](const ImageHeader& h) {
            const std::string size = std::to_string(h.width) + "x" + std::to_string(h.height);
            if (h.width != h.height) throw std::runtime_error(name + size + " is not square, as a cube face must be");
            if (f == 0) {
                // The six together may hold no more than one picture may.
                const std::uint64_t pixels =
                    static_cast<std::uint64_t>(h.width) * static_cast<std::uint64_t>(h.height) * kCubeFaces;
                if (pixels > settings.max_pixels) {
                    throw std::runtime_error(name + "six faces of " + size + " are " + std::to_string(pixels) +
                                             " pixels, more than --max-env-pixels " +
                                             std::to_string(settings.max_pixels) + "; raise it to read them");
                }
            } else if (h.width != first.width) {
                throw std::runtime_error(name + size + ", but " + first_name + " is " + std::to_string(first.width) +
                                         "x" + std::to_string(first.height) + "; the six faces must be one size");
            }
        };
        RgbaImage face = read_picture(file, "--env", settings.max_pixels, tasks, settings.layer, check_size);
        const ImageHeader& h = face.header;
        check_size(h);
        if (f == 0) {
            first = h;
            first_name = shown(file.path());
            stacked.header = h;
            stacked.header.height = h.width * kCubeFaces;
            // The faces' texels are gathered where they lie.
            stacked.memory = PixelMemory(face.row_bytes() * static_cast<std::size_t>(stacked.header.height),
                                         PixelMemory::Access::scattered);
        } else {
            if (h.type != first.type || h.alpha_associated != first.alpha_associated ||
                h.colour.transfer != first.colour.transfer ||
                h.colour.has_chromaticities != first.colour.has_chromaticities ||
                (h.colour.has_chromaticities && h.colour.chromaticities != first.colour.chromaticities)) {
                throw std::runtime_error(name + sample_type_name(h.type) + " " + h.colour.name + ", but " + first_name +
                                         " is " + sample_type_name(first.type) + " " + first.colour.name +
                                         "; the six faces must be stored alike");
            }
            if (h.has_alpha) stacked.header.has_alpha = true;
        }
        const std::size_t bytes = face.row_bytes() * static_cast<std::size_t>(h.height);
        std::memcpy(stacked.memory.data() + bytes * static_cast<std::size_t>(f), face.memory.data(), bytes);
    }
    EnvironmentSettings cube = settings;
    cube.projection.projection = projection_named("cube");
    return load_environment_image(std::move(stacked), where, cube, tasks);
}

} // namespace korvalx::render
