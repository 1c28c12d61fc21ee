// SPDX-License-Identifier: Apache-2.0
// libFuzzer target on the frame range (--frames) and frame patterns of
// sequences. The input is "RANGE\nNAME\n" and four frame numbers. A range
// read must be what its text says, in order, and read again the same from
// its own shortest spelling; a pattern must give each frame its own name.
#include "command/frames.h"
#include "fuzz_checks.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>

namespace {

using korvalx::fuzz::broken;
using korvalx::fuzz::require_one_line;

// Works from the parsed result alone: the step is inferred from the first two frames, the
// remaining gaps are held to it, and first, last and step are then enough to rebuild the range as
// text.
void check_range(const std::string& text) {
    std::vector<int> frames;
    try {
        // Only std::runtime_error counts as a refusal; an exception of another type escapes and
        // ends the run as a crash.
        frames = korvalx::render::parse_frame_range(text);
    } catch (const std::runtime_error& e) {
        require_one_line(e.what(), "--frames ");
        return;
    }
    if (frames.empty() || frames.size() > 1000000) broken("--frames " + text + ": " + std::to_string(frames.size()) + " frames");
    // Widened before subtracting, since two int frames can lie further apart than an int holds. A
    // lone frame has no gap and takes step 1.
    const long long step = frames.size() > 1 ? static_cast<long long>(frames[1]) - frames[0] : 1;
    if (step < 1) broken("--frames " + text + ": frames not in order");
    for (std::size_t i = 1; i < frames.size(); ++i) {
        if (static_cast<long long>(frames[i]) - frames[i - 1] != step) broken("--frames " + text + ": uneven steps");
    }
    // Frames 1, 4, 7 give "1-7x3"; a lone 5 gives "5-5x1".
    const std::string again = std::to_string(frames.front()) + "-" + std::to_string(frames.back()) + "x" +
                              std::to_string(step);
    if (korvalx::render::parse_frame_range(again) != frames) broken("--frames " + text + " read as " + again + " differs");
}

void check_pattern(const std::string& name, const int (&frames)[4]) {
    if (!korvalx::render::FramePattern::holds_pattern(name)) return;
    const korvalx::render::FramePattern pattern(name);
    std::set<std::string> names;
    // The input may repeat a frame number, so names are counted against distinct frames: 5, 5, 0,
    // 1 must give three names, not four.
    std::set<int> distinct;
    for (const int frame : frames) {
        const std::string one = pattern.name_of(frame);
        if (one != pattern.name_of(frame)) broken("a frame's name changes");
        if (one.size() > name.size() + 16) broken("frame " + std::to_string(frame) + " named " + one);
        names.insert(one);
        distinct.insert(frame);
    }
    if (names.size() != distinct.size()) broken("two frames of '" + name + "' share a name");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t first_end = input.find('\n');
    // Without a newline the whole input is a range and no pattern is checked.
    if (first_end == std::string::npos) {
        check_range(input);
        return 0;
    }
    check_range(input.substr(0, first_end));
    std::size_t second_end = input.find('\n', first_end + 1);
    if (second_end == std::string::npos) second_end = input.size();
    const std::string name = input.substr(first_end + 1, second_end - first_end - 1);
    // Defaults that stand wherever the input has too few bytes to replace them.
    int frames[4] = {0, 1, INT_MIN, INT_MAX};
    const std::size_t rest = second_end < input.size() ? input.size() - second_end - 1 : 0;
    // Copies at most 16 bytes: with 6 left, frames[0] and two bytes of frames[1] change.
    std::memcpy(frames, input.data() + input.size() - rest, std::min(rest, sizeof frames));
    check_pattern(name, frames);
    return 0;
}
