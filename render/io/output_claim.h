// SPDX-License-Identifier: Apache-2.0
// Claims on the frames of a sequence, for runs that meet in one folder
// (a farm's retry of a chunk that is still running, two shots sharing an
// output): the run that holds a frame's claim is the only one converting
// it, and the others leave it to that run. A claim is a lock on the file
// `.NAME.kx-claim` beside the frame, which names its holder (host and
// process), so the kernel lets it go when its process dies in any way,
// SIGKILL included.
#ifndef KORVALX_RENDER_IO_OUTPUT_CLAIM_H
#define KORVALX_RENDER_IO_OUTPUT_CLAIM_H

#include <memory>
#include <string>

namespace korvalx::render {

class OutputClaim {
  public:
    // The claim on the file at `output_path`, or nullptr while another
    // process holds it. Where no claim file can be made (a read-only
    // folder, a name too long) the claim is granted without a lock: the
    // write itself then reports what stops it.
    static std::unique_ptr<OutputClaim> try_take(const std::string& output_path);
    // The same, waiting for as long as another process holds it.
    static std::unique_ptr<OutputClaim> take(const std::string& output_path);
    // Removes the claim file and lets the claim go.
    ~OutputClaim();
    OutputClaim(const OutputClaim&) = delete;
    OutputClaim& operator=(const OutputClaim&) = delete;

  private:
    OutputClaim(int fd, std::string path);
    static std::unique_ptr<OutputClaim> acquire(const std::string& output_path, bool wait);
    int fd_;
    std::unique_ptr<std::string> path_; // stable for the signal cleanup
    int slot_ = -1;
};

// Who holds the claim on `output_path`, as its holder wrote it into the
// claim file: "process PID on HOST" (", which is stopped" added for a
// stopped process of this machine); empty when that is not known.
std::string claim_holder(const std::string& output_path);

// The name of the claim file of `output_path`; empty when it would be too long.
std::string claim_path(const std::string& output_path);

// True for the name (without folder) of a claim file.
bool is_claim_name(const std::string& name);
// Removes the claim file at `path` when no process holds it: one left by a
// run killed between writing its frame and letting the claim go.
void remove_unheld_claim(const std::string& path);

} // namespace korvalx::render

#endif
