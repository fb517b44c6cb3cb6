// The persistent identifiers per consent mode: one UUID each, kept in the
// reporting preference domain, the same for every process that asks.

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "platform/prefs/prefs.h"
#include "platform/rtcreporting/rtcreporting.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using platform::Value;
namespace prefs = platform::prefs;
namespace rtc = platform::rtcreporting;

constexpr const char *kDomain = "com.ovrin.rtcreporting";
constexpr const char *kRespectKey = "RTCPersistentIdentifierRespectDNU";
constexpr const char *kOverrideKey = "RTCPersistentIdentifierOverrideDNU";

class PersistentIdentifierTest : public ::testing::Test {
  protected:
    void SetUp() override {
        corvel::testing::processTempRoot();
        ASSERT_TRUE(prefs::removeValue(kDomain, kRespectKey));
        ASSERT_TRUE(prefs::removeValue(kDomain, kOverrideKey));
    }
    static std::string stored(const char *key) {
        const Value value = prefs::copyValue(kDomain, key);
        return value.isString() ? *value.asString() : std::string();
    }
};

TEST_F(PersistentIdentifierTest, EachConsentModeKeepsAUuidOfItsOwn) {
    const std::string respect = rtc::getPersistentIdentifierForDNU(true);
    const std::string override = rtc::getPersistentIdentifierForDNU(false);
    EXPECT_TRUE(Value::Uuid::fromString(respect)) << respect;
    EXPECT_TRUE(Value::Uuid::fromString(override)) << override;
    EXPECT_NE(respect, override);
    EXPECT_EQ(stored(kRespectKey), respect);
    EXPECT_EQ(stored(kOverrideKey), override);
    EXPECT_EQ(rtc::getPersistentIdentifierForDNU(true), respect);
    EXPECT_EQ(rtc::getPersistentIdentifierForDNU(false), override);
}

TEST_F(PersistentIdentifierTest, AStoredUuidIsKeptAndAnythingElseReplaced) {
    const std::string kept = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
    ASSERT_TRUE(prefs::setValue(kDomain, kOverrideKey, Value(kept)));
    EXPECT_EQ(rtc::getPersistentIdentifierForDNU(false), kept);

    for (const Value &bad : {Value(""), Value("not a uuid"), Value(int64_t{7}), Value(Value::Array{Value(kept)})}) {
        ASSERT_TRUE(prefs::setValue(kDomain, kRespectKey, bad));
        const std::string made = rtc::getPersistentIdentifierForDNU(true);
        EXPECT_TRUE(Value::Uuid::fromString(made)) << bad.description();
        EXPECT_EQ(stored(kRespectKey), made) << bad.description();
        EXPECT_EQ(rtc::getPersistentIdentifierForDNU(true), made) << bad.description();
    }
    EXPECT_EQ(stored(kOverrideKey), kept);
}

TEST_F(PersistentIdentifierTest, ProcessesAskingAtOnceAllGetTheFirstStored) {
    constexpr int kPeers = 8;
    const std::string folder = corvel::testing::processTempRoot().path();
    std::vector<ChildProcess> peers;
    for (int i = 0; i < kPeers; ++i)
        peers.push_back(ChildProcess::startWithOutputIn(folder + "/peer-" + std::to_string(i) + ".out",
                                                        IDENTIFIER_PEER_PATH));
    for (auto &peer : peers) {
        const auto status = peer.wait(60s);
        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    }
    const std::string expected = rtc::getPersistentIdentifierForDNU(true) + " " +
                                 rtc::getPersistentIdentifierForDNU(false) + "\n";
    for (int i = 0; i < kPeers; ++i)
        EXPECT_EQ(corvel::testing::readFile(folder + "/peer-" + std::to_string(i) + ".out"), expected) << i;
}

}  // namespace
