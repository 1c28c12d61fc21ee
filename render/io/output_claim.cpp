// SPDX-License-Identifier: Apache-2.0
#include "io/output_claim.h"

#include "io/atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>

namespace korvalx::render {
namespace {

constexpr char kClaimSuffix[] = ".kx-claim";

// The open claim file is the one `path` names now.
bool still_named(int fd, const std::string& path) {
    struct stat held {}, named {};
    return fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

// Who holds a claim, as its holder writes it into the claim file.
std::string holder_line() {
    char host[HOST_NAME_MAX + 1] = {0};
    if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    return "host " + std::string(host) + " process " + std::to_string(getpid()) + "\n";
}

// Written only into a claim file of ours that no other name shares: one
// made by this user, a single link, no larger than a claim's line.
void write_holder(int fd) {
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1 || status.st_uid != geteuid() ||
        status.st_size > 512) {
        return;
    }
    const std::string line = holder_line();
    if (ftruncate(fd, 0) == 0) (void)!pwrite(fd, line.data(), line.size(), 0);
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
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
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
        // Never through a link, nor into a FIFO or a device found there:
        // those stand, untouched, for a claim file that cannot be made.
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
        if (fd < 0) return std::unique_ptr<OutputClaim>(new OutputClaim(-1, path));
        struct stat status {};
        if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
            close(fd);
            return std::unique_ptr<OutputClaim>(new OutputClaim(-1, path));
        }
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
        if (still_named(fd, path)) {
            write_holder(fd);
            return std::unique_ptr<OutputClaim>(new OutputClaim(fd, path));
        }
        close(fd); // its holder was done and removed it
    }
}

std::unique_ptr<OutputClaim> OutputClaim::try_take(const std::string& output_path) {
    return acquire(output_path, false);
}

std::unique_ptr<OutputClaim> OutputClaim::take(const std::string& output_path) { return acquire(output_path, true); }

std::string claim_holder(const std::string& output_path) {
    const std::string path = claim_path(output_path);
    if (path.empty()) return {};
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return {};
    struct stat status {};
    char text[256] = {0};
    ssize_t got = 0;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) got = pread(fd, text, sizeof text - 1, 0);
    close(fd);
    // Outside input like any file in a shared folder: taken only in the
    // form its holder writes, a plain host name and a number.
    char host[sizeof text] = {0};
    long pid = 0;
    if (got <= 0 || std::sscanf(text, "host %255s process %ld", host, &pid) != 2 || pid <= 0) return {};
    for (const char* c = host; *c; ++c) {
        if (static_cast<unsigned char>(*c) < 0x21 || static_cast<unsigned char>(*c) > 0x7e) return {};
    }
    std::string holder = "process " + std::to_string(pid) + " on " + host;
    char own[HOST_NAME_MAX + 1] = {0};
    if (gethostname(own, sizeof own - 1) == 0 && std::string(own) == host) {
        // A process of this machine that is stopped lets nothing go until
        // it is continued.
        std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat_file, line);
        const std::size_t close_paren = line.rfind(')');
        if (close_paren != std::string::npos && close_paren + 2 < line.size() &&
            (line[close_paren + 2] == 'T' || line[close_paren + 2] == 't')) {
            holder += ", which is stopped";
        }
    }
    return holder;
}

} // namespace korvalx::render
