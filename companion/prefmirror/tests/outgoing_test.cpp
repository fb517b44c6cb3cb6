// Preference values leaving for the phone through a send hook in place of
// the relay: what each message carries, what the store keeps of it, and
// the answer to each send outcome.

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "companion/prefmirror/tps_incoming.h"
#include "companion/prefmirror/tps_outgoing.h"
#include "platform/log/log.h"
#include "companion/prefmirror/tps_send.h"
#include "companion/prefmirror/tps_setting_accessor.h"
#include "companion/prefmirror/tps_timestamp_cache.h"
#include "platform/prefs/prefs.h"
#include "platform/relay/relay_errors.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

using namespace companion;
using platform::Value;
using KeySet = std::set<std::string>;

namespace {

struct Sent {
    TPSUserDefaultsMsg message;
    TPSUserDefaultsBackupMsg backup;
    bool isBackup = false;
    std::string queueOne, identifier;
    bool cloud;
};

class TPSOutgoingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string dir = root_.path() + "/bundles/test.bundle";
        std::filesystem::create_directories(dir);
        auto entry = [](const char *action, Value::Array keys, Value::Dictionary extra = {}) {
            Value e(std::move(extra));
            e.set("TPSDefaultsDomain", Value("d"));
            e.set("TPSAction", Value(action));
            e.set("TPSDefaultsKeys", Value(std::move(keys)));
            return e;
        };
        Value prefixed = entry("OneWaySync", {});
        prefixed.set("TPSDefaultsKeyPrefixes", Value(Value::Array{Value("p.")}));
        auto backup = [](Value::Array keys, const char *note, std::optional<const char *> container) {
            Value e = Value::dictionary();
            e.set("TPSDefaultsDomain", Value("bk"));
            e.set("TPSAction", Value("Backup"));
            e.set("TPSDefaultsKeys", Value(std::move(keys)));
            e.set("TPSChangeNotificationName", Value(note));
            if (container) e.set("TPSContainer", Value(*container));
            return e;
        };
        Value info = Value::dictionary();
        info.set("CFBundleIdentifier", Value("com.example.test"));
        info.set("TPSDomains", Value(Value::Array{entry("OneWaySync", {Value("a")}), entry("TwoWaySync", {Value("b")}),
                                                  entry("OneWaySync", {Value("c")}, {{"TPSCloudEnabled", Value(1)}}),
                                                  prefixed, backup({Value("k1"), Value("k3")}, "n1", std::nullopt),
                                                  backup({Value("k3")}, "n2", std::nullopt),
                                                  backup({Value("k1")}, "n1", "com.example.app")}));
        ASSERT_TRUE(platform::plist::writeFileAtomically(dir + "/Info.plist", info, platform::plist::Format::Xml));
        settings_.loadSettingsBundlesFromDirectory(root_.path() + "/bundles");
        database_ = TPSDatabase::createWithPath(root_.path() + "/db/database.db");
        std::filesystem::create_directories(cacheDir_);
        for (const char *k : {"a", "b", "c", "p.1", "p.2", "other"}) platform::prefs::setValue("d", k, Value(k));
    }
    TPSOutgoing outgoing() {
        TPSOutgoing::Environment env;
        env.settings = &settings_;
        env.database = database_;
        env.unlockedSinceBoot = [this] { return unlocked_; };
        env.cacheDirectory = [this] { return std::optional<std::string>(cacheDir_); };
        env.now = [] { return 1000.0; };
        env.send = [this](const platform::Bytes &payload, int64_t type, const std::optional<std::string> &queueOne,
                          std::string *identifier, bool cloud) -> std::optional<platform::Error> {
            if (refuse_) return platform::Error::make(platform::relay::RLYErrorDomain, 1, "refused");
            Sent s;
            if (type == kTPSWireTypeUserDefaultsBackup) {
                EXPECT_TRUE(s.backup.readFromData(payload));
                s.isBackup = true;
            } else {
                EXPECT_EQ(type, kTPSWireTypeUserDefaults);
                EXPECT_TRUE(s.message.readFromData(payload));
            }
            s.queueOne = queueOne.value_or("");
            s.identifier = "m" + std::to_string(sent_.size());
            s.cloud = cloud;
            if (identifier) *identifier = s.identifier;
            sent_.push_back(std::move(s));
            return std::nullopt;
        };
        env.armPurgeTimer = [this](int64_t delay, int64_t leeway) { timers_.push_back({delay, leeway}); };
        env.purgeRetryDelay = [] { return int64_t{2'000'000'000}; };
        return TPSOutgoing(env);
    }
    std::map<std::string, KeySet> detached() {
        std::map<std::string, KeySet> out;
        database_->getSettingsSyncDataForMessageHandler(
            std::nullopt, [&](const std::string &d, const KeySet &k, bool) { out[d] = k; });
        return out;
    }
    KeySet rowsOf(const std::string &id) {
        KeySet out;
        database_->getSettingsSyncDataForMessageHandler(
            id, [&](const std::string &, const KeySet &k, bool) { out.insert(k.begin(), k.end()); });
        return out;
    }

    corvel::testing::TempRoot root_;
    TPSSettings settings_;
    std::shared_ptr<TPSDatabase> database_;
    std::string cacheDir_ = root_.path() + "/pairing/Cache/";
    int unlocked_ = 1;
    bool refuse_ = false;
    std::vector<Sent> sent_;
    std::vector<std::pair<int64_t, int64_t>> timers_;
};

TEST_F(TPSOutgoingTest, MirrorSendsOneMessageAndRecordsItsRows) {
    outgoing().mirrorUserDefaultsDomainKeysContainerAppGroupContainerCloudEnabled("d", {"b", "a"}, std::nullopt,
                                                                                  std::nullopt, false);
    ASSERT_EQ(sent_.size(), 1u);
    const auto &m = sent_[0].message;
    EXPECT_EQ(sent_[0].queueOne, "UserDefaults/d|a|b");
    EXPECT_TRUE(m.hasTimestamp());
    EXPECT_EQ(m.timestamp(), 1000.0);
    ASSERT_EQ(m.keysCount(), 2u);
    EXPECT_FALSE(m.keyAtIndex(0)->hasTwoWaySync());
    EXPECT_TRUE(m.keyAtIndex(1)->twoWaySync());
    EXPECT_EQ(TPSSettingAccessor::unserializeObjectError(m.keyAtIndex(0)->value()), Value("a"));
    EXPECT_EQ(rowsOf("m0"), (KeySet{"a", "b"}));
    auto cache = TPSTimestampCache(cacheDir_).readCacheFromDiskForDomain("d");
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->get("b")->get("timestamp")->realValue(), 1000.0);
    EXPECT_FALSE(cache->get("a"));
}

