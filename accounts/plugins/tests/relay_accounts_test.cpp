// RelayAccountWatcher and RelaySigninDelegate against a relay daemon in the
// test's process, which records what its cloud services are asked.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "accounts/plugins/relay_service_defaults.h"
#include "accounts/plugins/relay_signin_delegate.h"
#include "accounts/plugins/rly_account_notification_delegate.h"
#include "platform/accounts/account_types.h"
#include "platform/keychain/tests/test_keychain.h"
#include "platform/log/log.h"
#include "platform/prefs/prefs.h"
#include "platform/relay/relay_constants.h"
#include "platform/relay/rly_cloud_account.h"
#include "platform/relay/server/relay_server.h"
#include "tests/support/test_support.h"

namespace {

namespace pa = platform::accounts;
namespace rly = platform::relay;
namespace kc = platform::keychain;
using platform::Value;
using namespace std::chrono_literals;

class RelayAccountsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        keychain_ = kc::testing::TestKeychain::startForThisProgram(root_, {pa::kCredentialKeychainAccessGroup},
                                                                   {{rly::kRLYCloudAccountsEntitlement, Value(true)}});
        ASSERT_TRUE(keychain_);
        platform::Error error;
        relay_ = rly::server::RelayServer::create({}, &error);
        ASSERT_TRUE(relay_) << error.description();
    }
    void TearDown() override {
        pa::AccountStore::setCompletionDelayForTesting(0ms);
        platform::log::setDebugEnabled(false);
        if (relay_) relay_->cancel();
        keychain_.reset();
    }

    static pa::Account account(const std::string &id, const char *type, const std::string &username) {
        pa::Account a;
        a.identifier = id;
        a.accountTypeIdentifier = type;
        a.username = username;
        return a;
    }
    static pa::Account primary(const std::string &username = "person@example.com") {
        auto a = account("cloud", pa::kAccountTypeIdentifierOvrinAccount, username);
        a.properties["primaryAccount"] = Value(true);
        return a;
    }
    static pa::Account relayAccount(const std::string &id, const std::string &username) {
        auto a = account(id, pa::kAccountTypeIdentifierMessagingRelay, username);
        a.properties[rly::kRLYAuthAccountInfoKey] = Value(Value::Dictionary{{"region", Value("R1")}});
        a.properties[rly::kRLYAuthStatusKey] = Value(int64_t(1));
        a.credential = pa::AccountCredential{};
        a.credential->token = "relay-token-canary";
        return a;
    }
    static std::vector<std::string> ops() {
        std::vector<std::string> out;
        for (const auto &c : rly::RLYRecordedCloudCalls().value_or(Value::Array{}))
            out.push_back(c.get("op")->stringValue());
        return out;
    }
    static Value lastCall() {
        auto calls = rly::RLYRecordedCloudCalls().value_or(Value::Array{});
        return calls.empty() ? Value() : calls.back();
    }
    bool logged(const std::string &text) const {
        for (const auto &r : log_.records())
            if (r.message.find(text) != std::string::npos) return true;
        return false;
    }

    corvel::testing::TempRoot root_;
    platform::log::MemorySink log_;
    std::unique_ptr<kc::testing::TestKeychain> keychain_;
    std::shared_ptr<rly::server::RelayServer> relay_;
};

TEST_F(RelayAccountsTest, WatcherSignsInWithTheRelayAccountOrWaitsForIt) {
    accounts::RLYAccountNotificationDelegate watcher;
    auto drain = [&] { watcher.queue()->sync([] {}); };
    // The relay account is there already (its user name in other letters).
    const auto relay = relayAccount("relay-1", "Person@Example.com");
    ASSERT_TRUE(pa::AccountStore::addAccount(relay));
    ASSERT_TRUE(pa::saveCredentialForAccount(relay, *relay.credential));
    {
        pa::AccountStore store;
        watcher.accountDidChangeWithTypeInStoreOldAccount(primary(), pa::kAccountChangeTypeAdded, store, nullptr);
    }
    EXPECT_FALSE(watcher.setupRequestPending());
    drain();
    ASSERT_EQ(ops(), std::vector<std::string>{"cloudSignIn"});
    Value call = lastCall();
    EXPECT_EQ(call.get("username")->stringValue(), "Person@Example.com");
    EXPECT_TRUE(call.get("hasToken")->boolValue());
    EXPECT_FALSE(call.get("hasPassword")->boolValue());
    EXPECT_EQ(call.get("accountInfo")->get("region")->stringValue(), "R1");
    EXPECT_FALSE(call.get("handles"));
}

