// The simulated roll-back daemon's answers: its three commands over its
// saved state, the refusal of an unentitled peer, and the replies tests ask
// for.

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "platform/backstep/backstep.h"
#include "platform/prefs/prefs.h"
#include "tests/support/test_support.h"

namespace {

using platform::Value;
namespace backstep = platform::backstep;
namespace fs = std::filesystem;

Value command(const char *name) { return Value(Value::Dictionary{{"Command", Value(name)}}); }
std::string statusOf(const Value &reply) { return reply.get("IPCStatus")->stringValue(); }

TEST(Backstep, MigratesOnlyWithWorkAndKeepsTheStatusWord) {
    corvel::testing::TempRoot root;
    auto replies = backstep::answer(command("MigrateAB"), true);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(statusOf(replies[0]), "Complete");
    EXPECT_EQ(backstep::readState().migrations, 0);
    ASSERT_TRUE(backstep::makeWork());
    backstep::answer(command("MigrateAB"), true);
    EXPECT_EQ(backstep::readState().migrations, 1);
    EXPECT_FALSE(fs::exists(root.resolve(backstep::kWorkFile)));

    Value set = command("SetStatus");
    set.set("UINT64Value", Value(static_cast<int64_t>(0x8000000000000002ull)));
    replies = backstep::answer(set, true);
    EXPECT_EQ(*replies[0].get("Results"), Value(int64_t(0)));
    replies = backstep::answer(command("GetStatus"), true);
    EXPECT_EQ(*replies[0].get("Results"), Value(Value::Bytes{0x80, 0, 0, 0, 0, 0, 0, 2}));

    for (const Value &bad : {command("SetStatus"), command("Reboot"), Value(Value::Dictionary{})})
        EXPECT_EQ(statusOf(backstep::answer(bad, true).at(0)), "Error");
    replies = backstep::answer(command("GetStatus"), false);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(statusOf(replies[0]), "PermFail");
}

TEST(Backstep, AMigrationCountAtTheEndOfItsRangeStaysThere) {
    corvel::testing::TempRoot root;
    ASSERT_TRUE(backstep::writeState({.status = 7, .migrations = std::numeric_limits<int64_t>::max()}));
    ASSERT_TRUE(backstep::makeWork());
    auto replies = backstep::answer(command("MigrateAB"), true);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(statusOf(replies[0]), "Complete");
    EXPECT_EQ(backstep::readState().migrations, std::numeric_limits<int64_t>::max());
    EXPECT_EQ(backstep::readState().status, 7u);
    EXPECT_FALSE(fs::exists(root.resolve(backstep::kWorkFile)));
}

TEST(Backstep, TestsAskForCallbacksFirstAndAnotherAnswer) {
    corvel::testing::TempRoot root;
    ASSERT_TRUE(platform::prefs::setValue(backstep::kControlDomain, backstep::kCallbacksKey, Value(int64_t(2))));
    auto replies = backstep::answer(command("MigrateAB"), true);
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(statusOf(replies[0]), "Callback");
    EXPECT_EQ(statusOf(replies[1]), "Callback");
    EXPECT_EQ(statusOf(replies[2]), "Complete");
    ASSERT_TRUE(platform::prefs::setValue(backstep::kControlDomain, backstep::kReplyKey, Value("Failed")));
    ASSERT_TRUE(backstep::makeWork());
    replies = backstep::answer(command("MigrateAB"), true);
    EXPECT_EQ(statusOf(replies.back()), "Failed");
    EXPECT_TRUE(fs::exists(root.resolve(backstep::kWorkFile)));
}

}  // namespace
