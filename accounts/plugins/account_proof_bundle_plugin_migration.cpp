// AccountProofBundlePlugin's migration of tokens older releases kept in
// keychain items of their own: the cloud account's, the device locator's and
// those of the types that took over from the older shared account.

#include "accounts/plugins/account_proof_bundle_plugin.h"
#include "accounts/plugins/ovrin_id_token_migrator.h"
#include "platform/accounts/account_types.h"
#include "platform/accounts/generic_password.h"

namespace accounts {

using platform::Error;

namespace {

constexpr const char *kNimbraTokenServiceNewer = "com.ovrin.account.OvrinID.ovrinid-token-nimbra";
constexpr const char *kNimbraTokenServiceOlder = "Ovrin-token-sync";
constexpr const char *kDevspotTokenServiceOlder = "Ovrin-token-devspot";

}  // namespace

void AccountProofBundlePlugin::_migrateNimbraTokenIfNeededForAccountCredential(pa::Account &account,
                                                                               pa::AccountCredential &credential) {
    if (account.accountTypeIdentifier != pa::kAccountTypeIdentifierOvrinAccount || credential.hasToken()) return;
    log().info("Couldn't find the OvrinAccount token in our keychain. Looking elsewhere.");
    auto token = _findAndRemoveOldNimbraTokenForAccount(account);
    if (!token) return;
    credential.token = *token;
    account.credential = credential;
    Error error;
    if (!pa::saveCredentialForAccount(account, credential, &error))
        log().error("Could not store the migrated credential of %@: %@", account.identifier, error);
}

std::optional<std::string> AccountProofBundlePlugin::_findAndRemoveOldNimbraTokenForAccount(const pa::Account &account) {
    if (auto token = pa::copyGenericPassword(kNimbraTokenServiceNewer, account.username, std::nullopt)) {
        log().info("Found an Ovrin ID Nimbra token we can use");
        pa::removeGenericPassword(kNimbraTokenServiceNewer, account.username, std::nullopt);
        return token;
    }
    if (auto token = pa::copyGenericPassword(kNimbraTokenServiceOlder, account.username, kLegacyTokenAccessGroup)) {
        log().info("Found an old Nimbra token we can use");
        pa::removeGenericPassword(kNimbraTokenServiceOlder, account.username, kLegacyTokenAccessGroup);
        return token;
    }
    return std::nullopt;
}

void AccountProofBundlePlugin::_migrateDevspotTokenIfNeededForAccountCredential(pa::Account &account,
                                                                                pa::AccountCredential &credential,
                                                                                pa::AccountStore &store) {
    if (account.accountTypeIdentifier != pa::kAccountTypeIdentifierDevspot || credential.hasToken()) return;
    log().info("Couldn't find the Devspot token in our keychain. Looking elsewhere.");
    auto token = _findAndRemoveOldDevspotTokenForAccount(account, store);
    if (!token) return;
    credential.token = *token;
    account.credential = credential;
    pa::saveCredentialForAccount(account, credential);
    account.authenticated = true;
}

std::optional<std::string> AccountProofBundlePlugin::_findAndRemoveOldDevspotTokenForAccount(
    const pa::Account &account, pa::AccountStore &store) {
    std::optional<pa::Account> parent =
        account.parentAccountIdentifier ? store.accountWithIdentifier(*account.parentAccountIdentifier) : std::nullopt;
    if (parent) {
        auto parentCredential = pa::credentialForAccount(*parent);
        if (parentCredential) {
            if (auto token = parentCredential->credentialItemForKey(pa::kCredentialItemDevspotToken)) {
                log().info("Found an old Devspot token we can use, from the Nimbra account");
                parentCredential->setCredentialItemForKey(std::nullopt, pa::kCredentialItemDevspotToken);
                parent->credential = parentCredential;
                Error error;
                if (!pa::saveCredentialForAccount(*parent, *parentCredential, &error))
                    log().error("Could not store the credential of %@: %@", parent->identifier, error);
                return token;
            }
        }
    }
    if (auto token = pa::copyGenericPassword(kDevspotTokenServiceOlder, account.username, kLegacyTokenAccessGroup)) {
        log().info("Found an old Devspot token we can use");
        pa::removeGenericPassword(kDevspotTokenServiceOlder, account.username, kLegacyTokenAccessGroup);
        return token;
    }
    return std::nullopt;
}

void AccountProofBundlePlugin::_migrateOvrinIDTokensIfNeededForAccountCredentialStore(
    pa::Account &account, std::optional<pa::AccountCredential> &credential, pa::AccountStore &store) {
    const auto successors = _accountTypeIDsThatReplacedOvrinIDAccountType();
    if (std::find(successors.begin(), successors.end(), account.accountTypeIdentifier) == successors.end()) return;
    log().info("The %@ account we're dealing with is a successor of Ovrin ID accounts. We'll check to see if its "
               "credential is still associated with the Ovrin ID account, and we'll migrate it if necessary.",
               account.accountTypeIdentifier);
    if (account.accountPropertyForKey(pa::kAccountPropertyMigratedAccountIdentifier).isNull()) return;
    OvrinIDTokenMigrator migrator;
    auto migrated = migrator.migrateOvrinIDBasedCredentialForAccount(account);
    if (!migrated) {
        log().info("Well, that didn't work. I guess the token for %@ really isn't there.", account.identifier);
        return;
    }
    log().info("Success! We managed to find a credential for %@ that was associated with a stale OvrinID account.",
               account.identifier);
    credential = migrated;
    account.setAccountPropertyForKey(platform::Value(), pa::kAccountPropertyMigratedAccountIdentifier);
    // The migrator has stored the credential already.
    pa::Account toSave = account;
    toSave.credential.reset();
    store.saveVerifiedAccountWithCompletionHandler(toSave, [](bool ok, const Error &error) {
        if (!ok) log().error("Account save failed: %@", error);
    });
}

}  // namespace accounts
