/*
 * Checks the account store against a real file: changes go in through the static add and remove
 * calls or the queued save, and are read back through an AccountStore. Each test makes its
 * TempRoot first, so the store's path resolves inside a folder of its own and no test sees
 * another's accounts. Several tests damage or lock that file between two changes to see that a
 * failed or odd read never costs stored accounts.
 */
#include "platform/accounts/account_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "platform/paths/paths.h"
#include "tests/support/file_modes_hold.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace platform::accounts;

namespace {

Account account(const std::string &identifier, const std::string &type) {
    Account a;
    a.identifier = identifier;
    a.username = identifier + "@example.test";
    a.accountTypeIdentifier = type;
    return a;
}

TEST(AccountStoreTest, AddedAccountsComeBackInOrderWithTheirIdentifiers) {
    corvel::testing::TempRoot root;
    Account cloud = account("a1", kAccountTypeIdentifierCloud);
    cloud.authenticated = true;
    cloud.personID = "1234";
    cloud.altPersonID = "alt-1234";
    cloud.isPrimaryAccount = true;
    Account media = account("a2", kAccountTypeIdentifierMediaStore);
    media.directoryIdentifier = 987654321;
    ASSERT_TRUE(AccountStore::addAccount(cloud));
    ASSERT_TRUE(AccountStore::addAccount(media));
    ASSERT_TRUE(AccountStore::addAccount(account("a3", "com.example.mail")));

    AccountStore store;
    ASSERT_EQ(store.accounts().size(), 3u);
    // Compares the whole dictionary, so a field lost on the way through the file fails here even
    // if no line names it.
    EXPECT_EQ(store.accounts()[0].dictionaryRepresentation(), cloud.dictionaryRepresentation());
    EXPECT_EQ(store.accounts()[1].directoryIdentifier, 987654321u);
    // A field that was never set comes back absent, not as an empty string.
    EXPECT_FALSE(store.accounts()[1].altDirectoryIdentifier);

    auto mail = store.accountTypeWithAccountTypeIdentifier("com.example.mail");
    ASSERT_TRUE(mail);
    ASSERT_EQ(store.accountsWithAccountType(*mail).size(), 1u);
    EXPECT_EQ(store.accountsWithAccountType(*mail)[0].identifier, "a3");
    // A platform type is known with no account of it; a made-up one is not.
    auto relay = store.accountTypeWithAccountTypeIdentifier(kAccountTypeIdentifierRelay);
    ASSERT_TRUE(relay);
    EXPECT_TRUE(store.accountsWithAccountType(*relay).empty());
    EXPECT_FALSE(store.accountTypeWithAccountTypeIdentifier("com.example.none"));
}

TEST(AccountStoreTest, AddReplacesByIdentifierAndRemoveTakesOnlyThatAccount) {
    corvel::testing::TempRoot root;
    ASSERT_TRUE(AccountStore::addAccount(account("a1", "t")));
    ASSERT_TRUE(AccountStore::addAccount(account("a2", "t")));
    Account renamed = account("a1", "t");
    renamed.username = "renamed";
    ASSERT_TRUE(AccountStore::addAccount(renamed));
    // The replaced account keeps its place: "a1" is still at index 0 and the count stays at 2, so
    // adding is not a removal followed by an append.
    EXPECT_EQ(AccountStore().accounts().size(), 2u);
    EXPECT_EQ(AccountStore().accounts()[0].username, "renamed");

    EXPECT_TRUE(AccountStore::removeAccountWithIdentifier("a1"));
    // The second removal finds nothing under that identifier and says so by returning false.
    EXPECT_FALSE(AccountStore::removeAccountWithIdentifier("a1"));
    ASSERT_EQ(AccountStore().accounts().size(), 1u);
    EXPECT_EQ(AccountStore().accounts()[0].identifier, "a2");
    // An empty identifier is refused, since accounts are replaced and removed by it.
    EXPECT_FALSE(AccountStore::addAccount(account("", "t")));
}

TEST(AccountStoreTest, AnUnreadableStoreIsEmptyAndRecordsWithoutIdentifierAreSkipped) {
    corvel::testing::TempRoot root;
    // No store file has been written yet, which reads as no accounts.
    EXPECT_TRUE(AccountStore().accounts().empty());
    // The stream below creates the file but not its folder, so the folder has to be there first.
    paths::makeDirectories(root.resolve("/var/mobile/Library/Accounts"));
    std::ofstream(root.resolve(kAccountStorePath)) << "not a property list";
    EXPECT_TRUE(AccountStore().accounts().empty());
    // A type alone does not make an account: without an identifier the record gives nothing.
    EXPECT_FALSE(Account::fromDictionary(Value(Value::Dictionary{{"type", Value("t")}})));
    EXPECT_FALSE(Account::fromDictionary(Value("a string")));
}

// A store that is there but cannot be read is not taken for an empty one:
// changes are refused and what it holds stays.
TEST(AccountStoreTest, AChangeToAStoreThatCannotBeReadIsRefusedAndTheStoreKept) {
    corvel::testing::TempRoot root;
    ASSERT_TRUE(AccountStore::addAccount(account("a1", "t")));
    ASSERT_TRUE(AccountStore::addAccount(account("a2", "t")));
    const std::string path = root.resolve(kAccountStorePath);
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    {
        corvel::testing::FileModesHold hold;
        Error error;
        EXPECT_FALSE(AccountStore::addAccount(account("a3", "t"), &error));
        // The refusal comes with a filled-in error, so the caller can tell why nothing was added.
        EXPECT_FALSE(error.domain().empty());
        EXPECT_FALSE(AccountStore::removeAccountWithIdentifier("a1"));
    }
    // The mode has to be restored before reading back, or the list would look empty whatever the
    // file holds.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    std::vector<std::string> ids;
    const AccountStore after;
    for (const auto &a : after.accounts()) ids.push_back(a.identifier);
    EXPECT_EQ(ids, (std::vector<std::string>{"a1", "a2"}));
}

// A store that reads but is no list of accounts (written over, cut short)
// is not written over by the next change: it is set aside, a second one
// beside the first, and the change begins a new store.
TEST(AccountStoreTest, AChangeSetsAStoreThatIsNoListOfAccountsAside) {
    corvel::testing::TempRoot root;
    ASSERT_TRUE(AccountStore::addAccount(account("a1", "t")));
    const std::string path = root.resolve(kAccountStorePath);
    std::string whole;
    {
        std::ifstream in(path, std::ios::binary);
        whole.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Makes sure that the cut at 40 bytes below really drops something; a shorter file would be
    // copied whole and still be a valid store.
    ASSERT_GT(whole.size(), 40u);
    // The first is a property list cut off in the middle, the second a well-formed one that holds
    // a dictionary where the accounts should be.
    const std::string damaged[] = {whole.substr(0, 40), "<plist><dict/></plist>"};
    const std::string asides[] = {path + ".unreadable", path + ".unreadable.2"};
    // Round 0 damages the store holding "a1", and adding "b0" moves it to ".unreadable". Round 1
    // writes over the store holding "b0", so adding "b1" finds that name taken and uses
    // ".unreadable.2". Either way the new store holds one account.
    for (int i = 0; i < 2; ++i) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << damaged[i];
        EXPECT_TRUE(AccountStore().accounts().empty());
        ASSERT_TRUE(AccountStore::addAccount(account("b" + std::to_string(i), "t")));
        std::ifstream aside(asides[i], std::ios::binary);
        ASSERT_TRUE(aside) << asides[i];
        // The file set aside keeps the damaged content byte for byte.
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), std::istreambuf_iterator<char>()), damaged[i]);
        ASSERT_EQ(AccountStore().accounts().size(), 1u);
        EXPECT_EQ(AccountStore().accounts()[0].identifier, "b" + std::to_string(i));
    }
}

