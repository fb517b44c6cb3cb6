#include "accounts/agent/account_db.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "platform/dispatch/clock.h"
#include "platform/ipc/lifecycle.h"
#include "platform/log/log.h"
#include "platform/prefs/prefs.h"
#include "platform/prefs/prefs_multiple.h"
#include "tests/support/test_support.h"

namespace {

using namespace accounts;
using platform::Value;

class AccountDBTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::log::setStderrEnabled(false);
        __OvrinIDDBFlush();
        __OvrinIDDBSetPersistent(true);
        __OvrinIDDBUnloadForTesting();
    }
    void TearDown() override {
        __OvrinIDDBFlush();
        __OvrinIDDBUnloadForTesting();
        platform::log::setStderrEnabled(true);
    }
    void store(const char *key, Value value) {
        ASSERT_TRUE(platform::prefs::setValue(kOvrinIDDBDefaultDomain, key, std::move(value)));
    }
    Value stored(const char *key) { return platform::prefs::copyValue(kOvrinIDDBDefaultDomain, key); }
    static Value account(Value::Dictionary extra = {}) {
        extra["FirstName"] = Value("A");
        return Value(std::move(extra));
    }
    corvel::testing::TempRoot root;
};

TEST_F(AccountDBTest, OldOrMissingVersionResetsTheDomain) {
    struct Case {
        std::optional<Value> version;
        bool keeps;
    } cases[] = {{Value(99), false}, {std::nullopt, false}, {Value("100"), false}, {Value(100), true}};
    for (const auto &c : cases) {
        __OvrinIDDBUnloadForTesting();
        ASSERT_TRUE(platform::prefs::setMultiple(kOvrinIDDBDefaultDomain, {}, platform::prefs::copyKeyList(kOvrinIDDBDefaultDomain)));
        if (c.version) store(kOvrinIDDBVersionKey, *c.version);
        store(kOvrinIDDBCreationDateKey, Value(Value::Date{1}));
        store(kOvrinIDDBAccountsKey, Value(Value::Dictionary{{"a@example.com", account()}, {"bad", Value(3)}}));
        Value::Dictionary contents;
        ASSERT_TRUE(__OvrinIDDBCopyContents(&contents));
        EXPECT_EQ(__OvrinIDDBAccounts().contains("a@example.com"), c.keeps);
        EXPECT_FALSE(__OvrinIDDBAccounts().contains("bad"));
        EXPECT_EQ(stored(kOvrinIDDBVersionKey).intValue(), 100);
        EXPECT_EQ(stored(kOvrinIDDBCreationDateKey).asDate()->secondsSinceReference > 1, !c.keeps);
        EXPECT_EQ(stored(kOvrinIDDBAccessorVersionsKey), Value(Value::Array{Value(822.1)}));
    }
}

TEST_F(AccountDBTest, MigrationFromVersion500GivesUUIDs) {
    store(kOvrinIDDBVersionKey, Value(100));
    store(kOvrinIDDBAccountsKey, Value(Value::Dictionary{{"One@Example.com", account()}, {"two@example.com", account()}}));
    store(kOvrinIDDBAccessorVersionsKey, Value(Value::Array{Value(500.0)}));
    __OvrinIDDBLoadOnce();
    std::string user = __OvrinIDDBMetaInfo().at(kOvrinIDMetaUserUUIDKey).stringValue();
    ASSERT_TRUE(Value::Uuid::fromString(user));
    for (const auto &[name, record] : __OvrinIDDBAccounts()) {
        EXPECT_TRUE(record.get(kOvrinIDAccountUUIDKey)->isString()) << name;
        EXPECT_EQ(record.get(kOvrinIDAccountStableUUIDKey)->stringValue(), __OvrinIDDBStableUUID(name, user).string());
    }
    EXPECT_EQ(stored(kOvrinIDDBAccessorVersionsKey), Value(Value::Array{Value(500.0), Value(822.1)}));
    Value saved = stored(kOvrinIDDBAccountsKey);
    EXPECT_TRUE(saved.get("two@example.com")->contains(kOvrinIDAccountStableUUIDKey));
    EXPECT_EQ(stored(kOvrinIDDBMetaInfoKey).get(kOvrinIDMetaUserUUIDKey)->stringValue(), user);
}

