// SPDX-License-Identifier: Apache-2.0
#include "command/progress.h"

#include "console.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace korvalx::render {

// Draws a one-line progress bar, active only if wanted and the console descriptor is a terminal.
// show() redraws it in place; finish() ends the line once, if one was drawn.
ProgressBar::ProgressBar(bool wanted) : active_(wanted && isatty(console_descriptor()) == 1) {}

void ProgressBar::show(double fraction, const std::string& detail) {
    if (!active_) return;
    constexpr int kWidth = 40;
    const double f = std::clamp(fraction, 0.0, 1.0);
    char bar[kWidth + 1];
    // Truncates, so the last cell fills only at 1: 0.99 gives 39 of 40.
    const int filled = static_cast<int>(kWidth * f);
    for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
    bar[kWidth] = '\0';
    char percent[8];
    std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(100 * f));
    say_text("\rrendering [" + std::string(bar) + "] " + percent + (detail.empty() ? "" : " ") + detail + "\033[K");
    drawn_ = true;
}

void ProgressBar::finish() {
    if (active_ && drawn_) {
        say_text("\n");
        drawn_ = false;
    }
}

} // namespace korvalx::render
