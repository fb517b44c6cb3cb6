#include "platform/accounts/follow_up.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "tests/support/test_support.h"

namespace platform::accounts {
namespace {

// Posting and dismissing both rewrite the one list; a follow-up posted
// while others are dismissed on the controller's queue is still kept.
TEST(FollowUpTest, APostMadeWhileOthersAreDismissedIsKept) {
    corvel::testing::TempRoot root;
    constexpr int kCount = 60;
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(FollowUpController::postFollowUp("old." + std::to_string(i)));

    FollowUpController controller;
    std::mutex mutex;
    std::condition_variable cv;
    int dismissed = 0;
    for (int i = 0; i < kCount; ++i)
        controller.dismissFollowUpWithIdentifierCompletion("old." + std::to_string(i), [&](bool ok, const Error &) {
            EXPECT_TRUE(ok);
            std::lock_guard lock(mutex);
            ++dismissed;
            cv.notify_all();
        });
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(FollowUpController::postFollowUp("new." + std::to_string(i)));
    {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return dismissed == kCount; });
    }

    std::vector<std::string> expected;
    for (int i = 0; i < kCount; ++i) expected.push_back("new." + std::to_string(i));
    auto pending = FollowUpController::pendingFollowUps();
    std::sort(pending.begin(), pending.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(pending, expected);
}

}  // namespace
}  // namespace platform::accounts
