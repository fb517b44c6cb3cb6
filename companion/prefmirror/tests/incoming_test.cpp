// Values from the phone under the bundles' rules, the two-way timestamp
// cache they are judged by, the stash before first unlock, and how outgoing
// messages are addressed.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include <sqlite3.h>

#include "companion/prefmirror/tps_incoming.h"
#include "companion/prefmirror/tps_send.h"
#include "companion/prefmirror/tps_setting_accessor.h"
#include "companion/prefmirror/tps_timestamp_cache.h"
#include "platform/appregistry/app_registry.h"
#include "platform/ipc/listener.h"
#include "platform/log/log.h"
#include "platform/prefs/prefs.h"
#include "platform/relay/relay_constants.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

using namespace companion;
using platform::Value;

namespace {

TEST(TPSSend, QueueOneIdentifiers) {
    EXPECT_EQ(TPSQueueOneIdentifierForUserDefaults("d", {"b", "a", "b"}), "UserDefaults/d|a|b");
    EXPECT_EQ(TPSQueueOneIdentifierForUserDefaultsBackup(std::nullopt, "d", {"k"}), "UserDefaultsBackup/|d|k");
    EXPECT_EQ(TPSQueueOneIdentifierForUserDefaultsBackup("c", "d", {"k", "j"}), "UserDefaultsBackup/c|d|j|k");
    EXPECT_EQ(TPSQueueOneIdentifierForFileBackup("/var//mobile/./f"), "FileBackup//var/mobile/f");
}

TEST(TPSSend, OptionsAndPriorityByType) {
    namespace r = platform::relay;
    struct Case {
        int64_t type;
        bool urgent, cloud;
        int64_t priority;
        bool bypass, nonWaking;
    };
    const Case cases[] = {
        {0, false, false, 200, true, true}, {1, false, true, 200, true, true}, {0, true, false, 300, true, false},
        {2, false, false, 100, false, false}, {3, false, false, 100, false, false}, {2, true, false, 300, false, false},
    };
    for (const auto &c : cases) {
        Value o = TPSSendOptionsForMessageType(c.type, 30, c.type == 0 ? std::optional<std::string>("q") : std::nullopt,
                                               c.urgent, c.cloud);
        EXPECT_EQ(TPSPriorityForMessageType(c.type, c.urgent), c.priority) << c.type;
        EXPECT_EQ(o.get(r::RLYSendMessageOptionBypassPairenKey)->boolValue(), c.bypass) << c.type;
        EXPECT_EQ(o.get(r::RLYSendMessageOptionNonWakingKey)->boolValue(), c.nonWaking) << c.type;
        EXPECT_FALSE(o.get(r::RLYSendMessageOptionEnforceRemoteTimeoutsKey)->boolValue());
        EXPECT_EQ(o.get(r::RLYSendMessageOptionTimeoutKey)->realValue(), 30);
        EXPECT_EQ(o.contains(r::RLYSendMessageOptionQueueOneIdentifierKey), c.type == 0) << c.type;
        EXPECT_EQ(o.contains(r::RLYSendMessageOptionAllowCloudDeliveryKey), c.cloud) << c.type;
    }
    EXPECT_EQ(TPSResourceSendOptions(5, "FileBackup//f").size(), 2u);
}

class TPSIncomingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string dir = root_.path() + "/bundles/test.bundle";
        std::filesystem::create_directories(dir);
        auto entry = [](const char *domain, const char *action, Value::Array keys, Value::Dictionary extra) {
            Value e(std::move(extra));
            e.set("TPSDefaultsDomain", Value(domain));
            e.set("TPSAction", Value(action));
            e.set("TPSDefaultsKeys", Value(std::move(keys)));
            return e;
        };
        Value info = Value::dictionary();
        info.set("CFBundleIdentifier", Value("com.example.test"));
        info.set("TPSDomains",
                 Value(Value::Array{
                     entry("d", "TwoWaySync", {Value("tw")}, {{"TPSChangeNotificationName", Value("n.shared")}}),
                     entry("d", "Whitelist", {Value("a"), Value("b")}, {{"TPSChangeNotificationName", Value("n.shared")}}),
                     entry("c", "Whitelist", {Value("k")}, {{"TPSContainer", Value("com.example.app")}}),
                 }));
        ASSERT_TRUE(platform::plist::writeFileAtomically(dir + "/Info.plist", info, platform::plist::Format::Xml));
        settings_.loadSettingsBundlesFromDirectory(root_.path() + "/bundles");
        database_ = TPSDatabase::createWithPath(root_.path() + "/db/database.db");
        std::filesystem::create_directories(cacheDir_);
    }
    TPSIncomingValues incoming() {
        TPSIncomingValues::Environment env;
        env.settings = &settings_;
        env.database = database_;
        env.unlockedSinceBoot = [this] { return unlocked_; };
        env.cacheDirectory = [this] { return std::optional<std::string>(cacheDir_); };
        env.now = [this] { return now_; };
        env.post = [this](const std::string &n) { posted_.push_back(n); };
        return TPSIncomingValues(env);
    }
    static std::shared_ptr<TPSUserDefaultsMsgKey> key(const std::string &name, const std::optional<Value> &value,
                                                      bool twoWay = false) {
        auto k = std::make_shared<TPSUserDefaultsMsgKey>();
        k->setKey(name);
        if (value) k->setValue(TPSSettingAccessor::serializeObjectError(*value));
        if (twoWay) k->setTwoWaySync(true);
        return k;
    }
    std::optional<double> cachedTime(const std::string &k) {
        auto cache = TPSTimestampCache(cacheDir_).readCacheFromDiskForDomain("d");
        if (!cache || !cache->get(k)) return std::nullopt;
        const Value *t = cache->get(k)->get("timestamp");
        return t ? std::optional(t->realValue()) : std::nullopt;
    }

    corvel::testing::TempRoot root_;
    TPSSettings settings_;
    std::shared_ptr<TPSDatabase> database_;
    std::string cacheDir_ = root_.path() + "/pairing/TikoPreferencesSync/Cache/";
    int unlocked_ = 1;
    double now_ = 5000;
    std::vector<std::string> posted_;
};

