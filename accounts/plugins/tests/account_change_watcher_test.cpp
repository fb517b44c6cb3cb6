// AccountChangeWatcher: the primary cloud account's children, in-use
// marking, certificates and forwarding.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "accounts/plugins/account_change_watcher.h"
#include "platform/accounts/account_types.h"
#include "platform/accounts/certificates.h"
#include "platform/accounts/generic_password.h"
#include "platform/authkit/account_services.h"
#include "platform/keychain/tests/test_keychain.h"
#include "platform/log/log.h"
#include "tests/support/test_support.h"

namespace {

namespace pa = platform::accounts;
namespace ak = platform::authkit;
namespace kc = platform::keychain;
using accounts::AccountChangeWatcher;
using platform::Value;
using namespace std::chrono_literals;

struct Forwarded {
    std::string identifier, command;
    bool credential = false;
};

class AccountChangeWatcherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        keychain_ = kc::testing::TestKeychain::startForThisProgram(
            root_, {pa::kCredentialKeychainAccessGroup, accounts::kChildTokensAccessGroup});
        ASSERT_TRUE(keychain_);
        pa::AccountCertificates::resetRecordedRequests();
        ak::AuthenticationController::resetRecordedMarks();
        auto forwarded = forwarded_;
        pa::AccountStore::setRemoteDeviceNotifier([forwarded](const pa::Account &a, const std::string &command) {
            forwarded->push_back({a.identifier, command, a.credential.has_value()});
        });
    }
    void TearDown() override {
        pa::AccountStore::waitForPendingSaves();
        pa::AccountStore::setNotificationPlugins({});
        pa::AccountStore::setRemoteDeviceNotifier(nullptr);
        keychain_.reset();
    }

    static pa::Account cloud(const std::string &id, bool primary) {
        pa::Account a;
        a.identifier = id;
        a.accountTypeIdentifier = pa::kAccountTypeIdentifierOvrinAccount;
        a.username = "a@example.com";
        a.altPersonID = "alt-" + id;
        a.isPrimaryAccount = primary;
        return a;
    }
    static pa::Account child(const pa::Account &parent, const char *type) {
        pa::Account c = pa::AccountStore::newAccountOfType(pa::AccountType{type});
        c.parentAccountIdentifier = parent.identifier;
        return c;
    }
    static void item(const char *service, const char *value) {
        ASSERT_EQ(pa::setGenericPassword(value, service, "a@example.com", accounts::kChildTokensAccessGroup),
                  kc::kStatusSuccess);
    }
    static std::optional<std::string> itemValue(const char *service) {
        return pa::copyGenericPassword(service, "a@example.com", accounts::kChildTokensAccessGroup);
    }
    // The types of the accounts added unsaved, in order.
    static std::vector<std::string> addedTypes(const pa::AccountStore &store) {
        std::vector<std::string> types;
        for (const auto &a : store.unsavedAccounts()) types.push_back(a.accountTypeIdentifier);
        return types;
    }

    corvel::testing::TempRoot root_;
    platform::log::MemorySink log_;
    std::unique_ptr<kc::testing::TestKeychain> keychain_;
    std::shared_ptr<std::vector<Forwarded>> forwarded_ = std::make_shared<std::vector<Forwarded>>();
    AccountChangeWatcher watcher_;
};

