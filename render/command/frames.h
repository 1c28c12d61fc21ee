// SPDX-License-Identifier: Apache-2.0
// Image sequences: frame patterns in file names and the frames to render.
#ifndef KORVALX_RENDER_COMMAND_FRAMES_H
#define KORVALX_RENDER_COMMAND_FRAMES_H

#include <string>
#include <vector>

namespace korvalx::render {

// A file name with a frame number in it: printf's %d or %0Nd (pano.%04d.exr),
// or a run of N '#' meaning the same as %0Nd (pano.####.exr). Only the last
// such place in the name counts.
class FramePattern {
  public:
    // False when `name` holds no frame number.
    static bool holds_pattern(const std::string& name);
    explicit FramePattern(const std::string& name);
    std::string name_of(int frame) const;
    const std::string& text() const { return text_; }
    // The frames whose file exists (a regular file, or a link to one), in
    // order: those whose number, written as name_of writes it, gives the
    // name of a file in the pattern's folder. The number may also stand in
    // a folder's name (shot.%04d/pano.exr).
    std::vector<int> frames_on_disk() const;

  private:
    std::string text_, before_, after_;
    int width_ = 0;
};

// "FIRST-LAST", "FIRST-LASTxSTEP" or a single "FRAME". Throws
// std::runtime_error naming --frames when the text is none of them.
std::vector<int> parse_frame_range(const std::string& text);

// The frames as --frames would give them: "1-240", "1-239x2", "7"; frames
// with gaps as their first and last and the ones missing between
// ("1-240 without 17 and 95", at most a few named).
std::string describe_frames(const std::vector<int>& frames);

} // namespace korvalx::render

#endif
