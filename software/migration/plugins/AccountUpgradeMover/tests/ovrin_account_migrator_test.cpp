// AccountUpgradeMover over a seeded account store: children of the primary
// cloud account, data classes of secondary accounts, directory identifiers
// of ID authentication accounts, the start-using follow-up, and waits that
// end at their time-out.

#include <gtest/gtest.h>

#include "platform/accounts/account_store.h"
#include "platform/accounts/follow_up.h"
#include "platform/log/log.h"
#include "platform/prefs/prefs.h"
#include "software/migration/plugins/AccountUpgradeMover/ovrin_account_migrator.h"
#include "tests/support/test_support.h"

namespace {

using platform::Value;
namespace accounts = platform::accounts;
using accounts::Account;
using accounts::AccountStore;
using software::OvrinAccountMigrator;

Account cloud(const std::string &id, bool primary, bool notesMigrated = false) {
    Account a;
    a.identifier = id;
    a.username = id + "@example.com";
    a.accountTypeIdentifier = accounts::kAccountTypeIdentifierCloud;
    a.isPrimaryAccount = primary;
    a.notesMigrated = notesMigrated;
    a.personID = "person-" + id;
    a.altPersonID = "alt-" + id;
    a.enabledDataclasses = a.provisionedDataclasses = {accounts::kAccountDataclassNotes, accounts::kAccountDataclassBookmarks};
    return a;
}

Account oida(const std::string &id, Value::Dictionary properties) {
    Account a;
    a.identifier = id;
    a.accountTypeIdentifier = accounts::kAccountTypeIdentifierIDAuthentication;
    a.properties = std::move(properties);
    return a;
}

std::optional<Account> stored(const std::string &id) {
    const AccountStore store;
    for (const auto &a : store.accounts())
        if (a.identifier == id) return a;
    return std::nullopt;
}

class AccountUpgradeMoverTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(accounts::FollowUpController::postFollowUp(accounts::kFollowUpStartUsingIdentifier)); }
    void TearDown() override { AccountStore::setCompletionDelayForTesting(std::chrono::milliseconds(0)); }
    size_t childrenOf(const std::string &parent) {
        size_t n = 0;
        const AccountStore store;
        for (const auto &a : store.accounts()) n += a.parentAccountIdentifier == parent;
        return n;
    }
    corvel::testing::TempRoot root_;
    platform::log::MemorySink sink_;
};

TEST_F(AccountUpgradeMoverTest, APrimaryAccountGetsItsMissingChildrenAndTheFollowUpGoes) {
    ASSERT_TRUE(AccountStore::addAccount(cloud("p", true)));
    OvrinAccountMigrator migrator;
    EXPECT_EQ(migrator.dataClassName(), "OvrinAccountMigrator");
    EXPECT_TRUE(migrator.performMigration());
    AccountStore store;
    const auto primary = store.primaryCloudAccount();
    ASSERT_TRUE(primary);
    for (const char *type : {accounts::kAccountTypeIdentifierDeviceLocator, accounts::kAccountTypeIdentifierFriendFinding}) {
        const auto child = store.childAccountOfType(*primary, accounts::AccountType{type});
        ASSERT_TRUE(child) << type;
        EXPECT_EQ(child->username, "p@example.com");
    }
    EXPECT_TRUE(sink_.contains("\"p@example.com is a primary account with no Strayguard child account\""));
    EXPECT_TRUE(sink_.contains("\"Saved a Amicor child account\""));
    EXPECT_TRUE(accounts::FollowUpController::pendingFollowUps().empty());
    // Children already there: nothing more is saved.
    sink_.clear();
    EXPECT_TRUE(OvrinAccountMigrator().performMigration());
    EXPECT_EQ(childrenOf("p"), 2u);
    EXPECT_FALSE(sink_.contains("is a primary account with no"));
    EXPECT_FALSE(sink_.contains("Saved a"));
}