TEST_F(TPSOutgoingTest, RefusedMirrorIsKeptForTheResendPass) {
    refuse_ = true;
    outgoing().mirrorUserDefaultsDomainKeysContainerAppGroupContainerCloudEnabled("d", {"a"}, std::nullopt,
                                                                                  std::nullopt, false);
    EXPECT_EQ(detached(), (std::map<std::string, KeySet>{{"d", {"a"}}}));
    refuse_ = false;
    outgoing().resendMessagesForMessageID(std::nullopt);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_TRUE(detached().empty());
    EXPECT_EQ(rowsOf("m0"), (KeySet{"a"}));
}

TEST_F(TPSOutgoingTest, ContainerizedMirrorBeforeFirstUnlockWaitsInTheStore) {
    unlocked_ = 0;
    outgoing().mirrorUserDefaultsDomainKeysContainerAppGroupContainerCloudEnabled("d", {"a", "c"}, "com.example.app",
                                                                                  std::nullopt, false);
    EXPECT_TRUE(sent_.empty());
    EXPECT_EQ(detached(), (std::map<std::string, KeySet>{{"d", {"a", "c"}}}));
}

TEST_F(TPSOutgoingTest, ResendSendsTwoWayKeysAloneWithTheirCachedTime) {
    TPSTimestampCache(cacheDir_).updateCacheForDomainKeysTwoWaySyncTimestamp("d", {"b"}, 500);
    outgoing().sendSettingsInDomainKeysIsInitialSyncCloudEnabled("d", {"a", "b"}, false, false);
    ASSERT_EQ(sent_.size(), 2u);
    const auto &alone = sent_[0].message;
    EXPECT_EQ(alone.keysCount(), 1u);
    EXPECT_EQ(*alone.keyAtIndex(0)->key(), "b");
    EXPECT_EQ(alone.timestamp(), 500);
    EXPECT_FALSE(sent_[1].message.hasTimestamp());
    EXPECT_EQ(*sent_[1].message.keyAtIndex(0)->key(), "a");
    EXPECT_EQ(rowsOf("m0"), (KeySet{"b"}));
    EXPECT_EQ(rowsOf("m1"), (KeySet{"a"}));
}

