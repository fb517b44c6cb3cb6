// Account tokens from the memory cache, the platform account store and the
// authentication service (a loopback identity server), under the back-off.

#include "accounts/agent/token_lookup.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "accounts/agent/account_db.h"
#include "platform/accounts/credential.h"
#include "platform/authkit/authentication.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/runloop.h"
#include "platform/keychain/keychain.h"
#include "platform/keychain/tests/test_keychain.h"
#include "platform/log/log.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_support.h"

namespace accounts {
namespace {

using corvel::testing::HttpAnswer;
using platform::Value;
namespace pa = platform::accounts;
namespace ak = platform::authkit;

constexpr const char *kName = "someone@example.com";

struct TokenAnswer {
    int status = 1;
    std::optional<std::string> alternate, token;
};

HttpAnswer identityAnswer(Value::Dictionary answer) {
    HttpAnswer a;
    a.body = *platform::plist::serialize(Value(std::move(answer)), platform::plist::Format::Binary);
    return a;
}

HttpAnswer tokenAnswer(const char *alternate, const char *token) {
    return identityAnswer({{"status", Value(int64_t(0))},
                           {"altDSID", Value(alternate)},
                           {"service-tokens", Value(Value::Dictionary{{kHXTokenServiceIdentifier, Value(token)}})}});
}

class TokenLookupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::log::setStderrEnabled(false);
        ak::AuthenticationController::setServerURL(server.url("/auth"));
        removeHXTokenCacheEntry(std::nullopt);
        resetTokenThrottle(std::nullopt);
        setLastUserCancelTimeForTesting(0);
    }
    void TearDown() override {
        ak::AuthenticationController::setServerURL(std::nullopt);
        removeHXTokenCacheEntry(std::nullopt);
        // A token found resets the name's certificate fetch in the account
        // database, which saves and arms its synchronisation in this root:
        // both end with the case, and the next one loads its own.
        __OvrinIDDBFlush();
        __OvrinIDDBUnloadForTesting();
        platform::log::setStderrEnabled(true);
    }

    // copyHXToken off the main queue, which runs here meanwhile: cached
    // answers come on it.
    TokenAnswer copy(const std::optional<std::string> &name) {
        auto out = std::make_shared<TokenAnswer>();
        auto done = std::make_shared<std::atomic<bool>>(false);
        queue->async([out, done, name] {
            out->status = copyHXToken(name, std::nullopt, &out->alternate, &out->token);
            *done = true;
        });
        EXPECT_TRUE(corvel::testing::waitUntil([&] {
            platform::dispatch::RunLoop::main().runFor(std::chrono::milliseconds(5));
            return done->load();
        }));
        return *out;
    }
    size_t serverCalls() const { return server.requestCount("/auth"); }
    Value lastBody() const {
        auto requests = server.requests();
        return requests.empty() ? Value() : platform::plist::parse(requests.back().body).value_or(Value());
    }

    corvel::testing::TempRoot root;
    corvel::testing::HttpTestServer server;
    std::shared_ptr<platform::dispatch::Queue> queue = platform::dispatch::Queue::createSerial("token-test");
    platform::log::MemorySink sink;
};

TEST_F(TokenLookupTest, AServerTokenIsCachedAndReusedWithoutServerOrThrottle) {
    server.route("/auth", tokenAnswer("alt-1", "canary-token"));
    TokenAnswer first = copy(std::string(kName));
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.alternate, "alt-1");
    EXPECT_EQ(first.token, "canary-token");
    ASSERT_EQ(serverCalls(), 1u);
    const Value body = lastBody();
    EXPECT_EQ(*body.get("username"), Value(kName));
    EXPECT_EQ(*body.get("service-type"), Value(int64_t(1)));
    EXPECT_EQ(*body.get("services"), Value(Value::Array{Value(kHXTokenServiceIdentifier)}));
    EXPECT_TRUE(body.get("update-tokens")->boolValue());
    EXPECT_FALSE(body.get("password"));
    EXPECT_EQ(tokenThrottleCounter(kName), 0) << "a success resets the back-off";

    TokenAnswer again = copy(std::string(kName));
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.token, "canary-token");
    EXPECT_EQ(serverCalls(), 1u);
    EXPECT_EQ(tokenThrottleCounter(kName), 0);
    EXPECT_TRUE(sink.contains("Reusing cached HX token info for"));
    EXPECT_FALSE(sink.contains("canary-token")) << "tokens are never logged";

    EXPECT_EQ(removeHXTokenCacheEntry(std::nullopt), 0);
    copy(std::string(kName));
    EXPECT_EQ(serverCalls(), 2u) << "an emptied cache asks again";
    EXPECT_EQ(copy(std::nullopt).status, -101) << "no name to ask for";
}

