// SPDX-License-Identifier: Apache-2.0
// The progress bar on a terminal: redrawn in place, and nothing at all
// when stderr is not a terminal or --quiet is given.
#ifndef KORVALX_RENDER_COMMAND_PROGRESS_H
#define KORVALX_RENDER_COMMAND_PROGRESS_H

#include <string>

namespace korvalx::render {

class ProgressBar {
  public:
    explicit ProgressBar(bool wanted);
    // `fraction` of the work done; `detail` is shown after the bar.
    void show(double fraction, const std::string& detail = {});
    // Ends the line the bar was drawn on.
    void finish();
    bool active() const { return active_; }

  private:
    bool active_;
    bool drawn_ = false;
};

} // namespace korvalx::render

#endif
