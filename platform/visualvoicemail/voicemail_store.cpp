/*
 * Keeps voicemail tokens in the keychain, clears the records folder and answers whether the
 * service is subscribed. The four token calls differ in service and account alone and meet in
 * setToken and copyToken, so an item is addressed the same way for writing, reading and removal.
 * The subscription query reads a mirrored preference through an accessor and reduces it to a
 * boolean. Its test source is the one piece of state shared in memory, guarded by sourceMutex.
 */
#include "platform/visualvoicemail/voicemail_store.h"

#include <cctype>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/keychain/keychain.h"
#include "platform/paths/paths.h"
#include "platform/prefs/sync_manager.h"
#include "platform/value/value.h"

namespace platform::visualvoicemail {

namespace keychain = platform::keychain;

namespace {

// These four attributes pick out one item; callers add what to return or store on top.
Value::Dictionary tokenQuery(const char *service, const std::string &account) {
    return {{keychain::kClass, keychain::kClassGenericPassword},
            {keychain::kAccessGroup, kVMStoreAccessGroup},
            {keychain::kService, service},
            {keychain::kAccount, account}};
}

// Updates first and adds when no item exists, so a failed update does not cost the old token.
// Removing a token that is not there counts as success.
bool setToken(const char *service, const std::string &account, const std::optional<std::string> &token) {
    const Value::Dictionary query = tokenQuery(service, account);
    if (!token || token->empty()) {
        const keychain::Status s = keychain::remove(query);
        return s == keychain::kStatusSuccess || s == keychain::kStatusItemNotFound;
    }
    const Value secret(Bytes(token->begin(), token->end()));
    keychain::Status s = keychain::update(query, {{keychain::kValueData, secret}});
    if (s != keychain::kStatusItemNotFound) return s == keychain::kStatusSuccess;
    // The update above passes the data alone, so the accessibility class is set when the item is
    // first added.
    Value::Dictionary item = query;
    item[keychain::kValueData] = secret;
    // The telephony daemon sets tokens while the device may be locked.
    item[keychain::kAccessible] = keychain::kAccessibleAfterFirstUnlockThisDeviceOnly;
    return keychain::add(item) == keychain::kStatusSuccess;
}

std::optional<std::string> copyToken(const char *service, const std::string &account) {
    Value::Dictionary query = tokenQuery(service, account);
    query[keychain::kReturnData] = true;
    Value result;
    if (keychain::copyMatching(query, &result) != keychain::kStatusSuccess) return std::nullopt;
    const Bytes *data = result.asData();
    // An item whose result is not data reads as no token.
    if (!data) return std::nullopt;
    return std::string(data->begin(), data->end());
}

std::mutex &sourceMutex() {
    static auto *m = new std::mutex;
    return *m;
}

// Read or assign this with sourceMutex held.
prefs::TPSDomainAccessor::DataStoreSource &testSource() {
    static auto *source = new prefs::TPSDomainAccessor::DataStoreSource;
    return *source;
}

// The mirror may write a boolean, a number or a string.
std::optional<bool> boolValueOf(const Value &v) {
    if (v.isBool()) return v.boolValue();
    if (v.isNumber()) return v.realValue() != 0;
    if (const std::string *s = v.asString()) {
        // Skips spaces, one sign and leading zeros, then judges the next character: " +01" stops
        // at '1' and is true, "no" stops at 'n' and is false.
        size_t i = 0;
        while (i < s->size() && std::isspace(static_cast<unsigned char>((*s)[i]))) ++i;
        if (i < s->size() && ((*s)[i] == '+' || (*s)[i] == '-')) ++i;
        while (i < s->size() && (*s)[i] == '0') ++i;
        // Nothing but zeros, as in "-000", is a definite false, not an unknown value.
        if (i >= s->size()) return false;
        const char c = static_cast<char>(std::toupper(static_cast<unsigned char>((*s)[i])));
        return c == 'Y' || c == 'T' || (c >= '1' && c <= '9');
    }
    return std::nullopt;
}

}  // namespace

bool VMStoreSetToken(const std::optional<std::string> &token) { return setToken(kVMStoreTokenService, "", token); }

bool VMStoreSetTokenForKey(const std::optional<std::string> &token, const std::string &key) {
    // The key becomes the account under a separate service, so no key can collide with the unkeyed
    // token.
    return setToken(kVMStoreKeyedTokenService, key, token);
}

std::optional<std::string> VMStoreCopyToken() { return copyToken(kVMStoreTokenService, ""); }

std::optional<std::string> VMStoreCopyTokenForKey(const std::string &key) {
    return copyToken(kVMStoreKeyedTokenService, key);
}

bool VMStoreRemoveAllRecords() {
    const std::filesystem::path folder = paths::resolve(kVMStoreRecordsFolder);
    std::error_code ec;
    // Looks at the folder itself without following it: a link in its place is no directory and
    // fails below.
    const std::filesystem::file_status status = std::filesystem::symlink_status(folder, ec);
    if (!std::filesystem::exists(status)) return true;
    if (!std::filesystem::is_directory(status)) return false;
    bool all = true;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code removeError;
        std::filesystem::remove_all(it->path(), removeError);
        // One failure does not stop the sweep; the remaining entries are still tried.
        if (removeError) all = false;
    }
    return all && !ec;
}

bool VMIsVisualVoicemailServiceSubscribed() {
    prefs::TPSDomainAccessor::DataStoreSource source;
    {
        // Copies the source so the lock is free again before the accessor can call it.
        std::lock_guard lock(sourceMutex());
        source = testSource();
    }
    prefs::TPSDomainAccessor accessor(kVMSubscriptionDomain, std::move(source));
    accessor.synchronize();
    return boolValueOf(accessor.objectForKey(kVMSubscriptionKey)).value_or(false);
}

void VMSetPairingDataStoreSourceForTesting(std::function<std::optional<std::string>()> source) {
    std::lock_guard lock(sourceMutex());
    testSource() = std::move(source);
}

}  // namespace platform::visualvoicemail
