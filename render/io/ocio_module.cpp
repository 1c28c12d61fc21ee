// SPDX-License-Identifier: Apache-2.0
// korvalx-ocio.so: named colour spaces from the OpenColorIO configuration
// that the OCIO environment variable names, and conversions between them on
// the CPU.
#include "io/file_kind.h"
#include "io/format_module.h"

#include <OpenColorIO/OpenColorIO.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace OCIO = OCIO_NAMESPACE;

namespace korvalx::render {
namespace {

// Converts float pixels between colour spaces, or to a display's view, through OpenColorIO on the
// CPU. The exported function at the end hands out one module object, whose methods first fetch the
// current configuration, then check the names they were given, and then wrap a CPU processor in an
// object that converts pixels in place. The configuration is cached under a mutex together with
// the variable's text it was loaded for, and is stored only once the files it names have been
// checked. OpenColorIO's exceptions while loading, building a processor or converting are rethrown
// as std::runtime_error with the first line of their message.
std::string first_line(const char* message) {
    std::string text(message);
    text = text.substr(0, text.find('\n'));
    return text.empty() ? "OpenColorIO failed without saying why" : text;
}

// The files a configuration's transforms name (LUTs, CDLs), each looked
// for where OpenColorIO looks: as given when absolute, else in each folder
// of the search path in turn, relative to the configuration's folder.
// OpenColorIO opens what it finds for reading and would block on a FIFO
// or read a device forever; so anything found there that is not a regular
// file is refused before any transform is made. A missing file is left to
// OpenColorIO to report when it is used.
class FileReferences {
  public:
    // The configuration is held by reference and must outlive this object. The context supplies
    // the search path and the values of variables used in file names.
    explicit FileReferences(const OCIO::Config& config) : config_(config), context_(config.getCurrentContext()) {}

    // Throws at the first reference that is refused. Both directions of each item are visited,
    // since either may name a file of its own; a direction that is not defined comes back null and
    // is skipped by check.
    void check_all() {
        // The ALL arguments take in inactive spaces and display-referred ones too, which can still
        // be used by name.
        const int spaces = config_.getNumColorSpaces(OCIO::SEARCH_REFERENCE_SPACE_ALL, OCIO::COLORSPACE_ALL);
        for (int i = 0; i < spaces; ++i) {
            const OCIO::ConstColorSpaceRcPtr space = config_.getColorSpace(
                config_.getColorSpaceNameByIndex(OCIO::SEARCH_REFERENCE_SPACE_ALL, OCIO::COLORSPACE_ALL, i));
            if (!space) continue;
            check(space->getTransform(OCIO::COLORSPACE_DIR_TO_REFERENCE));
            check(space->getTransform(OCIO::COLORSPACE_DIR_FROM_REFERENCE));
        }
        for (int i = 0; i < config_.getNumLooks(); ++i) {
            const OCIO::ConstLookRcPtr look = config_.getLook(config_.getLookNameByIndex(i));
            if (!look) continue;
            check(look->getTransform());
            check(look->getInverseTransform());
        }
        for (int i = 0; i < config_.getNumViewTransforms(); ++i) {
            const OCIO::ConstViewTransformRcPtr view = config_.getViewTransform(config_.getViewTransformNameByIndex(i));
            if (!view) continue;
            check(view->getTransform(OCIO::VIEWTRANSFORM_DIR_TO_REFERENCE));
            check(view->getTransform(OCIO::VIEWTRANSFORM_DIR_FROM_REFERENCE));
        }
        const int named = config_.getNumNamedTransforms(OCIO::NAMEDTRANSFORM_ALL);
        for (int i = 0; i < named; ++i) {
            const OCIO::ConstNamedTransformRcPtr transform =
                config_.getNamedTransform(config_.getNamedTransformNameByIndex(OCIO::NAMEDTRANSFORM_ALL, i));
            if (!transform) continue;
            check(transform->getTransform(OCIO::TRANSFORM_DIR_FORWARD));
            check(transform->getTransform(OCIO::TRANSFORM_DIR_INVERSE));
        }
    }

  private:
    // Groups are walked recursively and file transforms are the leaves that matter. Transforms
    // that merely name another space or look need no step here, as check_all visits those itself.
    void check(const OCIO::ConstTransformRcPtr& transform, int depth = 0) {
        if (!transform || depth > 64) return;
        if (const auto group = OCIO::DynamicPtrCast<const OCIO::GroupTransform>(transform)) {
            for (int i = 0; i < group->getNumTransforms(); ++i) check(group->getTransform(i), depth + 1);
        } else if (const auto file = OCIO::DynamicPtrCast<const OCIO::FileTransform>(transform)) {
            // Variables in the name are expanded first, so the path tested is the one the current
            // context gives.
            if (file->getSrc() != nullptr) check_file(context_->resolveStringVar(file->getSrc()));
        }
    }

