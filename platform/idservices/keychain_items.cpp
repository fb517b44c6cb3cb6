/*
 * Keeps each secret as one generic-password item, found by the access group, service and account
 * that both functions put in the same query. The store path tries an update first and adds only
 * when no item is there.
 */
#include "platform/idservices/keychain_items.h"

#include "platform/idservices/password_manager.h"
#include "platform/keychain/keychain.h"

namespace platform::idservices::detail {

namespace kc = platform::keychain;

namespace {

Value::Dictionary query(const std::string &service, const std::string &account) {
    return {{kc::kClass, Value(kc::kClassGenericPassword)},
            {kc::kAccessGroup, Value(kIDServicesAccessGroup)},
            {kc::kService, Value(service)},
            {kc::kAccount, Value(account)}};
}

}  // namespace

bool storeSecret(const std::string &service, const std::string &account, const Bytes &secret, Error *error) {
    kc::Status status = kc::update(query(service, account), {{kc::kValueData, Value(secret)}});
    if (status == kc::kStatusItemNotFound) {
        auto attributes = query(service, account);
        attributes[kc::kValueData] = Value(secret);
        // Set only when the item is added: the later updates send just the data. The item can be
        // read once the device has been unlocked after a restart, and does not move to another
        // device.
        attributes[kc::kAccessible] = Value(kc::kAccessibleAfterFirstUnlockThisDeviceOnly);
        status = kc::add(attributes);
        // Another setter added it since: this value replaces that one.
        if (status == kc::kStatusDuplicateItem)
            status = kc::update(query(service, account), {{kc::kValueData, Value(secret)}});
    }
    if (status == kc::kStatusSuccess) return true;
    if (error) *error = Error::make("com.ovrin.idservices", status, "the keychain refused the item");
    return false;
}

std::optional<Bytes> readSecret(const std::string &service, const std::string &account) {
    auto q = query(service, account);
    q[kc::kReturnData] = Value(true);
    Value result;
    // A missing item, a refused lookup and a result that is not data all read as none, so the
    // caller cannot tell them apart.
    if (kc::copyMatching(q, &result) != kc::kStatusSuccess || !result.asData()) return std::nullopt;
    return *result.asData();
}

}  // namespace platform::idservices::detail