TEST_F(AccountDBTest, StableUUIDFoldsTheDigestOfTheLowerCasedName) {
    Value::Uuid a = __OvrinIDDBStableUUID("Name@Example.com", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    Value::Uuid b = __OvrinIDDBStableUUID("name@example.com", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(a.string(), b.string());
    Bytes digest = *copySHA256OfString("name@example.comE621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(a.bytes[i], digest[2 * i] ^ digest[2 * i + 1]);
}

TEST_F(AccountDBTest, VeryOldAccessorMarksDirtyAndCutsTheList) {
    store(kOvrinIDDBVersionKey, Value(100));
    store(kOvrinIDDBAccountsKey,
          Value(Value::Dictionary{{"a@example.com", account({{"Certificate", Value(1)}, {"PrivateKey", Value(2)}})}}));
    store(kOvrinIDDBAccessorVersionsKey, Value(Value::Array{Value(822.1), Value(400.0), Value(300.0)}));
    __OvrinIDDBLoadOnce();
    const Value &record = __OvrinIDDBAccounts().at("a@example.com");
    EXPECT_TRUE(record.get(kOvrinIDDirtyKey)->boolValue());
    EXPECT_FALSE(record.contains("Certificate"));
    EXPECT_FALSE(record.contains("PrivateKey"));
    EXPECT_EQ(stored(kOvrinIDDBAccessorVersionsKey), Value(Value::Array{Value(822.1), Value(400.0)}));
}

TEST_F(AccountDBTest, SavesWithinTheDelayShareOneSynchronisation) {
    __OvrinIDDBLoadOnce();
    __OvrinIDDBFlush();  // the load's own save
    auto clock = platform::dispatch::TestClock::install();
    int64_t before = platform::ipc::openTransactionCount();
    auto semaphore = std::make_shared<SchedulerSemaphore>(0);
    __OvrinIDDBSetChangeSemaphore(semaphore);
    __OvrinIDDBQueue()->sync([] {
        __OvrinIDDBAccounts()["a@example.com"] = Value(Value::Dictionary{{"HashedPassword", Value("secret")}});
        __OvrinIDDBSave(true, false, false, true);
        __OvrinIDDBSave(false, false, true, false);
    });
    EXPECT_TRUE(semaphore->try_acquire());
    EXPECT_FALSE(semaphore->try_acquire());
    EXPECT_EQ(platform::ipc::openTransactionCount(), before + 1);
    EXPECT_TRUE(stored(kOvrinIDDBAccountsKey).contains("a@example.com"));
    EXPECT_FALSE(stored(kOvrinIDDBAccountsKey).get("a@example.com")->contains("HashedPassword"))
        << "passwords never reach the domain file";
    clock->advance(std::chrono::seconds(3));
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return platform::ipc::openTransactionCount() == before; }));

    __OvrinIDDBQueue()->sync([] { __OvrinIDDBSave(false, false, true, false); });
    EXPECT_EQ(platform::ipc::openTransactionCount(), before + 1);
    EXPECT_TRUE(__OvrinIDDBFlush());
    EXPECT_EQ(platform::ipc::openTransactionCount(), before);
    clock->advance(std::chrono::seconds(3));
    __OvrinIDDBQueue()->sync([] {});
    EXPECT_EQ(platform::ipc::openTransactionCount(), before);
    __OvrinIDDBSetChangeSemaphore(nullptr);
}