TEST_F(TPSIncomingTest, TwoWayDecisions) {
    struct Case {
        const char *name;
        std::optional<double> cached;
        std::optional<double> incoming;  // the message's timestamp
        bool keyTwoWay;
        bool written;
        std::optional<double> cacheAfter;
    };
    const Case cases[] = {
        {"older cache", 999, 1000, true, true, 1000},
        {"same time", 1000, 1000, true, false, 1000},
        {"newer cache", 1001, 1000, true, false, 1001},
        {"cache in the future", 9999, 10, true, true, 10},
        // A time that is no number would otherwise outweigh every later one.
        {"cache not a time", std::numeric_limits<double>::quiet_NaN(), 1000, true, true, 1000},
        {"no cache entry", std::nullopt, 1000, true, true, 1000},
        {"no timestamp", 999, std::nullopt, true, true, 999},
        {"key not marked two-way", 999, 1000, false, true, 999},
    };
    for (const auto &c : cases) {
        platform::prefs::setValue("d", "tw", Value("old"));
        TPSTimestampCache(cacheDir_).deleteCacheForDomain("d");
        if (c.cached) TPSTimestampCache(cacheDir_).updateCacheForDomainKeysTwoWaySyncTimestamp("d", {"tw"}, *c.cached);
        TPSUserDefaultsMsg m;
        m.setDomain("d");
        if (c.incoming) m.setTimestamp(*c.incoming);
        m.addKey(key("tw", Value("new"), c.keyTwoWay));
        posted_.clear();
        incoming().handleUnserializedUserDefaultsMsg(m);
        platform::prefs::synchronize("d");
        EXPECT_EQ(platform::prefs::copyValue("d", "tw"), Value(c.written ? "new" : "old")) << c.name;
        EXPECT_EQ(posted_.size(), c.written ? 1u : 0u) << c.name;
        EXPECT_EQ(cachedTime("tw"), c.cacheAfter) << c.name;
    }
}