// A store written from the caller's thread while the save queue writes it
// too keeps the accounts of both.
TEST(AccountStoreTest, AccountsAddedWhileOthersAreSavedAreAllKept) {
    corvel::testing::TempRoot root;
    constexpr int kCount = 40;
    AccountStore store;
    for (int i = 0; i < kCount; ++i)
        store.saveAccountWithCompletionHandler(account("saved" + std::to_string(i), "t"),
                                               [](bool ok, const Error &) { EXPECT_TRUE(ok); });
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(AccountStore::addAccount(account("added" + std::to_string(i), "t")));
    // The saves run on their own queue; reading before they are finished could miss some of them.
    AccountStore::waitForPendingSaves();
    std::set<std::string> ids;
    const AccountStore after;
    for (const auto &a : after.accounts()) ids.insert(a.identifier);
    // 40 saved and 40 added make 80. If one writer read the list before the other had written it,
    // that other's account would be lost and the count lower. A set is used because the two orders
    // interleave.
    EXPECT_EQ(ids.size(), 2u * kCount);
}

}  // namespace

namespace {

TEST(AccountStoreTest, AccountsByUserNameAlternateIdentifierAndTheirAliases) {
    corvel::testing::TempRoot root;
    Account auth = account("a1", kAccountTypeIdentifierIDAuthentication);
    auth.altDirectoryIdentifier = "alt-1";
    // The number 3 is there to be filtered out, and the capitals show that an alias comes back as
    // it was written.
    auth.setAccountPropertyForKey(Value(Value::Array{Value("Other@Example.test"), Value(3)}), "aliases");
    // Added first, so that accounts()[0] at the end is the account without aliases, and so that a
    // lookup that ignored the type would find it.
    ASSERT_TRUE(AccountStore::addAccount(account("a0", kAccountTypeIdentifierCloud)));
    ASSERT_TRUE(AccountStore::addAccount(auth));
    AccountStore store;
    const AccountType type{kAccountTypeIdentifierIDAuthentication};
    EXPECT_EQ(store.accountWithUsername(type, "a1@example.test")->identifier, "a1");
    EXPECT_FALSE(store.accountWithUsername(type, "a0@example.test")) << "an account of another type";
    EXPECT_EQ(store.accountWithAltDirectoryIdentifier(type, "alt-1")->identifier, "a1");
    EXPECT_FALSE(store.accountWithAltDirectoryIdentifier(type, "alt-2"));
    EXPECT_EQ(store.accountWithUsername(type, "a1@example.test")->aliases(),
              std::vector<std::string>{"Other@Example.test"})
        << "only strings are aliases";
    EXPECT_TRUE(store.accounts()[0].aliases().empty());
}

}  // namespace
