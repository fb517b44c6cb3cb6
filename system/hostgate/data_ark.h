#pragma once
// The value store: device values by domain and key, each key in any of ten
// attribute sets, saved as one property-list file, with notifications on
// set, change and removal.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/value/value.h"

namespace sys {

struct lockconn;

enum DataArkSet : int {
    kUnpairedReadable = 0,
    kVolatile = 1,
    kHostHidden = 2,
    kHostReadOnly = 3,
    kDeviceFact = 4,
    kChangeNotDirtying = 5,
    kNetworkReadable = 6,
    kUnsaved = 7,
    kSettableWithoutSession = 8,
    kPasscodeGuarded = 9,
};

inline constexpr int kDataArkNotifyOnSet = 1;
inline constexpr int kDataArkNotifyOnRemove = 2;
inline constexpr int kDataArkNotifyOnChange = 4;

inline constexpr const char *kDataArkPath = "/private/var/root/Library/Hostgate/data_ark.plist";

struct data_ark {
    std::mutex lock;
    int64_t dirtyCount = 0;
    std::optional<platform::Value::Dictionary> values;
    std::optional<std::set<std::string>> sets[10];
    std::map<std::string, std::string> notifyOnSet, notifyOnChange, notifyOnRemove;
    std::string path;
    // Computed values (device keys, the time), asked before the store.
    std::function<std::optional<platform::Value>(lockconn *conn, const std::string *domain, const std::string *key)>
        specialValues;
    // Posts a system notification; the platform's notify by default.
    std::function<void(const std::string &name)> post;
};

// Loads the file at path (the store's file under the data root when empty).
data_ark *data_ark_load(const std::string &path = {});
void data_ark_free(data_ark *store);
void data_ark_store(data_ark *store);

int data_ark_set(data_ark *store, const std::string *domain, const std::string *key, const platform::Value &value);
int data_ark_set_int(data_ark *store, const std::string *domain, const std::string *key, int32_t value);
int data_ark_set_int64(data_ark *store, const std::string *domain, const std::string *key, int64_t value);
int data_ark_remove_extended(data_ark *store, const std::string *domain, const std::string *key, bool clearAttributes);
int data_ark_remove(data_ark *store, const std::string *domain, const std::string *key);
std::optional<platform::Value> data_ark_copy(lockconn *conn, data_ark *store, const std::string *domain,
                                             const std::string *key);
std::optional<platform::Value> data_ark_copy_value(data_ark *store, const std::string *domain, const std::string *key);
bool data_ark_contains(data_ark *store, const std::string *domain, const std::string *key);
int32_t data_ark_get_int(data_ark *store, const std::string *domain, const std::string *key);
int64_t data_ark_get_int64(data_ark *store, const std::string *domain, const std::string *key);
int data_ark_mark(data_ark *store, const std::string *domain, const std::string *key, int set);
bool data_ark_has_mark(data_ark *store, const std::string *domain, const std::string *key, int set);
int data_ark_notify_on(data_ark *store, const std::string *domain, const std::string *key, const std::string &name,
                       int kinds);
int64_t data_ark_dirty_count(data_ark *store);

// "%@-%@", "%@-", "-%@" or "-".
std::string data_ark_composite_key(const std::string *domain, const std::string *key);

// Convenience for the common string-literal calls.
struct ArkKey {
    std::optional<std::string> domain, key;
    const std::string *d() const { return domain ? &*domain : nullptr; }
    const std::string *k() const { return key ? &*key : nullptr; }
};

}  // namespace sys
