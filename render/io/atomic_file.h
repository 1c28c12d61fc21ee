// SPDX-License-Identifier: Apache-2.0
// Writing a picture so that nothing is ever lost or half-written: the bytes
// go to a temporary file beside the target, every write is checked to the
// last byte, and the file is flushed to disk and renamed over the target
// only when complete. A failed write leaves the old file as it was and
// removes the temporary one.
#ifndef KORVALX_RENDER_IO_ATOMIC_FILE_H
#define KORVALX_RENDER_IO_ATOMIC_FILE_H

#include "io/image.h"
#include "io/input_file.h"

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

namespace korvalx::render {

// Where -o writes, checked before anything is rendered.
struct OutputPath {
    std::string given;   // as the user named it, for messages
    std::string path;    // where the file goes: the name itself, never a link's target
    std::string folder;  // the folder that holds `path`
    bool exists = false; // a file is there now and will be replaced
    struct stat existing {};
};

// Checks that `given` can be written: the name is not empty, its folder
// exists and takes new files, and a file already there is a regular file the
// user may write (its mode and owner are kept when it is replaced), not a
// symbolic link (a write never goes through one). Removes
// temporary files that earlier runs on this machine left in the folder when
// they were killed. Throws std::runtime_error "-o NAME: reason".
OutputPath prepare_output(const std::string& given);

// Why a file found at an output's name may not be replaced (a symbolic
// link, a folder, a FIFO, a device); empty for a regular file.
std::string refusal_of_destination(const struct stat& status);

// The checks of prepare_output that need nothing written: an empty name, a
// name that ends in a folder, an existing folder. Throws as it does.
void refuse_unnamed_output(const std::string& given);

// Throws when `output` would replace the very file `input` was read from
// (the same device and inode, also through links).
void refuse_same_file(const OutputPath& output, const InputFile& input, const std::string& input_flag);
void refuse_same_file(const OutputPath& output, const std::string& input_path, const std::string& input_flag);

class AtomicFile final : public ByteSink {
  public:
    explicit AtomicFile(const OutputPath& target);
    ~AtomicFile() override; // removes the temporary file unless committed
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    void write(const void* data, std::size_t bytes) override;
    std::uint64_t tell() const override { return position_; }
    void seek(std::uint64_t position) override;
    // Flushes, syncs to disk and renames over the target.
    void commit();
    // Not synced to disk before the rename: for a file whose reader checks
    // it whole and only loses time when it is damaged (a plan of kept
    // lookups), where a sync would cost more than the file saves.
    void skip_sync() { synced_ = false; }
    // The two halves of commit, for files that must appear together: every
    // one finished before any is renamed.
    void finish();
    void rename_over_target();

  private:
    void flush();
    [[noreturn]] void fail(const std::string& what, int error_number);

    OutputPath target_;
    std::string name_, temp_name_; // within the folder
    std::unique_ptr<std::string> temp_path_; // the whole path, for the signal cleanup
    int folder_fd_ = -1;
    int slot_ = -1; // in the registry the signal handler reads
    int fd_ = -1;
    std::uint64_t position_ = 0; // where the next write goes
    std::uint64_t buffer_start_ = 0;
    std::vector<unsigned char> buffer_;
    bool committed_ = false;
    bool synced_ = true;
};

// The temporary file a write into `folder` for `name` uses: short enough for
// any file system (at most 255 bytes), marked with this machine and
// process, so that a later run can tell a dead process's leftovers, and
// numbered, so that no two calls in one process give the same name.
std::string temporary_name(const std::string& name);

// The hidden file ".NAME" + `suffix` kept beside the output `path` (a frame
// claim, a shot's plan), in the same folder; "" when that name would be
// longer than a file name may be (255 bytes).
std::string hidden_beside(const std::string& path, const char* suffix);

// On SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU,
// SIGVTALRM and SIGPROF (whatever would end the process): remove every
// temporary file being written, then end by the same signal. A signal the
// parent set to be ignored stays ignored. SIGPIPE and SIGXFSZ are ignored,
// so a closed pipe or a file-size limit is an error the writer reports.
// A crash (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) removes them too and
// ends the process with one line and exit status 70.
void install_signal_cleanup();

// Removes every temporary file being written. Safe in a signal handler.
void remove_temporaries();

// Adds `path` (kept alive by the caller) to the files remove_temporaries
// removes; returns its slot, -1 when every slot is taken.
int register_temporary(const char* path);
void unregister_temporary(int slot);

} // namespace korvalx::render

#endif