    // With the configuration in /cfg, a search path of "luts" then "/shared" and the file
    // "a.cube", this tries /cfg/luts/a.cube and then /shared/a.cube. It stops at the first regular
    // file, so what lies in later folders is not looked at.
    void check_file(const std::string& src) {
        if (src.empty()) return;
        if (src[0] == '/') {
            refuse_unless_regular(src, src);
            return;
        }
        const std::string working = config_.getWorkingDir() ? config_.getWorkingDir() : "";
        for (int i = 0; i < context_->getNumSearchPaths(); ++i) {
            std::string folder = context_->resolveStringVar(context_->getSearchPath(i));
            if (folder.empty()) folder = ".";
            if (folder[0] != '/' && !working.empty()) folder = working + "/" + folder;
            if (refuse_unless_regular(src, folder + "/" + src)) return;
        }
        // With no search path at all, the configuration's own folder is the one place to look.
        if (context_->getNumSearchPaths() == 0 && !working.empty()) refuse_unless_regular(src, working + "/" + src);
    }

    // True when a regular file is there (the one OpenColorIO takes).
    static bool refuse_unless_regular(const std::string& src, const std::string& path) {
        struct stat status {};
        // Nothing there is no error: the caller goes on to its next folder. stat follows symbolic
        // links, so a link to a regular file passes.
        if (stat(path.c_str(), &status) != 0) return false;
        if (S_ISREG(status.st_mode)) return true;
        throw std::runtime_error("the file '" + src + "' it names is " + file_kind(status.st_mode) + " (" + path +
                                 "), not a regular file");
    }

    const OCIO::Config& config_;
    OCIO::ConstContextRcPtr context_;
};

// Shares ownership of its processor, so it stays usable after the module has moved on to another
// configuration.
class CpuTransform final : public PixelTransform {
  public:
    explicit CpuTransform(OCIO::ConstCPUProcessorRcPtr processor) : processor_(std::move(processor)) {}

    // Works in place on 4 * pixels floats. If a run fails, the runs before it are already
    // converted.
    void apply(float* rgba, std::size_t pixels) const override {
        // Three channels at a stride of four: alpha stays untouched whatever
        // the configuration's transforms would do to a fourth channel.
        // Bounded runs keep OpenColorIO's scratch row small.
        constexpr std::size_t kRunPixels = std::size_t{1} << 14;
        constexpr std::ptrdiff_t kPixelBytes = 4 * sizeof(float);
        // 40000 pixels go as runs of 16384, 16384 and 7232; zero pixels make no call.
        for (std::size_t done = 0; done < pixels; done += kRunPixels) {
            const std::size_t run = std::min(kRunPixels, pixels - done);
            // Each run is described as an image one row high: 4 bytes from channel to channel, 16
            // from pixel to pixel, and 262144 for the row of a full run.
            OCIO::PackedImageDesc row(rgba + 4 * done, static_cast<long>(run), 1, 3, OCIO::BIT_DEPTH_F32,
                                      sizeof(float), kPixelBytes, kPixelBytes * static_cast<std::ptrdiff_t>(run));
            try {
                processor_->apply(row);
            } catch (const OCIO::Exception& e) {
                throw std::runtime_error(first_line(e.what()));
            }
        }
    }

  private:
    OCIO::ConstCPUProcessorRcPtr processor_;
};

// Each method holds its own shared pointer to the configuration, so one thread can go on using it
// while another replaces the cached one.
class OcioModule final : public ColourConfigModule {
  public:
    std::vector<std::string> colour_spaces() override {
        const OCIO::ConstConfigRcPtr config = current_config();
        std::vector<std::string> names;
        // This overload counts active spaces only, so the list can be shorter than the set of
        // names transform accepts.
        for (int i = 0; i < config->getNumColorSpaces(); ++i) names.emplace_back(config->getColorSpaceNameByIndex(i));
        return names;
    }

    std::string scene_linear() override {
        const OCIO::ConstConfigRcPtr config = current_config();
        // The role is looked up like a name, and the caller gets the name of the space behind it.
        const OCIO::ConstColorSpaceRcPtr space = config->getColorSpace(OCIO::ROLE_SCENE_LINEAR);
        if (!space) throw std::runtime_error("the OpenColorIO configuration has no scene_linear role");
        return space->getName();
    }

    std::unique_ptr<PixelTransform> transform(const std::string& from, const std::string& to) override {
        const OCIO::ConstConfigRcPtr config = current_config();
        for (const std::string* name : {&from, &to}) {
            // Checked ahead of getProcessor so that the message can list the names that do exist.
            if (!config->getColorSpace(name->c_str())) throw std::runtime_error(unknown_space(*config, *name));
        }
        try {
            const OCIO::ConstProcessorRcPtr processor = config->getProcessor(from.c_str(), to.c_str());
            return std::make_unique<CpuTransform>(processor->getDefaultCPUProcessor());
        } catch (const OCIO::Exception& e) {
            throw std::runtime_error("from " + from + " to " + to + ": " + first_line(e.what()));
        }
    }

