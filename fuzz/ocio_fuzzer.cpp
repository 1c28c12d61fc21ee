// SPDX-License-Identifier: Apache-2.0
// libFuzzer target on the OpenColorIO module (korvalx-ocio.so, opened as
// a run opens it) and the files a configuration names: the input is a
// configuration, then after a NUL byte a LUT file beside it (lut.spi1d,
// lut.cube and lut.spi3d: the same bytes under each name). OCIO names the
// configuration, a fresh file for every input (the module reads it again
// whenever the name changes). Each of its colour spaces is converted from
// the scene-linear one on a few pixels; every refusal is a
// std::runtime_error with a reason, and nothing else escapes.
#include "fuzz_files.h"
#include "io/format_module.h"
#include "io/modules.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

using namespace korvalx::render;
using korvalx::fuzz::broken;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::uint64_t inputs = 0;
    const std::string folder = korvalx::fuzz::scratch_folder("ocio");
    const void* nul = std::memchr(data, 0, size);
    const std::size_t config_size = nul != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - data) : size;
    const std::string config = folder + "/config-" + std::to_string(++inputs % 2) + ".ocio";
    korvalx::fuzz::put_file(config, data, config_size);
    const std::uint8_t* lut = nul != nullptr ? data + config_size + 1 : data + size;
    for (const char* name : {"lut.spi1d", "lut.cube", "lut.spi3d"}) {
        korvalx::fuzz::put_file(folder + "/" + name, lut, static_cast<std::size_t>(data + size - lut));
    }
    setenv("OCIO", config.c_str(), 1);
    ColourConfigModule& module = colour_module();
    try {
        const std::vector<std::string> spaces = module.colour_spaces();
        const std::string linear = module.scene_linear();
        for (std::size_t i = 0; i < spaces.size() && i < 4; ++i) {
            try {
                const std::unique_ptr<PixelTransform> transform = module.transform(linear, spaces[i]);
                if (transform == nullptr) broken("no transform and no refusal");
                float pixels[4 * 4] = {0, 0, 0, 1, 0.18f, 0.18f, 0.18f, 1, 1, 0.5f, 0.25f, 0.5f, 16, -1, 1e-8f, 0};
                transform->apply(pixels, 4);
                if (pixels[3] != 1 || pixels[7] != 1 || pixels[11] != 0.5f || pixels[15] != 0) {
                    broken("a colour transform changed alpha");
                }
            } catch (const std::runtime_error& e) {
                if (*e.what() == '\0') broken("a refusal without a reason");
            }
        }
    } catch (const std::runtime_error& e) {
        if (*e.what() == '\0') broken("a refusal without a reason");
    }
    return 0;
}
