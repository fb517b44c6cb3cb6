#include "platform/appregistry/demoted_restore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <memory>

#include "platform/paths/paths.h"
#include "tests/support/file_modes_hold.h"
#include "tests/support/test_support.h"

namespace platform::appregistry {
namespace {

// The restore's error, once its completion has run.
std::optional<Error> restore(const std::string &bundleID) {
    auto done = std::make_shared<std::promise<std::optional<Error>>>();
    auto answer = done->get_future();
    restoreDemotedApplication(bundleID, Value(), [done](const std::optional<Error> &error) { done->set_value(error); });
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return answer.get();
}

// A record that is there but cannot be read is not taken for an empty one:
// restores, failures and holds are refused, and what it holds stays.
TEST(DemotedRestoreTest, ARecordThatCannotBeReadTakesNoChangeAndStays) {
    corvel::testing::TempRoot root;
    ASSERT_TRUE(setDemotedRestoreFailure("com.example.failing", std::string("no room")));
    EXPECT_FALSE(restore("com.example.road"));
    const std::string file = paths::resolve(kDemotedRestoreRecord);
    ASSERT_EQ(::chmod(file.c_str(), 0), 0);
    {
        corvel::testing::FileModesHold hold;
        auto error = restore("com.example.lane");
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), 2);
        EXPECT_FALSE(setDemotedRestoreFailure("com.example.failing", std::nullopt));
        EXPECT_FALSE(holdDemotedRestore("com.example.held"));
    }
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    EXPECT_EQ(restoredDemotedApplications(), std::vector<std::string>{"com.example.road"});
    auto error = restore("com.example.failing");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 1);
}

}  // namespace
}  // namespace platform::appregistry
