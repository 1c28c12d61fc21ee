// SPDX-License-Identifier: Apache-2.0
#include "io/atomic_file.h"

#include "console.h"
#include "messages.h"
#include "io/output_claim.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>

namespace korvalx::render {
namespace {

// The temporary files being written, for the signal handler: it may only
// read lock-free atomics, never a structure another thread is changing.
constexpr int kSlots = 32;
std::atomic<const char*> g_temporaries[kSlots];

} // namespace

int register_temporary(const char* path) {
    for (int i = 0; i < kSlots; ++i) {
        const char* expected = nullptr;
        if (g_temporaries[i].compare_exchange_strong(expected, path)) return i;
    }
    return -1; // more at once than slots: that file is not removed on a signal
}

void unregister_temporary(int slot) {
    if (slot >= 0) g_temporaries[slot].store(nullptr);
}

namespace {

extern "C" void remove_temporaries_and_die(int signal_number) {
    remove_temporaries();
    // The handler was installed to reset itself and not to block its own
    // signal, so this ends the process by the signal that arrived.
    raise(signal_number);
}

void write_text(int fd, const char* text) {
    (void)!write(fd, text, strlen(text));
}

const char* fault_name(int signal_number) {
    switch (signal_number) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    default: return "SIGABRT";
    }
}

// A crash (most likely inside a picture library given a hostile file)
// still leaves no temporary file behind and ends with one line.
extern "C" void remove_temporaries_after_fault(int signal_number) {
    remove_temporaries();
    const int fd = console_descriptor();
    write_text(fd, "korvalx-render: ");
    const char* line = crash_line();
    write_text(fd, line != nullptr ? line : "crashed");
    write_text(fd, " (");
    write_text(fd, fault_name(signal_number));
    write_text(fd, ")\n");
    _exit(70);
}

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A short mark of this machine, so that a run never removes a temporary
// file that a process of another machine is writing into a shared folder.
std::string host_mark() {
    char host[HOST_NAME_MAX + 1] = {0};
    if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    std::uint32_t hash = 2166136261u;
    for (const char* c = host; *c; ++c) hash = (hash ^ static_cast<unsigned char>(*c)) * 16777619u;
    char text[9];
    std::snprintf(text, sizeof text, "%08x", hash);
    return text;
}

constexpr const char* kTempMarker = ".kx-";
constexpr const char* kTempSuffix = ".tmp";

// Removes what killed runs of this machine left in `folder`: temporary
// files of ours whose process no longer exists. Once per folder.
void remove_stale_temporaries(const std::string& folder) {
    static std::mutex mutex;
    static std::set<std::string> done;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!done.insert(folder).second) return;
    }
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return;
    const int at_folder = dirfd(dir);
    const std::string mark = std::string(kTempMarker) + host_mark() + "-";
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (is_claim_name(name)) {
            remove_unheld_claim(folder + "/" + name);
            continue;
        }
        const std::size_t at = name.rfind(mark);
        if (name[0] != '.' || at == std::string::npos || name.size() < std::strlen(kTempSuffix) ||
            name.compare(name.size() - std::strlen(kTempSuffix), std::string::npos, kTempSuffix) != 0) {
            continue;
        }
        // PID, then the write's number in its process (older runs wrote the PID alone).
        std::string digits = name.substr(at + mark.size(), name.size() - std::strlen(kTempSuffix) - at - mark.size());
        digits = digits.substr(0, digits.find('-'));
        if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(digits));
        if (pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH) continue;
        struct stat status {};
        if (fstatat(at_folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode) &&
            status.st_uid == geteuid()) {
            unlinkat(at_folder, name.c_str(), 0);
        }
    }
    closedir(dir);
}

} // namespace

void remove_temporaries() {
    for (auto& slot : g_temporaries) {
        const char* path = slot.load();
        if (path != nullptr) unlink(path);
    }
}

std::string hidden_beside(const std::string& path, const char* suffix) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string hidden = "." + name + suffix;
    return hidden.size() > 255 ? std::string() : folder + hidden;
}

