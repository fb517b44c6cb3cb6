#include "platform/accounts/follow_up.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "platform/paths/paths.h"
#include "tests/support/file_modes_hold.h"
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

// A list that is there but cannot be read is not taken for an empty one: a
// post is refused and the pending follow-ups stay.
TEST(FollowUpTest, APostToAListThatCannotBeReadIsRefusedAndTheListKept) {
    corvel::testing::TempRoot root;
    ASSERT_TRUE(FollowUpController::postFollowUp("one"));
    ASSERT_TRUE(FollowUpController::postFollowUp("two"));
    const std::string path = root.resolve(kFollowUpStorePath);
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    {
        corvel::testing::FileModesHold hold;
        EXPECT_FALSE(FollowUpController::postFollowUp("three"));
        EXPECT_TRUE(FollowUpController::pendingFollowUps().empty());
    }
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    EXPECT_EQ(FollowUpController::pendingFollowUps(), (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace platform::accounts
