// AccountSigninDelegate: where each token of the cloud service's answer
// lands, the fallback item for the cloud-database token, accounts never
// saved, and the lost-mode token.

#include "accounts/plugins/account_signin_delegate.h"
#include "accounts/plugins/tests/plugin_fixture.h"
#include "platform/authkit/device_finder.h"

namespace accounts::testing {
namespace {

using platform::Value;

class SigninDelegateTest : public PluginFixture {
  protected:
    void SetUp() override {
        PluginFixture::SetUp();
        cloud_ = account("cloud-1", pa::kAccountTypeIdentifierOvrinAccount);
        cloud_.personID = "Q-1";
        store(cloud_, credential("old-token", "old-password"));
        cloud_.saved = true;
        cloud_.credential = pa::credentialForAccount(cloud_);
    }
    pa::Account child(const std::string &id, const char *type, bool withCredential = true) {
        pa::Account a = account(id, type, "child@example.com");
        a.parentAccountIdentifier = cloud_.identifier;
        if (withCredential)
            store(a, credential(std::nullopt));
        else
            store(a);
        return a;
    }
    // Runs the delegate; true when its completion ran.
    bool deliver(const Value::Dictionary &parameters, std::optional<pa::Account> initiator) {
        auto delegate = std::make_shared<AccountSigninDelegate>();
        bool completed = false;
        auto account = initiator ? std::make_shared<pa::Account>(*initiator) : nullptr;
        delegate->didReceiveAuthenticationResponseParametersAccountStoreAccountCompletion(
            parameters, std::make_shared<pa::AccountStore>(), account, [&] { completed = true; });
        if (account) initiator_ = *account;
        return completed;
    }
    static Value::Dictionary answer(Value::Dictionary tokens, std::optional<std::string> password = "new-password") {
        Value::Dictionary d{{"status", Value(int64_t(0))}, {"qvid", Value("Q-1")}, {"tokens", Value(std::move(tokens))}};
        if (password) d["password"] = Value(*password);
        return d;
    }
    pa::Account cloud_;
    pa::Account initiator_;
};

TEST_F(SigninDelegateTest, TokensLandInTheCloudAccountAndItsChildren) {
    const pa::Account locator = child("dl-1", pa::kAccountTypeIdentifierDevspot);
    const pa::Account finder = child("ff-1", pa::kAccountTypeIdentifierFriendFinder);
    const pa::Account database = child("db-1", pa::kAccountTypeIdentifierCloudDatabase);
    ASSERT_TRUE(deliver(answer({{pa::kTokenKeyAuthentication, Value("auth")},
                                {pa::kTokenKeyMaps, Value("maps")},
                                {pa::kTokenKeyTwoFactor, Value("qsa")},
                                {pa::kTokenKeyDevspot, Value("devspot")},
                                {pa::kTokenKeyDevspotAssistant, Value("assistant")},
                                {pa::kTokenKeyFriendFinder, Value("friend")},
                                {pa::kTokenKeyFriendFinderApp, Value("friend-app")},
                                {pa::kTokenKeyCloudDatabase, Value("database")}}),
                        std::nullopt));
    // Found by qvid, and saved with its credential.
    auto c = pa::credentialForAccount(cloud_);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->token, "auth");
    EXPECT_EQ(c->password, "new-password");
    EXPECT_EQ(c->credentialItemForKey(pa::kCredentialItemMapsToken), "maps");
    EXPECT_EQ(c->credentialItemForKey(pa::kCredentialItemTwoFactorToken), "qsa");
    auto l = pa::credentialForAccount(locator);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->token, "devspot");
    EXPECT_EQ(l->credentialItemForKey(pa::kCredentialItemDevspotAssistantToken), "assistant");
    auto f = pa::credentialForAccount(finder);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->credentialItemForKey(pa::kCredentialItemFriendFinderToken), "friend");
    EXPECT_EQ(f->credentialItemForKey(pa::kCredentialItemFriendFinderAppToken), "friend-app");
    EXPECT_EQ(storedToken(database), "database");
    EXPECT_FALSE(pa::copyGenericPassword(kCloudDatabaseTokenFallbackService, cloud_.username, "ovrinaccount"));
    // Nothing secret in the log.
    for (const char *secret : {"new-password", "auth", "devspot", "friend-app", "database"})
        for (const auto &r : log_.records()) EXPECT_EQ(r.message.find(std::string("\"") + secret), std::string::npos);
}

