#include <gtest/gtest.h>

#include <atomic>

#include "platform/activitysharing/sharing.h"
#include "tests/support/test_support.h"

namespace as = platform::activitysharing;

namespace {

struct Result {
    std::atomic<int> calls{0};
    std::atomic<bool> success{false};
    platform::runtime::Id error;
};

void push(as::ASClient &client, Result &r) {
    client.pushFakeActivityDataToAllFriendsWithCompletion([&r](bool ok, const platform::runtime::Id &e) {
        r.error = e;
        r.success = ok;
        ++r.calls;
    });
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return r.calls.load() == 1; }));
}

TEST(SharingClient, AFakePushReachesTestFriendsOnly) {
    corvel::testing::TempRoot root;
    auto client = std::make_shared<as::ASClient>();
    client->initWithHealthStore(nullptr);
    Result none;
    push(*client, none);
    EXPECT_FALSE(none.success) << "nobody to push to";

    ASSERT_TRUE(as::addFriend({"ana", "Ana", false}));
    ASSERT_TRUE(as::addFriend({"tester-1", "Tester", true}));
    Result r;
    push(*client, r);
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.error, nullptr);
    EXPECT_TRUE(as::snapshotsSentTo("ana").empty()) << "a real friend gets no made-up activity";
    auto sent = as::snapshotsSentTo("tester-1");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].fake);
    EXPECT_EQ(as::friends().size(), 2u);
}

}  // namespace
