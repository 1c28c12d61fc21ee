// korvalx-render: renders pictures through a lens shader library the way a
// renderer would. See `korvalx-render --help`.
#include "declaration.h"
#include "environment.h"
#include "image_file.h"
#include "korvaLX_FOV_params.h"
#include "renderer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <iterator>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace {

using namespace korvalx::render;

const char kUsage[] = R"(usage: korvalx-render [options]

Renders a fisheye picture through the korvaLX lens shader library.

  --shader FILE        lens shader library (default: korvaLX.so beside this command)
  --declare FILE       shader declaration (default: korvaLX.mi found with the library)
  --size WxH           picture size in pixels, 1 to 32768 each (default 1024x1024)
  --spp N              samples per pixel, stratified and box-filtered (default 1)
  --threads N          render threads (default: all cores)
  --env FILE           equirectangular environment (EXR, HDR, PNG, JPEG, TIFF);
                       default: the built-in calibration sky
  --mip auto|on|off    build MIP levels of a scanline --env image in memory, for
                       filtering when the picture shrinks it (auto: when the
                       image is more than twice as wide as the picture)
  --rotate Y,P,R       camera yaw, pitch, roll in degrees (default 0,0,0)
  --fov DEG            shader parameter fov
  --dir-offset X,Y,Z   shader parameter dir_offset
  --flip-x, --flip-y   shader parameters flip_x, flip_y
  --param NAME=VALUE   set any declared shader parameter
  --connect NAME=VALUE connect a parameter: its value comes through mi_phen_eval
  --aov direction      write the camera-space ray directions instead of colour
  -o FILE              output picture, .png .exr .tif or .jpg (default korvalx.png)
  --stats              print traced samples and samples per second
  --quiet              no progress bar
)";

// Every error ends the command through here: main prints it as one line
// and exits non-zero, after everything has been released.
class CommandError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& message) { throw CommandError(message); }

bool is_file(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string executable_folder() {
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return ".";
    return folder_of(std::string(buffer, static_cast<std::size_t>(n)));
}

// Installed: bin/korvalx-render beside lib/korvaLX.so and include/korvaLX.mi.
// Build tree: render/korvalx-render beside shader/korvaLX.so and its .mi.
std::string default_shader() {
    const std::string here = executable_folder();
    for (const std::string& candidate : {here + "/../lib/korvaLX.so", here + "/../shader/korvaLX.so",
                                         here + "/korvaLX.so"}) {
        if (is_file(candidate)) return candidate;
    }
    fail("--shader: no korvaLX.so found beside " + here + "; name the library with --shader FILE");
}

std::string default_declaration(const std::string& shader_path) {
    const std::string folder = folder_of(shader_path);
    for (const std::string& candidate : {folder + "/korvaLX.mi", folder + "/../include/korvaLX.mi"}) {
        if (is_file(candidate)) return candidate;
    }
    fail("--declare: no korvaLX.mi found with " + shader_path + "; name it with --declare FILE");
}

int parse_int(const std::string& flag, const std::string& text, int min, int max) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || value < min || value > max) {
        fail(flag + " " + text + ": expected a whole number from " + std::to_string(min) + " to " +
             std::to_string(max));
    }
    return static_cast<int>(value);
}

std::pair<int, int> parse_size(const std::string& text) {
    const std::size_t x = text.find('x');
    if (x == std::string::npos) fail("--size " + text + ": expected WxH, e.g. 1024x1024");
    return {parse_int("--size", text.substr(0, x), 1, 32768), parse_int("--size", text.substr(x + 1), 1, 32768)};
}

std::array<double, 3> parse_rotation(const std::string& text) {
    std::array<double, 3> out{};
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        const std::size_t comma = text.find(',', start);
        const std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        char* end = nullptr;
        out[i] = std::strtod(part.c_str(), &end);
        if (part.empty() || *end != '\0' || !(out[i] == out[i]) || (i < 2) == (comma == std::string::npos)) {
            fail("--rotate " + text + ": expected YAW,PITCH,ROLL in degrees, e.g. 0,90,0");
        }
        start = comma + 1;
    }
    return out;
}