TEST_F(AccountDBTest, FailedSaveIsWrittenAgainNextTime) {
    __OvrinIDDBLoadOnce();
    std::string path = platform::prefs::pathForDomain(kOvrinIDDBDefaultDomain);
    std::string lock = path + ".lock";
    std::filesystem::remove(lock);
    std::filesystem::create_directory(lock);  // the write cannot take its lock
    platform::log::MemorySink sink;
    __OvrinIDDBQueue()->sync([] {
        __OvrinIDDBAccounts()["b@example.com"] = Value(Value::Dictionary{});
        __OvrinIDDBSave(true, false, false, false);
    });
    EXPECT_TRUE(sink.contains("Saving the account database failed"));
    std::filesystem::remove(lock);
    __OvrinIDDBQueue()->sync([] { __OvrinIDDBSave(false, false, true, false); });
    EXPECT_TRUE(stored(kOvrinIDDBAccountsKey).contains("b@example.com"));

    // With no save after it, the flush before the agent ends writes it.
    std::filesystem::remove(lock);
    std::filesystem::create_directory(lock);
    __OvrinIDDBQueue()->sync([] {
        __OvrinIDDBCertificates()["qv-c"] = Value(Value::Dictionary{});
        __OvrinIDDBSave(false, true, false, false);
    });
    std::filesystem::remove(lock);
    const int64_t before = platform::ipc::openTransactionCount();
    EXPECT_TRUE(__OvrinIDDBFlush());
    EXPECT_TRUE(stored(kOvrinIDDBAuthCertificatesKey).contains("qv-c"));
    EXPECT_LE(platform::ipc::openTransactionCount(), before) << "the flush leaves no synchronisation pending";
}

TEST_F(AccountDBTest, EffectiveValuesAndCounters) {
    EXPECT_EQ(__OvrinIDDBCopyPreference(std::nullopt, nullptr, kOvrinIDPreExpirationIntervalKey)->realValue(), 129600.0);
    EXPECT_FALSE(__OvrinIDDBCopyPreference(std::nullopt, nullptr, kOvrinIDPreExpirationIntervalKey, Value::Type::String));
    auto url = __OvrinIDDBCopyPreference(std::nullopt, nullptr, kOvrinIDDBServerURLKey);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->stringValue().rfind("https://", 0), 0u);
    EXPECT_TRUE(url->stringValue().ends_with("/dsservices/dsxmlrpc"));

    ASSERT_TRUE(__OvrinIDDBSetMetaInfoValue(std::nullopt, std::string(kOvrinIDPreExpirationIntervalKey), Value(10.0)));
    __OvrinIDDBQueue()->sync([] {
        __OvrinIDDBMetaInfo()["sec"] = Value(Value::Dictionary{{kOvrinIDPreExpirationIntervalKey, Value(20.0)},
                                                               {"AccountValidationInterval", Value("wrong")}});
    });
    Value::Dictionary overrides{{kOvrinIDPreExpirationIntervalKey, Value("not a number")}};
    struct Case {
        std::optional<std::string> section;
        const Value::Dictionary *overrides;
        double expected;
    } cases[] = {{std::nullopt, nullptr, 10.0}, {"sec", nullptr, 20.0}, {"sec", &overrides, 20.0}, {"none", &overrides, 10.0}};
    for (const auto &c : cases) {
        EXPECT_EQ(__OvrinIDDBCopyPreference(c.section, c.overrides, kOvrinIDPreExpirationIntervalKey, Value::Type::Real)
                      ->realValue(),
                  c.expected);
    }
    Value::Dictionary winning{{kOvrinIDPreExpirationIntervalKey, Value(1.0)}};
    EXPECT_EQ(__OvrinIDDBCopyPreference("sec", &winning, kOvrinIDPreExpirationIntervalKey)->realValue(), 1.0);

    EXPECT_FALSE(__OvrinIDDBCopyPreferences(std::nullopt, nullptr));
    ASSERT_TRUE(__OvrinIDDBSetMetaInfoValue(std::nullopt, std::string("DefaultRelaunchInterval"), Value(60)));
    auto prefs = __OvrinIDDBCopyPreferences(std::nullopt, nullptr);
    ASSERT_TRUE(prefs);
    EXPECT_EQ(prefs->size(), 1u);

    const std::string counter = "OvrinIDFindCount";
    ASSERT_TRUE(__OvrinIDDBSetMetaInfoValue(std::nullopt, counter, Value("x")));
    EXPECT_EQ(__OvrinIDDBIncrementCounter(std::nullopt, nullptr, counter, 5), 5);
    EXPECT_EQ(__OvrinIDDBIncrementCounter(std::nullopt, nullptr, counter, 1), 6);
    EXPECT_EQ(__OvrinIDDBIncrementCounter(std::nullopt, nullptr, std::nullopt, 1), 0);
    // A real counter, as the file may hold one, is taken as the integer it
    // truncates to, whatever real it is.
    struct RealCase {
        double stored;
        int64_t expected;
    } reals[] = {{2.9, 3}, {std::nan(""), 1}, {-1e300, INT64_MIN + 1}, {1e300, INT64_MIN}};
    for (const auto &c : reals) {
        ASSERT_TRUE(__OvrinIDDBSetMetaInfoValue(std::nullopt, counter, Value(c.stored)));
        EXPECT_EQ(__OvrinIDDBIncrementCounter(std::nullopt, nullptr, counter, 1), c.expected) << c.stored;
    }
    EXPECT_FALSE(__OvrinIDDBSetMetaInfoValue(std::nullopt, std::nullopt, Value(1)));
    ASSERT_TRUE(__OvrinIDDBSetMetaInfoValue(std::nullopt, counter, std::nullopt));
    __OvrinIDDBFlush();
    EXPECT_FALSE(stored(kOvrinIDDBMetaInfoKey).contains(counter));
}