TEST_F(AccountUpgradeMoverTest, WithoutAPrimaryNoChildIsMadeTheFollowUpStaysAndSecondariesAreStillFixed) {
    ASSERT_TRUE(AccountStore::addAccount(cloud("moved", false, true)));
    ASSERT_TRUE(AccountStore::addAccount(cloud("kept", false, false)));
    EXPECT_TRUE(OvrinAccountMigrator().performMigration());
    EXPECT_EQ(childrenOf("moved") + childrenOf("kept"), 0u);
    EXPECT_EQ(accounts::FollowUpController::pendingFollowUps(),
              std::vector<std::string>{accounts::kFollowUpStartUsingIdentifier});
    EXPECT_TRUE(sink_.contains("\"No primary account, not removing StartUsing follow up.\""));
    const auto moved = stored("moved"), kept = stored("kept");
    ASSERT_TRUE(moved && kept);
    EXPECT_FALSE(moved->isEnabledForDataclass(accounts::kAccountDataclassBookmarks));
    EXPECT_FALSE(kept->isEnabledForDataclass(accounts::kAccountDataclassBookmarks));
    EXPECT_FALSE(moved->isEnabledForDataclass(accounts::kAccountDataclassNotes));
    EXPECT_FALSE(moved->provisionedDataclasses.count(accounts::kAccountDataclassNotes));
    EXPECT_TRUE(kept->isEnabledForDataclass(accounts::kAccountDataclassNotes));
    EXPECT_TRUE(kept->provisionedDataclasses.count(accounts::kAccountDataclassNotes));
}

TEST_F(AccountUpgradeMoverTest, AuthenticationAccountsGetTheirQVIDFromTheMatchingAccount) {
    ASSERT_TRUE(AccountStore::addAccount(cloud("p", true)));
    struct Case {
        const char *id;
        Value::Dictionary properties;
        Value want;
    } cases[] = {
        {"legacy", {{"aqvid", Value("alt-p")}}, Value("person-p")},
        {"current", {{"altQVID", Value("alt-p")}, {"aqvid", Value("other")}}, Value("person-p")},
        {"set", {{"qvid", Value("mine")}, {"altQVID", Value("alt-p")}}, Value("mine")},
        {"no match", {{"altQVID", Value("alt-nobody")}}, Value()},
        {"nothing", {}, Value()},
    };
    for (const Case &c : cases) ASSERT_TRUE(AccountStore::addAccount(oida(c.id, c.properties)));
    EXPECT_TRUE(OvrinAccountMigrator().performMigration());
    for (const Case &c : cases) {
        const auto a = stored(c.id);
        ASSERT_TRUE(a) << c.id;
        EXPECT_EQ(a->accountPropertyForKey("qvid"), c.want) << c.id;
    }
    EXPECT_TRUE(sink_.contains("\"Failed to find altQVID for account, bailing!\""));
    EXPECT_TRUE(sink_.contains("\"Failed to find matching Ovrin account, bailing!\""));
    EXPECT_TRUE(sink_.contains("\"Account already contains QVID, ignoring...\""));
}

TEST_F(AccountUpgradeMoverTest, ASaveThatDoesNotAnswerInTimeIsLoggedAndTheRunGoesOn) {
    ASSERT_TRUE(platform::prefs::setValue(software::kAccountMigratorDomain, software::kAccountCompletionTimeoutKey, Value(0.05)));
    AccountStore::setCompletionDelayForTesting(std::chrono::milliseconds(2000));
    ASSERT_TRUE(AccountStore::addAccount(cloud("s", false)));
    EXPECT_TRUE(OvrinAccountMigrator().performMigration());
    EXPECT_TRUE(sink_.contains("\"The secondary account's save did not complete in time, going on\""));
    EXPECT_TRUE(sink_.contains("\"Looking for OIDA accounts without a QVID...\""));
}

TEST_F(AccountUpgradeMoverTest, ATimeOutOfAgesStillWaitsForTheSave) {
    ASSERT_TRUE(platform::prefs::setValue(software::kAccountMigratorDomain, software::kAccountCompletionTimeoutKey, Value(1e300)));
    AccountStore::setCompletionDelayForTesting(std::chrono::milliseconds(50));
    ASSERT_TRUE(AccountStore::addAccount(cloud("s", false)));
    EXPECT_TRUE(OvrinAccountMigrator().performMigration());
    EXPECT_FALSE(sink_.contains("\"The secondary account's save did not complete in time, going on\""));
    EXPECT_TRUE(sink_.contains("\"Looking for OIDA accounts without a QVID...\""));
}

}  // namespace
