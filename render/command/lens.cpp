// SPDX-License-Identifier: Apache-2.0
#include "command/lens.h"

#include "host/pinhole_lens.h"
#include "host/projection_lens.h"

#include "messages.h"
#include "io/modules.h"

#include <sys/stat.h>

#include <cstring>
#include <limits>
#include <stdexcept>

namespace korvalx::render {
namespace {

// Builds the Lens a render uses, either from a shader library and its declaration on disk or from
// one of two cameras compiled into the renderer. When a path is left empty, the defaults are
// looked for near the command and then near the chosen library, so the library's path has to be
// settled first. The built-in cameras parse their own declaration text and leave the library null,
// which lens_fov_degrees uses to tell them apart. The command line's assignments are then applied
// in order over the declared defaults.
bool is_file(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A bare file name gives ".", and a file directly under the root gives "/" instead of an empty
// string.
std::string folder_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Installed: bin/korvalx-render beside lib/korvaLX.so and include/korvaLX.mi.
// Build tree: render/korvalx-render beside shader/korvaLX.so and its .mi.
std::string default_shader() {
    const std::string here = command_folder();
    for (const std::string& candidate : {here + "/../lib/korvaLX.so", here + "/../shader/korvaLX.so", here + "/korvaLX.so"}) {
        if (is_file(candidate)) return candidate;
    }
    throw std::runtime_error("--shader: no korvaLX.so found beside " + shown(here) + "; name the library with --shader FILE");
}

// Starts from the folder of the library in use, so a library named with --shader is paired with
// the declaration beside it, not with the one installed with the command.
std::string default_declaration(const std::string& shader_path) {
    const std::string folder = folder_of(shader_path);
    for (const std::string& candidate : {folder + "/korvaLX.mi", folder + "/../include/korvaLX.mi"}) {
        if (is_file(candidate)) return candidate;
    }
    throw std::runtime_error("--declare: no korvaLX.mi found with " + shown(shader_path) + "; name it with --declare FILE");
}

} // namespace

Lens load_lens(const std::string& shader_path_given, const std::string& declaration_path_given) {
    Lens lens;
    const std::string shader_path = shader_path_given.empty() ? default_shader() : shader_path_given;
    lens.library = std::make_unique<ShaderLibrary>(shader_path);
    lens.declaration_path = declaration_path_given.empty() ? default_declaration(shader_path) : declaration_path_given;

    std::vector<ShaderDeclaration> declarations;
    try {
        declarations = read_declaration_file(lens.declaration_path);
    } catch (const DeclarationError& e) {
        throw std::runtime_error(std::string("--declare ") + e.what());
    }
    // Points into the local list, which ends with this function; the declaration is copied into
    // the lens below for that reason.
    const ShaderDeclaration* found = nullptr;
    for (const ShaderDeclaration& d : declarations) {
        if (d.apply == "lens") {
            found = &d;
            break;
        }
    }
    const std::string where = "--declare " + shown(lens.declaration_path) + ": ";
    if (found == nullptr) throw std::runtime_error(where + "declares no lens shader (apply lens)");
    lens.declaration = *found;
    const std::string& name = lens.declaration.name;
    lens.shader = lens.library->shader(name);
    // A version of 0 stands for none declared. Tested before the comparison, so that the message
    // says so and gives the number to declare, instead of reporting a mismatch with 0.
    if (lens.declaration.version == 0) {
        throw std::runtime_error(where + shown(name) + " declares no version; the library's reports version " +
                                 std::to_string(lens.library->version(name)));
    }
    const int version = lens.library->version(name);
    // The parameter block is laid out from the declaration, so a library of another version might
    // read it with a different layout.
    if (version != lens.declaration.version) {
        throw std::runtime_error("--shader " + shown(shader_path) + ": " + shown(name) + " reports version " +
                                 std::to_string(version) + " but " + shown(lens.declaration_path) +
                                 " declares version " + std::to_string(lens.declaration.version));
    }
    return lens;
}

Lens pinhole_camera_lens() {
    Lens lens;
    // A label for messages, not a file: nothing is read from disk for this lens.
    lens.declaration_path = "the renderer's own camera";
    lens.declaration = parse_declarations(pinhole_declaration(), lens.declaration_path).front();
    lens.shader = pinhole_lens;
    return lens;
}

Lens projection_camera_lens() {
    Lens lens;
    lens.declaration_path = "the renderer's own spherical camera";
    lens.declaration = parse_declarations(projection_lens_declaration(), lens.declaration_path).front();
    lens.shader = projection_lens;
    return lens;
}

std::unique_ptr<ParameterRecord> assign_parameters(const Lens& lens, const std::vector<Assignment>& assignments) {
    auto parameters = std::make_unique<ParameterRecord>(lens.declaration);
    for (const Assignment& a : assignments) {
        try {
            if (a.connect) parameters->connect(a.name, a.value);
            else parameters->set(a.name, a.value);
        } catch (const std::invalid_argument& e) {
            // Uses the flag stored with the assignment, so a value that --dome supplied is
            // reported under --dome, not --fov.
            throw std::runtime_error(a.flag + ": " + e.what());
        }
    }
    return parameters;
}

double lens_fov_degrees(const Lens& lens, const std::vector<Assignment>& assignments) {
    const double unknown = std::numeric_limits<double>::quiet_NaN();
    const ParameterDeclaration* fov = lens.declaration.find("fov");
    if (lens.library == nullptr || fov == nullptr || fov->type != ParameterType::scalar) return unknown;
    // Begins with the declared default and lets later assignments replace it: --dome --fov 200
    // goes from the default to 180 to 200.
    std::vector<std::uint8_t> bytes = fov->default_bytes;
    for (const Assignment& a : assignments) {
        // Connected or in the block, the lens is served this value.
        if (a.name == "fov") bytes = parse_value(ParameterType::scalar, a.value);
    }
    float value = 0.0f;
    // The bytes are copied into a float only when their number is exactly right; a default of
    // another length gives NaN.
    if (bytes.size() != sizeof value) return unknown;
    std::memcpy(&value, bytes.data(), sizeof value);
    return value;
}

} // namespace korvalx::render
