// Credentials in the credential keychain, generic passwords and the UTF-8
// test their readers share.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "platform/accounts/account_store.h"
#include "platform/accounts/account_types.h"
#include "platform/accounts/authentication_plugin.h"
#include "platform/accounts/generic_password.h"
#include "platform/keychain/tests/test_keychain.h"
#include "platform/paths/paths.h"
#include "tests/support/test_support.h"

namespace pa = platform::accounts;
namespace kc = platform::keychain;
using platform::Value;

namespace {

class CredentialTest : public ::testing::Test {
  protected:
    void SetUp() override {
        keychain_ = kc::testing::TestKeychain::startForThisProgram(root_, {pa::kCredentialKeychainAccessGroup});
        ASSERT_TRUE(keychain_);
    }
    corvel::testing::TempRoot root_;
    std::unique_ptr<kc::testing::TestKeychain> keychain_;
};

TEST_F(CredentialTest, StoredCredentialsComeBackWholeAndAreReplaced) {
    pa::Account a;
    a.identifier = "A-1";
    platform::Error error;
    EXPECT_FALSE(pa::credentialForAccount(a, &error));
    EXPECT_TRUE(error.domain().empty());

    pa::AccountCredential c;
    c.password = "canary-password";
    c.token = "canary-token";
    c.setCredentialItemForKey("canary-maps", pa::kCredentialItemMapsToken);
    ASSERT_TRUE(pa::saveCredentialForAccount(a, c, &error)) << error.description();
    EXPECT_EQ(pa::credentialForAccount(a), c);

    c.token.reset();
    c.setCredentialItemForKey(std::nullopt, pa::kCredentialItemMapsToken);
    ASSERT_TRUE(pa::saveCredentialForAccount(a, c));
    EXPECT_EQ(pa::credentialForAccount(a), c);
    // Its description says what is there, never the values.
    c.token = "canary-token";
    EXPECT_EQ(c.description().find("canary"), std::string::npos);

    EXPECT_TRUE(pa::removeCredentialForAccount(a));
    EXPECT_FALSE(pa::credentialForAccount(a));
    EXPECT_TRUE(pa::removeCredentialForAccount(a));
}

// A save whose credential cannot be stored is told as failed and leaves the
// store as it was: no account is kept, nor changed, without its secret.
TEST_F(CredentialTest, AnAccountWhoseCredentialCannotBeStoredIsNotSaved) {
    pa::Account first;
    first.identifier = "A-1";
    first.accountTypeIdentifier = pa::kAccountTypeIdentifierOvrinAccount;
    first.username = "first@example.com";
    ASSERT_TRUE(pa::AccountStore::addAccount(first));
    keychain_.reset();
    for (const char *id : {"A-1", "A-2"}) {
        SCOPED_TRACE(id);
        pa::Account changed = first;
        changed.identifier = id;
        changed.username = "changed@example.com";
        changed.credential.emplace();
        changed.credential->password = "secret";
        std::promise<bool> saved;
        pa::AccountStore().saveAccountWithCompletionHandler(
            changed, [&saved](bool ok, const platform::Error &) { saved.set_value(ok); });
        EXPECT_FALSE(saved.get_future().get());
    }
    pa::AccountStore after;
    ASSERT_TRUE(after.accountWithIdentifier("A-1"));
    EXPECT_EQ(after.accountWithIdentifier("A-1")->username, "first@example.com");
    EXPECT_FALSE(after.accountWithIdentifier("A-2"));
}

// A save the store cannot write leaves no secret behind for the account
// it never took.
TEST_F(CredentialTest, ASaveTheStoreCannotWriteLeavesNoCredential) {
    const std::string folder = platform::paths::resolve(pa::kAccountStorePath);
    std::filesystem::create_directories(std::filesystem::path(folder).parent_path().parent_path());
    std::ofstream(std::filesystem::path(folder).parent_path()) << "not a folder";
    pa::Account a;
    a.identifier = "A-1";
    a.accountTypeIdentifier = pa::kAccountTypeIdentifierOvrinAccount;
    a.credential.emplace();
    a.credential->password = "secret";
    std::promise<bool> saved;
    pa::AccountStore().saveAccountWithCompletionHandler(
        a, [&saved](bool ok, const platform::Error &) { saved.set_value(ok); });
    EXPECT_FALSE(saved.get_future().get());
    platform::Error error;
    EXPECT_FALSE(pa::credentialForAccount(a, &error));
    EXPECT_TRUE(error.domain().empty()) << error.description();
}

// A removed account takes its child accounts, theirs and their secrets
// along; nothing else. Left behind, they named a parent that was gone and
// the next account of that identifier got a second set.
TEST_F(CredentialTest, ARemovedAccountTakesItsChildAccountsAlong) {
    auto stored = [](const char *id, std::optional<std::string> parent) {
        pa::Account a;
        a.identifier = id;
        a.accountTypeIdentifier = pa::kAccountTypeIdentifierOvrinAccount;
        a.parentAccountIdentifier = std::move(parent);
        EXPECT_TRUE(pa::AccountStore::addAccount(a));
        pa::AccountCredential c;
        c.token = std::string("token of ") + id;
        EXPECT_TRUE(pa::saveCredentialForAccount(a, c));
        return a;
    };
    const pa::Account parent = stored("P", std::nullopt);
    const pa::Account child = stored("C", "P");
    const pa::Account grandchild = stored("G", "C");
    const pa::Account other = stored("O", std::nullopt);
    stored("OC", "O");

    std::promise<bool> removed;
    pa::AccountStore().removeAccountWithCompletionHandler(
        parent, [&removed](bool ok, const platform::Error &) { removed.set_value(ok); });
    ASSERT_TRUE(removed.get_future().get());
    std::vector<std::string> left;
    const pa::AccountStore after;
    for (const auto &a : after.accounts()) left.push_back(a.identifier);
    EXPECT_EQ(left, (std::vector<std::string>{"O", "OC"}));
    for (const pa::Account *gone : {&parent, &child, &grandchild}) {
        EXPECT_FALSE(pa::credentialForAccount(*gone)) << gone->identifier;
    }
    EXPECT_TRUE(pa::credentialForAccount(other));

    // The store's own control does the same.
    ASSERT_TRUE(pa::AccountStore::removeAccountWithIdentifier("O"));
    EXPECT_TRUE(pa::AccountStore().accounts().empty());
}

// A save the store refuses leaves the account's secret as it was, whether the
// store cannot be read (it may hold the account) or cannot be written: the
// stored account and its secret still go together.
TEST_F(CredentialTest, ASaveTheStoreRefusesKeepsTheOldCredential) {
    const std::string path = platform::paths::resolve(pa::kAccountStorePath);
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    const struct {
        const char *name;
        void (*breakStore)(const std::string &path, const std::filesystem::path &folder);
    } cases[] = {
        // A folder in the store's place cannot be read.
        {"cannot be read",
         [](const std::string &path, const std::filesystem::path &) {
             std::filesystem::remove(path);
             std::filesystem::create_directory(path);
         }},
        // A file in its folder's place cannot be written into.
        {"cannot be written",
         [](const std::string &, const std::filesystem::path &folder) {
             std::filesystem::remove_all(folder);
             std::ofstream(folder) << "not a folder";
         }},
    };
    auto save = [](const pa::Account &account) {
        std::promise<bool> saved;
        pa::AccountStore().saveAccountWithCompletionHandler(
            account, [&saved](bool ok, const platform::Error &) { saved.set_value(ok); });
        return saved.get_future().get();
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folder);
        pa::Account a;
        a.identifier = "A-1";
        a.accountTypeIdentifier = pa::kAccountTypeIdentifierOvrinAccount;
        a.credential.emplace();
        a.credential->password = "secret";
        ASSERT_TRUE(save(a));
        c.breakStore(path, folder);
        a.credential->password = "renewed";
        EXPECT_FALSE(save(a));
        EXPECT_FALSE(std::filesystem::is_regular_file(path));
        auto kept = pa::credentialForAccount(a);
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->password.value_or(""), "secret");
        std::filesystem::remove_all(folder);
    }
}

