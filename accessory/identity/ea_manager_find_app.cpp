// The app-protocol manager's find-an-app check: an accessory speaking a
// protocol no installed app declares makes the device offer the user a
// look in the store, once per protocol and device.

#include <strings.h>

#include <algorithm>
#include <utility>

#include "accessory/identity/ea_manager.h"
#include "accessory/session/accessory_record_keys.h"
#include "accessory/session/connection.h"
#include "accessory/session/logging.h"
#include "accessory/session/preferences.h"
#include "platform/accessoryfw/accessory_framework.h"
#include "platform/appregistry/app_registry.h"
#include "platform/prefs/prefs.h"
#include "platform/prefs/prefs_multiple.h"
#include "platform/shell/app_states.h"

#include <unicode/uregex.h>
#include <unicode/ustring.h>

namespace accessory {
namespace {

using platform::Value;

// Decides whether an accessory's protocols call for a find-an-app alert, and remembers the
// protocols already dealt with in a preference list of lowercased names. The check either stores
// new names at once or, when an alert is needed, parks them in the accessory's record until the
// answer arrives. The answer is matched to the newest live connection on the alert list, stores
// the parked names and may open a store URL built from the record. The alert list and the parked
// names are shared under _connectedAccessoriesLock, which is released before preferences are
// written or the alert is posted.
constexpr const char *kShownKey = "OptionalSDKProtocolsShownKey";
// The store's accessory look-up.
constexpr const char *kStoreLookupURL = "corvel-store://lookup";

void note(const char *fmt, auto... args) { Acp2Log(kAcp2LogCategoryEAProtocol, "#green", fmt, args...); }

std::string lower(std::string s) {
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
    // plain char can hold for non-ASCII bytes.
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Percent escapes for a query value: everything but the unreserved bytes.
std::string escape(const std::string &s) {
    static const char *hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High four bits first, then the low four: '/' is 0x2F, so it becomes "%2F".
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// A missing key or a value that is not a string reads as empty, so the look-up URL keeps the
// parameter with nothing after the '='.
std::string stringOf(const Value &record, const char *key) {
    const Value *v = record.get(key);
    return v && v->asString() ? *v->asString() : std::string();
}

}  // namespace

// Converts the name to UTF-16 for ICU and searches it with the framework's pattern, ignoring case.
// Any failure, from invalid UTF-8 to a pattern that does not compile, counts as not contained.
bool Acp2EAManager::_isProtocolContainedInWhitelist(const std::string &name) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    // A sizing pass: with no buffer ICU only reports the UTF-16 length needed, and the overflow
    // error is the expected result for a name that is not empty.
    u_strFromUTF8(nullptr, 0, &length, name.data(), static_cast<int32_t>(name.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return false;
    std::u16string text(static_cast<size_t>(length), u'\0');
    // ICU functions return at once when handed a failed status, so the overflow from the sizing
    // pass must be cleared first.
    status = U_ZERO_ERROR;
    u_strFromUTF8(reinterpret_cast<UChar *>(text.data()), length, nullptr, name.data(),
                  static_cast<int32_t>(name.size()), &status);
    if (U_FAILURE(status)) return false;
    URegularExpression *re =
        uregex_openC(platform::accessoryfw::WhitelistedProtocolPattern, UREGEX_CASE_INSENSITIVE, nullptr, &status);
    if (U_FAILURE(status)) return false;
    // ICU keeps a pointer to this text and does not copy it, so the buffer must stay alive and
    // unchanged until the expression is closed.
    uregex_setText(re, reinterpret_cast<const UChar *>(text.data()), length, &status);
    const bool found = U_SUCCESS(status) && uregex_find(re, 0, &status) && U_SUCCESS(status);
    uregex_close(re);
    return found;
}

// Goes through the declared protocols, collects the names not yet on the stored list and asks the
// app registry about each. One protocol without an app is enough for an alert, and a single alert
// covers the whole accessory.
void Acp2EAManager::_shouldPostNoAppAlert(const AlertTable &table) {
    const Value shown = Acp2CopyPreferenceValue(kAcp2LinkPreferencesDomain, kShownKey);
    Value::Array seen;
    bool alertNeeded = false, listChanged = false;
    for (const auto &[name, matchAction] : table.protocols) {
        if (strcasecmp(name.c_str(), "EAProtocolsForConnection") == 0 || _isProtocolContainedInWhitelist(name)) continue;
        // Only match actions 1 and 3 can lead to an alert; protocols with other values are neither
        // checked nor recorded.
        if (matchAction != 1 && matchAction != 3) continue;
        const std::string lowered = lower(name);
        if (!shown.isNull() && !shown.isArray()) {
            Acp2CoreLog(platform::log::Level::Error, "ERROR - %s:%s - %d wrong typeID %d", "Acp2EAManager", __func__,
                        __LINE__, static_cast<int>(shown.type()));
        } else {
            // Stored names are lowercase, so case does not matter: with "com.example.p" on the
            // list, "com.Example.P" is skipped without asking the registry.
            if (shown.isArray() && std::find(shown.asArray()->begin(), shown.asArray()->end(), Value(lowered)) !=
                                       shown.asArray()->end())
                continue;
            if (std::find(seen.begin(), seen.end(), Value(lowered)) != seen.end()) continue;
            // Noted before the registry is asked, so a protocol that does have an app is recorded
            // too and is not checked again next time.
            seen.emplace_back(lowered);
            listChanged = true;
        }
        // The registry is asked with the accessory's own spelling, not the lowercased one.
        if (platform::appregistry::applicationsDeclaringProtocol(name).empty()) alertNeeded = true;
    }
    if (alertNeeded) {
        {
            // The list the answer writes is in place before the alert can be answered.
            std::lock_guard lock(_connectedAccessoriesLock);
            alertList_.push_back(table.connection);
            // The record may have gone since the check was queued; then the names are not parked,
            // though the alert is still posted. Moving the names out is fine because this branch
            // returns below.
            if (auto it = records_.find(table.connection->ConnectionID()); listChanged && it != records_.end())
                it->second.shownPending = Value(std::move(seen));
        }
        // Posted after the lock is released, because the answer handler takes the same
        // non-recursive mutex.
        table.connection->postNoAppForAccessoryAlertWithCallback([this](uint32_t r) { noAppAlertAnswered(r); });
        return;
    }
    // With no new name there is nothing to write. Otherwise every new protocol has an app, so the
    // names are stored without waiting for an answer.
    if (!listChanged) return;
    _updatePlistWithAccessoryProtocolsInternal(Value(std::move(seen)));
}

void Acp2EAManager::_updatePlistWithAccessoryProtocolsInternal(const Value &protocols) {
    if (!protocols.isArray()) return;
    // Added to the list as it is stored now, not as it was read before the
    // user was asked: another accessory's answer may have changed it since.
    platform::Error error;
    // The callback merges and returns whether it added anything: a stored [a, b] merged with [b,
    // c] becomes [a, b, c], and merging the same names again returns false.
    const bool ok = platform::prefs::changeValue(
        kAcp2LinkPreferencesDomain, kShownKey,
        [&](Value &shown) {
            // A value of another type is no list anyone reads.
            if (!shown.isArray()) shown = Value::array();
            bool added = false;
            for (const Value &p : *protocols.asArray())
                if (std::find(shown.asArray()->begin(), shown.asArray()->end(), p) == shown.asArray()->end()) {
                    shown.push(p);
                    added = true;
                }
            return added;
        },
        &error);
    if (!ok) Acp2CoreLog(platform::log::Level::Error, "cannot record the protocols shown: %@", error);
    platform::prefs::synchronize(kAcp2LinkPreferencesDomain);
}

void Acp2EAManager::updatePlistWithProtocolsForConnection(const std::shared_ptr<Acp2Connection> &connection) {
    std::optional<Value> pending;
    {
        std::lock_guard lock(_connectedAccessoriesLock);
        // Swapping in nullopt takes the names out in one step under the lock, so a second call
        // finds nothing to write. The preferences are written after the lock is gone.
        if (auto it = records_.find(connection->ConnectionID()); it != records_.end())
            pending = std::exchange(it->second.shownPending, std::nullopt);
    }
    if (pending) _updatePlistWithAccessoryProtocolsInternal(*pending);
}

// Also clears entries whose connection no longer exists. It takes _connectedAccessoriesLock
// itself, so the caller must not hold it.
void Acp2EAManager::removeConnectionFromAlertList(const std::shared_ptr<Acp2Connection> &connection) {
    auto &self = sharedManager();
    std::lock_guard lock(self._connectedAccessoriesLock);
    std::erase_if(self.alertList_, [&](const auto &w) {
        auto c = w.lock();
        return !c || c == connection;
    });
}

std::string Acp2EAManager::accessoryLookupURL(const Value &record) {
    std::string ids;
    int n = 1;
    if (const Value *protocols = record.get(AccessoryProtocolsKey); protocols && protocols->asDictionary()) {
        // In the order of the protocol IDs, as the accessory numbered them.
        std::vector<std::pair<uint64_t, std::string>> byID;
        for (const auto &[name, id] : *protocols->asDictionary()) byID.emplace_back(id.uintValue(), name);
        std::sort(byID.begin(), byID.end());
        // The number after "id" is the position, not the protocol ID: protocols with IDs 3 and 7
        // become id1 and id2.
        for (const auto &[id, name] : byID) ids += platform::format("&id%d=%@", n++, escape(name));
    }
    return platform::format(
        "%s?action=accessory-lookup%@&bid=%@&accessoryName=%@&manufacturer=%@&modelNumber=%@&firmwareVersion=%@"
        "&hardwareVersion=%@&serialNumber=%@",
        kStoreLookupURL, ids, escape(stringOf(record, AccessoryPreferredAppKey)),
        escape(stringOf(record, AccessoryNameKey)), escape(stringOf(record, AccessoryManufacturerKey)),
        escape(stringOf(record, AccessoryModelNumberKey)), escape(stringOf(record, AccessoryFirmwareRevisionKey)),
        escape(stringOf(record, AccessoryHardwareRevisionKey)), escape(stringOf(record, AccessorySerialNumberKey)));
}

// The answer does not say which alert it belongs to, so it goes to the last connection on the list
// that is still alive; expired entries behind it are dropped on the way.
void Acp2EAManager::noAppAlertAnswered(uint32_t response) {
    std::shared_ptr<Acp2Connection> connection;
    Value record;
    {
        std::lock_guard lock(_connectedAccessoriesLock);
        while (!alertList_.empty() && !(connection = alertList_.back().lock())) alertList_.pop_back();
        if (!connection) return;
        alertList_.pop_back();
        auto it = records_.find(connection->ConnectionID());
        if (it == records_.end()) return;  // the accessory left: nothing is written or opened
        record = it->second.plist;
    }
    // Runs for every response, so a user who declines is not asked again about the same protocols.
    // It must stay outside the block above because it takes the same lock.
    updatePlistWithProtocolsForConnection(connection);
    if (response != 1) return;
    const std::string url = accessoryLookupURL(record);
    note("%@", url);
    // The URL is captured by value, so the callback does not depend on this function's local still
    // existing.
    platform::shell::openSensitiveURL(url, [url](const platform::Error &error) {
        if (!error.domain().empty()) note("could not open %@: %@", url, error);
    });
}

void Acp2EAManager::_drainFindAppChecks() { findAppQueue_->sync([] {}); }

}  // namespace accessory
