// korvalx-render: renders pictures through a lens shader library the way a
// renderer would. See `korvalx-render --help`.
#include "command.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <new>
#include <cstdlib>

int main(int argc, char** argv) {
    int status = 1;
    try {
        status = korvalx::render::run_command(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "korvalx-render: not enough memory\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korvalx-render: %s\n", e.what());
    }
    // The picture is on disk (or nothing was written): leave without
    // running destructors, which would only spend time freeing gigabytes.
    std::fflush(stdout);
    std::fflush(stderr);
    if (getenv("KX_DEBUG")) exit(status);
    _exit(status);
}