std::pair<std::string, std::string> split_assignment(const std::string& flag, const std::string& text) {
    const std::size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) fail(flag + " " + text + ": expected NAME=VALUE");
    return {text.substr(0, eq), text.substr(eq + 1)};
}

// Sends stderr to /dev/null for as long as it lives.
class QuietStderr {
  public:
    QuietStderr() : saved_(dup(STDERR_FILENO)) {
        const int null = open("/dev/null", O_WRONLY);
        if (saved_ >= 0 && null >= 0) dup2(null, STDERR_FILENO);
        if (null >= 0) close(null);
    }
    ~QuietStderr() {
        if (saved_ >= 0) {
            dup2(saved_, STDERR_FILENO);
            close(saved_);
        }
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

  private:
    int saved_;
};

// korvaLX_FOV's parameter block as the library compiles it: a declaration
// that lays it out otherwise would hand the shader misplaced values.
void check_known_layout(const ShaderDeclaration& lens, const std::string& path) {
    if (lens.name != "korvaLX_FOV") return;
    struct Expected {
        const char* name;
        ParameterType type;
        std::size_t offset;
    };
    static const Expected kLayout[] = {
        {"fov", ParameterType::scalar, offsetof(korvaLX_FOV_params, fov)},
        {"dir_offset", ParameterType::vector, offsetof(korvaLX_FOV_params, dir_offset)},
        {"flip_x", ParameterType::boolean, offsetof(korvaLX_FOV_params, flip_x)},
        {"flip_y", ParameterType::boolean, offsetof(korvaLX_FOV_params, flip_y)},
    };
    bool matches = lens.parameters.size() == std::size(kLayout) && lens.block_size == sizeof(korvaLX_FOV_params);
    for (std::size_t i = 0; matches && i < std::size(kLayout); ++i) {
        const ParameterDeclaration& p = lens.parameters[i];
        matches = p.name == kLayout[i].name && p.type == kLayout[i].type && p.offset == kLayout[i].offset;
    }
    if (!matches) {
        fail("--declare " + path + ": korvaLX_FOV declares " + lens.parameter_list() +
             ", but the library's block is fov (scalar), dir_offset (vector), flip_x (boolean), flip_y (boolean)");
    }
}

struct Assignment {
    bool connect;
    std::string name, value, flag;
};

int run(int argc, char** argv) {
    std::string shader_path, declaration_path, env_path, output_path = "korvalx.png";
    RenderSettings settings;
    std::vector<Assignment> assignments;
    bool stats_wanted = false;
    MipLevels mip = MipLevels::automatic;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail(arg + ": needs a value");
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--shader") {
            shader_path = value();
        } else if (arg == "--declare") {
            declaration_path = value();
        } else if (arg == "--size") {
            std::tie(settings.width, settings.height) = parse_size(value());
        } else if (arg == "--spp") {
            settings.spp = parse_int("--spp", value(), 1, 65536);
        } else if (arg == "--threads") {
            settings.threads = parse_int("--threads", value(), 1, 4096);
        } else if (arg == "--env") {
            env_path = value();
        } else if (arg == "--mip") {
            const std::string m = value();
            if (m == "auto") mip = MipLevels::automatic;
            else if (m == "on") mip = MipLevels::on;
            else if (m == "off") mip = MipLevels::off;
            else fail("--mip " + m + ": expected auto, on or off");
        } else if (arg == "--rotate") {
            settings.rotate_degrees = parse_rotation(value());
        } else if (arg == "--fov") {
            assignments.push_back({false, "fov", value(), arg});
        } else if (arg == "--dir-offset") {
            assignments.push_back({false, "dir_offset", value(), arg});
        } else if (arg == "--flip-x") {
            assignments.push_back({false, "flip_x", "on", arg});
        } else if (arg == "--flip-y") {
            assignments.push_back({false, "flip_y", "on", arg});
        } else if (arg == "--param" || arg == "--connect") {
            const auto [name, text] = split_assignment(arg, value());
            assignments.push_back({arg == "--connect", name, text, arg});
        } else if (arg == "--aov") {
            const std::string aov = value();
            if (aov != "direction") fail("--aov " + aov + ": the only AOV is 'direction'");
            settings.aov = Aov::direction;
        } else if (arg == "-o" || arg == "--output") {
            output_path = value();
        } else if (arg == "--stats") {
            stats_wanted = true;
        } else if (arg == "--quiet") {
            settings.progress = false;
        } else {
            fail("unknown option '" + arg + "' (see --help)");
        }
    }

    try {
        const PixelFormat format = pixel_format_for(output_path);
        if (settings.aov == Aov::direction && format != PixelFormat::float32) {
            fail("-o " + output_path + ": --aov direction needs a float picture (.exr)");
        }
        check_writable(output_path);

        if (shader_path.empty()) shader_path = default_shader();
        LoadedShader shader(shader_path);
        if (declaration_path.empty()) declaration_path = default_declaration(shader_path);

        std::vector<ShaderDeclaration> declarations;
        try {
            declarations = read_declaration_file(declaration_path);
        } catch (const DeclarationError& e) {
            fail(std::string("--declare ") + e.what());
        }
        const ShaderDeclaration* lens = nullptr;
        for (const ShaderDeclaration& d : declarations) {
            if (d.apply == "lens") { lens = &d; break; }
        }
        if (lens == nullptr) fail("--declare " + declaration_path + ": declares no lens shader (apply lens)");

        check_known_layout(*lens, declaration_path);
        shader.resolve(lens->name);
        if (shader.version() != lens->version) {
            fail("--shader " + shader_path + ": " + lens->name + " reports version " +
                 std::to_string(shader.version()) + " but " + declaration_path + " declares version " +
                 std::to_string(lens->version));
        }

        ParameterRecord parameters(*lens);
        for (const Assignment& a : assignments) {
            try {
                if (a.connect) parameters.connect(a.name, a.value);
                else parameters.set(a.name, a.value);
            } catch (const std::invalid_argument& e) {
                fail(a.flag + ": " + e.what());
            }
        }

        const auto t0 = std::chrono::steady_clock::now();
        std::unique_ptr<Environment> environment;
        bool prepared = false;
        {
            // Image libraries print their own complaints about damaged
            // files; the user gets one line from us instead.
            const QuietStderr quiet;
            environment = env_path.empty() ? calibration_sky() : open_image_environment(env_path, mip, settings.width);
            prepared = environment->prepare();
        }
        if (!prepared) {
            const std::string why = environment->error();
            fail("--env " + (why.empty() ? env_path + ": cannot read" : why));
        }
        const auto t1 = std::chrono::steady_clock::now();

        RenderStats stats;
        const std::vector<float> image = render_image(shader.shader(), parameters, *environment, settings, stats);
        const auto t2 = std::chrono::steady_clock::now();
        install_interrupt_cleanup();
        write_image(output_path, settings.width, settings.height, image);
        const auto t3 = std::chrono::steady_clock::now();
        if (stats_wanted) {
            using seconds = std::chrono::duration<double>;
            std::fprintf(stderr,
                         "traced %llu samples in %.3f s: %.0f samples/s; environment %.3f s, "
                         "render %.3f s, write %.3f s\n",
                         static_cast<unsigned long long>(stats.traced_samples), stats.seconds,
                         stats.seconds > 0 ? static_cast<double>(stats.traced_samples) / stats.seconds : 0.0,
                         seconds(t1 - t0).count(), seconds(t2 - t1).count(), seconds(t3 - t2).count());
        }
    } catch (const CommandError&) {
        throw;
    } catch (const std::bad_alloc&) {
        fail("--size " + std::to_string(settings.width) + "x" + std::to_string(settings.height) +
             ": not enough memory for the picture (or the environment)");
    } catch (const std::exception& e) {
        fail(e.what());
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korvalx-render: %s\n", e.what());
        return 1;
    }
}