std::string temporary_name(const std::string& name) {
    // Two writes of one target can overlap (the next frame's checks while the
    // last frame is still being written): each gets a name of its own.
    static std::atomic<std::uint64_t> writes{0};
    const std::string tail = std::string(kTempMarker) + host_mark() + "-" + std::to_string(getpid()) + "-" +
                             std::to_string(writes.fetch_add(1) + 1) + kTempSuffix;
    std::string head = name;
    const std::size_t room = 255 - 1 - tail.size();
    if (head.size() > room) {
        head.resize(room);
        // Cut between characters, not inside one.
        while (!head.empty() && (static_cast<unsigned char>(head.back()) & 0xc0) == 0x80) head.pop_back();
        if (!head.empty() && (static_cast<unsigned char>(head.back()) & 0xc0) == 0xc0) head.pop_back();
    }
    return "." + head + tail;
}

void refuse_unnamed_output(const std::string& given) {
    auto fail = [&](const std::string& why) { throw std::runtime_error("-o " + shown(given) + ": " + why); };
    if (given.empty()) fail("the file name is empty");
    const std::string name = name_of(given);
    if (name.empty() || name == "." || name == "..") fail("names a folder, not a file");
    // ".png" is an extension with no name in front of it.
    if (name.find('.') == 0 && name.find('.', 1) == std::string::npos) fail("the file name is empty");
    struct stat status {};
    if (stat(given.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) fail("is a directory, not a regular file");
}

std::string refusal_of_destination(const struct stat& status) {
    if (S_ISLNK(status.st_mode)) return "is a symbolic link, which a run never writes through";
    if (!S_ISREG(status.st_mode)) return "is " + file_kind(status.st_mode) + ", not a regular file";
    return {};
}

OutputPath prepare_output(const std::string& given) {
    auto fail = [&](const std::string& why) { throw std::runtime_error("-o " + shown(given) + ": " + why); };
    refuse_unnamed_output(given);
    OutputPath out;
    out.given = given;
    // The name itself, never what a link there points to: a link in a
    // shared folder would make the write replace a file anywhere.
    out.path = given;
    out.folder = folder_of(out.path);

    struct stat folder_status {};
    if (stat(out.folder.c_str(), &folder_status) != 0) {
        fail(errno == ENOENT ? "the folder " + shown(out.folder) + " does not exist"
                             : "cannot use the folder " + shown(out.folder) + ": " + system_reason(errno));
    }
    if (!S_ISDIR(folder_status.st_mode)) fail(shown(out.folder) + " is not a folder");

    if (lstat(out.path.c_str(), &out.existing) == 0) {
        const std::string refused = refusal_of_destination(out.existing);
        if (!refused.empty()) fail(refused);
        // Replacing is allowed only where writing would be: a read-only file,
        // or another user's, stays.
        const int fd = open(out.path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) fail("cannot replace it: " + system_reason(errno));
        close(fd);
        out.exists = true;
    } else if (errno != ENOENT) {
        fail(system_reason(errno));
    }

    remove_stale_temporaries(out.folder);
    // Only creating a file tells for sure (access() says yes to root on a
    // read-only mount point such as /proc).
    const std::string probe = out.folder + "/" + temporary_name(name_of(out.path));
    const int slot = register_temporary(probe.c_str());
    const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const int error = errno;
    if (fd >= 0) {
        close(fd);
        unlink(probe.c_str());
    }
    unregister_temporary(slot);
    if (fd < 0) fail("cannot write in " + shown(out.folder) + ": " + system_reason(error));
    return out;
}

void refuse_same_file(const OutputPath& output, const InputFile& input, const std::string& input_flag) {
    if (output.exists && output.existing.st_dev == input.status().st_dev &&
        output.existing.st_ino == input.status().st_ino) {
        throw std::runtime_error("-o " + shown(output.given) + ": is the same file as " + input_flag + " " +
                                 shown(input.path()) + "; writing it would destroy the input");
    }
}

void refuse_same_file(const OutputPath& output, const std::string& input_path, const std::string& input_flag) {
    struct stat status {};
    if (output.exists && stat(input_path.c_str(), &status) == 0 && output.existing.st_dev == status.st_dev &&
        output.existing.st_ino == status.st_ino) {
        throw std::runtime_error("-o " + shown(output.given) + ": is the same file as " + input_flag + " " +
                                 shown(input_path) + "; writing it would destroy the input");
    }
}

AtomicFile::AtomicFile(const OutputPath& target)
    : target_(target), name_(name_of(target.path)), temp_name_(temporary_name(name_)),
      temp_path_(std::make_unique<std::string>(target.folder + "/" + temp_name_)) {
    // Everything happens in the one folder opened now, by name within it:
    // the temporary file is new (never a link or a file already there), and
    // the rename replaces the target's name alone.
    folder_fd_ = open(target_.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd_ < 0) {
        throw std::runtime_error("-o " + shown(target_.given) + ": cannot use the folder " + shown(target_.folder) +
                                 ": " + system_reason(errno));
    }
    // Registered before it exists, so that no moment passes in which a
    // signal would leave it behind.
    slot_ = register_temporary(temp_path_->c_str());
    fd_ = openat(folder_fd_, temp_name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        const int error = errno;
        unregister_temporary(slot_);
        close(folder_fd_);
        throw std::runtime_error("-o " + shown(target_.given) + ": cannot write in " + shown(target_.folder) + ": " +
                                 system_reason(error));
    }
    buffer_.reserve(1 << 20);
}

AtomicFile::~AtomicFile() {
    if (fd_ >= 0) close(fd_);
    if (!committed_) unlinkat(folder_fd_, temp_name_.c_str(), 0);
    unregister_temporary(slot_);
    close(folder_fd_);
}

void AtomicFile::fail(const std::string& what, int error_number) {
    throw std::runtime_error("-o " + shown(target_.given) + ": " + what + ": " + system_reason(error_number));
}

void AtomicFile::flush() {
    std::size_t done = 0;
    while (done < buffer_.size()) {
        const ssize_t n = pwrite(fd_, buffer_.data() + done, buffer_.size() - done,
                                 static_cast<off_t>(buffer_start_ + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("cannot write", errno);
        if (n == 0) fail("cannot write", ENOSPC);
        done += static_cast<std::size_t>(n);
    }
    buffer_.clear();
    buffer_start_ = position_;
}

void AtomicFile::write(const void* data, std::size_t bytes) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    while (bytes > 0) {
        if (buffer_.size() == buffer_.capacity()) flush();
        const std::size_t n = std::min(bytes, buffer_.capacity() - buffer_.size());
        buffer_.insert(buffer_.end(), p, p + n);
        position_ += n;
        p += n;
        bytes -= n;
    }
}

void AtomicFile::seek(std::uint64_t position) {
    flush();
    position_ = position;
    buffer_start_ = position;
}

void AtomicFile::commit() {
    finish();
    rename_over_target();
}

void AtomicFile::finish() {
    flush();
    if (target_.exists) {
        // The replaced file's permissions, and its owner where we may set it.
        if (fchmod(fd_, target_.existing.st_mode & 07777) != 0) fail("cannot set the file's mode", errno);
        if (fchown(fd_, target_.existing.st_uid, target_.existing.st_gid) != 0) {
            (void)fchown(fd_, static_cast<uid_t>(-1), target_.existing.st_gid);
        }
    }
    if (synced_ && fsync(fd_) != 0) fail("cannot write", errno);
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) fail("cannot write", errno);
}

void AtomicFile::rename_over_target() {
    // What has appeared at the name since it was checked: a link or a
    // folder there is refused, not replaced.
    struct stat now {};
    if (fstatat(folder_fd_, name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0) {
        const std::string refused = refusal_of_destination(now);
        if (!refused.empty()) throw std::runtime_error("-o " + shown(target_.given) + ": " + refused);
    }
    if (renameat(folder_fd_, temp_name_.c_str(), folder_fd_, name_.c_str()) != 0) {
        fail("cannot replace the file", errno);
    }
    committed_ = true;
    // The rename itself reaches the disk with the folder.
    (void)fsync(folder_fd_);
}

void install_signal_cleanup() {
    struct sigaction action {};
    action.sa_handler = remove_temporaries_and_die;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF}) {
        struct sigaction current {};
        if (sigaction(s, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        sigaction(s, &action, nullptr);
    }
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (Under a sanitizer its own report of a crash is worth more.)
    // Its own stack, so that a library overflowing the main thread's stack
    // still gets its line.
    static char fault_stack[64 * 1024];
    stack_t stack {};
    stack.ss_sp = fault_stack;
    stack.ss_size = sizeof fault_stack;
    sigaltstack(&stack, nullptr);
    struct sigaction fault {};
    fault.sa_handler = remove_temporaries_after_fault;
    sigemptyset(&fault.sa_mask);
    fault.sa_flags = SA_RESETHAND | SA_ONSTACK;
    for (const int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(s, &fault, nullptr);
#endif
}

} // namespace korvalx::render
