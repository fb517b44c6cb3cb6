#include "accounts/plugins/oida_account_notification.h"

#include "platform/accounts/account_types.h"
#include "platform/accounts/credential.h"

namespace accounts {

const platform::log::Handle &OIDAAccountNotification::log() {
    static const auto *handle = new platform::log::Handle("com.ovrin.accounts", "SingleSigninWatcher");
    return *handle;
}

std::vector<std::string> OIDAAccountNotification::_supportedServiceIDs() {
    return {kOIDAAccountSettingsTokenClientID, kOIDACloudSettingsTokenClientID, kOIDAFamilySettingsTokenClientID,
            kOIDAPassesTokenClientID};
}

std::vector<pa::Account> OIDAAccountNotification::_accountProofBundleAccountsMatchingOvrinAccountInStore(
    const pa::Account &account, const pa::AccountStore &store) {
    std::vector<pa::Account> matching;
    for (const auto &candidate :
         store.accountsWithAccountType(pa::AccountType{pa::kAccountTypeIdentifierIDAuthentication})) {
        // Two missing identifiers are no match, nor are two missing user
        // names (the store keeps a missing one as empty).
        const bool sameAltID = candidate.altDirectoryIdentifier && account.altPersonID &&
                               *candidate.altDirectoryIdentifier == *account.altPersonID;
        const bool sameName = !account.username.empty() && candidate.username == account.username;
        if (sameAltID || sameName) matching.push_back(candidate);
    }
    return matching;
}

void OIDAAccountNotification::accountDidChangeWithTypeInStoreOldAccount(const pa::Account &, int changeType,
                                                                        pa::AccountStore &store,
                                                                        const pa::Account *oldAccount) {
    log().info("OIDA Notification plugin running");
    if (changeType != pa::kAccountChangeTypeDeleted || !oldAccount) return;
    if (oldAccount->accountTypeIdentifier == pa::kAccountTypeIdentifierIDAuthentication) {
        log().info("An Ovrin ID account was deleted");
        for (const auto &clientID : _supportedServiceIDs()) {
            log().info("Deleting %@ service token", clientID);
            platform::Error error;
            if (!pa::KeychainManager::removeCredentialForAccountClientIDError(*oldAccount, clientID, &error))
                log().error("Error: Couldn't delete %@ credentials", clientID);
        }
    }
    if (oldAccount->accountTypeIdentifier == pa::kAccountTypeIdentifierOvrinAccount) {
        const auto matching = _accountProofBundleAccountsMatchingOvrinAccountInStore(*oldAccount, store);
        if (matching.empty()) return;
        log().info("Nimbra account deleted, so removing all related OIDA accounts...");
        pa::AccountStore fresh;
        for (const auto &account : matching)
            fresh.removeAccountWithCompletionHandler(account, [username = account.username](bool ok,
                                                                                            const platform::Error &e) {
                if (!ok)
                    log().error("Failed to removed OIDA account: %@", e);
                else
                    log().info("Successfully removed OIDA account with username %@", username);
            });
    }
}

PLATFORM_RUNTIME_REGISTER(OIDAAccountNotification) {}

}  // namespace accounts
