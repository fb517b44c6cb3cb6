#pragma once
// The plug-ins' tests: a data root with an account store, an in-process
// keychain this program may use in the accounts service's groups, and the
// plug-in's log records.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "accounts/plugins/account_proof_bundle_plugin.h"
#include "platform/accounts/account_store.h"
#include "platform/accounts/account_types.h"
#include "platform/accounts/generic_password.h"
#include "platform/alert/alert.h"
#include "platform/alert/alert_server.h"
#include "platform/ipc/listener.h"
#include "platform/keychain/keychain.h"
#include "platform/keychain/tests/test_keychain.h"
#include "platform/log/log.h"
#include "tests/support/test_support.h"

namespace accounts::testing {

namespace pa = platform::accounts;
namespace kc = platform::keychain;

class PluginFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        std::error_code ec;
        const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{self, platform::Value::Dictionary{
                               {platform::alert::kPostEntitlement, platform::Value(true)},
                               {platform::alert::kRespondEntitlement, platform::Value(true)},
                               {kc::kAccessGroupsEntitlement,
                                platform::Value::Array{platform::Value(pa::kCredentialKeychainAccessGroup),
                                                       platform::Value(kLegacyTokenAccessGroup)}}}}}));
        keychain_ = std::make_unique<kc::testing::TestKeychain>(root_);
        ASSERT_TRUE(*keychain_);
        plugin_ = std::make_shared<AccountProofBundlePlugin>();
    }
    void TearDown() override {
        // A save a plug-in queued must reach this case's root, not the next's.
        pa::AccountStore::waitForPendingSaves();
        if (alerts_) alerts_->cancel();
        keychain_.reset();
    }
    // The alert service in process, for the plug-in's blocking alerts.
    void startAlerts() {
        auto listener = platform::ipc::Listener::create(platform::alert::kServiceName,
                                                        platform::dispatch::Queue::createSerial("test.alerts"));
        ASSERT_TRUE(listener);
        alerts_ = platform::alert::AlertServer::createWithListener(listener);
        ASSERT_TRUE(alerts_);
    }

    static pa::Account account(const std::string &id, const char *type, const std::string &username = "user@example.com") {
        pa::Account a;
        a.identifier = id;
        a.accountTypeIdentifier = type;
        a.username = username;
        return a;
    }
    static pa::AccountCredential credential(std::optional<std::string> token, std::optional<std::string> password = {}) {
        pa::AccountCredential c;
        c.token = std::move(token);
        c.password = std::move(password);
        return c;
    }
    static void store(const pa::Account &a, const std::optional<pa::AccountCredential> &c = std::nullopt) {
        ASSERT_TRUE(pa::AccountStore::addAccount(a));
        if (c) {
            ASSERT_TRUE(pa::saveCredentialForAccount(a, *c));
        }
    }
    // A legacy item; each one's modification date is later than the last's.
    void legacyItem(const std::string &service, const std::string &account, const platform::Bytes &data,
                    const std::optional<std::string> &group = std::nullopt) {
        while (!(platform::Value::Date::now() > last_)) {
        }
        platform::Value::Dictionary attributes{{kc::kClass, platform::Value(kc::kClassGenericPassword)},
                                               {kc::kService, platform::Value(service)},
                                               {kc::kAccount, platform::Value(account)},
                                               {kc::kValueData, platform::Value(data)}};
        if (group) attributes[kc::kAccessGroup] = platform::Value(*group);
        if (kc::add(attributes) == kc::kStatusDuplicateItem) {
            attributes.erase(kc::kClass);
            platform::Value::Dictionary query{{kc::kClass, platform::Value(kc::kClassGenericPassword)},
                                              {kc::kService, platform::Value(service)},
                                              {kc::kAccount, platform::Value(account)}};
            if (group) query[kc::kAccessGroup] = platform::Value(*group);
            ASSERT_EQ(kc::update(query, {{kc::kValueData, platform::Value(data)}}), kc::kStatusSuccess);
        }
        last_ = platform::Value::Date::now();
    }
    void legacyItem(const std::string &service, const std::string &account, const std::string &text,
                    const std::optional<std::string> &group = std::nullopt) {
        legacyItem(service, account, platform::Bytes(text.begin(), text.end()), group);
    }
    static bool legacyItemExists(const std::string &service, const std::string &account,
                                 const std::optional<std::string> &group = std::nullopt) {
        platform::Value::Dictionary q{{kc::kClass, platform::Value(kc::kClassGenericPassword)},
                                      {kc::kService, platform::Value(service)},
                                      {kc::kAccount, platform::Value(account)},
                                      {kc::kMatchLimit, platform::Value(kc::kMatchLimitAll)}};
        if (group) q[kc::kAccessGroup] = platform::Value(*group);
        platform::Value result;
        return kc::copyMatching(q, &result) == kc::kStatusSuccess;
    }
    static std::optional<std::string> storedToken(const pa::Account &a) {
        auto c = pa::credentialForAccount(a);
        return c ? c->token : std::nullopt;
    }

    corvel::testing::TempRoot root_;
    platform::log::MemorySink log_;
    std::unique_ptr<kc::testing::TestKeychain> keychain_;
    std::shared_ptr<AccountProofBundlePlugin> plugin_;
    std::shared_ptr<platform::alert::AlertServer> alerts_;
    platform::Value::Date last_{};
};

inline pa::AccountClient entitledClient(const std::string &bundleID = "com.example.client") {
    return pa::AccountClient(bundleID, {{pa::kOvrinAccountFullAccessEntitlement, platform::Value(true)}});
}

}  // namespace accounts::testing