TEST_F(SigninDelegateTest, PartialAnswersAndMissingChildren) {
    const pa::Account finder = child("ff-1", pa::kAccountTypeIdentifierFriendFinder);
    // The friend-finder token alone stores neither; the cloud-database token
    // without a child goes to the fallback item; only the maps token for the
    // cloud account still saves it.
    ASSERT_TRUE(deliver(answer({{pa::kTokenKeyMaps, Value("maps-only")},
                                {pa::kTokenKeyFriendFinder, Value("friend")},
                                {pa::kTokenKeyCloudDatabase, Value("database")}},
                               std::nullopt),
                        cloud_));
    auto c = pa::credentialForAccount(cloud_);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->token, "old-token");
    EXPECT_EQ(c->credentialItemForKey(pa::kCredentialItemMapsToken), "maps-only");
    EXPECT_FALSE(pa::credentialForAccount(finder)->credentialItemForKey(pa::kCredentialItemFriendFinderToken));
    EXPECT_EQ(pa::copyGenericPassword(kCloudDatabaseTokenFallbackService, cloud_.username, "ovrinaccount"), "database");
    EXPECT_TRUE(log_.contains("Failed to find Skykit child account for cloud-1."));
}

TEST_F(SigninDelegateTest, ANeverSavedAccountIsFilledButNotSaved) {
    pa::Account fresh = account("cloud-new", pa::kAccountTypeIdentifierOvrinAccount, "new@example.com");
    ASSERT_TRUE(deliver(answer({{pa::kTokenKeyAuthentication, Value("fresh")}}), fresh));
    ASSERT_TRUE(initiator_.credential);
    EXPECT_EQ(initiator_.credential->token, "fresh");
    EXPECT_FALSE(pa::AccountStore().accountWithIdentifier("cloud-new"));
    EXPECT_FALSE(pa::credentialForAccount(fresh));
}

TEST_F(SigninDelegateTest, NoMatchRefusalAndTheLostModeToken) {
    // Not a cloud account, and a qvid no cloud account has: nothing stored.
    pa::Account relay = account("relay-1", pa::kAccountTypeIdentifierMessagingRelay);
    auto other = answer({{pa::kTokenKeyAuthentication, Value("x")}});
    other["qvid"] = Value("Q-unknown");
    EXPECT_TRUE(deliver(other, relay));
    EXPECT_EQ(pa::credentialForAccount(cloud_)->token, "old-token");
    EXPECT_TRUE(log_.contains("Couldn't find an matching OvrinAccount"));

    auto refused = answer({{pa::kTokenKeyAuthentication, Value("x")}});
    refused["status"] = Value(int64_t(5));
    refused["status-message"] = Value("refused");
    EXPECT_TRUE(deliver(refused, cloud_));
    EXPECT_EQ(pa::credentialForAccount(cloud_)->token, "old-token");
    EXPECT_TRUE(log_.contains("AccountSigninDelegate: Auth ERROR: refused"));

    // The lost-mode token goes to the device finder only while it asks.
    EXPECT_TRUE(deliver(answer({{pa::kTokenKeyLostModeExit, Value("lost-1")}}), cloud_));
    EXPECT_TRUE(log_.contains("AccountSigninDelegate received Devspot lost-mode token."));
    EXPECT_FALSE(platform::authkit::DeviceFinderManager::receivedLostModeExitAuthToken());
    ASSERT_TRUE(platform::authkit::DeviceFinderManager::setLostModeExitAuthenticationNeeded(true));
    EXPECT_TRUE(deliver(answer({{pa::kTokenKeyLostModeExit, Value("lost-2")}}), cloud_));
    EXPECT_TRUE(corvel::testing::waitUntil(
        [] { return platform::authkit::DeviceFinderManager::receivedLostModeExitAuthToken() == "lost-2"; }));
}

}  // namespace
}  // namespace accounts::testing
