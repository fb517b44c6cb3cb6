// corvel-accountsd with its account-notification plug-ins as processes: the
// control's saves and removals go through them.

#include <gtest/gtest.h>

#include "platform/accounts/account_types.h"
#include "tests/support/accounts_rig.h"

namespace pa = platform::accounts;
namespace kc = platform::keychain;
using platform::Value;

namespace {

class AccountWatchersE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(rig_.start(root_,
                               {KEYSTORED_PATH, KEYCHAIND_PATH, ACCOUNTSD_PATH, ACCOUNTSD_ENTITLEMENTS, BUNDLE_PATH,
                                {std::string(BUNDLES_DIR) + "/SingleSigninWatcher.bundle",
                                 std::string(BUNDLES_DIR) + "/PassAccountWatcher.bundle",
                                 std::string(BUNDLES_DIR) + "/LostModeAccountWatcher.bundle"}},
                               {{corvel::testing::AccountsRig::selfPath(),
                                 {{pa::kControlEntitlement, Value(true)},
                                  {kc::kAccessGroupsEntitlement, Value::Array{Value("ovrinaccount")}}}}}));
    }
    void TearDown() override { rig_.stop(); }

    static pa::Account account(const std::string &id, const char *type, const std::string &user) {
        pa::Account a;
        a.identifier = id;
        a.accountTypeIdentifier = type;
        a.username = user;
        return a;
    }

    corvel::testing::TempRoot root_;
    corvel::testing::AccountsRig rig_;
};

TEST_F(AccountWatchersE2E, RemovingACloudAccountRemovesItsSingleSigninAccounts) {
    auto cloud = account("cloud-1", pa::kAccountTypeIdentifierOvrinAccount, "a@example.com");
    cloud.altPersonID = "alt-1";
    auto matching = account("sso-1", pa::kAccountTypeIdentifierIDAuthentication, "other@example.com");
    matching.altDirectoryIdentifier = "alt-1";
    const auto unrelated = account("sso-2", pa::kAccountTypeIdentifierIDAuthentication, "b@example.com");
    for (const auto &a : {cloud, matching, unrelated}) ASSERT_TRUE(pa::addAccountThroughService(a, std::nullopt));

    ASSERT_TRUE(pa::removeAccountThroughService("cloud-1"));
    EXPECT_TRUE(corvel::testing::waitUntil([] { return !pa::AccountStore().accountWithIdentifier("sso-1"); },
                                           std::chrono::seconds(60)));
    EXPECT_TRUE(pa::AccountStore().accountWithIdentifier("sso-2"));
    EXPECT_FALSE(pa::AccountStore().accountWithIdentifier("cloud-1"));

    platform::Error error;
    EXPECT_FALSE(pa::removeAccountThroughService("cloud-1", &error));
    EXPECT_EQ(error.code(), pa::kAccountsErrorAccountNotFound);
}

}  // namespace
