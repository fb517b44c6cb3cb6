/*
 * Turns a store name into a preference domain and passes reads, writes and synchronizing on to
 * prefs, while writeAsAnotherDevice writes through setValue first and only then announces the
 * change.
 */
#include "platform/cloudkv/cloud_kv.h"

#include "platform/notify/distributed.h"
#include "platform/notify/named.h"
#include "platform/prefs/prefs.h"

namespace platform::cloudkv {

std::string domainForStore(std::string_view store) { return std::string(store) + ".kvs"; }

Value copyValue(std::string_view store, std::string_view key, Error *error) {
    return prefs::copyValue(domainForStore(store), key, error);
}

bool setValue(std::string_view store, std::string_view key, Value value, Error *error) {
    if (value.isNull()) return prefs::removeValue(domainForStore(store), key, error);
    return prefs::setValue(domainForStore(store), key, std::move(value), error);
}

bool synchronize(std::string_view store, Error *error) { return prefs::synchronize(domainForStore(store), error); }

bool writeAsAnotherDevice(std::string_view store, std::string_view key, Value value, Error *error) {
    if (!setValue(store, key, std::move(value), error)) return false;
    Value info = Value::dictionary();
    info.set(kStoreKey, std::string(store));
    // The value is already written here, so whoever reads on being told finds it. If this post
    // fails, the write stays and the named notification is not sent.
    if (!notify::DistributedCenter::defaultCenter().post(kDidChangeExternallyNotification, info, error)) return false;
    notify::post(std::string(store) + kStoreDidChangeExternallySuffix);
    return true;
}

}  // namespace platform::cloudkv