    // Both arguments are also results: an empty one is replaced by the configuration's default, so
    // the caller learns what was chosen.
    std::unique_ptr<PixelTransform> display_view(std::string& display, std::string& view) override {
        const OCIO::ConstConfigRcPtr config = current_config();
        std::vector<std::string> displays;
        for (int i = 0; i < config->getNumDisplays(); ++i) displays.emplace_back(config->getDisplay(i));
        if (display.empty()) display = config->getDefaultDisplay();
        if (std::find(displays.begin(), displays.end(), display) == displays.end()) {
            throw std::runtime_error("unknown display '" + display + "'; the OpenColorIO configuration has " +
                                     listed(displays));
        }
        std::vector<std::string> views;
        for (int i = 0; i < config->getNumViews(display.c_str()); ++i) views.emplace_back(config->getView(display.c_str(), i));
        // The default view belongs to a display, so the display has to be settled before this.
        if (view.empty()) view = config->getDefaultView(display.c_str());
        if (std::find(views.begin(), views.end(), view) == views.end()) {
            throw std::runtime_error("unknown view '" + view + "' of display '" + display + "'; it has " + listed(views));
        }
        try {
            const OCIO::DisplayViewTransformRcPtr transform = OCIO::DisplayViewTransform::Create();
            // The source is fixed, so the pixels given to this transform must already be in the
            // scene_linear space.
            transform->setSrc(OCIO::ROLE_SCENE_LINEAR);
            transform->setDisplay(display.c_str());
            transform->setView(view.c_str());
            const OCIO::ConstProcessorRcPtr processor = config->getProcessor(transform);
            return std::make_unique<CpuTransform>(processor->getDefaultCPUProcessor());
        } catch (const OCIO::Exception& e) {
            throw std::runtime_error("display '" + display + "', view '" + view + "': " + first_line(e.what()));
        }
    }

  private:
    // Two names give "a, b", and an empty list gives "none".
    static std::string listed(const std::vector<std::string>& names) {
        std::string text;
        for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
        return names.empty() ? std::string("none") : text;
    }

    // Read again whenever the variable names another file, so that the
    // configuration in use is always the one the environment names.
    OCIO::ConstConfigRcPtr current_config() {
        const char* variable = std::getenv("OCIO");
        // Unset and empty are treated alike and refused here, since OpenColorIO would otherwise
        // fall back to a configuration of its own.
        if (variable == nullptr || *variable == '\0') {
            throw std::runtime_error("no OpenColorIO configuration: the OCIO environment variable is not set");
        }
        // Held until the return, so threads that arrive during a load wait and then find its
        // result cached.
        const std::lock_guard<std::mutex> lock(mutex_);
        // The variable's text is compared, not the file's contents: an edit under the same name is
        // not picked up.
        if (config_ && loaded_from_ == variable) return config_;
        // The command checked the file already; by now its name may stand
        // for something else, which OpenColorIO would open to block.
        struct stat status {};
        if (std::string(variable).rfind("ocio://", 0) != 0 && stat(variable, &status) == 0 && !S_ISREG(status.st_mode)) {
            throw std::runtime_error("cannot use the OpenColorIO configuration: it is " + file_kind(status.st_mode) +
                                     ", not a regular file");
        }
        try {
            OCIO::ConstConfigRcPtr config = OCIO::Config::CreateFromEnv();
            config->validate();
            FileReferences(*config).check_all();
            // Stored only after validation and the file check, so a failed load leaves the earlier
            // configuration paired with its own name.
            config_ = config;
            loaded_from_ = variable;
        } catch (const OCIO::Exception& e) {
            // OCIO::Exception derives from std::runtime_error, so this handler must come first.
            // The next one adds the same prefix to a refusal from the file check.
            throw std::runtime_error("cannot use the OpenColorIO configuration: " + first_line(e.what()));
        } catch (const std::runtime_error& e) {
            throw std::runtime_error("cannot use the OpenColorIO configuration: " + std::string(e.what()));
        }
        return config_;
    }

    // Lists at most eight names: with 11 spaces, the first eight are followed by " and 3 more".
    static std::string unknown_space(const OCIO::Config& config, const std::string& name) {
        constexpr int kListed = 8;
        const int count = config.getNumColorSpaces();
        std::string known;
        for (int i = 0; i < std::min(count, kListed); ++i)
            known += (i ? ", " : "") + std::string(config.getColorSpaceNameByIndex(i));
        if (count > kListed) known += " and " + std::to_string(count - kListed) + " more";
        return "unknown colour space '" + name + "'; the OpenColorIO configuration has " +
               (count > 0 ? known : std::string("none"));
    }

    // Guards the two members below, which change together.
    std::mutex mutex_;
    OCIO::ConstConfigRcPtr config_;
    std::string loaded_from_;
};

} // namespace
} // namespace korvalx::render

// C linkage and default visibility let dlsym find this by its plain name. The object is built on
// the first call and belongs to the library, so callers must not delete it.
extern "C" __attribute__((visibility("default"))) korvalx::render::ColourConfigModule* korvalx_colour_module_v2() {
    static korvalx::render::OcioModule module;
    return &module;
}
