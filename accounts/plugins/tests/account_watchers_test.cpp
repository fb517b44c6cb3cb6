// The account-notification plug-ins SingleSigninWatcher, PassAccountWatcher
// and LostModeAccountWatcher, and the account store's saves through them.

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "accounts/plugins/mq_account_notification_plugin.h"
#include "accounts/plugins/oida_account_notification.h"
#include "accounts/plugins/ttk_account_change_observer.h"
#include "platform/accounts/account_notification_plugin.h"
#include "platform/accounts/account_types.h"
#include "platform/authkit/account_services.h"
#include "platform/ipc/lifecycle.h"
#include "platform/keychain/keychain.h"
#include "platform/keychain/tests/test_keychain.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"
#include "platform/passes/payment_services.h"
#include "tests/support/test_support.h"

namespace {

namespace pa = platform::accounts;
namespace ak = platform::authkit;
namespace kc = platform::keychain;
using platform::Value;
using namespace std::chrono_literals;

class WatchersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        keychain_ = kc::testing::TestKeychain::startForThisProgram(root_, {pa::kCredentialKeychainAccessGroup});
        ASSERT_TRUE(keychain_);
        platform::passes::resetRecordedPaymentRequests();
        ak::CloudNotificationHelperConnection::resetRecordedRequests();
    }
    void TearDown() override {
        pa::AccountStore::waitForPendingSaves();
        pa::AccountStore::setNotificationPlugins({});
        keychain_.reset();
    }

    static pa::Account account(const std::string &id, const char *type, const std::string &username,
                               bool primary = false) {
        pa::Account a;
        a.identifier = id;
        a.accountTypeIdentifier = type;
        a.username = username;
        a.isPrimaryAccount = primary;
        return a;
    }
    static bool save(const pa::Account &a, platform::Error *error = nullptr) {
        auto done = std::make_shared<std::promise<std::pair<bool, platform::Error>>>();
        pa::AccountStore().saveAccountWithCompletionHandler(
            a, [done](bool ok, const platform::Error &e) { done->set_value({ok, e}); });
        auto f = done->get_future();
        if (f.wait_for(30s) != std::future_status::ready) return false;
        auto [ok, e] = f.get();
        if (error) *error = e;
        return ok;
    }
    static bool remove(const pa::Account &a) {
        auto done = std::make_shared<std::promise<bool>>();
        pa::AccountStore().removeAccountWithCompletionHandler(a, [done](bool ok, const platform::Error &) {
            done->set_value(ok);
        });
        auto f = done->get_future();
        return f.wait_for(30s) == std::future_status::ready && f.get();
    }
    static bool stored(const std::string &id) { return pa::AccountStore().accountWithIdentifier(id).has_value(); }
    std::vector<std::string> lines(const std::string &category) const {
        std::vector<std::string> out;
        for (const auto &r : log_.records())
            if (r.category == category) out.push_back(r.message);
        return out;
    }

    corvel::testing::TempRoot root_;
    platform::log::MemorySink log_;
    std::unique_ptr<kc::testing::TestKeychain> keychain_;
};

// What the store told it, and a child it adds before saves of "parent".
class RecordingPlugin : public pa::AccountNotificationPlugin {
  public:
    bool canSaveAccountInStore(const pa::Account &a, pa::AccountStore &) override { return a.username != "refused"; }
    bool accountWillChangeWithTypeInStoreOldAccount(pa::Account &a, int type, pa::AccountStore &store,
                                                    const pa::Account *old) override {
        calls.push_back("will " + std::to_string(type) + (old ? " old" : ""));
        if (a.identifier == "parent") {
            pa::Account child = pa::AccountStore::newAccountOfType(pa::AccountType{pa::kAccountTypeIdentifierDevspot});
            child.parentAccountIdentifier = a.identifier;
            child.credential = pa::AccountCredential{};
            child.credential->token = "child-token";
            store.addAccountNoSaveError(child);
            childID = child.identifier;
        }
        return dirty;
    }
    void accountDidChangeWithTypeInStoreOldAccount(const pa::Account &, int type, pa::AccountStore &,
                                                   const pa::Account *old) override {
        calls.push_back("did " + std::to_string(type) + (old ? " old" : ""));
    }
    bool dirty = false;
    std::string childID;
    std::vector<std::string> calls;
};