TEST_F(TokenLookupTest, FailuresBackOffAndACancelRefusesForFiveSeconds) {
    server.route("/auth", identityAnswer({{"status", Value(int64_t(-5))}}));
    EXPECT_EQ(copy(std::string(kName)).status, ak::kAuthenticationErrorRefused);
    EXPECT_EQ(tokenThrottleCounter(kName), 1);
    const double before = platform::dispatch::currentDateSinceReferenceDate();
    EXPECT_EQ(copy(std::string(kName)).status, ak::kAuthenticationErrorRefused);
    EXPECT_EQ(tokenThrottleCounter(kName), 2);
    EXPECT_NEAR(copyTokenThrottleTime(std::string(kName))->secondsSinceReference, before + 2, 1);
    const double now = platform::dispatch::currentDateSinceReferenceDate();
    EXPECT_NEAR(copyTokenThrottleTime(std::string("never@example.com"))->secondsSinceReference, now, 1);

    server.route("/auth", identityAnswer({{"status", Value(int64_t(-7003))}}));
    EXPECT_EQ(copy(std::string(kName)).status, ak::kAuthenticationErrorUserCancelled);
    EXPECT_EQ(tokenThrottleCounter(kName), 86400) << "a cancel throttles to the maximum";
    EXPECT_NEAR(lastUserCancelTime(), platform::dispatch::currentDateSinceReferenceDate(), 5);

    const size_t calls = serverCalls();
    setLastUserCancelTimeForTesting(platform::dispatch::currentDateSinceReferenceDate() - 3);
    EXPECT_EQ(copy(std::string("other@example.com")).status, -100);
    EXPECT_EQ(serverCalls(), calls) << "refused without asking";
    setLastUserCancelTimeForTesting(platform::dispatch::currentDateSinceReferenceDate() - 6);
    copy(std::string("other@example.com"));
    EXPECT_EQ(serverCalls(), calls + 1);
}

TEST_F(TokenLookupTest, AServiceThatDoesNotAnswerEndsTheWaitWithAnError) {
    platform::prefs::setValue(kOvrinIDAuthPrefsDomain, kHXTokenWaitKey, Value(0.1));
    auto gate = std::make_shared<corvel::testing::Gate>();
    HttpAnswer held = tokenAnswer("alt-1", "late-token");
    held.holdBeforeHeaders = gate;
    server.route("/auth", held);
    EXPECT_EQ(copy(std::string(kName)).status, -100);
    EXPECT_TRUE(sink.contains("gave no answer in"));
    // The late answer still lands, and not in the waiter gone. The next look-up
    // waits as long as it normally may: under load the late answer can still
    // be on its way to the cache, and then the look-up asks again.
    gate->open();
    platform::prefs::setValue(kOvrinIDAuthPrefsDomain, kHXTokenWaitKey, Value());
    EXPECT_TRUE(corvel::testing::waitUntil([] { return tokenThrottleCounter(kName) == 0; }));
    EXPECT_EQ(copy(std::string(kName)).token, "late-token");
}

TEST_F(TokenLookupTest, AWaitStoredAsNoNumberIsTheUsualWait) {
    platform::prefs::setValue(kOvrinIDAuthPrefsDomain, kHXTokenWaitKey, Value(std::nan("")));
    auto gate = std::make_shared<corvel::testing::Gate>();
    HttpAnswer held = tokenAnswer("alt-1", "held-token");
    held.holdBeforeHeaders = gate;
    server.route("/auth", held);
    auto out = std::make_shared<TokenAnswer>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    queue->async([out, done] {
        out->status = copyHXToken(std::string(kName), std::nullopt, &out->alternate, &out->token);
        *done = true;
    });
    // The answer is held until the server has the request: a look-up that
    // does not wait has ended by then.
    EXPECT_TRUE(corvel::testing::waitUntil([&] {
        platform::dispatch::RunLoop::main().runFor(std::chrono::milliseconds(5));
        return serverCalls() == 1 || done->load();
    }));
    gate->open();
    EXPECT_TRUE(corvel::testing::waitUntil([&] {
        platform::dispatch::RunLoop::main().runFor(std::chrono::milliseconds(5));
        return done->load();
    }));
    platform::prefs::setValue(kOvrinIDAuthPrefsDomain, kHXTokenWaitKey, Value());
    EXPECT_EQ(out->status, 0);
    EXPECT_EQ(out->token, "held-token");
}

