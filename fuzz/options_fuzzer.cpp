// SPDX-License-Identifier: Apache-2.0
// libFuzzer target on korvalx-render's command line as a whole: the input's
// NUL-separated words are the arguments, read by the option parser and
// checked in combination as a run's plan would be; an output named in the
// working folder (an empty temporary one) is prepared and its frame
// claimed as a run does, and the folder must be empty again after. Every
// refusal is one line; every accepted value lies within what --help
// promises.
#include "command/frames.h"
#include "command/options.h"
#include "command/route.h"
#include "fuzz_checks.h"
#include "io/atomic_file.h"
#include "io/output_claim.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using korvalx::fuzz::broken;
using korvalx::fuzz::require_one_line;

std::string& folder() {
    static std::string path;
    return path;
}

bool folder_is_empty() {
    DIR* dir = opendir(folder().c_str());
    if (dir == nullptr) return false;
    bool empty = true;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") empty = false;
    }
    closedir(dir);
    return empty;
}

void check_accepted(const korvalx::render::CommandOptions& o) {
    if (o.width < 1 || o.width > 32768 || o.height < 1 || o.height > 32768) broken("--size out of range");
    if (o.spp < 1 || o.spp > 65536) broken("--spp out of range");
    if (o.threads > 4096) broken("--threads out of range");
    if (o.frames.size() > 1000000) broken("more than a million frames");
    if (o.dome_tilt_degrees) {
        const double tilt = *o.dome_tilt_degrees;
        if (!(tilt >= -90.0 && tilt <= 90.0)) broken("--dome's tilt beyond -90 to 90");
        if (o.rotate_degrees[0] != 0.0 || o.rotate_degrees[1] != 90.0 - tilt || o.rotate_degrees[2] != 0.0) {
            broken("--dome's rotation is not 0,90-TILT,0");
        }
        if (o.assignments.size() < 2 || o.assignments[0].flag != "--dome" || o.assignments[1].flag != "--dome") {
            broken("--dome's parameters do not come first");
        }
    }
    for (const auto& a : o.assignments) {
        if (a.name.empty()) broken("an assignment without a parameter name from " + a.flag);
    }
}

// What a run does to its output before it renders, for an output in the
// working folder alone: nothing the fuzzer names may be written elsewhere.
void prepare_in_folder(const korvalx::render::CommandOptions& o, const korvalx::render::Route& route) {
    using korvalx::render::Route;
    if (route.destination != Route::file && route.destination != Route::file_pattern) return;
    const std::string name = route.destination == Route::file
                                 ? o.output_path
                                 : korvalx::render::FramePattern(o.output_path).name_of(route.frames.front());
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return;
    try {
        const korvalx::render::OutputPath output = korvalx::render::prepare_output(name);
        if (output.exists) broken("-o " + name + ": found a file in the empty folder");
    } catch (const std::runtime_error& e) {
        require_one_line(e.what(), "-o ");
        return;
    }
    const auto claim = korvalx::render::OutputClaim::try_take(name);
    if (claim == nullptr) broken("-o " + name + ": the frame is claimed by nobody else, yet not granted");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/korvalx-options-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr || chdir(templ.c_str()) != 0) broken("cannot enter a temporary folder");
    folder() = templ;
    // Empty, as every input leaves it.
    std::atexit([] { rmdir(folder().c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> words{"korvalx-render"};
    std::string word;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(data[i]);
        }
    }
    if (!word.empty()) words.push_back(word);
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    try {
        const korvalx::render::CommandOptions options =
            korvalx::render::parse_options(static_cast<int>(argv.size()), argv.data());
        check_accepted(options);
        const korvalx::render::Route route = korvalx::render::make_route(options);
        if (route.frames.empty()) broken("a route without frames");
        prepare_in_folder(options, route);
    } catch (const std::runtime_error& e) {
        require_one_line(e.what(), "");
    }
    if (!folder_is_empty()) broken("something was written in the working folder");
    return 0;
}
