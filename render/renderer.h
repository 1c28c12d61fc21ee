// The stand-in renderer: loads a lens shader library the way a renderer
// does, provides the renderer functions the shader calls, and renders an
// image through the shader on many threads.
#ifndef KORVALX_RENDER_RENDERER_H
#define KORVALX_RENDER_RENDERER_H

#include "declaration.h"
#include "environment.h"
#include "korvalx_host_api.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace korvalx::render {

// A lens shader as the renderer calls it; the parameter block is opaque here.
using LensShaderFn = Flag (*)(ColorRgba* result, RenderState* state, void* params);
using VersionFn = int32_t (*)();

// A shader library opened with dlopen. Both steps throw std::runtime_error
// naming the file: when it does not load, or lacks `shader_name` or
// `shader_name_version`.
class LoadedShader {
  public:
    explicit LoadedShader(const std::string& path);
    void resolve(const std::string& shader_name);
    ~LoadedShader();
    LoadedShader(const LoadedShader&) = delete;
    LoadedShader& operator=(const LoadedShader&) = delete;
    LensShaderFn shader() const { return shader_; }
    int version() const { return version_(); }

  private:
    std::string path_;
    void* handle_ = nullptr;
    LensShaderFn shader_ = nullptr;
    VersionFn version_ = nullptr;
};

// The parameter block with the renderer's connection tags behind it, and the
// renderer's own storage of connected values.
class ParameterRecord {
  public:
    explicit ParameterRecord(const ShaderDeclaration& declaration);
    // Both throw std::invalid_argument naming the parameter and what is valid.
    void set(const std::string& name, const std::string& value);
    void connect(const std::string& name, const std::string& value);
    void* block() { return words_.data(); }
    std::int32_t connection_offset() const { return connection_offset_; }
    // Address mi_phen_eval hands out for the parameter at `param`.
    void* connected_value(void* param);

  private:
    const ParameterDeclaration& declared(const std::string& name) const;
    const ShaderDeclaration& declaration_;
    std::size_t block_words_;
    std::vector<std::uint32_t> words_;     // block, then one tag per word
    std::vector<std::uint32_t> connected_; // values served for connected parameters
    std::int32_t connection_offset_ = 0;
};

enum class Aov { colour, direction };

struct RenderSettings {
    int width = 1024;
    int height = 1024;
    int spp = 1;
    int threads = 0; // 0: all cores
    bool progress = true;
    Aov aov = Aov::colour;
    std::array<double, 3> rotate_degrees{0.0, 0.0, 0.0}; // yaw, pitch, roll
};

struct RenderStats {
    std::uint64_t traced_samples = 0;
    double seconds = 0.0;
};

// Renders the image, top row first, RGBA float. Throws std::runtime_error
// when the environment fails during the render.
std::vector<float> render_image(LensShaderFn shader, ParameterRecord& parameters,
                                Environment& environment, const RenderSettings& settings,
                                RenderStats& stats);

} // namespace korvalx::render

#endif
