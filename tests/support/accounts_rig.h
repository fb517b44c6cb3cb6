#pragma once
// The accounts service as processes: corvel-keystored with a device bag,
// corvel-keychaind over it and corvel-accountsd with AccountProofBundle
// installed under the root, each waited for until it answers. Users give
// the built programs' paths and the root's entitlement policy for their own
// programs; the rig adds the daemons' entries.

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/accounts/accounts_client.h"
#include "platform/keychain/keychain.h"
#include "platform/keystore/client.h"
#include "platform/notify/tests/test_support.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace corvel::testing {

struct AccountsRigPrograms {
    std::string keystored, keychaind, accountsd;
    std::string accountsdEntitlements;  // the deliverable's entitlements.plist
    std::string bundle;                 // the built AccountProofBundle.bundle folder
    // Further built bundle folders, each installed in the folder its
    // Info.plist names and loaded by the service (authentication delegates
    // are found there by AccountProofBundle instead).
    std::vector<std::string> bundles;
};

class AccountsRig {
  public:
    // False, with a message on standard error, when a daemon does not come up.
    bool start(const TempRoot &root, const AccountsRigPrograms &programs,
               std::map<std::string, platform::Value::Dictionary> policy) {
        namespace kc = platform::keychain;
        namespace ks = platform::keystore;
        auto shipped = platform::plist::readFile(programs.accountsdEntitlements);
        if (!shipped || !shipped->isDictionary()) return fail("no entitlements for corvel-accountsd");
        policy[programs.accountsd] = *shipped->asDictionary();
        policy[programs.keychaind] = {{ks::kClientEntitlement, platform::Value(true)}};
        policy[selfPath()][ks::kClientEntitlement] = platform::Value(true);
        if (!writeEntitlementPolicy(root, policy)) return fail("cannot write the policy");

        const std::string folder = root.resolve("/System/Library/Accounts/Authentication");
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        std::filesystem::copy(programs.bundle, folder + "/AccountProofBundle.bundle",
                              std::filesystem::copy_options::recursive, ec);
        if (ec) return fail("cannot install the bundle");
        std::vector<std::string> arguments{"--allow", "/System/Library/Accounts/Authentication"};
        std::vector<std::string> loaded{"/System/Library/Accounts/Authentication/AccountProofBundle.bundle"};
        for (const auto &built : programs.bundles) {
            auto info = platform::plist::readFile(built + "/Info.plist");
            const platform::Value *where = info ? info->get("CorvelInstallFolder") : nullptr;
            if (!where || !where->isString()) return fail("a bundle without its install folder");
            const std::string device = where->stringValue();
            const std::string name = std::filesystem::path(built).filename().string();
            std::filesystem::create_directories(root.resolve(device), ec);
            std::filesystem::copy(built, root.resolve(device) + "/" + name, std::filesystem::copy_options::recursive,
                                  ec);
            if (ec) return fail("cannot install a bundle");
            if (std::find(arguments.begin(), arguments.end(), device) == arguments.end()) {
                arguments.push_back("--allow");
                arguments.push_back(device);
            }
            if (device.find("AccountProofBundleDelegates") == std::string::npos) loaded.push_back(device + "/" + name);
        }
        arguments.insert(arguments.end(), loaded.begin(), loaded.end());

        keystore_ = ChildProcess::start(programs.keystored);
        if (!waitUntil([] { return ks::Client::shared().call(ks::kSelectorCheck, {}) == ks::kKeyStoreSuccess; }, kUp))
            return fail("corvel-keystored does not answer");
        const platform::Bytes passcode{'1', '2', '3', '4'};
        ks::CallOutput out;
        if (ks::Client::shared().call(ks::kSelectorBagCreate,
                                      {ks::Argument::value(0), ks::Argument::handle(-1), ks::Argument::bytes(passcode)},
                                      {}, &out) != ks::kKeyStoreSuccess ||
            ks::Client::shared().call(ks::kSelectorBagSetSystem,
                                      {ks::Argument::handle(static_cast<int32_t>(out.scalars.at(0))),
                                       ks::Argument::handle(0)}) != ks::kKeyStoreSuccess)
            return fail("no device bag");
        keychain_ = ChildProcess::start(programs.keychaind);
        if (!waitUntil([] {
                return kc::copyMatching({{kc::kClass, kc::kClassGenericPassword}, {kc::kLabel, "probe"}}, nullptr) !=
                       kc::kStatusNotAvailable;
            }, kUp))
            return fail("corvel-keychaind does not answer");
        accounts_ = ChildProcess::start(programs.accountsd, arguments);
        if (!waitUntil([] {
                platform::Error error;
                platform::accounts::requestCredentialForAccount("rig-probe", &error);
                return error.code() == platform::accounts::kAccountsErrorAccountNotFound;
            }, kUp))
            return fail("corvel-accountsd does not answer");
        return true;
    }

    // Stops the daemons, the service first.
    void stop() {
        for (ChildProcess *p : {&accounts_, &keychain_, &keystore_})
            if (p->running()) {
                p->signal(SIGTERM);
                p->wait(std::chrono::seconds(10));
            }
        platform::notify::testing::stopBroker();
    }
    ~AccountsRig() { stop(); }

    // Kept for the callers that name it through the rig.
    static std::string selfPath() { return corvel::testing::selfPath(); }

  private:
    static constexpr std::chrono::seconds kUp{60};
    static bool fail(const char *why) {
        std::fprintf(stderr, "accounts rig: %s\n", why);
        return false;
    }
    ChildProcess keystore_, keychain_, accounts_;
};

}  // namespace corvel::testing
