// OACloudSigninPlugin: a sign-in answer creates the cloud account or updates
// the one with its directory identifier, with its description, primary flag
// and the lost-mode token only on update.

#include "accounts/plugins/oa_cloud_signin_plugin.h"
#include "accounts/plugins/tests/plugin_fixture.h"
#include "platform/accounts/login_delegates.h"
#include "platform/authkit/device_finder.h"

namespace accounts::testing {
namespace {

using platform::Error;
using platform::Value;

class CloudSigninPluginTest : public PluginFixture {
  protected:
    std::pair<bool, Error> handle(const std::optional<Value::Dictionary> &response) {
        std::optional<std::pair<bool, Error>> result;
        plugin.handleLoginResponseCompletion(response, [&](bool ok, const Error &e) { result.emplace(ok, e); });
        EXPECT_TRUE(result);  // the saves are waited for
        return result.value_or(std::make_pair(false, Error()));
    }
    static Value::Dictionary answer(const std::string &name, const std::string &qvid, const std::string &password,
                                    Value::Dictionary tokens = {}) {
        return {{"status", Value(int64_t(0))},
                {"account-name", Value(name)},
                {"qvid", Value(qvid)},
                {"password", Value(password)},
                {"ovrinIDEnteredByUser", Value(name)},
                {"tokens", Value(std::move(tokens))}};
    }
    static std::vector<pa::Account> clouds() { return pa::AccountStore().ovrinAccounts(); }

    OACloudSigninPlugin plugin;
};

TEST_F(CloudSigninPluginTest, ASignInCreatesThenASecondUpdates) {
    auto [ok, error] = handle(answer("a@example.com", "Q-1", "pw-1", {{pa::kTokenKeyAuthentication, Value("t-1")}}));
    EXPECT_TRUE(ok) << error.description();
    auto all = clouds();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].username, "a@example.com");
    EXPECT_EQ(all[0].accountDescription, "Nimbra");
    EXPECT_TRUE(all[0].isPrimaryAccount);
    EXPECT_EQ(all[0].personID, "Q-1");
    auto c = pa::credentialForAccount(all[0]);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->password, "pw-1");
    EXPECT_EQ(c->token, "t-1");

    // The same directory identifier: updated, not duplicated.
    std::tie(ok, error) = handle(answer("a@example.com", "Q-1", "pw-2"));
    EXPECT_TRUE(ok);
    all = clouds();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(pa::credentialForAccount(all[0])->password, "pw-2");

    // Another account while one is "Nimbra": described by its name, not primary.
    std::tie(ok, error) = handle(answer("b@example.com", "Q-2", "pw-3"));
    EXPECT_TRUE(ok);
    all = clouds();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].accountDescription, "b@example.com");
    EXPECT_FALSE(all[1].isPrimaryAccount);
    EXPECT_FALSE(log_.contains("pw-"));
}

TEST_F(CloudSigninPluginTest, EmptyRefusedAndUnreadableAnswers) {
    auto [ok, error] = handle(std::nullopt);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(error.domain().empty());
    std::tie(ok, error) = handle(Value::Dictionary{});
    EXPECT_FALSE(ok);

    std::tie(ok, error) = handle(Value::Dictionary{{"status", Value(int64_t(3))}, {"status-message", Value("nope")}});
    EXPECT_FALSE(ok);
    EXPECT_EQ(error.domain(), kOvrinAccountErrorDomain);
    EXPECT_EQ(error.code(), 0);
    EXPECT_EQ(error.localizedDescription(), "nope");

    std::tie(ok, error) = handle(Value::Dictionary{{"status", Value(int64_t(0))}, {"password", Value("x")}});
    EXPECT_FALSE(ok);
    EXPECT_EQ(error.localizedDescription(), "Communications error with setup server.");

    // Readable, but without an account name: success, and no account.
    std::tie(ok, error) = handle(Value::Dictionary{{"status", Value(int64_t(0))}, {"qvid", Value("Q-9")}});
    EXPECT_TRUE(ok);
    EXPECT_TRUE(clouds().empty());
}

TEST_F(CloudSigninPluginTest, APrimaryIsMadeOnUpdateAndTheLostModeTokenGoesOnlyOnUpdate) {
    ASSERT_TRUE(platform::authkit::DeviceFinderManager::setLostModeExitAuthenticationNeeded(true));
    EXPECT_EQ(plugin.parametersForLoginRequest(),
              (Value::Dictionary{{"include-lost-mode-exit-auth-token", Value(true)}}));
    EXPECT_EQ(plugin.parametersForIdentityEstablishmentRequest(), (Value::Dictionary{{"account-exists", Value(false)}}));

    // Added: the token is not handed over.
    auto [ok, error] = handle(answer("a@example.com", "Q-1", "pw", {{pa::kTokenKeyLostModeExit, Value("lost-1")}}));
    EXPECT_TRUE(ok);
    EXPECT_FALSE(platform::authkit::DeviceFinderManager::receivedLostModeExitAuthToken());
    // Not primary any more: the update makes it so, and hands the token over.
    auto a = clouds().at(0);
    a.isPrimaryAccount = false;
    ASSERT_TRUE(pa::AccountStore::addAccount(a));
    std::tie(ok, error) = handle(answer("a@example.com", "Q-1", "pw", {{pa::kTokenKeyLostModeExit, Value("lost-2")}}));
    EXPECT_TRUE(ok);
    EXPECT_TRUE(clouds().at(0).isPrimaryAccount);
    EXPECT_TRUE(corvel::testing::waitUntil(
        [] { return platform::authkit::DeviceFinderManager::receivedLostModeExitAuthToken() == "lost-2"; }));
    EXPECT_EQ(plugin.parametersForIdentityEstablishmentRequest(),
              (Value::Dictionary{{"account-exists", Value(true)}, {"ovrinId", Value("a@example.com")},
                                 {"qvid", Value("Q-1")}, {"password", Value("pw")}}));
}

}  // namespace
}  // namespace accounts::testing
