// SPDX-License-Identifier: Apache-2.0
// korvalx-render from start to end, in named steps: options, output, lens,
// parameters, environment, render, write.
#ifndef KORVALX_RENDER_COMMAND_COMMAND_H
#define KORVALX_RENDER_COMMAND_COMMAND_H

namespace korvalx::render {

// Runs the command; returns its exit status. Throws std::exception with the
// one-line message for the user when it fails.
int run_command(int argc, const char* const* argv);

} // namespace korvalx::render

#endif