TEST_F(RelayAccountsTest, WatcherTableOfChanges) {
    accounts::RLYAccountNotificationDelegate watcher;
    auto drain = [&] { watcher.queue()->sync([] {}); };
    pa::AccountStore store;
    auto notPrimary = primary();
    notPrimary.properties.erase("primaryAccount");
    auto primaryNo = primary();
    primaryNo.properties["primaryAccount"] = Value(false);
    for (int type = 1; type <= 4; ++type) {
        watcher.accountDidChangeWithTypeInStoreOldAccount(notPrimary, type, store, &notPrimary);
        watcher.accountDidChangeWithTypeInStoreOldAccount(primaryNo, type, store, &primaryNo);
    }
    auto cloud = primary();
    watcher.accountDidChangeWithTypeInStoreOldAccount(cloud, pa::kAccountChangeTypeSaveFailed, store, &cloud);
    drain();
    EXPECT_TRUE(ops().empty());

    // Added before its relay account: pending.
    watcher.accountDidChangeWithTypeInStoreOldAccount(cloud, pa::kAccountChangeTypeAdded, store, nullptr);
    EXPECT_TRUE(watcher.setupRequestPending());
    // A relay account deleted: nothing.
    auto gone = relayAccount("relay-0", "person@example.com");
    watcher.accountDidChangeWithTypeInStoreOldAccount(gone, pa::kAccountChangeTypeDeleted, store, &gone);
    EXPECT_TRUE(watcher.setupRequestPending());
    // The primary account deleted while pending: signed out, still pending.
    watcher.accountDidChangeWithTypeInStoreOldAccount(cloud, pa::kAccountChangeTypeDeleted, store, &cloud);
    EXPECT_TRUE(watcher.setupRequestPending());
    // A relay account of another user name, modified: signs in with it.
    auto other = relayAccount("relay-2", "someone@example.com");
    watcher.accountDidChangeWithTypeInStoreOldAccount(other, pa::kAccountChangeTypeModified, store, &other);
    EXPECT_FALSE(watcher.setupRequestPending());
    // Modified: the relay hears of it at once.
    watcher.accountDidChangeWithTypeInStoreOldAccount(cloud, pa::kAccountChangeTypeModified, store, &cloud);
    // Nothing pending: a further relay addition does nothing.
    watcher.accountDidChangeWithTypeInStoreOldAccount(other, pa::kAccountChangeTypeAdded, store, nullptr);
    drain();
    auto seen = ops();
    // The modify is synchronous; sign-out and sign-in are queued in order.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "cloudSignIn"), 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "cloudSignOut"), 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "cloudModify"), 1);
    auto calls = *rly::RLYRecordedCloudCalls();
    for (const auto &c : calls)
        if (c.get("op")->stringValue() == "cloudSignIn") {
            EXPECT_EQ(c.get("username")->stringValue(), "someone@example.com");
        }
}

TEST_F(RelayAccountsTest, WatcherLogsNoSecretsAndNoAccountValuesByDefault) {
    accounts::RLYAccountNotificationDelegate watcher;
    const auto stored = relayAccount("relay-1", "canary-user@example.com");
    ASSERT_TRUE(pa::AccountStore::addAccount(stored));
    ASSERT_TRUE(pa::saveCredentialForAccount(stored, *stored.credential));
    for (bool debug : {false, true}) {
        platform::log::setDebugEnabled(debug);
        pa::AccountStore store;
        auto relay = relayAccount("relay-1", "canary-user@example.com");
        relay.credential->password = "password-canary";
        watcher.accountDidChangeWithTypeInStoreOldAccount(primary("canary-user@example.com"),
                                                          pa::kAccountChangeTypeAdded, store, nullptr);
        watcher.queue()->sync([] {});
        EXPECT_FALSE(logged("token-canary"));
        EXPECT_FALSE(logged("password-canary"));
        if (!debug) {
            EXPECT_FALSE(logged("canary-user"));
        }
    }
}