// A plug-in without a credential rule of its own hands the stored
// credential over as the service does without a plug-in: only to a client
// with access to every account.
TEST_F(CredentialTest, APluginsDefaultGivesTheCredentialOnlyToAClientWithAccessToEveryAccount) {
    pa::Account a;
    a.identifier = "A-2";
    pa::AccountCredential c;
    c.password = "canary-password";
    ASSERT_TRUE(pa::saveCredentialForAccount(a, c));
    struct Plain : pa::AccountAuthenticationPlugin {} plugin;
    pa::AccountStore store;
    struct Case {
        Value::Dictionary entitlements;
        bool given;
    };
    const Case cases[] = {
        {{}, false},
        {{{pa::kOvrinAccountFullAccessEntitlement, Value(true)}}, false},
        {{{pa::kAccountsFullAccessEntitlement, Value("yes")}}, false},
        {{{pa::kAccountsFullAccessEntitlement, Value(true)}}, true},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(Value(k.entitlements).description());
        platform::Error error;
        auto got = plugin.credentialForAccountClientStoreError(a, pa::AccountClient("com.example.app", k.entitlements),
                                                               store, &error);
        EXPECT_EQ(got.has_value(), k.given);
        if (k.given) {
            EXPECT_EQ(got, c);
        }
    }
}

TEST_F(CredentialTest, GenericPasswordsAndWhatCountsAsUTF8) {
    EXPECT_EQ(pa::setGenericPassword("secret", "svc", "user", std::nullopt), kc::kStatusSuccess);
    EXPECT_EQ(pa::setGenericPassword("secret2", "svc", "user", std::nullopt), kc::kStatusSuccess);
    EXPECT_EQ(pa::copyGenericPassword("svc", "user", std::nullopt), "secret2");
    EXPECT_EQ(pa::copyGenericPassword("svc", "user", pa::kCredentialKeychainAccessGroup), "secret2");
    EXPECT_EQ(pa::removeGenericPassword("svc", "user", std::nullopt), kc::kStatusSuccess);
    kc::Status status = 0;
    EXPECT_FALSE(pa::copyGenericPassword("svc", "user", std::nullopt, &status));
    EXPECT_EQ(status, kc::kStatusItemNotFound);

    struct Case {
        platform::Bytes bytes;
        bool valid;
    };
    const Case cases[] = {
        {{}, true},
        {{'a', 'b'}, true},
        {{0xC3, 0xA9}, true},               // é
        {{0xF0, 0x9F, 0x98, 0x80}, true},   // a four-byte form
        {{0xC3, 0x28}, false},              // a bad continuation
        {{0xC0, 0xAF}, false},              // overlong
        {{0xED, 0xA0, 0x80}, false},        // a surrogate
        {{0xF4, 0x90, 0x80, 0x80}, false},  // past U+10FFFF
        {{0xE2, 0x82}, false},              // cut short
        {{0xFF}, false},
    };
    for (const auto &c : cases) EXPECT_EQ(pa::isValidUTF8(c.bytes), c.valid) << c.bytes.size();
}

}  // namespace
