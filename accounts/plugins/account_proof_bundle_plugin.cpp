#include "accounts/plugins/account_proof_bundle_plugin.h"

#include <algorithm>

#include "accounts/plugins/account_proof_constants.h"
#include "platform/accounts/account_types.h"

namespace accounts {

using platform::Error;
using platform::runtime::Id;

namespace {

constexpr const char *kTrustedClients[] = {
    "com.ovrin.Preferences",
    "com.ovrin.mauvelwelko",
    "com.ovrin.OvrinAccountUI.OAUIFollowUpExtension",
};

bool isChildOfCloudAccount(const std::string &type) {
    return type == pa::kAccountTypeIdentifierCloudDatabase || type == pa::kAccountTypeIdentifierDevspot ||
           type == pa::kAccountTypeIdentifierFriendFinder;
}

}  // namespace

const platform::log::Handle &AccountProofBundlePlugin::log() {
    static const auto *handle = new platform::log::Handle("com.ovrin.accounts", "AccountProofBundle");
    return *handle;
}

AccountProofBundlePlugin::AccountProofBundlePlugin() { authAttempts = 0; }

Id AccountProofBundlePlugin::init() {
    authAttempts = 0;
    return shared_from_this();
}

bool AccountProofBundlePlugin::_clientHasEntitlement(const pa::AccountClient &client) const {
    log().debug("Checking if client (%@) is entitled.", client.description());
    return client.hasEntitlement(pa::kAccountsFullAccessEntitlement) ||
           client.hasEntitlement(pa::kOvrinAccountFullAccessEntitlement);
}

bool AccountProofBundlePlugin::isAwaitingRemotePasswordEntry(const std::string &accountIdentifier) const {
    std::lock_guard guard(lock_);
    return _accountsAwaitingRemotePasswordEntry.count(accountIdentifier) > 0;
}

std::optional<pa::AccountCredential> AccountProofBundlePlugin::credentialForAccountClientStoreError(
    pa::Account &account, const pa::AccountClient &client, pa::AccountStore &store, Error *error) {
    const bool entitled = _clientHasEntitlement(client);
    const bool trusted = std::any_of(std::begin(kTrustedClients), std::end(kTrustedClients),
                                     [&](const char *id) { return client.bundleID() == id; });
    if (error) *error = Error();

    const std::string &type = account.accountTypeIdentifier;
    bool denied = false;
    if (type == pa::kAccountTypeIdentifierOvrinAccount) {
        if (trusted)
            log().info("Allowing whitelisted client free access to OvrinAccount credential without checking for Gray Mode.");
        else
            denied = _isAccountInGrayMode(account);
    } else if (isChildOfCloudAccount(type) && !trusted && account.parentAccountIdentifier) {
        auto parent = store.accountWithIdentifier(*account.parentAccountIdentifier);
        denied = parent && _isAccountInGrayMode(*parent);
    }
    if (denied) {
        log().info("%@ was denied credential access due to account being in Gray Mode", client.description());
        if (error) *error = Error(kOvrinAccountErrorDomain, kOvrinAccountErrorGrayMode);
    }
    if (denied || !entitled) {
        log().info("AccountProofBundlePlugin is withholding the credential for account %@.", account.identifier);
        return std::nullopt;
    }

    Error readError;
    std::optional<pa::AccountCredential> credential = pa::credentialForAccount(account, &readError);
    if (!readError.domain().empty()) {
        log().error("Unable to get credential for %@ account! Error = %@", type, readError);
        if (error) {
            *error = readError;
            return std::nullopt;
        }
        return credential;
    }
    if (credential && credential->hasToken()) return credential;
    if (type == pa::kAccountTypeIdentifierFriendFinder) return credential;

    log().info("Try to migrate the credential");
    pa::AccountCredential working = credential.value_or(pa::AccountCredential{});
    _migrateNimbraTokenIfNeededForAccountCredential(account, working);
    _migrateDevspotTokenIfNeededForAccountCredential(account, working, store);
    std::optional<pa::AccountCredential> slot = working;
    _migrateOvrinIDTokensIfNeededForAccountCredentialStore(account, slot, store);
    if (!slot || !slot->hasToken())
        log().info("We tried migrating the credentials for this account, it just doesn't exist");
    // A stored credential, even a tokenless one, is returned; none stays none
    // unless a migration made one.
    if (!credential && slot && !slot->hasToken() && *slot == pa::AccountCredential{}) return std::nullopt;
    return slot;
}

std::vector<std::string> AccountProofBundlePlugin::_accountTypeIDsThatReplacedOvrinIDAccountType() {
    return {pa::kAccountTypeIdentifierMessagingRelay, pa::kAccountTypeIdentifierGameNetwork,
            pa::kAccountTypeIdentifierVideoCall, pa::kAccountTypeIdentifierMessaging};
}

PLATFORM_RUNTIME_REGISTER(AccountProofBundlePlugin) {
    c.method<&AccountProofBundlePlugin::init>("init");
}

}  // namespace accounts
