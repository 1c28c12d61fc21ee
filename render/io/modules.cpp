// SPDX-License-Identifier: Apache-2.0
#include "io/modules.h"

#include "console.h"
#include "messages.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <mutex>
#include <stdexcept>

namespace korvalx::render {
namespace {

// Loads shared libraries on first request, calls the entry function each exports and keeps the
// object it returns for the rest of the process. The accessors hold this one mutex during the
// whole load, so two threads cannot load the same module twice. The mutex is not recursive: code
// that runs while a library loads must not call an accessor on the same thread. A failed load
// throws and leaves the cached pointer null, so the next request tries again.
std::mutex g_mutex;
std::string g_threads_refused; // why the OpenImageIO module may not load

void* open_module(const std::string& file, const std::string& what) {
    const std::string folder = command_folder();
    std::string why = "not found beside " + folder + " or in " + folder + "/../lib/korvalx";
    for (const std::string& candidate : {folder + "/" + file, folder + "/../lib/korvalx/" + file}) {
        struct stat status {};
        if (stat(candidate.c_str(), &status) != 0) continue;
        // The module's own libraries bind where it was built; RTLD_LOCAL keeps
        // their symbols from the shader library's way.
        // Its libraries' initialisers run now, and some start threads.
        const LibraryCall call(file + ": crashed while loading it");
        void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle != nullptr) return handle;
        const char* error = dlerror();
        why = first_line(error ? error : "unknown error");
        // A file that exists but does not load ends the search, so its own error is reported
        // rather than "not found".
        break;
    }
    throw std::runtime_error("cannot open " + what + " (" + file + "): " + why);
}

template <typename Entry>
auto* module_entry(const std::string& file, const std::string& what, const char* symbol) {
    // The handle is not closed after success, because the code of the returned object lives in the
    // library.
    void* handle = open_module(file, what);
    auto entry = reinterpret_cast<Entry>(dlsym(handle, symbol));
    if (entry == nullptr) throw std::runtime_error("cannot open " + what + " (" + file + "): no " + symbol);
    return entry();
}

} // namespace

std::string command_folder() {
    char buffer[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length.
    // "/opt/tool/bin/run" gives "/opt/tool/bin", and "/run" gives "/".
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return ".";
    const std::string path(buffer, static_cast<std::size_t>(n));
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

ImageFormatModule& image_module(const std::string& name) {
    std::lock_guard<std::mutex> lock(g_mutex);
    static std::map<std::string, ImageFormatModule*> opened;
    // A new name is inserted as null, and the reference lets the load below fill that same entry.
    ImageFormatModule*& module = opened[name];
    if (module == nullptr) {
        const std::string what = name == "exr" ? "the OpenEXR module" : "the OpenImageIO module";
        // Looked at only while the module is not open: a refusal that comes after a successful
        // load changes nothing.
        if (name == "oiio" && !g_threads_refused.empty()) {
            throw std::runtime_error("cannot open " + what + ": " + g_threads_refused);
        }
        module = module_entry<KorvalxImageModuleEntry>("korvalx-" + name + ".so", what, KORVALX_IMAGE_MODULE_ENTRY);
    }
    return *module;
}

void refuse_threaded_module(const std::string& why) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_threads_refused = why;
}

ColourConfigModule& colour_module() {
    std::lock_guard<std::mutex> lock(g_mutex);
    static ColourConfigModule* module = nullptr;
    if (module == nullptr) {
        module = module_entry<KorvalxColourModuleEntry>("korvalx-ocio.so", "the OpenColorIO module",
                                                        KORVALX_COLOUR_MODULE_ENTRY);
    }
    return *module;
}

VideoModule& video_module() {
    std::lock_guard<std::mutex> lock(g_mutex);
    static VideoModule* module = nullptr;
    if (module == nullptr) {
        module = module_entry<KorvalxVideoModuleEntry>("korvalx-video.so", "the video module (FFmpeg)",
                                                       KORVALX_VIDEO_MODULE_ENTRY);
    }
    return *module;
}

} // namespace korvalx::render
