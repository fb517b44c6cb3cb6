// ContactsOwnerPlugin: the choices for contacts and what performing them
// does to the contacts database.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>

#include "accounts/plugins/ab_contacts_dataclass_owner.h"
#include "platform/accounts/account_types.h"
#include "platform/contacts/address_book.h"
#include "platform/log/log.h"
#include "tests/support/test_support.h"

namespace {

namespace pa = platform::accounts;
namespace pco = platform::contacts;
using accounts::ABContactsDataclassOwner;
using Action = pa::AccountDataclassAction;

const std::string kContacts = pa::kAccountDataclassContacts;

class ContactsOwnerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        db_ = pco::ABContactsDatabase::open();
        ASSERT_TRUE(db_);
    }
    void TearDown() override { pco::ABContactsDatabase::setSavesFailForTesting(false); }

    static pa::Account account(const std::string &id, const char *type,
                               const std::optional<std::string> &parent = std::nullopt) {
        pa::Account a;
        a.identifier = id;
        a.accountTypeIdentifier = type;
        a.parentAccountIdentifier = parent;
        EXPECT_TRUE(pa::AccountStore::addAccount(a));
        return a;
    }
    pa::Account cloud() {
        auto parent = account("cloud", pa::kAccountTypeIdentifierOvrinAccount);
        account("carddav", pa::kAccountTypeIdentifierCardDAV, "cloud");
        return parent;
    }
    std::vector<pa::Account> children(const pa::Account &parent) {
        std::vector<pa::Account> out;
        const pa::AccountStore store;
        for (const auto &a : store.accounts())
            if (a.parentAccountIdentifier == parent.identifier) out.push_back(a);
        return out;
    }
    void localPeople(int n) {
        for (int i = 0; i < n; ++i) ASSERT_TRUE(db_->addPersonToSource(*db_->localSource(), "First", "Last"));
        ASSERT_TRUE(db_->save());
    }
    int64_t localCount() { return db_->personCountInSource(*db_->localSource()); }
    std::string actions(const pa::AccountDataclassActions &list) {
        if (!list) return "nothing";
        std::string out;
        for (const auto &a : *list) out += (out.empty() ? "" : " ") + a.description();
        return out;
    }
    bool perform(const Action &action, const pa::Account &account) {
        return owner_->performActionForAccountWithChildrenForDataclass(action, account, children(account), kContacts);
    }

    corvel::testing::TempRoot root_;
    platform::log::MemorySink log_;
    std::shared_ptr<pco::ABContactsDatabase> db_;
    std::shared_ptr<ABContactsDataclassOwner> owner_ = std::make_shared<ABContactsDataclassOwner>();
};

TEST_F(ContactsOwnerTest, ActionsOfferedByAccountType) {
    auto parent = cloud();
    auto exchange = account("exchange", pa::kAccountTypeIdentifierExchange);
    auto carddav = account("carddav-top", pa::kAccountTypeIdentifierCardDAV);
    auto ldap = account("ldap", pa::kAccountTypeIdentifierLDAP);
    struct Case {
        const pa::Account *account;
        const char *adding, *deleting, *disabling;
    };
    auto run = [&](const std::vector<Case> &cases) {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.account->identifier);
            EXPECT_EQ(actions(owner_->actionsForAddingAccountForDataclass(*c.account, kContacts)), c.adding);
            EXPECT_EQ(actions(owner_->actionsForEnablingDataclassOnAccountForDataclass(*c.account, kContacts)),
                      c.adding);
            EXPECT_EQ(actions(owner_->actionsForDeletingAccountForDataclass(*c.account, kContacts)), c.deleting);
            EXPECT_EQ(actions(owner_->actionsForDisablingDataclassOnAccountForDataclass(*c.account, kContacts)),
                      c.disabling);
        }
    };
    run({{&parent, "1", "3D", "3D"},
         {&exchange, "1", "3D 0", "3D 0"},
         {&carddav, "1", "3D 0", "nothing"},
         {&ldap, "nothing", "nothing", "nothing"}});
    localPeople(2);
    run({{&parent, "5 0", "3D", "3D"}, {&exchange, "4 6D 0", "3D 0", "3D 0"}, {&carddav, "4 6D 0", "3D 0", "nothing"}});
}

TEST_F(ContactsOwnerTest, TheCloudAccountTakesTheLocalContactsAndGivesThemBack) {
    auto parent = cloud();
    localPeople(3);
    ASSERT_TRUE(db_->addGroupToSource(*db_->localSource(), "Friends") && db_->save());
    ASSERT_TRUE(perform(Action::actionWithType(5), parent));
    auto record = db_->accountWithIdentifier("carddav");
    ASSERT_TRUE(record);
    auto source = db_->defaultSourceForAccount(record->rowid);
    ASSERT_TRUE(source);
    EXPECT_EQ(db_->personCountInSource(*source), 3);
    EXPECT_EQ(db_->groupCountInSource(*source), 1);
    EXPECT_EQ(localCount(), 0);
    EXPECT_FALSE(db_->localSource()->enabled);

    EXPECT_EQ(actions(owner_->actionsForDeletingAccountForDataclass(parent, kContacts)), "3D 2 0");
    ASSERT_TRUE(perform(Action::actionWithType(2), parent));
    EXPECT_EQ(localCount(), 3);
    EXPECT_TRUE(db_->localSource()->enabled);
    EXPECT_FALSE(db_->accountWithIdentifier("carddav"));
}