// A cached time that is no number would have the phone drop the value as
// older than its own: the key is stamped afresh instead.
TEST_F(TPSOutgoingTest, ACachedTimeThatIsNoNumberIsStampedAfresh) {
    TPSTimestampCache(cacheDir_).updateCacheForDomainKeysTwoWaySyncTimestamp(
        "d", {"b"}, std::numeric_limits<double>::quiet_NaN());
    outgoing().sendSettingsInDomainKeysIsInitialSyncCloudEnabled("d", {"b"}, false, false);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].message.timestamp(), 1000.0);
    auto cache = TPSTimestampCache(cacheDir_).readCacheFromDiskForDomain("d");
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->get("b")->get("timestamp")->realValue(), 1000.0);
}

TEST_F(TPSOutgoingTest, FullSyncGroupsByCloudFlagAndExpandsPrefixes) {
    outgoing().startSyncIsInitialSyncSyncType(false, 2);
    std::map<std::pair<bool, std::string>, size_t> messages;
    KeySet keys;
    for (const auto &s : sent_)
        for (const auto &k : s.message.keys()) {
            keys.insert(*k->key());
            ++messages[{s.cloud, s.queueOne}];
        }
    EXPECT_EQ(keys, (KeySet{"a", "b", "c", "p.1", "p.2"}));
    EXPECT_TRUE(messages.count({true, "UserDefaults/d|c"}));
    EXPECT_TRUE(messages.count({false, "UserDefaults/d|b"}));
    sent_.clear();
    outgoing().startSyncIsInitialSyncSyncType(false, 0);
    for (const auto &s : sent_)
        for (const auto &k : s.message.keys()) EXPECT_NE(k->key()->substr(0, 2), "p.");
}

