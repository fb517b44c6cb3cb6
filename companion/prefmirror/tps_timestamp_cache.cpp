#include "companion/prefmirror/tps_timestamp_cache.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "companion/prefmirror/tps_settings.h"
#include "platform/log/log.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"

namespace companion {

using platform::Value;

namespace {

const platform::log::Handle &clog() {
    static const auto *h = new platform::log::Handle("com.ovrin.tikoprefsync", "cache");
    return *h;
}

}  // namespace

std::optional<std::string> TPSTimestampCache::cachePathForDomain(const std::string &domain) const {
    if (!folder_) return std::nullopt;
    // The domain names one file in the folder, as a preference domain does.
    const std::string path = TPSStandardizedPath(*folder_ + domain);
    if (!platform::prefs::isValidDomain(domain) || path.compare(0, folder_->size(), *folder_) != 0 ||
        path.size() <= folder_->size()) {
        clog().error("Failed to resolve cache path for domain: (%@); isPerQuib: (%d)", domain, 1);
        return std::nullopt;
    }
    return path;
}

std::optional<Value> TPSTimestampCache::readCacheFromDiskForDomain(const std::string &domain) const {
    clog().info("Reading cache for domain: (%@); isPerQuib: (%d)", domain, 1);
    auto path = cachePathForDomain(domain);
    if (!path || ::access(path->c_str(), F_OK) != 0) return std::nullopt;
    platform::Error error;
    auto cache = platform::plist::readFile(*path, &error);
    if (!cache || !cache->isDictionary()) {
        clog().error("Failed to unserialized domain cache (%@) %@", *path, error);
        return std::nullopt;
    }
    clog().debug("Read cache: (%@)", *cache);
    return cache;
}

bool TPSTimestampCache::writeCacheToDiskForDomain(const std::optional<Value> &cache, const std::string &domain) const {
    clog().info("Writing cache for domain: (%@); isPerQuib: (%d)", domain, 1);
    if (cache) clog().debug("Cache to be written: (%@)", *cache);
    if (!cache || cache->empty()) return deleteCacheForDomain(domain);
    auto path = cachePathForDomain(domain);
    if (!path) return true;
    platform::Error error;
    if (!platform::plist::serialize(*cache, platform::plist::Format::Binary, &error)) {
        clog().error("Failed to serialize updated domain cache dictionary (%@) with error: (%@)", *cache, error);
        return false;
    }
    if (!platform::plist::writeFileAtomically(*path, *cache, platform::plist::Format::Binary, &error, 0600)) {
        clog().error("Failed to write updated domain cache (%@) with error: (%@)", *path, error);
        return false;
    }
    return true;
}

bool TPSTimestampCache::deleteCacheForDomain(const std::string &domain) const {
    clog().info("Deleting cache for domain: (%@); isPerQuib: (%d)", domain, 1);
    auto path = cachePathForDomain(domain);
    if (!path) return false;
    if (::unlink(path->c_str()) == 0) return true;
    if (errno == ENOENT) {
        clog().info("Cache for domain (%@) does not exist.", domain);
        return true;
    }
    clog().error("Failed to delete cache for domain: %@ (%s)", domain, std::strerror(errno));
    return false;
}

void TPSTimestampCache::updateCacheForDomainKeysTwoWaySyncTimestamp(const std::string &domain,
                                                                    const std::set<std::string> &keys,
                                                                    double timestamp) const {
    if (keys.empty()) return;
    Value cache = readCacheFromDiskForDomain(domain).value_or(Value::dictionary());
    for (const auto &key : keys) {
        Value *entry = cache.get(key);
        if (!entry || !entry->isDictionary()) {
            cache.set(key, Value::dictionary());
            entry = cache.get(key);
        }
        entry->set("timestamp", Value(timestamp));
    }
    writeCacheToDiskForDomain(cache, domain);
}

}  // namespace companion