TEST_F(WatchersTest, SavesAndRemovalsGoThroughThePlugins) {
    auto plugin = std::make_shared<RecordingPlugin>();
    pa::AccountStore::setNotificationPlugins({plugin});

    // Not dirty: the child added in will-change is not saved.
    ASSERT_TRUE(save(account("parent", pa::kAccountTypeIdentifierOvrinAccount, "a@example.com")));
    EXPECT_FALSE(stored(plugin->childID));
    // Dirty: it is saved with the change, its credential with it.
    plugin->dirty = true;
    ASSERT_TRUE(save(account("parent", pa::kAccountTypeIdentifierOvrinAccount, "a@example.com")));
    auto child = pa::AccountStore().accountWithIdentifier(plugin->childID);
    ASSERT_TRUE(child);
    EXPECT_EQ(pa::credentialForAccount(*child)->token, "child-token");

    platform::Error error;
    EXPECT_FALSE(save(account("other", pa::kAccountTypeIdentifierOvrinAccount, "refused"), &error));
    EXPECT_EQ(error.domain(), pa::kAccountsErrorDomain);
    EXPECT_FALSE(stored("other"));

    ASSERT_TRUE(remove(*child));
    EXPECT_FALSE(stored(plugin->childID));
    EXPECT_FALSE(remove(*child));
    EXPECT_EQ(plugin->calls, (std::vector<std::string>{"will 1", "did 1", "will 2 old", "did 2 old", "will 3 old",
                                                       "did 3 old"}));
}

TEST_F(WatchersTest, AnAccountWhoseCredentialCannotBeRemovedStays) {
    auto plugin = std::make_shared<RecordingPlugin>();
    pa::AccountStore::setNotificationPlugins({plugin});
    const auto a = account("cloud", pa::kAccountTypeIdentifierOvrinAccount, "a@example.com");
    ASSERT_TRUE(pa::AccountStore::addAccount(a));
    keychain_.reset();
    EXPECT_FALSE(remove(a));
    EXPECT_TRUE(stored("cloud"));
    EXPECT_EQ(plugin->calls, (std::vector<std::string>{"will 3 old", "did 4 old"}));
}

TEST_F(WatchersTest, DeletedSingleSigninAccountLosesItsFourTokensOnly) {
    pa::AccountStore::setNotificationPlugins({std::make_shared<accounts::OIDAAccountNotification>()});
    const auto sso = account("sso", pa::kAccountTypeIdentifierIDAuthentication, "a@example.com");
    const auto other = account("sso-2", pa::kAccountTypeIdentifierIDAuthentication, "b@example.com");
    ASSERT_TRUE(save(sso));
    pa::AccountCredential c;
    c.token = "service-token";
    for (const auto &id : accounts::OIDAAccountNotification::_supportedServiceIDs()) {
        ASSERT_TRUE(pa::KeychainManager::setCredentialForAccountClientIDError(c, sso, id));
        ASSERT_TRUE(pa::KeychainManager::setCredentialForAccountClientIDError(c, other, id));
    }
    ASSERT_TRUE(remove(sso));
    for (const auto &id : accounts::OIDAAccountNotification::_supportedServiceIDs()) {
        EXPECT_FALSE(pa::KeychainManager::credentialForAccountClientIDError(sso, id)) << id;
        EXPECT_TRUE(pa::KeychainManager::credentialForAccountClientIDError(other, id)) << id;
    }
    EXPECT_EQ(log_.count("service token"), 4u);
}

