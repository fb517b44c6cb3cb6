/*
 * Checks the granting limit through the test cap, and the two error codes through a path that does
 * not exist and a responder that stays silent.
 */
#include "platform/freespace/free_space.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

using namespace platform;
using namespace std::chrono_literals;

class FreeSpaceTest : public ::testing::Test {
  protected:
    // Cap and responder outlive the fixture, being process-wide, so they are put back for the
    // tests that follow.
    void TearDown() override {
        freespace::setTestCap(std::nullopt);
        freespace::setResponderForTesting(nullptr);
    }
    corvel::testing::TempRoot root_;
};

TEST_F(FreeSpaceTest, TheCapDecidesWhatIsGranted) {
    auto real = freespace::availableBytes();
    ASSERT_TRUE(real);
    // The cap only lowers the figure, so the exact values below need more than 4096 bytes really
    // free.
    ASSERT_GT(*real, 4096u);
    freespace::setTestCap(4096);
    EXPECT_EQ(freespace::availableBytes(), 4096u);
    auto yes = freespace::requestAvailableSpaceSync(4096, {}, 0, 5s);
    ASSERT_TRUE(yes);
    EXPECT_TRUE(yes->granted);
    // One byte over the cap: a refusal is still an answer, not an error.
    auto no = freespace::requestAvailableSpaceSync(4097, {}, 0, 5s);
    ASSERT_TRUE(no);
    EXPECT_FALSE(no->granted);
    EXPECT_EQ(no->availableBytes, 4096u);
}

TEST_F(FreeSpaceTest, AMissingVolumeAndASilentServiceAreErrors) {
    Error error;
    EXPECT_FALSE(freespace::requestAvailableSpaceSync(1, root_.path() + "/nowhere", 0, 5s, &error));
    EXPECT_EQ(error.code(), freespace::kErrorVolume);

    // Drops the completion uncalled, so the wait below ends by its 50 ms time-out.
    freespace::setResponderForTesting([](uint64_t, const std::string &, freespace::Completion) {});
    EXPECT_FALSE(freespace::requestAvailableSpaceSync(1, {}, 0, 50ms, &error));
    EXPECT_EQ(error.code(), freespace::kErrorTimedOut);
}

}  // namespace
