// SPDX-License-Identifier: Apache-2.0
#include "command/frames.h"

#include "messages.h"
#include "numbers.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace korvalx::render {
namespace {

// Where the frame number goes: [start, end) of the placeholder and its width.
bool find_placeholder(const std::string& name, std::size_t& start, std::size_t& end, int& width) {
    // Both spellings are searched from the end, since the last placeholder counts: in a%d_##.exr
    // the '#' run wins, in a##_%d.exr the %d.
    const std::size_t hashes = name.find_last_of('#');
    std::size_t percent = name.rfind('%');
    bool found_percent = false;
    while (percent != std::string::npos) {
        std::size_t i = percent + 1;
        // The width is at most two digits, and two must start with 0: %d, %4d and %04d pass, %12d
        // does not. A '%' that fails sends the search back to the one before it.
        std::string digits;
        while (i < name.size() && name[i] >= '0' && name[i] <= '9') digits += name[i++];
        if (i < name.size() && name[i] == 'd' && (digits.empty() || digits[0] == '0' || digits.size() == 1) &&
            digits.size() <= 2) {
            found_percent = true;
            break;
        }
        // At position 0 the search has to stop: percent - 1 would wrap to npos, and rfind would
        // start from the end again and loop forever.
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
        // The search above found a 'd' after these digits, so this loop stops there, inside the
        // string. A bare %d leaves the width 0.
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

FramePattern::FramePattern(const std::string& name) : text_(name) {
    std::size_t start = 0, end = 0;
    // Ask holds_pattern first: a name without a placeholder counts as a programming error here,
    // not as the user's.
    if (!find_placeholder(name, start, end, width_)) throw std::logic_error("not a frame pattern");
    before_ = name.substr(0, start);
    after_ = name.substr(end);
}

std::string FramePattern::name_of(int frame) const {
    // As printf's %0Nd (and so every other tool's frame names): the width
    // counts a minus sign. A run of '#' may be wider than any number.
    std::string digits(static_cast<std::size_t>(width_) + 16, '\0');
    // snprintf returns the length without the terminating null, so this leaves just the number:
    // with width 4, -7 gives -007.
    digits.resize(static_cast<std::size_t>(std::snprintf(digits.data(), digits.size(), "%0*d", width_, frame)));
    return before_ + digits + after_;
}

std::vector<int> FramePattern::frames_on_disk() const {
    const std::size_t slash = before_.rfind('/');
    // For shot/pano.%04d.exr the folder is shot, the head "pano." and the tail ".exr". A slash at
    // position 0 keeps the root as "/".
    const std::string folder = slash == std::string::npos ? "." : before_.substr(0, slash == 0 ? 1 : slash);
    const std::string head = slash == std::string::npos ? before_ : before_.substr(slash + 1);
    // With the number in a folder's name the tail ends at the next slash; the rest of the path is
    // left to the stat below.
    const std::string tail = after_.substr(0, after_.find('/'));
    std::vector<int> frames;
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
    if (dir == nullptr) return frames;
    while (const dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        // The length test leaves at least one character for the number and keeps head and tail
        // from sharing characters.
        if (name.size() <= head.size() + tail.size() || name.compare(0, head.size(), head) != 0 ||
            name.compare(name.size() - tail.size(), tail.size(), tail) != 0) {
            continue;
        }
        const std::string number = name.substr(head.size(), name.size() - head.size() - tail.size());
        // Skips a single minus sign. For --5 the first other character is at 2, so nothing is
        // skipped and the digit test refuses it.
        const std::size_t digits = number.find_first_not_of('-') == 1 ? 1 : 0;
        // At most the 8 digits --frames takes.
        if (digits >= number.size() || number.size() - digits > 8 ||
            number.find_first_not_of("0123456789", digits) != std::string::npos) {
            continue;
        }
        const int frame = std::stoi(number);
        // The number as the pattern writes it (%04d: 0017, not 17 or 00017).
        const std::string path = name_of(frame);
        struct stat status {};
        if (path.compare(0, before_.size() + number.size(), before_ + number) != 0 || stat(path.c_str(), &status) != 0 ||
            !S_ISREG(status.st_mode)) {
            continue;
        }
        frames.push_back(frame);
    }
    std::sort(frames.begin(), frames.end());
    // With pano.0000.exr on disk, a stray pano.0.exr also reads as frame 0: the prefix compared
    // above matches, and the path tested is that of 0000.
    frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
    return frames;
}

std::string describe_frames(const std::vector<int>& frames) {
    if (frames.empty()) return "none";
    const int first = frames.front(), last = frames.back();
    if (frames.size() == 1) return std::to_string(first);
    const std::string range = std::to_string(first) + "-" + std::to_string(last);
    // Expects ascending frames without repeats. The step is 64-bit because the difference of two
    // ints may not fit in an int.
    const std::int64_t step = static_cast<std::int64_t>(frames[1]) - first;
    bool even = true;
    for (std::size_t i = 1; i < frames.size(); ++i) even = even && static_cast<std::int64_t>(frames[i]) - frames[i - 1] == step;
    if (even) return step == 1 ? range : range + "x" + std::to_string(step);
    // Gaps in a run of single steps: name the first few missing.
    std::vector<int> missing;
    std::int64_t count = 0;
    for (std::size_t i = 1; i < frames.size(); ++i) {
        // Counts the whole gap but keeps the first four numbers. For 1, 2, 10 the count is 7,
        // printed as "1-10 without 3, 4, 5, 6 and 3 more".
        for (std::int64_t f = static_cast<std::int64_t>(frames[i - 1]) + 1; f < frames[i]; ++f, ++count) {
            if (missing.size() < 4) missing.push_back(static_cast<int>(f));
        }
    }
    std::string named;
    for (std::size_t i = 0; i < missing.size(); ++i) {
        named += (i == 0 ? "" : i + 1 == missing.size() && count == static_cast<std::int64_t>(missing.size()) ? " and " : ", ") +
                 std::to_string(missing[i]);
    }
    if (count > static_cast<std::int64_t>(missing.size())) named += " and " + std::to_string(count - missing.size()) + " more";
    return range + " without " + named;
}

std::vector<int> parse_frame_range(const std::string& text) {
    auto refuse = [&](const std::string& why) -> void {
        throw std::runtime_error("--frames " + shown(text) + ": " + why +
                                 "; expected FIRST-LAST, FIRST-LASTxSTEP or a single frame, e.g. 1-240 or 1-240x2");
    };
    // Eight digits, the same limit frames_on_disk puts on numbers in file names.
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
        // For -10--5 the dash is at position 3, which gives -10 and -5.
        first = parse_whole(dash == std::string::npos ? range : range.substr(0, dash), -kMost, kMost);
        last = dash == std::string::npos ? first : parse_whole(range.substr(dash + 1), -kMost, kMost);
        step = parse_whole(step_text, 1, kMost);
    } catch (const std::invalid_argument& e) {
        refuse(e.what());
    }
    if (last < first) refuse("the last frame comes before the first");
    // The number of frames is this quotient plus one: 1-1000000 gives 999999 and passes, 1-1000001
    // is refused.
    if ((last - first) / step >= 1000000) refuse("more than a million frames in one command");
    std::vector<int> frames;
    // The last frame is a bound and may be stepped over: 1-10x4 gives 1, 5, 9.
    for (std::int64_t f = first; f <= last; f += step) frames.push_back(static_cast<int>(f));
    return frames;
}

} // namespace korvalx::render