TEST_F(AccountChangeWatcherTest, ChildrenByChangeTypePrimacyAndTheChildrenPresent) {
    const std::string kinspot = pa::kAccountTypeIdentifierFriendFinder, devspot = pa::kAccountTypeIdentifierDevspot;
    struct Case {
        const char *name;
        int type;
        bool primary;
        std::vector<const char *> present;
        bool dirty;
        std::vector<std::string> created;
    } cases[] = {
        {"modified, both present", pa::kAccountChangeTypeModified, true,
         {pa::kAccountTypeIdentifierFriendFinder, pa::kAccountTypeIdentifierDevspot}, false, {}},
        {"modified, device finding only", pa::kAccountChangeTypeModified, true, {pa::kAccountTypeIdentifierDevspot},
         true, {kinspot}},
        {"added, both present", pa::kAccountChangeTypeAdded, true,
         {pa::kAccountTypeIdentifierFriendFinder, pa::kAccountTypeIdentifierDevspot}, true, {devspot, kinspot}},
        {"added, not primary", pa::kAccountChangeTypeAdded, false, {}, false, {}},
        {"modified, not primary", pa::kAccountChangeTypeModified, false, {}, false, {}},
        {"save failed", pa::kAccountChangeTypeSaveFailed, true, {}, false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto parent = cloud("p", c.primary);
        ASSERT_TRUE(pa::AccountStore::addAccount(parent));
        for (const char *type : c.present) ASSERT_TRUE(pa::AccountStore::addAccount(child(parent, type)));
        pa::AccountStore store;
        EXPECT_EQ(watcher_.accountWillChangeWithTypeInStoreOldAccount(
                      parent, c.type, store, c.type == pa::kAccountChangeTypeAdded ? nullptr : &parent),
                  c.dirty);
        EXPECT_EQ(addedTypes(store), c.created);
        for (const auto &a : store.unsavedAccounts()) {
            EXPECT_EQ(a.parentAccountIdentifier, parent.identifier);
            EXPECT_EQ(a.username, parent.username);
        }
        std::filesystem::remove_all(root_.resolve("/var/mobile/Library/Accounts"));
    }
    // Only the added primary account is marked in use.
    auto marks = ak::AuthenticationController::recordedMarks();
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_TRUE(marks[0].inUse);
    EXPECT_EQ(marks[0].altDSID, "alt-p");
    EXPECT_EQ(marks[0].service, 1);
}

TEST_F(AccountChangeWatcherTest, TokensMoveIntoTheChildrenOnlyWhenTheyAreComplete) {
    auto parent = cloud("p", true);
    parent.credential = pa::AccountCredential{};
    parent.credential->setCredentialItemForKey("devspot-token", pa::kCredentialItemDevspotToken);
    // One friend-finding item of two, no assistant token.
    item(accounts::kKinspotTokenService, "kinspot-token");
    pa::AccountStore store;
    ASSERT_TRUE(watcher_.accountWillChangeWithTypeInStoreOldAccount(parent, pa::kAccountChangeTypeAdded, store, nullptr));
    ASSERT_EQ(store.unsavedAccounts().size(), 2u);
    const auto &devspot = store.unsavedAccounts()[0];
    const auto &kinspot = store.unsavedAccounts()[1];
    ASSERT_TRUE(devspot.credential);
    EXPECT_EQ(devspot.credential->token, "devspot-token");
    EXPECT_TRUE(devspot.credential->items.empty());
    EXPECT_TRUE(log_.contains("No Devspot Veyra token was found!"));
    EXPECT_FALSE(kinspot.credential);
    watcher_.accountDidChangeWithTypeInStoreOldAccount(parent, pa::kAccountChangeTypeAdded, store, nullptr);
    EXPECT_EQ(itemValue(accounts::kKinspotTokenService), "kinspot-token");

    // All three present: moved, and removed once the change is saved.
    item(accounts::kKinspotAppTokenService, "kinspot-app-token");
    item(accounts::kDevspotVeyraTokenService, "veyra-token");
    pa::AccountStore again;
    ASSERT_TRUE(watcher_.accountWillChangeWithTypeInStoreOldAccount(parent, pa::kAccountChangeTypeAdded, again, nullptr));
    const auto &d = again.unsavedAccounts()[0];
    const auto &k = again.unsavedAccounts()[1];
    EXPECT_EQ(d.credential->credentialItemForKey(pa::kCredentialItemDevspotAssistantToken), "veyra-token");
    EXPECT_EQ(k.credential->credentialItemForKey(pa::kCredentialItemFriendFinderToken), "kinspot-token");
    EXPECT_EQ(k.credential->credentialItemForKey(pa::kCredentialItemFriendFinderAppToken), "kinspot-app-token");
    EXPECT_TRUE(itemValue(accounts::kKinspotTokenService));
    // A failed save keeps them: the children that carried them are gone.
    watcher_.accountDidChangeWithTypeInStoreOldAccount(parent, pa::kAccountChangeTypeSaveFailed, again, nullptr);
    EXPECT_TRUE(itemValue(accounts::kKinspotTokenService));
    EXPECT_TRUE(itemValue(accounts::kDevspotVeyraTokenService));

    pa::AccountStore third;
    ASSERT_TRUE(watcher_.accountWillChangeWithTypeInStoreOldAccount(parent, pa::kAccountChangeTypeAdded, third, nullptr));
    watcher_.accountDidChangeWithTypeInStoreOldAccount(parent, pa::kAccountChangeTypeAdded, third, nullptr);
    for (const char *service : {accounts::kKinspotTokenService, accounts::kKinspotAppTokenService,
                                accounts::kDevspotVeyraTokenService})
        EXPECT_FALSE(itemValue(service)) << service;
}

TEST_F(AccountChangeWatcherTest, CertificatesAndForwardingAfterTheChange) {
    auto primary = cloud("p", true);
    auto secondary = cloud("s", false);
    auto withCredential = primary;
    withCredential.dirtyProperties.insert("credential");
    pa::AccountStore store;
    watcher_.accountDidChangeWithTypeInStoreOldAccount(primary, pa::kAccountChangeTypeAdded, store, nullptr);
    watcher_.accountDidChangeWithTypeInStoreOldAccount(secondary, pa::kAccountChangeTypeAdded, store, nullptr);
    watcher_.accountDidChangeWithTypeInStoreOldAccount(primary, pa::kAccountChangeTypeModified, store, &primary);
    watcher_.accountDidChangeWithTypeInStoreOldAccount(secondary, pa::kAccountChangeTypeModified, store, &secondary);
    watcher_.accountDidChangeWithTypeInStoreOldAccount(withCredential, pa::kAccountChangeTypeModified, store, &primary);
    watcher_.accountDidChangeWithTypeInStoreOldAccount(secondary, pa::kAccountChangeTypeSaveFailed, store, &secondary);
    watcher_.accountDidChangeWithTypeInStoreOldAccount(secondary, pa::kAccountChangeTypeDeleted, store, &secondary);

    std::vector<std::pair<std::string, std::string>> forwarded;
    for (const auto &f : *forwarded_) forwarded.emplace_back(f.identifier, f.command);
    EXPECT_EQ(forwarded, (std::vector<std::pair<std::string, std::string>>{
                             {"p", pa::kRLYServiceCommandNewAccount},
                             {"p", pa::kRLYServiceCommandAccountChanged},
                             {"s", pa::kRLYServiceCommandAccountChanged},
                             {"p", pa::kRLYServiceCommandAccountChanged},
                             {"s", pa::kRLYServiceCommandAccountDeleted}}));
    auto certificates = pa::AccountCertificates::recordedRequests();
    ASSERT_EQ(certificates.size(), 3u);
    EXPECT_EQ(certificates[0].accountIdentifier, "p");
    EXPECT_TRUE(certificates[0].configure);
    EXPECT_TRUE(certificates[1].configure);
    EXPECT_EQ(certificates[2].accountIdentifier, "s");
    EXPECT_FALSE(certificates[2].configure);

    // A deletion, primary or not, clears the in-use mark.
    EXPECT_FALSE(watcher_.accountWillChangeWithTypeInStoreOldAccount(secondary, pa::kAccountChangeTypeDeleted, store,
                                                                     &secondary));
    auto marks = ak::AuthenticationController::recordedMarks();
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_FALSE(marks[0].inUse);
    EXPECT_EQ(marks[0].altDSID, "alt-s");
}

TEST_F(AccountChangeWatcherTest, SaveCheckOfCloudAccounts) {
    auto empty = cloud("p", true);
    empty.username = "";
    auto noAlt = cloud("q", true);
    noAlt.altPersonID.reset();
    pa::Account relay;
    relay.identifier = "r";
    relay.accountTypeIdentifier = pa::kAccountTypeIdentifierMessagingRelay;
    pa::AccountStore store;
    EXPECT_TRUE(watcher_.canSaveAccountInStore(empty, store));
    EXPECT_FALSE(watcher_.canSaveAccountInStore(noAlt, store));
    EXPECT_TRUE(log_.contains("is not valid, missing altQVID!"));
    EXPECT_TRUE(watcher_.canSaveAccountInStore(relay, store));
}

TEST_F(AccountChangeWatcherTest, AnAddedPrimaryAccountIsSavedWithItsChildrenAndForwardedWithoutItsCredential) {
    pa::AccountStore::setNotificationPlugins({std::make_shared<AccountChangeWatcher>()});
    item(accounts::kKinspotTokenService, "kinspot-token");
    item(accounts::kKinspotAppTokenService, "kinspot-app-token");
    auto parent = cloud("p", true);
    parent.credential = pa::AccountCredential{};
    parent.credential->token = "cloud-token";
    parent.credential->setCredentialItemForKey("devspot-token", pa::kCredentialItemDevspotToken);
    auto done = std::make_shared<std::promise<bool>>();
    pa::AccountStore().saveAccountWithCompletionHandler(parent, [done](bool ok, const platform::Error &) {
        done->set_value(ok);
    });
    auto f = done->get_future();
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    ASSERT_TRUE(f.get());

    pa::AccountStore store;
    auto kinspot = store.childAccountOfType(parent, pa::AccountType{pa::kAccountTypeIdentifierFriendFinder});
    auto devspot = store.childAccountOfType(parent, pa::AccountType{pa::kAccountTypeIdentifierDevspot});
    ASSERT_TRUE(kinspot && devspot);
    EXPECT_EQ(pa::credentialForAccount(*kinspot)->credentialItemForKey(pa::kCredentialItemFriendFinderAppToken),
              "kinspot-app-token");
    EXPECT_EQ(pa::credentialForAccount(*devspot)->token, "devspot-token");
    EXPECT_FALSE(itemValue(accounts::kKinspotTokenService));
    ASSERT_EQ(forwarded_->size(), 1u);
    EXPECT_EQ((*forwarded_)[0].command, pa::kRLYServiceCommandNewAccount);
    EXPECT_FALSE((*forwarded_)[0].credential);
}

}  // namespace