TEST_F(ContactsOwnerTest, RemovalsAndDrainsThatFail) {
    // No contacts account: "Cannot remove NULL account!", and the local
    // source shows when no other top-level account syncs contacts.
    auto exchange = account("exchange", pa::kAccountTypeIdentifierExchange);
    ASSERT_TRUE(db_->setSourceEnabled(db_->localSource()->rowid, false) && db_->save());
    EXPECT_FALSE(perform(Action::destructiveActionWithType(3), exchange));
    EXPECT_TRUE(log_.contains("Cannot remove NULL account!"));
    EXPECT_TRUE(db_->localSource()->enabled);

    // Another top-level account syncs contacts: the local source stays hidden.
    auto gmail = account("gmail", pa::kAccountTypeIdentifierGmail);
    gmail.enabledDataclasses.insert(kContacts);
    ASSERT_TRUE(pa::AccountStore::addAccount(gmail));
    ASSERT_TRUE(perform(Action::actionWithType(1), exchange));
    EXPECT_FALSE(db_->localSource()->enabled);
    ASSERT_TRUE(perform(Action::destructiveActionWithType(3), exchange));
    EXPECT_FALSE(db_->localSource()->enabled);
    EXPECT_FALSE(db_->accountWithIdentifier("exchange"));
}

TEST_F(ContactsOwnerTest, AFailedSaveAnswersNo) {
    auto exchange = account("exchange", pa::kAccountTypeIdentifierExchange);
    localPeople(1);
    pco::ABContactsDatabase::setSavesFailForTesting(true);
    for (int type : {1, 4}) EXPECT_FALSE(perform(Action::actionWithType(type), exchange)) << type;
    // Action 6 when the local store cannot be drained: NO, the local source shown.
    EXPECT_FALSE(perform(Action::destructiveActionWithType(6), exchange));
    pco::ABContactsDatabase::setSavesFailForTesting(false);
    EXPECT_TRUE(db_->localSource()->enabled);
    EXPECT_EQ(localCount(), 1);
    EXPECT_TRUE(log_.contains("Could not save the new contacts account"));

    ASSERT_TRUE(perform(Action::actionWithType(4), exchange));
    pco::ABContactsDatabase::setSavesFailForTesting(true);
    EXPECT_FALSE(perform(Action::destructiveActionWithType(3), exchange));
    EXPECT_TRUE(log_.contains("Could not save the removal of the contacts account"));
}

TEST_F(ContactsOwnerTest, AStepThatFailsBeforeItsSaveLeavesNothingBehind) {
    auto parent = cloud();
    ASSERT_TRUE(perform(Action::actionWithType(1), parent));
    auto record = db_->accountWithIdentifier("carddav");
    ASSERT_TRUE(record);
    auto source = db_->createSourceForAccount(record->rowid);
    ASSERT_TRUE(source && db_->addPersonToSource(*source, "First", "Last") && db_->save());
    // The account's own row cannot go: its removal fails after its sources'.
    {
        sqlite3 *raw = nullptr;
        ASSERT_EQ(sqlite3_open(pco::mainDatabasePath().c_str(), &raw), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(raw, "CREATE TRIGGER kept BEFORE DELETE ON ABAccount BEGIN SELECT RAISE(ABORT, 'kept'); END",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(raw);
    }
    EXPECT_FALSE(perform(Action::destructiveActionWithType(3), parent));
    EXPECT_TRUE(log_.contains("Failed to remove AB source for Nimbra account"));
    EXPECT_TRUE(db_->accountWithIdentifier("carddav"));
    EXPECT_EQ(db_->personCountInSource(*source), 1) << "the half-done removal was committed";
    // The steps after it still work, on the database opened again.
    EXPECT_TRUE(db_->localSource()->enabled);
    EXPECT_TRUE(perform(Action::actionWithType(4), account("exchange", pa::kAccountTypeIdentifierExchange)));
    EXPECT_TRUE(db_->accountWithIdentifier("exchange"));
}

TEST_F(ContactsOwnerTest, ADatabaseThatCannotBeOpenedOffersMergingAndPerformsNothing) {
    auto parent = cloud();
    // A folder where the database file should be.
    db_.reset();
    std::filesystem::remove_all(pco::databaseDirectory());
    std::filesystem::create_directories(pco::mainDatabasePath());
    EXPECT_EQ(actions(owner_->actionsForAddingAccountForDataclass(parent, kContacts)), "5 0");
    EXPECT_FALSE(perform(Action::actionWithType(5), parent));
}

}  // namespace
