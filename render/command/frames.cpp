// SPDX-License-Identifier: Apache-2.0
#include "command/frames.h"

#include "messages.h"
#include "numbers.h"

#include <cstdio>
#include <stdexcept>

namespace korvalx::render {
namespace {

// Where the frame number goes: [start, end) of the placeholder and its width.
bool find_placeholder(const std::string& name, std::size_t& start, std::size_t& end, int& width) {
    // The last run of '#' and the last usable '%' placeholder are found separately, and whichever
    // stands later in the name wins.
    const std::size_t hashes = name.find_last_of('#');
    std::size_t percent = name.rfind('%');
    bool found_percent = false;
    // Walks back over percent signs until one is followed by a usable width and a 'd': in
    // "pano_%04d_50%.png" the last '%' is passed over and %04d is taken.
    while (percent != std::string::npos) {
        std::size_t i = percent + 1;
        std::string digits;
        while (i < name.size() && name[i] >= '0' && name[i] <= '9') digits += name[i++];
        // Accepts no width, a single digit, or two characters starting with 0: %d, %4d and %04d
        // pass, while %12d does not.
        if (i < name.size() && name[i] == 'd' && (digits.empty() || digits[0] == '0' || digits.size() == 1) &&
            digits.size() <= 2) {
            found_percent = true;
            break;
        }
        // A '%' at index 0 has to end the search here, because percent - 1 would wrap round to
        // npos and start again from the end of the name.
        percent = percent == 0 ? std::string::npos : name.rfind('%', percent - 1);
    }
    if (hashes != std::string::npos && (!found_percent || hashes > percent)) {
        end = hashes + 1;
        start = hashes;
        while (start > 0 && name[start - 1] == '#') --start;
        width = static_cast<int>(end - start);
        return true;
    }
    if (found_percent) {
        std::size_t i = percent + 1;
        int w = 0;
        while (name[i] >= '0' && name[i] <= '9') w = w * 10 + (name[i++] - '0');
        start = percent;
        end = i + 1;
        width = w;
        return true;
    }
    return false;
}

} // namespace

bool FramePattern::holds_pattern(const std::string& name) {
    std::size_t start = 0, end = 0;
    int width = 0;
    return find_placeholder(name, start, end, width);
}

// Call holds_pattern first: a name without a placeholder is treated as a programming error, hence
// logic_error rather than a message for the user.
FramePattern::FramePattern(const std::string& name) : text_(name) {
    std::size_t start = 0, end = 0;
    if (!find_placeholder(name, start, end, width_)) throw std::logic_error("not a frame pattern");
    before_ = name.substr(0, start);
    after_ = name.substr(end);
}

std::string FramePattern::name_of(int frame) const {
    // As printf's %0Nd (and so every other tool's frame names): the width
    // counts a minus sign. A run of '#' may be wider than any number.
    std::string digits(static_cast<std::size_t>(width_) + 16, '\0');
    // snprintf returns the length without the terminating null, so resize cuts off the spare room.
    // Width 4 and frame -5 give "-005"; width 0 still leaves 16 characters, enough for any 32-bit
    // int.
    digits.resize(static_cast<std::size_t>(std::snprintf(digits.data(), digits.size(), "%0*d", width_, frame)));
    return before_ + digits + after_;
}

std::vector<int> parse_frame_range(const std::string& text) {
    auto refuse = [&](const std::string& why) -> void {
        throw std::runtime_error("--frames " + shown(text) + ": " + why +
                                 "; expected FIRST-LAST, FIRST-LASTxSTEP or a single frame, e.g. 1-240 or 1-240x2");
    };
    constexpr std::int64_t kMost = 99999999;
    std::string range = text, step_text = "1";
    if (const std::size_t x = text.find('x'); x != std::string::npos) {
        range = text.substr(0, x);
        step_text = text.substr(x + 1);
    }
    // The dash between the two numbers: not a leading minus sign.
    const std::size_t dash = range.find('-', 1);
    std::int64_t first = 0, last = 0, step = 1;
    try {
        first = parse_whole(dash == std::string::npos ? range : range.substr(0, dash), -kMost, kMost);
        last = dash == std::string::npos ? first : parse_whole(range.substr(dash + 1), -kMost, kMost);
        step = parse_whole(step_text, 1, kMost);
    } catch (const std::invalid_argument& e) {
        refuse(e.what());
    }
    if (last < first) refuse("the last frame comes before the first");
    // The quotient is one less than the number of frames, so 1-1000000 passes with 999999 and
    // 1-1000001 is refused.
    if ((last - first) / step >= 1000000) refuse("more than a million frames in one command");
    std::vector<int> frames;
    // The last frame is included only when the step lands on it: 1-10x4 gives 1, 5 and 9. The
    // kMost limits keep the cast to int exact.
    for (std::int64_t f = first; f <= last; f += step) frames.push_back(static_cast<int>(f));
    return frames;
}

} // namespace korvalx::render
