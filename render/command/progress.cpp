#include "progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace korvalx::render {

ProgressBar::ProgressBar(bool wanted) : active_(wanted && isatty(STDERR_FILENO) == 1) {}

void ProgressBar::show(double fraction, const std::string& detail) {
    if (!active_) return;
    constexpr int kWidth = 40;
    const double f = std::clamp(fraction, 0.0, 1.0);
    char bar[kWidth + 1];
    const int filled = static_cast<int>(kWidth * f);
    for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
    bar[kWidth] = '\0';
    std::fprintf(stderr, "\rrendering [%s] %3d%%%s%s\033[K", bar, static_cast<int>(100 * f), detail.empty() ? "" : " ",
                 detail.c_str());
    std::fflush(stderr);
    drawn_ = true;
}

void ProgressBar::finish() {
    if (active_ && drawn_) {
        std::fputc('\n', stderr);
        drawn_ = false;
    }
}

} // namespace korvalx::render