TEST_F(WatchersTest, OneFailedTokenRemovalDoesNotStopTheOthers) {
    accounts::OIDAAccountNotification plugin;
    const auto sso = account("sso", pa::kAccountTypeIdentifierIDAuthentication, "a@example.com");
    // No keychain: every removal fails, and each is still tried.
    keychain_.reset();
    pa::AccountStore store;
    plugin.accountDidChangeWithTypeInStoreOldAccount(sso, pa::kAccountChangeTypeDeleted, store, &sso);
    EXPECT_EQ(log_.count("Deleting "), 4u);
    EXPECT_EQ(log_.count("Error: Couldn't delete"), 4u);
}

TEST_F(WatchersTest, SingleSigninAccountsMatchByAlternateIdentifierThenExactUserName) {
    auto cloud = account("cloud", pa::kAccountTypeIdentifierOvrinAccount, "Person@example.com");
    cloud.altPersonID = "alt-1";
    struct Case {
        const char *id;
        std::optional<std::string> alt;
        const char *username;
        bool matches;
    } cases[] = {
        {"same-alt", "alt-1", "someone-else@example.com", true},
        {"same-name", "alt-2", "Person@example.com", true},
        {"name-in-other-case", std::nullopt, "person@example.com", false},
        {"nothing-alike", std::nullopt, "x@example.com", false},
    };
    for (const auto &c : cases) {
        auto a = account(c.id, pa::kAccountTypeIdentifierIDAuthentication, c.username);
        a.altDirectoryIdentifier = c.alt;
        ASSERT_TRUE(pa::AccountStore::addAccount(a));
    }
    // Two missing alternate identifiers are no match, nor two missing user names.
    ASSERT_TRUE(pa::AccountStore::addAccount(account("nameless", pa::kAccountTypeIdentifierIDAuthentication, "")));
    for (const char *name : {"y@example.com", ""}) {
        auto noAlt = account("cloud-2", pa::kAccountTypeIdentifierOvrinAccount, name);
        EXPECT_TRUE(accounts::OIDAAccountNotification::_accountProofBundleAccountsMatchingOvrinAccountInStore(
                        noAlt, pa::AccountStore())
                        .empty())
            << "user name '" << name << "'";
    }

    // Deleting the cloud account (not primary) removes the matches only.
    ASSERT_TRUE(pa::AccountStore::addAccount(cloud));
    pa::AccountStore::setNotificationPlugins({std::make_shared<accounts::OIDAAccountNotification>()});
    ASSERT_TRUE(remove(cloud));
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return log_.count("Successfully removed OIDA account") == 2; }));
    for (const auto &c : cases) EXPECT_EQ(stored(c.id), !c.matches) << c.id;
}

TEST_F(WatchersTest, PrimaryDeletionWithoutMatchesOnlyLogs) {
    pa::AccountStore::setNotificationPlugins({std::make_shared<accounts::OIDAAccountNotification>()});
    auto cloud = account("cloud", pa::kAccountTypeIdentifierOvrinAccount, "a@example.com", true);
    ASSERT_TRUE(pa::AccountStore::addAccount(account("sso", pa::kAccountTypeIdentifierIDAuthentication, "b@example.com")));
    ASSERT_TRUE(pa::AccountStore::addAccount(cloud));
    ASSERT_TRUE(remove(cloud));
    EXPECT_EQ(lines("SingleSigninWatcher"), std::vector<std::string>{"OIDA Notification plugin running"});
    EXPECT_TRUE(stored("sso"));
}

