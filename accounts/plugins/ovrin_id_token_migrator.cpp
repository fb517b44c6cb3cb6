#include "accounts/plugins/ovrin_id_token_migrator.h"

#include "accounts/plugins/account_proof_bundle_plugin.h"
#include "platform/accounts/account_types.h"
#include "platform/accounts/generic_password.h"

namespace accounts {

namespace kc = platform::keychain;
using platform::Value;

std::optional<pa::AccountCredential> OvrinIDTokenMigrator::migrateOvrinIDBasedCredentialForAccount(
    pa::Account &account) {
    const auto &log = AccountProofBundlePlugin::log();
    auto services = _potentialServiceNamesForTokenOfAccount(account);
    if (!services) {
        log.info("OvrinIDTokenMigrator could not figure out a service name for this account's token: %@",
                 account.identifier);
        return std::nullopt;
    }
    std::vector<std::string> names;
    if (!account.username.empty()) names.push_back(account.username);
    const Value migrated = account.accountPropertyForKey(pa::kAccountPropertyMigratedAccountIdentifier);
    if (migrated.isString() && !migrated.stringValue().empty())
        names.push_back(migrated.stringValue());
    else
        log.error("ERROR, we've got a nil migratedAccountIdentifier - something went horribly wrong");

    // The newest token under any of the services wins, so an empty later
    // service never hides one found under an earlier one.
    std::optional<Candidate> newest;
    for (const auto &service : *services) {
        auto found = newestCandidate(service, names);
        if (found && (!newest || found->dateLastModified > newest->dateLastModified)) newest = std::move(found);
    }
    if (!newest) return std::nullopt;

    pa::AccountCredential credential;
    credential.token = newest->token;
    account.credential = credential;
    platform::Error error;
    if (!pa::saveCredentialForAccount(account, credential, &error)) {
        log.error("OvrinIDTokenMigrator failed to save the new credential for account %@.", account.identifier);
    } else {
        std::string list;
        for (const auto &s : *services) list += (list.empty() ? "" : ", ") + s;
        log.info("Remove old Ovrin ID credential items: %@", list);
        _removeKeychainItemForUsernamesServices(names, *services);
    }
    return credential;
}

std::optional<std::vector<std::string>> OvrinIDTokenMigrator::_potentialServiceNamesForTokenOfAccount(
    const pa::Account &account) {
    if (account.accountTypeIdentifier == pa::kAccountTypeIdentifierGameNetwork)
        return std::vector<std::string>{kLegacyPlayhallTokenService};
    if (account.accountTypeIdentifier == pa::kAccountTypeIdentifierMessagingRelay)
        return std::vector<std::string>{kLegacyRelayTokenServiceFirst, kLegacyRelayTokenServiceSecond};
    return std::nullopt;
}

Value::Dictionary OvrinIDTokenMigrator::_newKeychainQueryForAllItemsMatchingAccountNameServiceName(
    const std::string &accountName, const std::string &serviceName) {
    return {{kc::kClass, Value(kc::kClassGenericPassword)}, {kc::kAccount, Value(accountName)},
            {kc::kService, Value(serviceName)},             {kc::kReturnData, Value(true)},
            {kc::kReturnAttributes, Value(true)},           {kc::kMatchLimit, Value(kc::kMatchLimitAll)}};
}

std::optional<OvrinIDTokenMigrator::Candidate> OvrinIDTokenMigrator::newestCandidate(
    const std::string &serviceName, const std::vector<std::string> &accountNames) {
    const auto &log = AccountProofBundlePlugin::log();
    std::vector<Candidate> candidates;
    for (const auto &name : accountNames) {
        Value result;
        const kc::Status status =
            kc::copyMatching(_newKeychainQueryForAllItemsMatchingAccountNameServiceName(name, serviceName), &result);
        log.debug("Keychain query for %@ items answered %d", serviceName, status);
        if (status != kc::kStatusSuccess || !result.isArray()) continue;
        for (const Value &item : *result.asArray()) {
            const Value *data = item.get(kc::kValueData);
            const Value *date = item.get(kc::kModificationDate);
            const platform::Bytes *bytes = data ? data->asData() : nullptr;
            auto modified = date ? date->asDate() : std::nullopt;
            if (!bytes || !modified || !pa::isValidUTF8(*bytes)) continue;
            candidates.push_back({std::string(bytes->begin(), bytes->end()), *modified});
        }
    }
    log.info("OvrinIDtokenMigrator found %ld tokens in the keychain with service name %@.", int64_t(candidates.size()),
             serviceName);
    if (candidates.empty()) return std::nullopt;
    const Candidate *best = &candidates.front();
    for (const auto &c : candidates)
        if (c.dateLastModified > best->dateLastModified) best = &c;
    return *best;
}

std::optional<std::string> OvrinIDTokenMigrator::_mostRecentTokenWithServiceNameMatchingAccountNames(
    const std::string &serviceName, const std::vector<std::string> &accountNames) {
    auto c = newestCandidate(serviceName, accountNames);
    if (!c) return std::nullopt;
    return c->token;
}

void OvrinIDTokenMigrator::_removeKeychainItemForUsernamesServices(const std::vector<std::string> &accountNames,
                                                                   const std::vector<std::string> &serviceNames) {
    if (accountNames.empty() || serviceNames.empty()) return;
    for (const auto &name : accountNames)
        for (const auto &service : serviceNames) {
            const kc::Status status = pa::removeGenericPassword(service, name, std::nullopt);
            if (status != kc::kStatusSuccess && status != kc::kStatusItemNotFound)
                AccountProofBundlePlugin::log().error("We couldn't remove %@ for %@ from the keychain", service, name);
        }
}

}  // namespace accounts
