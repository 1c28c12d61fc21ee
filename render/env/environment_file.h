// SPDX-License-Identifier: Apache-2.0
// An environment picture on disk made ready for lookups: read, checked,
// and decoded to linear light as its colour space says.
#ifndef KORVALX_RENDER_ENV_ENVIRONMENT_FILE_H
#define KORVALX_RENDER_ENV_ENVIRONMENT_FILE_H

#include "io/colour.h"
#include "env/image_environment.h"
#include "env/projected_environment.h"
#include "io/input_file.h"
#include "env/texture.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvalx::render {

struct EnvironmentSettings {
    std::uint64_t max_pixels = 0;
    std::optional<ColourSpace> colour_in; // --colorspace-in; otherwise what the file says
    std::string layer;                    // --env-layer: of a layered file; empty: as the readers choose
    Filtering filtering = Filtering::automatic;
    ProjectionSettings projection; // what the picture holds
};

struct LoadedEnvironment {
    std::shared_ptr<Texture> texture;
    std::unique_ptr<Environment> environment;
    std::string description;        // size, type, channels, colour space: for --stats
    std::vector<std::string> notes; // one-line notes for the user (channels left out, pixels replaced)
};

// Throws std::runtime_error "--env FILE: reason".
LoadedEnvironment load_environment(const InputFile& file, const EnvironmentSettings& settings, TaskRunner& tasks);
// The same for pixels already read; `where` begins every message ("--env -
// frame 3").
LoadedEnvironment load_environment_image(RgbaImage image, const std::string& where, const EnvironmentSettings& settings,
                                         TaskRunner& tasks);

// A six-file cube map: the faces px, nx, py, ny, pz, nz in that order, each
// square and all of one size and sample type, stacked into one picture.
// `where` names the cube ("--env NAME") for messages about all of them.
LoadedEnvironment load_cube_faces(const std::vector<InputFile>& faces, const std::string& where,
                                  const EnvironmentSettings& settings, TaskRunner& tasks);
// The file `pattern` names for `face`: each {face} replaced by its name.
std::string cube_face_file(const std::string& pattern, int face);

// How the channels of a file are used: "grey", "grey + alpha", "RGB", "RGBA".
std::string channel_meaning(int file_channels);

} // namespace korvalx::render

#endif