class AccountStoreTokenTest : public TokenLookupTest {
  protected:
    void SetUp() override {
        TokenLookupTest::SetUp();
        keychain =
            platform::keychain::testing::TestKeychain::startForThisProgram(root, {pa::kCredentialKeychainAccessGroup});
        ASSERT_TRUE(keychain);
        account.identifier = "ACC-1";
        account.username = "user@example.com";
        account.accountTypeIdentifier = pa::kAccountTypeIdentifierIDAuthentication;
        account.altDirectoryIdentifier = "alt-store";
        account.setAccountPropertyForKey(Value(Value::Array{Value("MyAlias@Example.com")}), "aliases");
        ASSERT_TRUE(pa::AccountStore::addAccount(account));
        pa::AccountCredential credential;
        credential.token = "store-token";
        ASSERT_TRUE(pa::KeychainManager::setCredentialForAccountClientIDError(credential, account,
                                                                              kHXTokenServiceIdentifier));
    }
    void TearDown() override {
        // The token removal saves the account on the store's queue.
        EXPECT_TRUE(corvel::testing::waitUntil([this] {
            return sink.contains("for token remove") || !removed;
        }));
        keychain.reset();
        TokenLookupTest::TearDown();
    }
    std::unique_ptr<platform::keychain::testing::TestKeychain> keychain;
    pa::Account account;
    bool removed = false;
};

TEST_F(AccountStoreTokenTest, TheStoresTokenIsFoundByNameOrAliasAndRemovedWithTheCacheEntry) {
    server.route("/auth", tokenAnswer("alt-server", "server-token"));
    for (const char *name : {"user@example.com", "myalias@example.com"}) {
        TokenAnswer found = copy(std::string(name));
        EXPECT_EQ(found.status, 0) << name;
        EXPECT_EQ(found.alternate, "alt-store") << name;
        EXPECT_EQ(found.token, "store-token") << name;
    }
    EXPECT_EQ(serverCalls(), 0u);
    int status = 1;
    EXPECT_FALSE(_OvrinIDAuthAccountForOvrinID(std::string("nobody@example.com"), &status));
    EXPECT_EQ(status, -107);

    removed = true;
    EXPECT_EQ(removeHXTokenCacheEntry(std::string("myalias@example.com")), 0);
    EXPECT_FALSE(pa::KeychainManager::credentialForAccountClientIDError(account, kHXTokenServiceIdentifier));
    TokenAnswer asked = copy(std::string("user@example.com"));
    EXPECT_EQ(asked.token, "server-token");
    EXPECT_EQ(*lastBody().get("altDSID"), Value("alt-store")) << "the store's alternate identifier goes along";
    EXPECT_EQ(removeHXTokenCacheEntry(std::string("nobody@example.com")), -107);
}

TEST(MyInfoCacheTest, HitsMissesAndClears) {
    platform::log::MemorySink sink;
    int status = 1;
    EXPECT_FALSE(copyMyInfoCacheEntry("a@example.com", &status));
    EXPECT_EQ(status, -108);
    addMyInfoCacheEntry("a@example.com", Value(Value::Dictionary{{"first", Value("Annabel")},
                                                                 {"ValidatedEmail", Value("ann.b@example.org")}}));
    EXPECT_TRUE(sink.contains("Adding MyInfo cache entry"));
    EXPECT_FALSE(sink.contains("Annabel")) << "the account information stays out of the log";
    EXPECT_FALSE(sink.contains("ann.b@example.org"));
    addMyInfoCacheEntry("b@example.com", Value(Value::Dictionary{}));
    auto hit = copyMyInfoCacheEntry("a@example.com", &status);
    ASSERT_TRUE(hit);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(hit->get("first")->stringValue(), "Annabel");
    removeMyInfoCacheEntry(std::string("a@example.com"));
    EXPECT_FALSE(copyMyInfoCacheEntry("a@example.com"));
    EXPECT_TRUE(copyMyInfoCacheEntry("b@example.com"));
    removeMyInfoCacheEntry(std::nullopt);
    EXPECT_FALSE(copyMyInfoCacheEntry("b@example.com"));
}

}  // namespace
}  // namespace accounts