// The relay's part of a login answer.
Value relayPart(const std::string &ovrinID, const std::string &profileID, bool token = true) {
    Value::Dictionary d{{rly::kRLYServerResponseOvrinIDKey, Value(ovrinID)},
                        {rly::kRLYServerResponseProfileIDKey, Value(profileID)},
                        {rly::kRLYServerResponseSelfHandleKey, Value(Value::Dictionary{{"uri", Value("rly:self@example.com")}})},
                        {rly::kRLYServerResponseHandlesKey,
                         Value(Value::Array{Value(Value::Dictionary{{"uri", Value("rly:a@example.com")},
                                                                    {"status", Value(int64_t(5051))},
                                                                    {"is-user-visible", Value(false)}}),
                                            Value(Value::Dictionary{{"uri", Value("rly:b@example.com")},
                                                                    {"status", Value(int64_t(5000))}})})},
                        {"status", Value(int64_t(0))}};
    if (token) d[rly::kRLYServerResponseAuthTokenKey] = Value("auth-token-canary");
    return Value(std::move(d));
}

// Runs the delegate and waits for its completion; the accounts stored then.
std::vector<pa::Account> signIn(const Value &part, std::chrono::seconds wait = 30s) {
    auto delegate = std::make_shared<accounts::RelaySigninDelegate>();
    auto done = std::make_shared<std::promise<std::vector<pa::Account>>>();
    Value::Dictionary parameters{{"password", Value("password-canary")}};
    if (!part.isNull()) parameters[rly::kRLYDelegateKey] = part;
    delegate->didReceiveAuthenticationResponseParametersAccountStoreCompletion(
        parameters, std::make_shared<pa::AccountStore>(), [done] {
            done->set_value(pa::AccountStore().accountsWithAccountType(
                pa::AccountType{pa::kAccountTypeIdentifierMessagingRelay}));
        });
    auto f = done->get_future();
    if (f.wait_for(wait) != std::future_status::ready) return {};
    return f.get();
}

TEST_F(RelayAccountsTest, DelegateCreatesTheFirstRelayAccountAndGivesTheRelayItsDefaults) {
    // Not even debug records hold the token or the password.
    platform::log::setDebugEnabled(true);
    auto stored = signIn(relayPart("person@example.com", "P:1"));
    ASSERT_EQ(stored.size(), 1u);
    const auto &a = stored[0];
    EXPECT_EQ(a.username, "person@example.com");
    EXPECT_TRUE(a.authenticated);
    EXPECT_EQ(a.accountPropertyForKey(rly::kRLYAuthProfileIDKey).stringValue(), "P:1");
    EXPECT_EQ(pa::credentialForAccount(a)->token, "auth-token-canary");
    EXPECT_FALSE(pa::credentialForAccount(a)->password);

    Value update = lastCall();
    ASSERT_EQ(update.get("op")->stringValue(), "cloudUpdate");
    EXPECT_EQ(update.get("accountID")->stringValue(), "person@example.com");
    const Value &d = *update.get("defaults");
    EXPECT_EQ(d.get(rly::kRLYServiceDefaultsAuthorizationIDKey)->stringValue(), "P:1");
    EXPECT_EQ(d.get(rly::kRLYServiceDefaultsSelfHandleKey)->stringValue(), "rly:self@example.com");
    EXPECT_EQ(*d.get(rly::kRLYServiceDefaultsVettedAliasesKey), Value(Value::Array{Value("a@example.com")}));
    EXPECT_EQ(*d.get(rly::kRLYServiceDefaultsInvisibleAliasesKey), Value(Value::Array{Value("a@example.com")}));
    EXPECT_FALSE(logged("canary"));
}

