// SPDX-License-Identifier: Apache-2.0
// korvalx-render: renders pictures through a lens shader library the way a
// renderer would. See `korvalx-render --help`.
#include "command/command.h"
#include "console.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <new>

int main(int argc, char** argv) {
    korvalx::render::open_console();
    int status = 1;
    try {
        status = korvalx::render::run_command(argc, argv);
    } catch (const std::bad_alloc&) {
        korvalx::render::say("not enough memory");
    } catch (const std::exception& e) {
        korvalx::render::say(e.what());
    }
    // The picture is on disk (or nothing was written): leave without
    // running destructors, which would only spend time freeing gigabytes.
    std::fflush(stdout);
    _exit(status);
}
