#include "accounts/agent/keychain_items.h"

#include <map>
#include <set>
#include <mutex>

#include "accounts/agent/agent_log.h"
#include "accounts/agent/agent_services.h"
#include "accounts/agent/key_pair.h"
#include "platform/base/format.h"
#include "platform/dispatch/queue.h"

namespace accounts {

namespace kc = platform::keychain;
using platform::Bytes;
using platform::Value;

namespace {

std::mutex gCallsMutex;
std::optional<KeychainCalls> gCalls;

KeychainCalls calls() {
    std::lock_guard lock(gCallsMutex);
    if (gCalls) return *gCalls;
    return KeychainCalls{
        [](const Value::Dictionary &a, Value *r) { return kc::add(a, r); },
        [](const Value::Dictionary &q, Value *r) { return kc::copyMatching(q, r); },
        [](const Value::Dictionary &q, const Value::Dictionary &a) { return kc::update(q, a); },
        [](const Value::Dictionary &q) { return kc::remove(q); },
    };
}

const std::shared_ptr<platform::dispatch::Queue> &queue() {
    static const auto q = platform::dispatch::Queue::createSerial(kOvrinIDKeychainQueueLabel);
    return q;
}

template <class F>
bool onQueue(F &&work) {
    bool ok = false;
    queue()->sync([&] { ok = work(); });
    return ok;
}

// In-memory keys, made on first insert, never persisted.
std::map<Bytes, KeyRef> &memoryKeys() {
    static auto *table = new std::map<Bytes, KeyRef>;
    return *table;
}

// Items of the agent's own access group found before, by persistent
// reference, on the keychain queue: only the agent removes them, and its
// removals drop them here, so the account check need not ask again.
struct FoundItems {
    std::map<Bytes, platform::trust::CertificateRef> certificates;
    std::set<Bytes> keys;
};
FoundItems &found() {
    static auto *items = new FoundItems;
    return *items;
}

bool isPrivateKind(const std::optional<std::string> &kind) { return !kind || *kind == "private key"; }

std::optional<Bytes> keyValue(const platform::crypto::Key &key) {
    return key.isPrivate() ? key.der() : key.publicDER();
}

// The item of the class whose value is `value`, by its persistent reference.
std::optional<Bytes> findByValue(const Value::Dictionary &match, const Bytes &value) {
    Value::Dictionary query = match;
    query[kc::kMatchLimit] = Value(kc::kMatchLimitAll);
    query[kc::kReturnData] = Value(true);
    query[kc::kReturnPersistentRef] = Value(true);
    Value result;
    if (calls().copyMatching(query, &result) != kc::kStatusSuccess || !result.isArray()) return std::nullopt;
    for (const Value &item : *result.asArray()) {
        const Value *data = item.get(kc::kValueData);
        const Value *ref = item.get(kc::kPersistentRef);
        if (data && ref && data->isData() && ref->isData() && *data->asData() == value) return *ref->asData();
    }
    return std::nullopt;
}

std::optional<Bytes> addForRef(Value::Dictionary attributes, kc::Status *status) {
    attributes[kc::kReturnPersistentRef] = Value(true);
    Value result;
    *status = calls().add(attributes, &result);
    if (*status != kc::kStatusSuccess) return std::nullopt;
    if (result.isData()) return *result.asData();
    if (const Value *ref = result.get(kc::kPersistentRef); ref && ref->isData()) return *ref->asData();
    return std::nullopt;
}

// Updates the item in place; on failure logs and deletes it so the caller adds it anew.
bool updateInPlace(const Value::Dictionary &match, const Bytes &ref, const Value::Dictionary &attributes) {
    Value::Dictionary query{{kc::kClass, match.at(kc::kClass)}, {kc::kPersistentRef, Value(ref)}};
    kc::Status status = calls().update(query, attributes);
    if (status == kc::kStatusSuccess) return true;
    // Labels name the account: the line shows the attributes without them.
    Value::Dictionary shown = attributes;
    if (shown.contains(kc::kLabel)) shown[kc::kLabel] = Value("<private>");
    __OvrinIDLog(5, __FILE__, __func__, __LINE__,
                 platform::format("SetItemUpdate(%s, attrs=%s err=%d so deleting and re-adding item.",
                                  describeCFValue(Value(query)), describeCFValue(Value(shown)), status)
                     .c_str());
    calls().remove(query);
    // Gone: a later look-up by this reference must not find it as before.
    found().keys.erase(ref);
    found().certificates.erase(ref);
    return false;
}

Value::Dictionary keyAttributes(const std::optional<std::string> &name, const std::optional<std::string> &kind,
                                bool isPrivate) {
    return Value::Dictionary{
        {kc::kLabel, Value("Ovrin ID " + name.value_or("") + " " + kind.value_or(""))},
        {"permanent", Value(true)},
        {kc::kAccessGroup, Value(kOvrinIDKeychainAccessGroup)},
        {kc::kAccessible, Value(isPrivate ? kc::kAccessibleAfterFirstUnlock : kc::kAccessibleAlways)},
    };
}

}  // namespace

void setKeychainCallsForTesting(std::optional<KeychainCalls> replacement) {
    queue()->sync([] { found() = FoundItems{}; });
    std::lock_guard lock(gCallsMutex);
    gCalls = std::move(replacement);
}

bool addKeyToKeychain(const std::optional<std::string> &name, const std::optional<std::string> &kind, const KeyRef &key,
                      Bytes *persistentRef) {
    if (!key) return false;
    return onQueue([&] {
        if (!__OvrinIDPersistentKeys()) {
            Bytes ref = *copyUUIDData(Value::Uuid::random());
            memoryKeys()[ref] = key;
            if (persistentRef) *persistentRef = ref;
            return true;
        }
        bool isPrivate = isPrivateKind(kind);
        auto value = keyValue(*key);
        if (!value) return false;
        Value::Dictionary match{{kc::kClass, Value(kc::kClassKey)},
                                {kc::kKeyClass, Value(isPrivate ? kc::kKeyClassPrivate : kc::kKeyClassPublic)}};
        Value::Dictionary attributes = keyAttributes(name, kind, isPrivate);
        if (auto found = findByValue(match, *value)) {
            if (updateInPlace(match, *found, attributes)) {
                if (persistentRef) *persistentRef = *found;
                return true;
            }
        }
        Value::Dictionary item = attributes;
        for (const auto &[k, v] : match) item[k] = v;
        item[kc::kValueData] = Value(*value);
        kc::Status status = kc::kStatusSuccess;
        auto ref = addForRef(item, &status);
        if (!ref && status == kc::kStatusDuplicateItem) {
            Value::Dictionary duplicate = match;
            duplicate[kc::kLabel] = item[kc::kLabel];
            duplicate[kc::kAccessGroup] = item[kc::kAccessGroup];
            calls().remove(duplicate);
            found().keys.clear();  // which references went is not known
            ref = addForRef(item, &status);
        }
        if (!ref) return false;
        if (persistentRef) *persistentRef = *ref;
        return true;
    });
}

bool removeKeyFromKeychainGivenPersistentRef(const std::optional<Bytes> &persistentRef) {
    if (!persistentRef) return false;
    return onQueue([&] {
        if (!__OvrinIDPersistentKeys()) return memoryKeys().erase(*persistentRef) > 0;
        found().keys.erase(*persistentRef);
        return calls().remove({{kc::kClass, Value(kc::kClassKey)}, {kc::kPersistentRef, Value(*persistentRef)}}) ==
               kc::kStatusSuccess;
    });
}

bool copyKeyPersistentRef(const KeyRef &key, Bytes *persistentRef) {
    if (!key) return false;
    return onQueue([&] {
        if (!__OvrinIDPersistentKeys()) {
            for (const auto &[ref, stored] : memoryKeys()) {
                if (stored == key || (stored->isPrivate() == key->isPrivate() && stored->matches(*key))) {
                    if (persistentRef) *persistentRef = ref;
                    return true;
                }
            }
            return false;
        }
        auto value = keyValue(*key);
        if (!value) return false;
        auto ref = findByValue({{kc::kClass, Value(kc::kClassKey)},
                                {kc::kKeyClass, Value(key->isPrivate() ? kc::kKeyClassPrivate : kc::kKeyClassPublic)}},
                               *value);
        if (!ref) return false;
        if (persistentRef) *persistentRef = *ref;
        return true;
    });
}

bool copyKeyFromKeychainGivenPersistentRef(const std::optional<Bytes> &persistentRef, KeyRef *key) {
    if (!persistentRef) return false;
    return onQueue([&] {
        if (!__OvrinIDPersistentKeys()) {
            auto it = memoryKeys().find(*persistentRef);
            if (it == memoryKeys().end()) return false;
            if (key) *key = it->second;
            return true;
        }
        Value result;
        // Without a place for the key only its presence is asked: decoding
        // a key is the costly part of the look-up.
        if (!key) {
            if (found().keys.count(*persistentRef)) return true;
            if (calls().copyMatching({{kc::kClass, Value(kc::kClassKey)},
                                      {kc::kPersistentRef, Value(*persistentRef)},
                                      {kc::kReturnAttributes, Value(true)}},
                                     &result) != kc::kStatusSuccess)
                return false;
            found().keys.insert(*persistentRef);
            return true;
        }
        if (calls().copyMatching({{kc::kClass, Value(kc::kClassKey)},
                                  {kc::kPersistentRef, Value(*persistentRef)},
                                  {kc::kReturnData, Value(true)}},
                                 &result) != kc::kStatusSuccess ||
            !result.isData()) {
            return false;
        }
        auto found = platform::crypto::Key::fromDER(*result.asData());
        if (!found) return false;
        if (key) *key = found;
        return true;
    });
}

bool addCertificateToKeychain(const platform::trust::CertificateRef &certificate, const std::optional<std::string> &label,
                              Bytes *persistentRef) {
    if (!certificate || !label) return false;
    return onQueue([&] {
        if (!__OvrinIDPersistentKeys()) return false;
        Bytes value = certificate->der();
        Value::Dictionary match{{kc::kClass, Value(kc::kClassCertificate)}};
        Value::Dictionary attributes{{kc::kLabel, Value(*label)},
                                     {kc::kAccessGroup, Value(kOvrinIDKeychainAccessGroup)},
                                     {kc::kAccessible, Value(kc::kAccessibleAlways)}};
        if (auto found = findByValue(match, value)) {
            if (updateInPlace(match, *found, attributes)) {
                if (persistentRef) *persistentRef = *found;
                return true;
            }
        }
        Value::Dictionary item = attributes;
        item[kc::kClass] = Value(kc::kClassCertificate);
        item[kc::kValueData] = Value(value);
        kc::Status status = kc::kStatusSuccess;
        auto ref = addForRef(item, &status);
        if (!ref) {
            __OvrinIDLog(3, __FILE__, __func__, __LINE__,
                         platform::format("Certificate %s not added to keychain; err=%d",
                                          certificate->subjectSummary(), status)
                             .c_str());
            return false;
        }
        if (persistentRef) *persistentRef = *ref;
        return true;
    });
}

bool removeCertificateFromKeychainGivenPersistentRef(const std::optional<Bytes> &persistentRef) {
    if (!persistentRef) return false;
    return onQueue([&] {
        if (!__OvrinIDPersistentKeys()) return false;
        found().certificates.erase(*persistentRef);
        kc::Status status =
            calls().remove({{kc::kClass, Value(kc::kClassCertificate)}, {kc::kPersistentRef, Value(*persistentRef)}});
        if (status == kc::kStatusSuccess || status == kc::kStatusItemNotFound) return true;
        __OvrinIDLog(3, __FILE__, __func__, __LINE__,
                     platform::format("Deleting certificate from keychain failed: %d", status).c_str());
        return false;
    });
}

bool copyCertificatePersistentRef(const platform::trust::CertificateRef &certificate, Bytes *persistentRef) {
    if (!certificate) return false;
    return onQueue([&] {
        if (!__OvrinIDPersistentKeys()) return false;
        auto ref = findByValue({{kc::kClass, Value(kc::kClassCertificate)}}, certificate->der());
        if (!ref) return false;
        if (persistentRef) *persistentRef = *ref;
        return true;
    });
}

bool copyCertificateFromKeychainGivenPersistentRef(const std::optional<Bytes> &persistentRef,
                                                   platform::trust::CertificateRef *certificate) {
    if (!persistentRef) return false;
    return onQueue([&] {
        if (!__OvrinIDPersistentKeys()) return false;
        if (auto it = found().certificates.find(*persistentRef); it != found().certificates.end()) {
            if (certificate) *certificate = it->second;
            return true;
        }
        Value result;
        if (calls().copyMatching({{kc::kClass, Value(kc::kClassCertificate)},
                                  {kc::kPersistentRef, Value(*persistentRef)},
                                  {kc::kReturnData, Value(true)}},
                                 &result) != kc::kStatusSuccess ||
            !result.isData()) {
            return false;
        }
        auto decoded = platform::trust::Certificate::fromDER(*result.asData());
        if (!decoded) return false;
        found().certificates[*persistentRef] = decoded;
        if (certificate) *certificate = decoded;
        return true;
    });
}

bool removePasswordFromKeychainGivenPersistentRef(const std::optional<Bytes> &persistentRef) {
    if (!persistentRef) return false;
    return onQueue([&] {
        if (!__OvrinIDPersistentKeys()) return false;
        kc::Status status =
            calls().remove({{kc::kClass, Value(kc::kClassGenericPassword)}, {kc::kPersistentRef, Value(*persistentRef)}});
        if (status == kc::kStatusSuccess) return true;
        __OvrinIDLog(3, __FILE__, __func__, __LINE__,
                     platform::format("Error %d %s deleting item from keychain with persistentRef=%s", status,
                                      __OvrinIDKeychainStatusText(status), describeCFValue(Value(*persistentRef)))
                         .c_str());
        return false;
    });
}

}  // namespace accounts
