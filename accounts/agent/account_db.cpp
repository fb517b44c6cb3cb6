#include "accounts/agent/account_db.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include "accounts/agent/agent_log.h"
#include "accounts/agent/nbx_message.h"
#include "platform/base/numeric.h"
#include "platform/ipc/lifecycle.h"
#include "platform/prefs/prefs.h"
#include "platform/prefs/prefs_multiple.h"

namespace accounts {

using platform::Value;

namespace {

struct Store {
    Value::Dictionary accounts;
    Value::Dictionary certificates;
    Value::Dictionary metaInfo;
    std::mutex domainMutex;
    std::string domainOverride;
    std::atomic<bool> persistent{true};
    bool syncPending = false;
    uint64_t syncGeneration = 0;  // which armed synchronisation is the live one
    // Sections whose last write failed; they go out again with the next save.
    bool unsavedAccounts = false, unsavedCertificates = false, unsavedMetaInfo = false;
    std::shared_ptr<SchedulerSemaphore> semaphore;
    std::mutex loadMutex;
    bool loaded = false;
};

Store &store() {
    static Store *s = new Store;  // lives until the process ends
    return *s;
}

Value::Date now() {
    auto t = std::chrono::system_clock::now().time_since_epoch();
    return Value::Date::fromUnixTime(std::chrono::duration<double>(t).count());
}

const Value::Dictionary &defaults() {
    static const Value::Dictionary kDefaults = [] {
        std::string url = kOvrinIDBuiltInServerURL;
        if (auto override = copyBuiltInServerURL()) {
            url = *override;
        } else {
            Value setting = platform::prefs::copyValue(kOvrinIDAuthPrefsDomain, kOvrinIDDBServerURLKey);
            if (const std::string *text = setting.asString(); text && text->rfind("https://", 0) == 0) url = *text;
        }
        return Value::Dictionary{{kOvrinIDDBServerURLKey, Value(url)},
                                 {kOvrinIDPreExpirationIntervalKey, Value(129600.0)}};
    }();
    return kDefaults;
}

const char *const kTunableKeys[] = {
    "LastConnectAttempt",
    "LastSuccessfulConnect",
    "AccountPresumedValidInterval",
    "AccountValidationInterval",
    "CertificateValidationInterval",
    "CertificateRenewalInterval",
    "CertificateValidationAssumedOKInterval",
    "OvrinIDMetaInfoValidationRecordRenewalAttemptInterval",
    "DefaultRelaunchInterval",
    "UserUUID",
    "OvrinIDMetaSendServerMetaInformationItems",
    "OvrinIDMetaSendServerAccountInformationItems",
};

Value::Dictionary dictionaryEntries(const Value &stored, bool keepOthers) {
    Value::Dictionary out;
    const Value::Dictionary *dict = stored.asDictionary();
    if (!dict) return out;
    for (const auto &[key, value] : *dict) {
        if (value.isDictionary() || keepOthers) out[key] = value;
    }
    return out;
}

// Passwords live in the keychain only: an account record never carries its
// password into the domain file.
Value accountsForWriting(const Value::Dictionary &accounts) {
    Value::Dictionary out = accounts;
    for (auto &[name, record] : out) {
        if (auto *dict = record.asDictionary()) dict->erase(kOvrinIDAccountHashedPasswordKey);
    }
    return Value(std::move(out));
}

bool matchesType(const Value &value, std::optional<Value::Type> type) { return !type || value.type() == *type; }

void synchronizeDomain() { platform::prefs::synchronize(__OvrinIDDBDomain()); }

void loadStore() {
    Store &s = store();
    if (!s.persistent.load()) {
        s.accounts.clear();
        s.certificates.clear();
        s.metaInfo.clear();
        return;
    }
    const std::string domain = __OvrinIDDBDomain();
    Value version = platform::prefs::copyValue(domain, kOvrinIDDBVersionKey);
    auto number = version.asInt();
    if (!number || static_cast<uint64_t>(*number) <= 99) {
        platform::prefs::setMultiple(domain, {}, platform::prefs::copyKeyList(domain));
        platform::prefs::setValue(domain, kOvrinIDDBVersionKey, Value(kOvrinIDDBVersion));
        platform::prefs::setValue(domain, kOvrinIDDBCreationDateKey, Value(now()));
        synchronizeDomain();
    }
    s.accounts = dictionaryEntries(platform::prefs::copyValue(domain, kOvrinIDDBAccountsKey), false);
    s.certificates = dictionaryEntries(platform::prefs::copyValue(domain, kOvrinIDDBAuthCertificatesKey), false);
    s.metaInfo = dictionaryEntries(platform::prefs::copyValue(domain, kOvrinIDDBMetaInfoKey), true);

    bool changed = false;
    Value accessors = platform::prefs::copyValue(domain, kOvrinIDDBAccessorVersionsKey);
    if (const Value::Array *array = accessors.asArray()) {
        Value::Array sorted = *array;
        std::stable_sort(sorted.begin(), sorted.end(), [](const Value &a, const Value &b) {
            if (a.isNumber() != b.isNumber()) return a.isNumber();
            return a.isNumber() && a.realValue() > b.realValue();
        });
        for (size_t i = 0; i < sorted.size(); ++i) {
            if (!sorted[i].isNumber()) continue;
            double v = sorted[i].realValue();
            if (!(v > 0)) continue;
            if (v <= 478.0) {
                for (auto &[name, record] : s.accounts) {
                    Value::Dictionary *dict = record.asDictionary();
                    (*dict)[kOvrinIDDirtyKey] = Value(true);
                    dict->erase("Certificate");
                    dict->erase("PrivateKey");
                }
                sorted.resize(i + 1);
                platform::prefs::setValue(domain, kOvrinIDDBAccessorVersionsKey, Value(sorted));
                synchronizeDomain();
                break;
            } else if (v <= 481.0) {
                s.metaInfo.erase(kOvrinIDDBAccessorVersionsKey);
            } else if (v <= 508.0) {
                if (s.metaInfo.contains(kOvrinIDMetaUserUUIDKey)) continue;
                s.metaInfo[kOvrinIDMetaUserUUIDKey] = Value(Value::Uuid::random().string());
                changed = true;
                for (auto &[name, record] : s.accounts) {
                    if (__OvrinIDDBEnsureAccountUUIDs(name, *record.asDictionary())) changed = true;
                }
            } else if (v <= 617.0) {
                for (auto &[name, record] : s.accounts) record.asDictionary()->erase("Certificates");
            }
        }
    }

    Value recorded = platform::prefs::copyValue(domain, kOvrinIDDBAccessorVersionsKey);
    Value::Array versions = recorded.isArray() ? *recorded.asArray() : Value::Array{};
    bool present = std::any_of(versions.begin(), versions.end(), [](const Value &v) {
        return v.isNumber() && v.realValue() == kOvrinIDAgentVersion;
    });
    if (!recorded.isArray() || !present) {
        versions.push_back(Value(kOvrinIDAgentVersion));
        platform::prefs::setValue(domain, kOvrinIDDBAccessorVersionsKey, Value(versions));
        synchronizeDomain();
        changed = true;
    }
    if (changed) __OvrinIDDBSave(true, true, true, false);
}

// A synchronisation armed before a flush finds a later save's pending one:
// only the one armed for it may end its transaction.
void scheduledSynchronization(uint64_t generation) {
    NBXTransaction guard;
    synchronizeDomain();
    Store &s = store();
    if (s.syncPending && s.syncGeneration == generation) {
        s.syncPending = false;
        platform::ipc::endTransaction();
    }
}

}  // namespace

std::shared_ptr<platform::dispatch::Queue> __OvrinIDDBQueue() {
    static const auto queue = platform::dispatch::Queue::createSerial(kOvrinIDDBQueueLabel);
    return queue;
}

bool __OvrinIDDBSetDomain(const std::optional<std::string> &name) {
    if (name && !name->empty() && !platform::prefs::isValidDomain(*name)) return false;
    Store &s = store();
    std::lock_guard lock(s.domainMutex);
    s.domainOverride = name.value_or("");
    return true;
}

std::string __OvrinIDDBDomain() {
    Store &s = store();
    std::lock_guard lock(s.domainMutex);
    return s.domainOverride.empty() ? kOvrinIDDBDefaultDomain : s.domainOverride;
}

void __OvrinIDDBSetPersistent(bool persistent) {
    __OvrinIDDBQueue()->sync([persistent] {
        // Before the load the sections are still empty: saving them would
        // erase what the domain holds.
        bool loaded;
        {
            std::lock_guard lock(store().loadMutex);
            loaded = store().loaded;
        }
        if (loaded && store().persistent.load()) __OvrinIDDBSave(true, true, true, false);
        store().persistent.store(persistent);
    });
}

bool __OvrinIDDBPersistent() { return store().persistent.load(); }

void __OvrinIDDBSetChangeSemaphore(std::shared_ptr<SchedulerSemaphore> semaphore) {
    __OvrinIDDBQueue()->sync([semaphore] { store().semaphore = semaphore; });
}

void __OvrinIDDBSave(bool accounts, bool certificates, bool metaInfo, bool signal) {
    Store &s = store();
    if (!accounts && !certificates && !metaInfo && !signal) return;
    if (s.persistent.load()) {
        accounts = accounts || s.unsavedAccounts;
        certificates = certificates || s.unsavedCertificates;
        metaInfo = metaInfo || s.unsavedMetaInfo;
        Value::Dictionary sections;
        if (accounts) sections[kOvrinIDDBAccountsKey] = accountsForWriting(s.accounts);
        if (certificates) sections[kOvrinIDDBAuthCertificatesKey] = Value(s.certificates);
        if (metaInfo) sections[kOvrinIDDBMetaInfoKey] = Value(s.metaInfo);
        platform::Error error;
        if (!sections.empty() && !platform::prefs::setMultiple(__OvrinIDDBDomain(), sections, {}, &error)) {
            __OvrinIDLogHandle().error("### Saving the account database failed: %@\n", error);
            s.unsavedAccounts = accounts;
            s.unsavedCertificates = certificates;
            s.unsavedMetaInfo = metaInfo;
        } else {
            s.unsavedAccounts = s.unsavedCertificates = s.unsavedMetaInfo = false;
        }
        if (!s.syncPending) {
            s.syncPending = true;
            const uint64_t generation = ++s.syncGeneration;
            platform::ipc::beginTransaction();
            __OvrinIDDBQueue()->after(std::chrono::seconds(static_cast<int>(kOvrinIDDBSyncDelaySeconds)),
                                      [generation] { scheduledSynchronization(generation); });
        }
    }
    if (signal && s.semaphore) s.semaphore->release();
}

bool __OvrinIDDBFlush() {
    if (!store().persistent.load()) return true;
    __OvrinIDDBQueue()->sync([] {
        NBXTransaction guard;
        Store &s = store();
        // A flush comes before the agent ends: sections whose last write
        // failed go out now, or their changes would end with it.
        if (s.unsavedAccounts || s.unsavedCertificates || s.unsavedMetaInfo) {
            __OvrinIDDBSave(s.unsavedAccounts, s.unsavedCertificates, s.unsavedMetaInfo, false);
        }
        synchronizeDomain();
        if (s.syncPending) {
            s.syncPending = false;
            platform::ipc::endTransaction();
        }
    });
    return true;
}

void __OvrinIDDBLoadOnce() {
    Store &s = store();
    std::lock_guard lock(s.loadMutex);
    if (s.loaded) return;
    s.loaded = true;
    loadStore();
}

void __OvrinIDDBUnloadForTesting() {
    Store &s = store();
    std::lock_guard lock(s.loadMutex);
    __OvrinIDDBQueue()->sync([&s] {
        s.loaded = false;
        s.accounts.clear();
        s.certificates.clear();
        s.metaInfo.clear();
        s.unsavedAccounts = s.unsavedCertificates = s.unsavedMetaInfo = false;
    });
}

Value::Dictionary &__OvrinIDDBAccounts() {
    __OvrinIDDBLoadOnce();
    return store().accounts;
}
Value::Dictionary &__OvrinIDDBCertificates() {
    __OvrinIDDBLoadOnce();
    return store().certificates;
}
Value::Dictionary &__OvrinIDDBMetaInfo() {
    __OvrinIDDBLoadOnce();
    return store().metaInfo;
}

bool __OvrinIDDBCopyContents(Value::Dictionary *out) {
    __OvrinIDDBLoadOnce();
    if (!out) return true;
    __OvrinIDDBQueue()->sync([out] {
        Store &s = store();
        if (s.persistent.load()) {
            *out = platform::prefs::copyAll(__OvrinIDDBDomain());
        } else {
            *out = Value::Dictionary{{kOvrinIDDBAccountsKey, Value(s.accounts)},
                                     {"Certificates", Value(s.certificates)},
                                     {kOvrinIDDBMetaInfoKey, Value(s.metaInfo)}};
        }
    });
    return true;
}

namespace {
std::optional<Value> effectiveValue(const std::optional<std::string> &section, const Value::Dictionary *overrides,
                                    const std::string &key, std::optional<Value::Type> type) {
    const Store &s = store();
    if (overrides) {
        auto it = overrides->find(key);
        if (it != overrides->end() && matchesType(it->second, type)) return it->second;
    }
    if (section) {
        auto sec = s.metaInfo.find(*section);
        if (sec != s.metaInfo.end()) {
            if (const Value *v = sec->second.get(key); v && sec->second.isDictionary() && matchesType(*v, type)) {
                return *v;
            }
        }
    }
    if (auto it = s.metaInfo.find(key); it != s.metaInfo.end() && matchesType(it->second, type)) return it->second;
    if (auto it = defaults().find(key); it != defaults().end() && matchesType(it->second, type)) return it->second;
    return std::nullopt;
}

bool setMetaInfoOnQueue(const std::optional<std::string> &section, const std::string &key,
                        const std::optional<Value> &value) {
    Store &s = store();
    if (section && !s.metaInfo.contains(*section)) s.metaInfo[*section] = Value::dictionary();
    auto it = s.metaInfo.find(key);
    bool removal = !value || value->isNull();
    if (!removal && it != s.metaInfo.end() && it->second == *value) return true;
    if (removal && it == s.metaInfo.end()) return true;
    if (removal) {
        s.metaInfo.erase(it);
    } else {
        s.metaInfo[key] = *value;
    }
    __OvrinIDDBSave(false, false, true, false);
    return true;
}
}  // namespace

std::optional<Value> __OvrinIDDBCopyPreference(const std::optional<std::string> &section,
                                               const Value::Dictionary *overrides, const std::string &key,
                                               std::optional<Value::Type> type) {
    __OvrinIDDBLoadOnce();
    std::optional<Value> result;
    __OvrinIDDBQueue()->sync([&] { result = effectiveValue(section, overrides, key, type); });
    return result;
}

std::optional<Value::Dictionary> __OvrinIDDBCopyPreferences(const std::optional<std::string> &section,
                                                            const Value::Dictionary *overrides) {
    __OvrinIDDBLoadOnce();
    Value::Dictionary out;
    __OvrinIDDBQueue()->sync([&] {
        for (const char *key : kTunableKeys) {
            if (auto v = effectiveValue(section, overrides, key, std::nullopt)) out[key] = *v;
        }
    });
    if (out.empty()) return std::nullopt;
    return out;
}

bool __OvrinIDDBSetMetaInfoValue(const std::optional<std::string> &section, const std::optional<std::string> &key,
                                 const std::optional<Value> &value) {
    if (!key) return false;
    __OvrinIDDBLoadOnce();
    bool ok = false;
    __OvrinIDDBQueue()->sync([&] { ok = setMetaInfoOnQueue(section, *key, value); });
    return ok;
}

int64_t __OvrinIDDBIncrementCounter(const std::optional<std::string> &section, const Value::Dictionary *overrides,
                                    const std::optional<std::string> &key, int64_t amount) {
    if (!key) return 0;
    __OvrinIDDBLoadOnce();
    int64_t sum = 0;
    __OvrinIDDBQueue()->sync([&] {
        int64_t current = 0;
        for (auto type : {Value::Type::Int, Value::Type::UInt, Value::Type::Real}) {
            if (auto v = effectiveValue(section, overrides, *key, type)) {
                current = v->isReal() ? platform::truncatedInt64(v->realValue()) : v->intValue();
                break;
            }
        }
        sum = static_cast<int64_t>(static_cast<uint64_t>(current) + static_cast<uint64_t>(amount));
        setMetaInfoOnQueue(section, *key, Value(sum));
    });
    return sum;
}

Value::Uuid __OvrinIDDBStableUUID(const std::string &name, const std::string &userUUID) {
    std::string lowered = name;
    for (char &c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    Bytes digest = *copySHA256OfString(lowered + userUUID);
    Value::Uuid uuid;
    for (size_t i = 0; i < 16; ++i) uuid.bytes[i] = digest[2 * i] ^ digest[2 * i + 1];
    return uuid;
}

bool __OvrinIDDBEnsureAccountUUIDs(const std::string &name, Value::Dictionary &record) {
    bool changed = false;
    auto uuid = record.find(kOvrinIDAccountUUIDKey);
    if (uuid == record.end() || !uuid->second.isString()) {
        record[kOvrinIDAccountUUIDKey] = Value(Value::Uuid::random().string());
        record.erase(kOvrinIDAccountStableUUIDKey);
        changed = true;
    }
    const Value *user = nullptr;
    if (auto it = store().metaInfo.find(kOvrinIDMetaUserUUIDKey); it != store().metaInfo.end()) user = &it->second;
    auto stable = record.find(kOvrinIDAccountStableUUIDKey);
    if (user && user->isString() && (stable == record.end() || !stable->second.isString())) {
        if (stable == record.end()) {
            record[kOvrinIDAccountStableUUIDKey] = Value(__OvrinIDDBStableUUID(name, *user->asString()).string());
            changed = true;
        }
    }
    return changed;
}

}  // namespace accounts
