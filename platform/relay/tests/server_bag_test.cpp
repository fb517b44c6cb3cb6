// The relay's server bag read from its file under the data root, and the
// messaging log channels.

#include <gtest/gtest.h>

#include "platform/paths/paths.h"
#include "platform/relay/messaging_log.h"
#include "platform/relay/server_bag.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace platform::relay;

namespace {

// Makes the parent directory first, as the write needs one to go into. An ASSERT in a helper
// returns from the helper alone: a failed write marks the test as failed, but the calling test
// still runs on to its next line.
void writeBag(int64_t type, const Value &bag) {
    const std::string path = RLYServerBag::pathForBagType(type);
    paths::makeDirectories(path.substr(0, path.rfind('/')));
    ASSERT_TRUE(plist::writeFileAtomically(path, bag, plist::Format::Xml));
}

class ServerBagTest : public ::testing::Test {
  protected:
    // The shared bags outlive a single test, so a file left by one test would show up in the next.
    // Both files are removed before each test; the result of the removal is ignored because a file
    // may not be there.
    void SetUp() override {
        corvel::testing::processTempRoot();
        for (int64_t type : {kRLYServerBagTypeMessaging, kRLYServerBagTypeRelay})
            std::remove(RLYServerBag::pathForBagType(type).c_str());
    }
};

// Tries the values just outside the range, 2 and -1, next to the valid 0 and 1. The last line pins
// that asking twice gives the same object.
TEST_F(ServerBagTest, OnlyTheTwoBagTypes) {
    EXPECT_NE(RLYServerBag::sharedInstanceForBagType(0), nullptr);
    EXPECT_NE(RLYServerBag::sharedInstanceForBagType(1), nullptr);
    EXPECT_EQ(RLYServerBag::sharedInstanceForBagType(2), nullptr);
    EXPECT_EQ(RLYServerBag::sharedInstanceForBagType(-1), nullptr);
    EXPECT_EQ(RLYServerBag::sharedInstanceForBagType(0), RLYServerBag::sharedInstanceForBagType(0));
}

// The bag is taken before its file exists and is never fetched again, so each later expectation
// shows the same object following the file by itself.
TEST_F(ServerBagTest, ValuesByKeyAndFollowsItsFile) {
    auto bag = RLYServerBag::sharedInstanceForBagType(kRLYServerBagTypeMessaging);
    EXPECT_FALSE(bag->isLoaded());
    EXPECT_TRUE(bag->objectForKey("do-http-pipelining").isNull());
    EXPECT_FALSE(bag->boolForKey("do-http-pipelining"));
    EXPECT_EQ(bag->integerForKey("max-concurrent-connections"), 0);

    // The timeout is written as a real, 1500.0, to show that integerForKey gives 1500 for it,
    // while the string under "name" gives 0.
    writeBag(0, Value::Dictionary{{"do-http-pipelining", Value(true)},
                                  {"max-concurrent-connections", Value(6)},
                                  {"http-keep-alive-idle-timeout-wifi-millis", Value(1500.0)},
                                  {"name", Value("text")}});
    EXPECT_TRUE(bag->isLoaded());
    EXPECT_TRUE(bag->boolForKey("do-http-pipelining"));
    EXPECT_EQ(bag->integerForKey("max-concurrent-connections"), 6);
    EXPECT_EQ(bag->integerForKey("http-keep-alive-idle-timeout-wifi-millis"), 1500);
    EXPECT_EQ(bag->integerForKey("name"), 0) << "a value of another type reads as absent";
    EXPECT_FALSE(RLYServerBag::sharedInstanceForBagType(1)->boolForKey("do-http-pipelining")) << "bags are apart";

    // The second file lacks the pipelining key, so false here proves that the old contents are
    // replaced as a whole and not merged.
    writeBag(0, Value::Dictionary{{"max-concurrent-connections", Value(2)}});
    EXPECT_EQ(bag->integerForKey("max-concurrent-connections"), 2);
    EXPECT_FALSE(bag->boolForKey("do-http-pipelining"));
}

// Covers two failures: a well-formed list whose root is an array, and bytes that are no list at
// all. Asking for "0" checks that array elements cannot be reached by index.
TEST_F(ServerBagTest, UnreadableBagIsEmpty) {
    auto bag = RLYServerBag::sharedInstanceForBagType(kRLYServerBagTypeRelay);
    writeBag(1, Value::Array{Value(1)});
    EXPECT_FALSE(bag->isLoaded());
    EXPECT_TRUE(bag->objectForKey("0").isNull());
    const std::string path = RLYServerBag::pathForBagType(1);
    ASSERT_TRUE(paths::writeFileWhole(path, "not a property list"));
    EXPECT_FALSE(bag->isLoaded());
    EXPECT_EQ(bag->integerForKey("x"), 0);
}

TEST_F(ServerBagTest, LoggingChannelsFromTheirDomain) {
    const std::string path =
        paths::resolve(std::string("/var/mobile/Library/Preferences/") + kIMLoggingDomain + ".plist");
    paths::makeDirectories(path.substr(0, path.rfind('/')));
    ASSERT_TRUE(plist::writeFileAtomically(
        path, Value::Dictionary{{"TimingLogs", Value(true)}, {"Other", Value(false)}}, plist::Format::Binary));
    // Of the three channels only the one set to true logs; false and absent read alike.
    IMReloadLoggingSettings();
    EXPECT_TRUE(IMShouldLog("TimingLogs"));
    EXPECT_FALSE(IMShouldLog("Other"));
    EXPECT_FALSE(IMShouldLog("Absent"));
    std::remove(path.c_str());
    EXPECT_TRUE(IMShouldLog("TimingLogs")) << "kept until read again";
    // With the file gone, reading again turns the channel off, which also leaves it off for later
    // tests in this process.
    IMReloadLoggingSettings();
    EXPECT_FALSE(IMShouldLog("TimingLogs"));
}

}  // namespace