TEST_F(AccountDBTest, WithoutPersistenceNothingIsReadOrWritten) {
    store(kOvrinIDDBVersionKey, Value(100));
    store(kOvrinIDDBAccountsKey, Value(Value::Dictionary{{"a@example.com", account()}}));
    __OvrinIDDBSetPersistent(false);
    std::string path = platform::prefs::pathForDomain(kOvrinIDDBDefaultDomain);
    auto before = std::filesystem::last_write_time(path);
    Value::Dictionary contents;
    ASSERT_TRUE(__OvrinIDDBCopyContents(&contents));
    EXPECT_TRUE(contents.contains("Certificates"));
    EXPECT_TRUE(contents.at(kOvrinIDDBAccountsKey).asDictionary()->empty());
    ASSERT_TRUE(__OvrinIDDBSetMetaInfoValue(std::nullopt, std::string("UserUUID"), Value("u")));
    EXPECT_EQ(std::filesystem::last_write_time(path), before);
    EXPECT_FALSE(stored(kOvrinIDDBMetaInfoKey).contains("UserUUID"));
    __OvrinIDDBSetPersistent(true);
}

TEST_F(AccountDBTest, SwitchingPersistenceBeforeTheLoadKeepsTheDomain) {
    store(kOvrinIDDBVersionKey, Value(100));
    store(kOvrinIDDBAccountsKey, Value(Value::Dictionary{{"a@example.com", account()}}));
    __OvrinIDDBSetPersistent(false);
    __OvrinIDDBSetPersistent(true);
    EXPECT_TRUE(stored(kOvrinIDDBAccountsKey).contains("a@example.com"));
    __OvrinIDDBLoadOnce();
    EXPECT_TRUE(__OvrinIDDBAccounts().contains("a@example.com"));
}

TEST(AccountDBDomainTest, OnlyValidDomainNames) {
    EXPECT_FALSE(__OvrinIDDBSetDomain(std::string("../etc/passwd")));
    EXPECT_EQ(__OvrinIDDBDomain(), kOvrinIDDBDefaultDomain);
    EXPECT_TRUE(__OvrinIDDBSetDomain(std::string("com.example.other")));
    EXPECT_EQ(__OvrinIDDBDomain(), "com.example.other");
    EXPECT_TRUE(__OvrinIDDBSetDomain(std::nullopt));
    EXPECT_EQ(__OvrinIDDBDomain(), kOvrinIDDBDefaultDomain);
}

}  // namespace