TEST_F(TPSOutgoingTest, SendOutcomes) {
    struct Case {
        const char *name;
        bool success;
        std::optional<int64_t> relayCode;
        bool rowsRemain;     // under any identifier
        size_t resentAtOnce;  // new messages
        size_t timers;
    };
    const Case cases[] = {
        {"success", true, std::nullopt, false, 0, 0},
        {"code 24 counts as delivered", false, 24, false, 0, 0},
        {"code 23 goes again at once", false, 23, true, 1, 0},
        {"other code detaches and arms the timer", false, 5, true, 0, 1},
    };
    for (const auto &c : cases) {
        database_->purgePendingOutgoingMessages();
        sent_.clear();
        timers_.clear();
        outgoing().mirrorUserDefaultsDomainKeysContainerAppGroupContainerCloudEnabled("d", {"a"}, std::nullopt,
                                                                                      std::nullopt, false);
        ASSERT_EQ(sent_.size(), 1u) << c.name;
        std::optional<platform::Error> error;
        if (c.relayCode) error = platform::Error::make(platform::relay::RLYErrorDomain, *c.relayCode, "x");
        outgoing().serviceIdentifierDidSendWithSuccessError("m0", c.success, error);
        EXPECT_EQ(sent_.size() - 1, c.resentAtOnce) << c.name;
        EXPECT_EQ(timers_.size(), c.timers) << c.name;
        const bool remain = !detached().empty() || !rowsOf("m0").empty() || !rowsOf("m1").empty();
        EXPECT_EQ(remain, c.rowsRemain) << c.name;
        int64_t type;
        EXPECT_FALSE(database_->getMessageTypeForMessageID(&type, "m0")) << c.name;
        if (c.resentAtOnce) {
            EXPECT_EQ(rowsOf("m1"), (KeySet{"a"})) << c.name;
        }
    }
    ASSERT_EQ(timers_.size(), 1u);
    EXPECT_EQ(timers_[0], (std::pair<int64_t, int64_t>{2'000'000'000, 200'000'000}));
    // Each failure re-arms the one timer; when it fires every detached row goes.
    outgoing().serviceIdentifierDidSendWithSuccessError("unknown", false, std::nullopt);
    EXPECT_EQ(timers_.size(), 2u);
    sent_.clear();
    outgoing().purgeTimerFired();
    EXPECT_EQ(sent_.size(), 1u);
    EXPECT_TRUE(detached().empty());
    outgoing().resendMessagesForMessageID(std::string("unknown"));
    EXPECT_EQ(sent_.size(), 1u);
}

KeySet backupRows(TPSDatabase &db, const std::optional<std::string> &id) {
    KeySet out;
    db.getSettingsBackupDataForMessageHandler(
        id, [&](const std::optional<std::string> &, const std::string &, const KeySet &k) { out.insert(k.begin(), k.end()); });
    return out;
}

TEST_F(TPSOutgoingTest, PreferenceBackupsSendOnlyDeclaredKeys) {
    platform::log::MemorySink sink;
    platform::prefs::setValue("bk", "k1", Value(1));
    platform::prefs::setValue("bk", "k2", Value(2));
    auto sent = outgoing().sendSettingsBackupInDomainKeysContainerIsInitialSync("bk", {"k1", "k2", "k3"}, std::nullopt,
                                                                                false);
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, (KeySet{"k1", "k3"}));
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_TRUE(sent_[0].isBackup);
    EXPECT_EQ(sent_[0].queueOne, "UserDefaultsBackup/|bk|k1|k3");
    EXPECT_FALSE(sent_[0].backup.hasContainer());
    EXPECT_FALSE(sent_[0].backup.keyAtIndex(1)->hasValue());  // k3 has no value here
    EXPECT_TRUE(sink.contains("<bk, k2> is not backup-able"));
    EXPECT_EQ(backupRows(*database_, "m0"), (KeySet{"k1", "k2", "k3"}));

    EXPECT_FALSE(outgoing().sendSettingsBackupInDomainKeysContainerIsInitialSync("other", {"k"}, std::nullopt, false));
    EXPECT_TRUE(sink.contains("Domain (other) in container ((null)) not whitelisted for backups"));

    unlocked_ = 0;
    sent = outgoing().sendSettingsBackupInDomainKeysContainerIsInitialSync("bk", {"k1"}, "com.example.app", false);
    EXPECT_EQ(*sent, (KeySet{"k1"}));
    EXPECT_EQ(sent_.size(), 1u);
    EXPECT_EQ(backupRows(*database_, std::nullopt), (KeySet{"k1"}));
}

TEST_F(TPSOutgoingTest, RefusedBackupWaitsAndAResendDropsWhatCannotGo) {
    platform::prefs::setValue("bk", "k1", Value(1));
    refuse_ = true;
    auto sent = outgoing().sendSettingsBackupInDomainKeysContainerIsInitialSync("bk", {"k1", "k2"}, std::nullopt, false);
    EXPECT_EQ(*sent, (KeySet{"k1"}));
    EXPECT_EQ(backupRows(*database_, std::nullopt), (KeySet{"k1", "k2"}));
    refuse_ = false;
    outgoing().resendMessagesForMessageID(std::nullopt);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_TRUE(backupRows(*database_, std::nullopt).empty());
    // k2 was never backup-able: the pass forgot it.
    EXPECT_EQ(backupRows(*database_, "m0"), (KeySet{"k1"}));
}

TEST_F(TPSOutgoingTest, RestoreWritesDeclaredKeysAndPostsTheirNamesOnce) {
    std::vector<std::string> posted;
    TPSIncomingValues::Environment env;
    env.settings = &settings_;
    env.post = [&](const std::string &n) { posted.push_back(n); };
    TPSIncomingValues incoming(env);
    platform::prefs::setValue("bk", "k3", Value("old"));
    TPSUserDefaultsBackupMsg m;
    m.setDomain("bk");
    auto add = [&](const char *key, std::optional<Value> v) {
        auto k = std::make_shared<TPSUserDefaultsBackupMsgKey>();
        k->setKey(key);
        if (v) k->setValue(TPSSettingAccessor::serializeObjectError(*v));
        m.addKey(k);
    };
    add("k1", Value(10));
    add("k2", Value(20));
    add("k3", std::nullopt);
    platform::log::MemorySink sink;
    EXPECT_TRUE(incoming.handleUserDefaultsBackupMsgData(m.data()));
    EXPECT_EQ(platform::prefs::copyValue("bk", "k1"), Value(10));
    EXPECT_TRUE(platform::prefs::copyValue("bk", "k2").isNull());
    EXPECT_TRUE(platform::prefs::copyValue("bk", "k3").isNull());
    EXPECT_TRUE(sink.contains("<bk, k2> is not whitelisted for restore"));
    EXPECT_EQ(posted, (std::vector<std::string>{"n1", "n2"}));
    m.setDomain("other");
    EXPECT_TRUE(incoming.handleUserDefaultsBackupMsgData(m.data()));
    EXPECT_TRUE(sink.contains("Domain (other) in container ((null)) not restore-able"));
    EXPECT_FALSE(incoming.handleUserDefaultsBackupMsgData(platform::Bytes{0x1a, 0x04}));
}

}  // namespace