TEST_F(TPSIncomingTest, UnchangedValuesAreNotWrittenButTheirTimeIsKept) {
    platform::prefs::setValue("d", "tw", Value("same"));
    TPSUserDefaultsMsg m;
    m.setDomain("d");
    m.setTimestamp(1000);
    m.addKey(key("tw", Value("same"), true));
    incoming().handleUnserializedUserDefaultsMsg(m);
    EXPECT_TRUE(posted_.empty());
    EXPECT_EQ(cachedTime("tw"), 1000);
}

TEST_F(TPSIncomingTest, UndeclaredDomainsAndKeysAreDroppedAndNamesPostedOnce) {
    platform::log::MemorySink sink;
    TPSUserDefaultsMsg other;
    other.setDomain("undeclared");
    other.addKey(key("a", Value(1)));
    incoming().handleUnserializedUserDefaultsMsg(other);
    EXPECT_TRUE(platform::prefs::copyAll("undeclared").empty());
    EXPECT_TRUE(sink.contains("Domain (undeclared) not whitelisted; dropping incoming message"));

    platform::prefs::setValue("d", "b", Value(1));
    TPSUserDefaultsMsg m;
    m.setDomain("d");
    m.addKey(key("a", Value(1)));
    m.addKey(key("z", Value(1)));
    m.addKey(key("b", std::nullopt));
    incoming().handleUnserializedUserDefaultsMsg(m);
    EXPECT_EQ(platform::prefs::copyValue("d", "a"), Value(1));
    EXPECT_TRUE(platform::prefs::copyValue("d", "b").isNull());
    EXPECT_TRUE(platform::prefs::copyValue("d", "z").isNull());
    EXPECT_TRUE(sink.contains("Key (z) in domain (d) not whitelisted"));
    EXPECT_EQ(posted_, (std::vector<std::string>{"n.shared"}));
    EXPECT_FALSE(incoming().handleUserDefaultsMsgData(platform::Bytes{0x1a, 0x05}));
}

TEST_F(TPSIncomingTest, ContainerizedValuesWaitInTheStashUntilFirstUnlock) {
    unlocked_ = 0;
    TPSUserDefaultsMsg m;
    m.setDomain("c");
    m.addKey(key("k", Value("v")));
    incoming().handleUnserializedUserDefaultsMsg(m);
    int rows = 0;
    database_->getStashedSettingsSyncDataWithHandler(
        [&](const std::string &, const std::string &, const std::optional<platform::Bytes> &, bool,
            std::optional<double> ts) {
            ++rows;
            EXPECT_FALSE(ts);
        });
    EXPECT_EQ(rows, 1);
    // At first unlock the app is known and the value goes into its container.
    Value::Dictionary e;
    e[platform::appregistry::kInstallEntitlement] = true;
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root_, {{std::filesystem::read_symlink("/proc/self/exe").string(), e}}));
    auto server = platform::appregistry::AppRegistryServer::createWithListener(platform::ipc::Listener::create(
        platform::appregistry::kServiceName, platform::dispatch::Queue::createSerial("test.appregistry")));
    ASSERT_TRUE(server);
    platform::appregistry::ApplicationRecord app{"com.example.app", "App", {}, {}};
    app.dataContainer = "/var/mobile/Containers/Data/Application/app";
    ASSERT_TRUE(platform::appregistry::installApplication(app));
    unlocked_ = 1;
    incoming().applyStashedSettingsSyncMessages();
    server->cancel();
    EXPECT_EQ(platform::prefs::copyValueInContainer("c", app.dataContainer, "k"), Value("v"));
    rows = 0;
    database_->getStashedSettingsSyncDataWithHandler(
        [&](const std::string &, const std::string &, const std::optional<platform::Bytes> &, bool,
            std::optional<double>) { ++rows; });
    EXPECT_EQ(rows, 0);
}

