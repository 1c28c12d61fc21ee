// SPDX-License-Identifier: Apache-2.0
// io/: claims on the frames of sequences that meet in one folder: one
// holder at a time, the claim file gone when it is let go, left-over ones
// removed, and no lock at all where no claim file can be made.
#include "io/output_claim.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace korvalx::render {
namespace {

class OutputClaimTest : public ::testing::Test {
  protected:
    std::string frame() const { return folder_ / "dome.0001.png"; }
    bool claim_file_exists() const {
        struct stat status {};
        return stat(claim_path(frame()).c_str(), &status) == 0;
    }
    korvalx::test::TempDir folder_;
};

TEST_F(OutputClaimTest, IsHeldByOneAtATimeAndLeavesNothingBehind) {
    EXPECT_EQ(claim_path(frame()), folder_ / ".dome.0001.png.kx-claim");
    {
        const std::unique_ptr<OutputClaim> first = OutputClaim::try_take(frame());
        ASSERT_NE(first, nullptr);
        EXPECT_TRUE(claim_file_exists());
        // flock conflicts between two opens of the file, in one process too.
        EXPECT_EQ(OutputClaim::try_take(frame()), nullptr) << "a second holder while the first holds it";
    }
    EXPECT_FALSE(claim_file_exists()) << "the claim file outlived its claim";
    const std::unique_ptr<OutputClaim> again = OutputClaim::take(frame());
    EXPECT_NE(again, nullptr);
}

// A run killed between writing its frame and letting the claim go leaves
// the claim file; the next run into the folder removes it, and no claim a
// live run holds.
TEST_F(OutputClaimTest, ALeftOverClaimFileIsRemovedButNotAHeldOne) {
    ASSERT_TRUE(is_claim_name(".dome.0001.png.kx-claim"));
    EXPECT_FALSE(is_claim_name("dome.0001.png.kx-claim"));
    EXPECT_FALSE(is_claim_name(".kx-claim"));
    {
        const std::unique_ptr<OutputClaim> held = OutputClaim::try_take(frame());
        ASSERT_NE(held, nullptr);
        remove_unheld_claim(claim_path(frame()));
        EXPECT_TRUE(claim_file_exists()) << "a held claim was removed";
    }
    const int fd = open(claim_path(frame()).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    remove_unheld_claim(claim_path(frame()));
    EXPECT_FALSE(claim_file_exists()) << "a claim file nobody holds was left";
}

// A folder where the claim file would go stands for anything that keeps it
// from being made (a read-only folder, another user's file), as root too.
TEST_F(OutputClaimTest, IsGrantedWithoutALockWhereNoClaimFileCanBeMade) {
    ASSERT_EQ(mkdir(claim_path(frame()).c_str(), 0700), 0);
    const std::unique_ptr<OutputClaim> first = OutputClaim::try_take(frame());
    const std::unique_ptr<OutputClaim> second = OutputClaim::try_take(frame());
    EXPECT_NE(first, nullptr);
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(rmdir(claim_path(frame()).c_str()), 0) << "the folder in the claim file's place was touched";
}

// A waiting run says whose claim it waits for: the holder's host and
// process, from the claim file.
TEST_F(OutputClaimTest, NamesItsHolder) {
    const std::unique_ptr<OutputClaim> held = OutputClaim::try_take(frame());
    ASSERT_NE(held, nullptr);
    char host[256] = {0};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(claim_holder(frame()), "process " + std::to_string(getpid()) + " on " + host);
}

// What stands at the claim file's name and is no regular file (a link to
// a file elsewhere, a FIFO) is neither followed nor opened to block: the
// claim is granted without a lock, that name left as it was.
TEST_F(OutputClaimTest, NeverGoesThroughALinkOrIntoAFifoInItsPlace) {
    korvalx::test::TempDir elsewhere;
    const std::string victim = elsewhere / "victim";
    for (const bool fifo : {false, true}) {
        const std::string kind = fifo ? "a FIFO" : "a link";
        {
            const int fd = open(victim.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, "kept", 4), 4);
            close(fd);
        }
        if (fifo) ASSERT_EQ(mkfifo(claim_path(frame()).c_str(), 0600), 0);
        else ASSERT_EQ(symlink(victim.c_str(), claim_path(frame()).c_str()), 0);
        {
            const std::unique_ptr<OutputClaim> claim = OutputClaim::try_take(frame());
            EXPECT_NE(claim, nullptr) << kind;
            EXPECT_EQ(claim_holder(frame()), "") << kind;
        }
        struct stat status {};
        ASSERT_EQ(lstat(claim_path(frame()).c_str(), &status), 0) << kind << " was removed";
        EXPECT_TRUE(fifo ? S_ISFIFO(status.st_mode) : S_ISLNK(status.st_mode)) << kind << " was replaced";
        ASSERT_EQ(stat(victim.c_str(), &status), 0);
        EXPECT_EQ(status.st_size, 4) << "the file " << kind << " points to was written";
        ASSERT_EQ(unlink(claim_path(frame()).c_str()), 0);
    }
}

TEST_F(OutputClaimTest, IsNotMadeForANameTooLongForItsClaimFile) {
    const std::string name = folder_ / (std::string(250, 'n') + ".png");
    EXPECT_EQ(claim_path(name), "");
    EXPECT_NE(OutputClaim::try_take(name), nullptr);
}

} // namespace
} // namespace korvalx::render
