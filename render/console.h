// SPDX-License-Identifier: Apache-2.0
// The command's own stderr. Picture libraries print to file descriptor 2
// on their own (libpng's "libpng error: ..."), which would break the
// one-line messages; so the command keeps a copy of stderr for its lines
// and points descriptor 2 at /dev/null while such a library runs.
#ifndef KORVALX_RENDER_CONSOLE_H
#define KORVALX_RENDER_CONSOLE_H

#include <string>

namespace korvalx::render {

// First thing in main. A closed stdin, stdout or stderr is opened on
// /dev/null, so that no file the command opens takes its number and
// receives messages meant for the terminal.
void open_console();
// Whether standard input, output or error (0, 1, 2) was closed when
// open_console ran.
bool closed_at_start(int fd);

// "korvalx-render: LINE\n" on the command's stderr, in one write, from
// any thread.
void say(const std::string& line);
// TEXT as it stands (the progress bar).
void say_text(const std::string& text);
// The descriptor say() writes to, for a signal handler.
int console_descriptor();

// While one lives, descriptor 2 is /dev/null and a crash in the process
// ends it with one line, "korvalx-render: CRASH_LINE (SIGSEGV)", instead
// of a core dump; CRASH_LINE names the file being decoded or the module
// being loaded. Nests and may live on several threads at once.
class LibraryCall {
  public:
    explicit LibraryCall(std::string crash_line);
    ~LibraryCall();
    LibraryCall(const LibraryCall&) = delete;
    LibraryCall& operator=(const LibraryCall&) = delete;

  private:
    std::string line_;
    int slot_ = -1;
    const char* outer_; // this thread's enclosing call
};

// The crash line of the crashing thread's call, else of any call running,
// else null. Safe in a signal handler.
const char* crash_line();

} // namespace korvalx::render

#endif
