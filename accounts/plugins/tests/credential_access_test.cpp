// Credential access through AccountProofBundlePlugin: the grey-mode gate
// (before the entitlement test), the trusted clients, the children of a grey
// parent, and tokenless credentials with and without migration.

#include "accounts/plugins/tests/plugin_fixture.h"

namespace accounts::testing {
namespace {

using platform::Error;

class CredentialAccessTest : public PluginFixture {};

TEST_F(CredentialAccessTest, GreyModeGateAndEntitlementTable) {
    pa::Account parent = account("cloud-1", pa::kAccountTypeIdentifierOvrinAccount);
    parent.needsToVerifyTerms = true;
    store(parent, credential("cloud-token"));
    pa::Account plain = account("cloud-2", pa::kAccountTypeIdentifierOvrinAccount, "other@example.com");
    store(plain, credential("plain-token"));
    pa::Account child = account("db-1", pa::kAccountTypeIdentifierCloudDatabase);
    child.parentAccountIdentifier = parent.identifier;
    store(child, credential("db-token"));

    const pa::AccountClient unentitled("com.example.nobody", {});
    const pa::AccountClient trusted("com.ovrin.Preferences",
                                    {{pa::kAccountsFullAccessEntitlement, platform::Value(true)}});
    const pa::AccountClient trustedUnentitled("com.ovrin.mauvelwelko", {});
    struct Case {
        const char *name;
        pa::Account account;
        pa::AccountClient client;
        std::optional<std::string> token;  // none: withheld
        int64_t errorCode;                 // 0: no error
    };
    const Case cases[] = {
        {"unentitled, not grey", plain, unentitled, std::nullopt, 0},
        {"unentitled, grey: the gate comes first", parent, unentitled, std::nullopt, kOvrinAccountErrorGrayMode},
        {"trusted and entitled, grey", parent, trusted, "cloud-token", 0},
        {"trusted but unentitled, grey", parent, trustedUnentitled, std::nullopt, 0},
        {"entitled, untrusted, grey", parent, entitledClient(), std::nullopt, kOvrinAccountErrorGrayMode},
        {"entitled, not grey", plain, entitledClient(), "plain-token", 0},
        {"child of a grey parent, untrusted", child, entitledClient(), std::nullopt, kOvrinAccountErrorGrayMode},
        {"child of a grey parent, trusted", child, trusted, "db-token", 0},
    };
    pa::AccountStore accounts;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pa::Account a = c.account;
        Error error("stale", 1);
        auto got = plugin_->credentialForAccountClientStoreError(a, c.client, accounts, &error);
        EXPECT_EQ(got ? got->token : std::nullopt, c.token);
        EXPECT_EQ(error.code(), c.errorCode);
        EXPECT_EQ(error.domain(), c.errorCode ? kOvrinAccountErrorDomain : "");
        if (!got) {
            EXPECT_TRUE(log_.contains("is withholding the credential for account " + a.identifier));
        }
    }
    EXPECT_TRUE(log_.contains("com.example.client was denied credential access due to account being in Gray Mode"));
    EXPECT_TRUE(log_.contains("Allowing whitelisted client free access"));
}

TEST_F(CredentialAccessTest, TokenlessCredentialsWithAndWithoutMigration) {
    pa::Account finder = account("ff-1", pa::kAccountTypeIdentifierFriendFinder);
    store(finder, credential(std::nullopt, "pw"));
    pa::Account relay = account("relay-1", pa::kAccountTypeIdentifierMessagingRelay);
    store(relay, credential(std::nullopt, "pw2"));
    pa::Account nothing = account("game-1", pa::kAccountTypeIdentifierGameNetwork);
    store(nothing);
    pa::AccountStore accounts;

    Error error;
    auto got = plugin_->credentialForAccountClientStoreError(finder, entitledClient(), accounts, &error);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->hasToken());
    EXPECT_EQ(got->password, "pw");
    EXPECT_FALSE(log_.contains("migrate"));

    got = plugin_->credentialForAccountClientStoreError(relay, entitledClient(), accounts, &error);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->hasToken());
    EXPECT_EQ(got->password, "pw2");
    EXPECT_TRUE(log_.contains("Try to migrate the credential"));
    EXPECT_TRUE(log_.contains("We tried migrating the credentials for this account, it just doesn't exist"));

    // Nothing stored and nothing to migrate: none, and no error.
    got = plugin_->credentialForAccountClientStoreError(nothing, entitledClient(), accounts, &error);
    EXPECT_FALSE(got);
    EXPECT_TRUE(error.domain().empty());
}

TEST_F(CredentialAccessTest, AKeychainFailureIsTheErrorWhenThereIsASlot) {
    pa::Account plain = account("cloud-1", pa::kAccountTypeIdentifierOvrinAccount);
    store(plain, credential("t"));
    pa::AccountStore accounts;
    keychain_.reset();  // the keychain service is gone
    Error error;
    EXPECT_FALSE(plugin_->credentialForAccountClientStoreError(plain, entitledClient(), accounts, &error));
    EXPECT_EQ(error.domain(), pa::kKeychainErrorDomain);
    EXPECT_TRUE(log_.contains("Unable to get credential for com.ovrin.account.cloud account!"));
    EXPECT_FALSE(plugin_->credentialForAccountClientStoreError(plain, entitledClient(), accounts, nullptr));
}

TEST_F(CredentialAccessTest, PushAndRenewalID) {
    const pa::Account a = account("x", pa::kAccountTypeIdentifierGameNetwork, "name@example.com");
    EXPECT_TRUE(plugin_->isPushSupportedForAccount(a));
    EXPECT_EQ(plugin_->renewalIDForAccount(a), "name@example.com");
}

}  // namespace
}  // namespace accounts::testing
