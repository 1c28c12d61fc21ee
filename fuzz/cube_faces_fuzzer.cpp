// SPDX-License-Identifier: Apache-2.0
// libFuzzer target on a six-file cube map as a run loads it
// (--env-projection cube): the input is six faces, px nx py ny pz nz, each
// after its length (two bytes, little-endian; the last takes the rest),
// written to six files and loaded as one cube. A refusal is one line
// naming --env and a file; a loaded cube is looked up everywhere
// (fuzz_files.h): within [0, 1] for faces of integer samples, never NaN,
// and kept and replayed to the very bits of its lookups.
#include "env/environment_file.h"
#include "fuzz_files.h"
#include "io/input_file.h"
#include "projection/cube_map.h"
#include "projection/projection.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

using namespace korvalx::render;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string pattern = korvalx::fuzz::scratch_folder("cube-faces") + "/face_{face}.png";
    std::size_t at = 0;
    std::vector<InputFile> faces;
    try {
        for (int f = 0; f < kCubeFaces; ++f) {
            std::size_t length = size - at;
            if (f + 1 < kCubeFaces) {
                if (size - at < 2) return 0;
                length = std::min<std::size_t>(data[at] | std::size_t{data[at + 1]} << 8, size - at - 2);
                at += 2;
            }
            const std::string path = cube_face_file(pattern, f);
            korvalx::fuzz::put_file(path, data + at, length);
            at += length;
            faces.push_back(open_input_file("--env", path));
        }
    } catch (const std::runtime_error& e) {
        korvalx::fuzz::broken(std::string("a face written cannot be opened: ") + e.what());
    }
    EnvironmentSettings settings;
    settings.max_pixels = std::uint64_t{1} << 20;
    settings.projection.projection = projection_named("cube");
    settings.projection.given = true;
    static korvalx::fuzz::SerialTasks tasks;
    LoadedEnvironment loaded;
    try {
        loaded = load_cube_faces(faces, "--env " + pattern, settings, tasks);
    } catch (const std::runtime_error& e) {
        korvalx::fuzz::require_one_line(e.what(), "--env " + korvalx::fuzz::scratch_folder("cube-faces") + "/face_");
        return 0;
    }
    if (loaded.environment == nullptr || loaded.texture == nullptr) korvalx::fuzz::broken("a cube loaded without its pixels");
    const SampleType type = loaded.texture->header().type;
    korvalx::fuzz::probe_lookups(*loaded.environment, type == SampleType::u8 || type == SampleType::u16);
    return 0;
}
