// SPDX-License-Identifier: Apache-2.0
// Six face pictures read as one cube map.
#include "env/environment_file.h"

#include "messages.h"
#include "io/picture_files.h"

#include <cstring>
#include <stdexcept>

namespace korvalx::render {
namespace {

std::string colour_of(const ColourTag& tag) { return tag.name.empty() ? "untagged" : tag.name; }

// How face `h` is stored otherwise than the first face, `first` (in file
// `first_name`), as the rest of a message; empty when alike. The six are
// decoded as one picture, by one curve and one alpha rule.
std::string storage_difference(const ImageHeader& h, const ImageHeader& first, const std::string& first_name) {
    if (h.type != first.type) {
        return std::string("its samples are ") + sample_type_name(h.type) + ", but " + first_name + "'s are " +
               sample_type_name(first.type);
    }
    if (h.alpha_associated != first.alpha_associated) {
        return std::string("its alpha is ") + (h.alpha_associated ? "associated (premultiplied)" : "unassociated") +
               ", but " + first_name + "'s is " + (first.alpha_associated ? "associated" : "unassociated");
    }
    if (h.colour.transfer != first.colour.transfer ||
        (h.colour.transfer == Transfer::gamma && h.colour.gamma != first.colour.gamma)) {
        return "its colour is " + colour_of(h.colour) + ", but " + first_name + "'s is " + colour_of(first.colour);
    }
    return "";
}

} // namespace

// Turns a {face} pattern into file names and six face pictures into one image, stacked px to nz
// down a column, which then loads like any other environment. The name search resumes after each
// inserted face name, and every placeholder is replaced: sky_{face}.png with face 2 gives
// sky_py.png. The first face fixes the size and storage, and the rest must match it.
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
            const std::string difference = storage_difference(h, first, first_name);
            if (!difference.empty()) {
                throw std::runtime_error(name + difference + "; the six faces must be stored alike");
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
