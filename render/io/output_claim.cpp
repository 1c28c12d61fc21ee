// SPDX-License-Identifier: Apache-2.0
#include "io/output_claim.h"

#include "io/atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace korvalx::render {
namespace {

constexpr char kClaimSuffix[] = ".kx-claim";

// The open claim file is the one `path` names now.
bool still_named(int fd, const std::string& path) {
    struct stat held {}, named {};
    return fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

} // namespace

std::string claim_path(const std::string& output_path) { return hidden_beside(output_path, kClaimSuffix); }

bool is_claim_name(const std::string& name) {
    const std::size_t suffix = sizeof kClaimSuffix - 1;
    return name.size() > suffix + 1 && name[0] == '.' && name.compare(name.size() - suffix, suffix, kClaimSuffix) == 0;
}

void remove_unheld_claim(const std::string& path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid()) return;
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    // Removed only while held, as its holder removes it.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && still_named(fd, path)) unlink(path.c_str());
    close(fd);
}

OutputClaim::OutputClaim(int fd, std::string path) : fd_(fd), path_(std::make_unique<std::string>(std::move(path))) {
    if (fd_ >= 0) slot_ = register_temporary(path_->c_str());
}

OutputClaim::~OutputClaim() {
    if (fd_ < 0) return;
    // Removed while still held: a run that opened it meanwhile finds, once
    // it holds it, that it is no longer the claim file, and starts again.
    unlink(path_->c_str());
    unregister_temporary(slot_);
    close(fd_);
}

std::unique_ptr<OutputClaim> OutputClaim::acquire(const std::string& output_path, bool wait) {
    const std::string path = claim_path(output_path);
    if (path.empty()) return std::unique_ptr<OutputClaim>(new OutputClaim(-1, path));
    for (;;) {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) return std::unique_ptr<OutputClaim>(new OutputClaim(-1, path));
        int locked;
        do {
            locked = flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
        } while (locked != 0 && errno == EINTR);
        if (locked != 0) {
            const int error = errno;
            close(fd);
            if (error == EWOULDBLOCK) return nullptr;
            // A file system without locks: as without a claim file.
            return std::unique_ptr<OutputClaim>(new OutputClaim(-1, path));
        }
        if (still_named(fd, path)) return std::unique_ptr<OutputClaim>(new OutputClaim(fd, path));
        close(fd); // its holder was done and removed it
    }
}

std::unique_ptr<OutputClaim> OutputClaim::try_take(const std::string& output_path) {
    return acquire(output_path, false);
}

std::unique_ptr<OutputClaim> OutputClaim::take(const std::string& output_path) { return acquire(output_path, true); }

} // namespace korvalx::render