TEST_F(WatchersTest, PassWatcherActsOnThePrimaryCloudAccountOnly) {
    accounts::TTKAccountChangeObserver plugin;
    int deletedToken = 0, changedToken = 0;
    ASSERT_EQ(platform::notify::registerCheck(platform::passes::TTKAccountDeletedNotification, &deletedToken), 0u);
    ASSERT_EQ(platform::notify::registerCheck(platform::passes::TTKAccountChangedNotification, &changedToken), 0u);
    auto posted = [](int token) {
        bool p = false;
        platform::notify::check(token, &p);
        return p;
    };
    posted(deletedToken);
    posted(changedToken);
    auto primary = account("cloud", pa::kAccountTypeIdentifierOvrinAccount, "a@example.com", true);
    auto secondary = account("cloud-2", pa::kAccountTypeIdentifierOvrinAccount, "b@example.com");
    pa::AccountStore store;

    // A non-primary deletion: nothing.
    EXPECT_FALSE(plugin.accountWillChangeWithTypeInStoreOldAccount(secondary, pa::kAccountChangeTypeDeleted, store,
                                                                   &secondary));
    plugin.accountDidChangeWithTypeInStoreOldAccount(secondary, pa::kAccountChangeTypeDeleted, store, &secondary);
    EXPECT_TRUE(platform::passes::recordedPaymentRequests().empty());
    EXPECT_FALSE(posted(deletedToken));
    EXPECT_FALSE(posted(changedToken));

    // Save failed: the account-changed notice and nothing else.
    EXPECT_FALSE(plugin.accountWillChangeWithTypeInStoreOldAccount(primary, pa::kAccountChangeTypeSaveFailed, store,
                                                                   &primary));
    plugin.accountDidChangeWithTypeInStoreOldAccount(primary, pa::kAccountChangeTypeSaveFailed, store, &primary);
    EXPECT_TRUE(platform::passes::recordedPaymentRequests().empty());
    EXPECT_FALSE(posted(deletedToken));
    EXPECT_TRUE(posted(changedToken));

    // Added: the device registers; deleted: the passes and peer payments hear.
    EXPECT_FALSE(plugin.accountWillChangeWithTypeInStoreOldAccount(primary, pa::kAccountChangeTypeAdded, store, nullptr));
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return log_.contains("Notice: Device Registration result was: 0"); }));
    EXPECT_FALSE(plugin.accountWillChangeWithTypeInStoreOldAccount(primary, pa::kAccountChangeTypeDeleted, store,
                                                                   &primary));
    EXPECT_TRUE(posted(deletedToken));
    EXPECT_EQ(platform::passes::recordedPaymentRequests(),
              (std::vector<std::string>{"device-registration", "peer-payment-account-deleted"}));
    platform::notify::cancel(deletedToken);
    platform::notify::cancel(changedToken);
}

TEST_F(WatchersTest, LostModeWatcherRegistersAndUnregistersCloudAccounts) {
    accounts::MQAccountNotificationPlugin plugin;
    pa::AccountStore store;
    auto cloud = account("cloud", pa::kAccountTypeIdentifierOvrinAccount, "a@example.com");  // not primary
    auto relay = account("relay", pa::kAccountTypeIdentifierMessagingRelay, "a@example.com");
    struct Case {
        const pa::Account *account;
        int type;
    } cases[] = {
        {&cloud, pa::kAccountChangeTypeAdded},      {&cloud, pa::kAccountChangeTypeModified},
        {&cloud, pa::kAccountChangeTypeSaveFailed}, {&cloud, pa::kAccountChangeTypeDeleted},
        {&relay, pa::kAccountChangeTypeAdded},      {&relay, pa::kAccountChangeTypeDeleted},
    };
    for (const auto &c : cases) {
        pa::Account a = *c.account;
        EXPECT_FALSE(plugin.accountWillChangeWithTypeInStoreOldAccount(a, c.type, store, c.account));
        // Deletions are handled before the change only.
        if (c.type != pa::kAccountChangeTypeDeleted)
            plugin.accountDidChangeWithTypeInStoreOldAccount(a, c.type, store, nullptr);
        ASSERT_TRUE(corvel::testing::waitUntil([] { return platform::ipc::openTransactionCount() == 0; }));
    }
    auto requests = ak::CloudNotificationHelperConnection::recordedRequests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_TRUE(requests[0].registered);
    EXPECT_EQ(requests[0].reason, ak::kCloudNotificationReasonAdded);
    EXPECT_TRUE(requests[1].registered);
    EXPECT_EQ(requests[1].reason, ak::kCloudNotificationReasonChanged);
    EXPECT_FALSE(requests[2].registered);
    for (const auto &r : requests) EXPECT_EQ(r.accountIdentifier, "cloud");
}

}  // namespace
