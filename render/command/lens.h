// SPDX-License-Identifier: Apache-2.0
// The lens a render goes through: the shader library, its declaration, and
// the parameter block laid out from it with the command line's values.
#ifndef KORVALX_RENDER_COMMAND_LENS_H
#define KORVALX_RENDER_COMMAND_LENS_H

#include "host/declaration.h"
#include "command/options.h"
#include "host/parameter_record.h"
#include "host/shader_library.h"

#include <memory>
#include <string>

namespace korvalx::render {

struct Lens {
    std::unique_ptr<ShaderLibrary> library;
    std::string declaration_path;
    ShaderDeclaration declaration; // the declaration's lens shader
    LensShaderFn shader = nullptr;
};

// Opens the library (default: korvaLX.so beside the command), reads its
// declaration (default: korvaLX.mi beside the library or in ../include),
// takes the first shader declared to apply to lenses and checks that the
// library reports the declared version. Throws std::runtime_error naming
// --shader or --declare.
Lens load_lens(const std::string& shader_path, const std::string& declaration_path);

// The renderer's own pinhole camera as the lens (--lens none): no library.
Lens pinhole_camera_lens();
// The renderer's own spherical camera (--lens equirect, c3x2, ...).
Lens projection_camera_lens();

// The parameter block of `lens` with the declaration's defaults and then,
// in order, every assignment. Throws naming the option that gave a bad one.
std::unique_ptr<ParameterRecord> assign_parameters(const Lens& lens, const std::vector<Assignment>& assignments);

// The field of view `lens` renders with, for a preview page: its scalar
// parameter "fov" as declared and then as last given (in the block or
// connected). NaN for the renderer's own camera and a lens without one.
double lens_fov_degrees(const Lens& lens, const std::vector<Assignment>& assignments);

} // namespace korvalx::render

#endif
