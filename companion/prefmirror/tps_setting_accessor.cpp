/*
 * Reads, writes and flushes the values of one preference domain, and converts values to and from
 * property-list bytes. The factories fix the domain and an optional container path; afterwards the
 * presence of that path decides whether a call goes to the containerized preferences functions or
 * the ordinary ones. A write marks the accessor as changed, which is what lets
 * synchronizeForWriting reach synchronize. The two serialization routines are static and mirror
 * each other, so a null value becomes absent bytes and absent bytes become a null value again.
 */
#include "companion/prefmirror/tps_setting_accessor.h"

#include "platform/appregistry/app_registry.h"
#include "platform/appregistry/group_container.h"
#include "platform/log/log.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"

namespace companion {

using platform::Value;

namespace {

const platform::log::Handle &alog() {
    // The handle is created on first use and deliberately not deleted, so logging still works
    // while other static objects are being destroyed.
    static const auto *h = new platform::log::Handle("com.ovrin.tikoprefsync", "accessor");
    return *h;
}

}  // namespace

std::shared_ptr<TPSSettingAccessor> TPSSettingAccessor::createWithUserDefaultsDomainContainerAppGroupContainer(
    const std::string &domain, const std::optional<std::string> &container,
    const std::optional<std::string> &appGroupContainer) {
    std::optional<std::string> path;
    if (container) {
        if (auto record = platform::appregistry::applicationForBundleID(*container)) {
            // A group identifier takes precedence: if its path cannot be found, the app's own data
            // container is not tried instead.
            if (appGroupContainer) path = platform::appregistry::groupContainerPath(*record, *appGroupContainer);
            else if (!record->dataContainer.empty()) path = record->dataContainer;
        }
        // An unknown app, an unresolved group and an empty data container all end here. Returning
        // null keeps a containerized request from falling through to the ordinary preferences,
        // which is what an absent path means below.
        if (!path) {
            alog().notice("Could not resolve containerPath for container (%@)", *container);
            return nullptr;
        }
    }
    auto accessor = createWithUserDefaultsDomainContainerPath(domain, path);
    if (!accessor) return nullptr;
    // The identifiers are kept for the getters; reads and writes go by containerPath_ alone.
    accessor->container_ = container;
    accessor->appGroupContainer_ = appGroupContainer;
    return accessor;
}

std::shared_ptr<TPSSettingAccessor> TPSSettingAccessor::createWithUserDefaultsDomainContainerPath(
    const std::string &domain, const std::optional<std::string> &containerPath) {
    if (domain.empty()) return nullptr;
    auto accessor = std::make_shared<TPSSettingAccessor>();
    accessor->domain_ = domain;
    accessor->containerPath_ = containerPath;
    return accessor;
}

bool TPSSettingAccessor::synchronize() {
    if (type_ != 0) return false;
    if (containerPath_) {
        const bool ret = platform::prefs::synchronizeInContainer(domain_, *containerPath_);
        alog().info("Synchronized user defaults domain (%@) for containerPath: (%@); ret: (%d).", domain_,
                    *containerPath_, ret);
        return ret;
    }
    const bool ret = platform::prefs::synchronize(domain_);
    alog().info("Synchronized user defaults domain (%@); ret: (%d).", domain_, ret);
    return ret;
}

Value TPSSettingAccessor::objectForKey(const std::string &key) const {
    if (type_ != 0) return {};
    if (containerPath_) {
        Value v = platform::prefs::copyValueInContainer(domain_, *containerPath_, key);
        alog().debug("Read containerized user default <%@, %@> for containerPath: (%@); value: (%@)", domain_, key,
                     *containerPath_, v);
        return v;
    }
    Value v = platform::prefs::copyValue(domain_, key);
    alog().debug("Read user default <%@, %@>; value: (%@)", domain_, key, v);
    return v;
}

void TPSSettingAccessor::setObjectForKey(const Value &value, const std::string &key) {
    if (type_ != 0) return;
    // Set before the write is tried, so even a failed write makes synchronizeForWriting call
    // synchronize.
    hasChangesToWrite_ = true;
    platform::Error error;
    bool ok;
    if (containerPath_) {
        ok = platform::prefs::setValueInContainer(domain_, *containerPath_, key, value, &error);
        alog().debug("Written containerized user default <%@, %@> for containerPath: (%@); value: (%@)", domain_, key,
                     *containerPath_, value);
    } else {
        ok = platform::prefs::setValue(domain_, key, value, &error);
        alog().debug("Written user default <%@, %@>; value: (%@)", domain_, key, value);
    }
    // A failure is reported in the log alone; the caller gets no result back.
    if (!ok) alog().error("Could not write <%@, %@>: %@", domain_, key, error);
}

std::set<std::string> TPSSettingAccessor::copyKeyList() const {
    std::set<std::string> keys;
    if (type_ != 0) return keys;
    // Takes the whole domain and keeps just the names, which the set returns in sorted order.
    const Value::Dictionary all = containerPath_ ? platform::prefs::copyAllInContainer(domain_, *containerPath_)
                                                 : platform::prefs::copyAll(domain_);
    for (const auto &[k, v] : all) keys.insert(k);
    return keys;
}

std::optional<platform::Bytes> TPSSettingAccessor::serializedObjectForKeyError(const std::string &key,
                                                                              platform::Error *error) const {
    // A key without a value gives no bytes and leaves the error untouched, so callers can tell it
    // from a failed serialization by the error.
    return serializeObjectError(objectForKey(key), error);
}

std::optional<platform::Bytes> TPSSettingAccessor::serializeObjectError(const Value &value, platform::Error *error) {
    if (value.isNull()) return std::nullopt;
    platform::Error e;
    auto data = platform::plist::serialize(value, platform::plist::Format::Binary, &e);
    if (!data) {
        alog().error("Failed to serialized value (%@) with error: %@ ", Value::typeName(value.type()), e);
        // The caller's error is written on failure alone and is not cleared on success, so it
        // should start out empty.
        if (error) *error = e;
    }
    return data;
}

Value TPSSettingAccessor::unserializeObjectError(const std::optional<platform::Bytes> &data, platform::Error *error) {
    // Absent bytes are not an error. Passed on to setObjectForKey, the resulting null removes the
    // key, so a removal survives the round trip.
    if (!data) return {};
    platform::Error e;
    auto value = platform::plist::parse(*data, &e);
    if (!value) {
        alog().error("Failed to unserialized data (%zu bytes) with error: %@", data->size(), e);
        if (error) *error = e;
        return {};
    }
    return *value;
}

}  // namespace companion