TEST_F(RelayAccountsTest, DelegateUpdatesAccountsMatchedByOriginalNameOrProfile) {
    auto byOriginal = account("relay-1", pa::kAccountTypeIdentifierMessagingRelay, "old@example.com");
    byOriginal.properties["originalUsername"] = Value("PERSON@example.com");
    auto byProfile = account("relay-2", pa::kAccountTypeIdentifierMessagingRelay, "other@example.com");
    byProfile.properties[rly::kRLYAuthProfileIDKey] = Value("p:1");
    auto unrelated = account("relay-3", pa::kAccountTypeIdentifierMessagingRelay, "x@example.com");
    for (const auto &a : {byOriginal, byProfile, unrelated}) ASSERT_TRUE(pa::AccountStore::addAccount(a));
    // Both saves must be done before the completion, however slow.
    pa::AccountStore::setCompletionDelayForTesting(200ms);
    auto stored = signIn(relayPart("person@example.com", "P:1", false));
    ASSERT_EQ(stored.size(), 3u);
    for (const auto &a : stored) {
        const bool matched = a.identifier != "relay-3";
        EXPECT_EQ(a.accountPropertyForKey(rly::kRLYAuthOvrinIDKey).isString(), matched) << a.identifier;
        // No token in the answer: not authenticated.
        EXPECT_FALSE(a.authenticated);
    }
    EXPECT_TRUE(logged("No auth-token for serviceType"));
}

TEST_F(RelayAccountsTest, DelegateWithoutItsPartOrAnythingToUpdate) {
    EXPECT_TRUE(signIn(Value()).empty());
    EXPECT_TRUE(logged("Missing necessary setup parameters"));
    EXPECT_TRUE(ops().empty());
    signIn(Value(Value::Dictionary{}));
    EXPECT_TRUE(logged("Nothing to update, moving along"));
    EXPECT_TRUE(ops().empty());
}

TEST_F(RelayAccountsTest, ALostSaveCompletionHoldsTheLoginOnlyUntilTheTimeOut) {
    ASSERT_TRUE(platform::prefs::setValue(accounts::kRelaySigninDelegateIdentifier, "SaveTimeout", Value(0.2)));
    pa::AccountStore::setCompletionDelayForTesting(std::chrono::milliseconds(60000));
    auto delegate = std::make_shared<accounts::RelaySigninDelegate>();
    auto done = std::make_shared<std::promise<void>>();
    delegate->didReceiveAuthenticationResponseParametersAccountStoreCompletion(
        {{rly::kRLYDelegateKey, relayPart("person@example.com", "P:1")}}, std::make_shared<pa::AccountStore>(),
        [done] { done->set_value(); });
    EXPECT_EQ(done->get_future().wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(logged("did not answer in time"));
}

TEST(RelayServiceDefaults, HandlesByStatusAndVisibility) {
    namespace r = platform::relay;
    struct Case {
        Value handle;
        bool vetted, invisible;
    } cases[] = {
        {Value(Value::Dictionary{{"uri", Value("rly:a")}, {"status", Value(int64_t(5051))}, {"is-user-visible", Value(false)}}), true, true},
        {Value(Value::Dictionary{{"uri", Value("rly:b")}, {"status", Value(int64_t(5000))}}), false, false},
        {Value(Value::Dictionary{{"uri", Value("c")}, {"is-user-visible", Value(true)}}), false, false},
        {Value(Value::Dictionary{{"uri", Value("rly:d")}, {"is-user-visible", Value(false)}}), false, true},
    };
    for (const auto &c : cases) {
        Value::Dictionary properties{{r::kRLYAuthHandlesKey, Value(Value::Array{c.handle})},
                                     {r::kRLYAuthSelfHandleKey, Value(Value::Dictionary{{"uri", Value("")}})}};
        auto d = accounts::relayServiceDefaults(properties, nullptr);
        const std::string alias = accounts::withoutRelayPrefix(c.handle.get("uri")->stringValue());
        EXPECT_EQ(d.count(r::kRLYServiceDefaultsVettedAliasesKey) > 0, c.vetted) << alias;
        EXPECT_EQ(d.count(r::kRLYServiceDefaultsInvisibleAliasesKey) > 0, c.invisible) << alias;
        EXPECT_FALSE(d.count(r::kRLYServiceDefaultsSelfHandleKey));
        if (c.vetted) {
            EXPECT_EQ(d[r::kRLYServiceDefaultsVettedAliasesKey], Value(Value::Array{Value(alias)}));
        }
    }
    EXPECT_TRUE(accounts::relayServiceDefaults({}, nullptr).empty());
}

}  // namespace
