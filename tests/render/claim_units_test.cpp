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

TEST_F(OutputClaimTest, IsNotMadeForANameTooLongForItsClaimFile) {
    const std::string name = folder_ / (std::string(250, 'n') + ".png");
    EXPECT_EQ(claim_path(name), "");
    EXPECT_NE(OutputClaim::try_take(name), nullptr);
}

} // namespace
} // namespace korvalx::render
