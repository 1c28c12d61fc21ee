// SPDX-License-Identifier: Apache-2.0
// libFuzzer target on an environment file as a run loads it: read (PNG
// here, OpenEXR and OpenImageIO through their modules), its channels and
// colour decoded to linear light, and made an environment. Built twice:
//   environment: an equirectangular panorama; the first byte says the
//     colour space (the file's own, --colorspace-in sRGB, linear or raw)
//     and the filtering;
//   projections (KORVALX_FUZZ_PROJECTED): the picture as a cube layout
//     (c3x2, c6x1, c1x6, eac, cross) or a fisheye picture, the first byte
//     the projection and filtering, the second the fisheye's field of view.
// The rest is the file. A refusal is one line naming --env and the file;
// a loaded environment is looked up everywhere (fuzz_files.h): within
// [0, 1] for a file of integer samples, never NaN, and kept and replayed
// to the very bits of its lookups.
#include "env/environment_file.h"
#include "fuzz_files.h"
#include "io/input_file.h"
#include "projection/projection.h"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace {

using namespace korvalx::render;
using korvalx::fuzz::broken;

#ifdef KORVALX_FUZZ_PROJECTED
constexpr const char* kName = "projections";
constexpr std::size_t kHead = 2;
#else
constexpr const char* kName = "environment";
constexpr std::size_t kHead = 1;
#endif

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size <= kHead) return 0;
    const std::string path = korvalx::fuzz::scratch_folder(kName) + "/env";
    korvalx::fuzz::put_file(path, data + kHead, size - kHead);
    EnvironmentSettings settings;
    settings.max_pixels = std::uint64_t{1} << 20;
    static const Filtering kFilters[] = {Filtering::automatic, Filtering::off, Filtering::nearest, Filtering::automatic};
    settings.filtering = kFilters[data[0] >> 6 & 3];
#ifdef KORVALX_FUZZ_PROJECTED
    // Every projection of one picture but the panorama, as the registry
    // lists them: a new one is fuzzed as soon as it has its row.
    static const std::vector<const Projection*> kProjections = [] {
        std::vector<const Projection*> some;
        for (const Projection* p : projections()) {
            if (!p->panorama && !p->six_files) some.push_back(p);
        }
        return some;
    }();
    settings.projection.projection = kProjections[(data[0] & 63) % kProjections.size()];
    settings.projection.given = true;
    settings.projection.fov_degrees = 1.0 + 359.0 * data[1] / 255.0;
#else
    static const char* const kSpaces[] = {"", "sRGB", "linear", "raw"};
    const char* space = kSpaces[data[0] & 3];
    if (*space != '\0') {
        ColourSpace colour;
        if (!builtin_colour_space(space, colour)) broken(std::string("no built-in colour space ") + space);
        settings.colour_in = colour;
    }
#endif
    static korvalx::fuzz::SerialTasks tasks;
    LoadedEnvironment loaded;
    try {
        loaded = load_environment(open_input_file("--env", path), settings, tasks);
    } catch (const std::runtime_error& e) {
        korvalx::fuzz::require_one_line(e.what(), "--env " + path + ": ");
        return 0;
    }
    if (loaded.environment == nullptr || loaded.texture == nullptr) broken("an environment loaded without its pixels");
    for (const std::string& note : loaded.notes) korvalx::fuzz::require_one_line(note, "--env " + path + ": ");
    const SampleType type = loaded.texture->header().type;
    korvalx::fuzz::probe_lookups(*loaded.environment, type == SampleType::u8 || type == SampleType::u16);
    return 0;
}
