// SPDX-License-Identifier: Apache-2.0
// korvalx-ocio.so: named colour spaces from the OpenColorIO configuration
// that the OCIO environment variable names, and conversions between them on
// the CPU.
#include "io/format_module.h"

#include <OpenColorIO/OpenColorIO.h>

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

std::string first_line(const char* message) {
    std::string text(message);
    text = text.substr(0, text.find('\n'));
    return text.empty() ? "OpenColorIO failed without saying why" : text;
}

class CpuTransform final : public PixelTransform {
  public:
    explicit CpuTransform(OCIO::ConstCPUProcessorRcPtr processor) : processor_(std::move(processor)) {}

    void apply(float* rgba, std::size_t pixels) const override {
        // Three channels at a stride of four: alpha stays untouched whatever
        // the configuration's transforms would do to a fourth channel.
        // Bounded runs keep OpenColorIO's scratch row small.
        constexpr std::size_t kRunPixels = std::size_t{1} << 14;
        constexpr std::ptrdiff_t kPixelBytes = 4 * sizeof(float);
        for (std::size_t done = 0; done < pixels; done += kRunPixels) {
            const std::size_t run = std::min(kRunPixels, pixels - done);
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

class OcioModule final : public ColourConfigModule {
  public:
    std::vector<std::string> colour_spaces() override {
        const OCIO::ConstConfigRcPtr config = current_config();
        std::vector<std::string> names;
        for (int i = 0; i < config->getNumColorSpaces(); ++i) names.emplace_back(config->getColorSpaceNameByIndex(i));
        return names;
    }

    std::string scene_linear() override {
        const OCIO::ConstConfigRcPtr config = current_config();
        const OCIO::ConstColorSpaceRcPtr space = config->getColorSpace(OCIO::ROLE_SCENE_LINEAR);
        if (!space) throw std::runtime_error("the OpenColorIO configuration has no scene_linear role");
        return space->getName();
    }

    std::unique_ptr<PixelTransform> transform(const std::string& from, const std::string& to) override {
        const OCIO::ConstConfigRcPtr config = current_config();
        for (const std::string* name : {&from, &to}) {
            if (!config->getColorSpace(name->c_str())) throw std::runtime_error(unknown_space(*config, *name));
        }
        try {
            const OCIO::ConstProcessorRcPtr processor = config->getProcessor(from.c_str(), to.c_str());
            return std::make_unique<CpuTransform>(processor->getDefaultCPUProcessor());
        } catch (const OCIO::Exception& e) {
            throw std::runtime_error("from " + from + " to " + to + ": " + first_line(e.what()));
        }
    }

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
        if (view.empty()) view = config->getDefaultView(display.c_str());
        if (std::find(views.begin(), views.end(), view) == views.end()) {
            throw std::runtime_error("unknown view '" + view + "' of display '" + display + "'; it has " + listed(views));
        }
        try {
            const OCIO::DisplayViewTransformRcPtr transform = OCIO::DisplayViewTransform::Create();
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
    static std::string listed(const std::vector<std::string>& names) {
        std::string text;
        for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
        return names.empty() ? std::string("none") : text;
    }

    // Read again whenever the variable names another file, so that the
    // configuration in use is always the one the environment names.
    OCIO::ConstConfigRcPtr current_config() {
        const char* variable = std::getenv("OCIO");
        if (variable == nullptr || *variable == '\0') {
            throw std::runtime_error("no OpenColorIO configuration: the OCIO environment variable is not set");
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        if (config_ && loaded_from_ == variable) return config_;
        try {
            OCIO::ConstConfigRcPtr config = OCIO::Config::CreateFromEnv();
            config->validate();
            config_ = config;
            loaded_from_ = variable;
        } catch (const OCIO::Exception& e) {
            throw std::runtime_error("cannot use the OpenColorIO configuration: " + first_line(e.what()));
        }
        return config_;
    }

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

    std::mutex mutex_;
    OCIO::ConstConfigRcPtr config_;
    std::string loaded_from_;
};

} // namespace
} // namespace korvalx::render

extern "C" __attribute__((visibility("default"))) korvalx::render::ColourConfigModule* korvalx_colour_module_v2() {
    static korvalx::render::OcioModule module;
    return &module;
}