TEST_F(TPSIncomingTest, StashedTwoWayValueWithoutTimeIsNotJudgedByACachedOne) {
    TPSTimestampCache(cacheDir_).updateCacheForDomainKeysTwoWaySyncTimestamp("d", {"tw"}, 10);
    database_->stashSettingsSyncDataForDomainKeyIsTwoWaySyncTimestamp(TPSSettingAccessor::serializeObjectError(Value(7)),
                                                                      "d", "tw", true, std::nullopt);
    incoming().applyStashedSettingsSyncMessages();
    EXPECT_EQ(platform::prefs::copyValue("d", "tw"), Value(7));
    EXPECT_EQ(cachedTime("tw"), 10);
}

// A stash the store fails to read to its end (a damaged page) is not
// flushed whole: the values past the failure wait for the next replay.
TEST_F(TPSIncomingTest, AStashThatFailsToReadPartWayIsKept) {
    const platform::Bytes small{1, 2, 3};
    database_->stashSettingsSyncDataForDomainKeyIsTwoWaySyncTimestamp(small, "d", "a", false, std::nullopt);
    database_->stashSettingsSyncDataForDomainKeyIsTwoWaySyncTimestamp(small, "d", "b", false, std::nullopt);
    const std::string file = root_.path() + "/db/database.db";
    auto exec = [&](const char *sql) {
        sqlite3 *db = nullptr;
        EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        sqlite3_stmt *st = nullptr;
        int64_t out = -1;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        while (sqlite3_step(st) == SQLITE_ROW) out = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        sqlite3_close(db);
        return out;
    };
    database_.reset();
    exec("PRAGMA wal_checkpoint(TRUNCATE)");
    // The second row's record claims a value longer than the row, as a
    // damaged page leaves it: read, it fails; counted or cleared, it is not read.
    std::string bytes;
    {
        std::ifstream in(file, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Its header: the size, two one-letter texts, a blob of three, the integer 0, null.
    const std::string record("\x06\x0f\x0f\x12\x08\x00" "db\x01\x02\x03", 11);
    const size_t at = bytes.find(record);
    ASSERT_NE(at, std::string::npos);
    bytes[at + 3] = 0x7e;
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    ASSERT_EQ(exec("SELECT count(*) FROM stashed_sync_msgs"), 2);
    database_ = TPSDatabase::createWithPath(file);

    incoming().applyStashedSettingsSyncMessages();
    database_.reset();
    // The value read before the failure was replayed and leaves the stash.
    EXPECT_EQ(exec("SELECT count(*) FROM stashed_sync_msgs"), 1) << "a stash read in part was flushed whole";
}

TEST(TPSTimestampCache, PathsStayInTheFolderAndEmptyCachesAreDeleted) {
    corvel::testing::TempRoot root;
    const std::string dir = root.path() + "/cache/";
    std::filesystem::create_directories(dir);
    TPSTimestampCache cache(dir);
    EXPECT_EQ(*cache.cachePathForDomain("d"), dir + "d");
    EXPECT_FALSE(cache.cachePathForDomain("../d"));
    EXPECT_FALSE(cache.cachePathForDomain(".."));
    EXPECT_FALSE(cache.cachePathForDomain("a/b"));
    EXPECT_FALSE(TPSTimestampCache(std::nullopt).cachePathForDomain("d"));
    cache.updateCacheForDomainKeysTwoWaySyncTimestamp("d", {"k"}, 3);
    EXPECT_TRUE(std::filesystem::exists(dir + "d"));
    EXPECT_TRUE(cache.writeCacheToDiskForDomain(Value::dictionary(), "d"));
    EXPECT_FALSE(std::filesystem::exists(dir + "d"));
    EXPECT_TRUE(cache.deleteCacheForDomain("d"));
    { std::ofstream(dir + "bad") << "junk"; }
    EXPECT_FALSE(cache.readCacheFromDiskForDomain("bad"));
}

}  // namespace
