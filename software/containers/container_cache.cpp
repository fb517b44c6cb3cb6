/*
 * Keeps container metadata in memory, one map by identifier for each pair of user and class, with
 * live and transient containers in separate tables. A map is filled from disk the first time it is
 * needed and is then kept current by the add and remove calls. Lookups that return metadata copy
 * the shared pointers under cacheLock_, release it, and then check on disk that the metadata file
 * is still there, dropping the entry if not. Live containers outside the bundle classes are also
 * mirrored into the sandbox's container mappings; a failure there is logged and does not fail the
 * cache call.
 */
#include "software/containers/container_cache.h"

#include <utility>
#include <vector>

#include "platform/sandbox/sandbox.h"
#include "software/containers/configuration.h"
#include "software/containers/file_manager.h"

namespace software {

namespace {
std::mutex gCacheInstanceMutex;
HSMContainerCache *gCache = nullptr;

const char *transientSuffix(bool transient) { return transient ? "(transient)" : ""; }
}  // namespace

HSMContainerCache &HSMContainerCache::sharedInstance() {
    std::lock_guard lock(gCacheInstanceMutex);
    if (!gCache) gCache = new HSMContainerCache;
    return *gCache;
}

void HSMContainerCache::resetSharedInstanceForTesting() {
    std::lock_guard lock(gCacheInstanceMutex);
    // Kept alive: a caller may still hold it.
    // Kept where the leak checker sees it: an optimiser may drop a list
    // nothing reads.
    [[gnu::used]] static auto *retired = new std::vector<HSMContainerCache *>;
    if (gCache) retired->push_back(gCache);
    gCache = nullptr;
}

// Counts only maps that were filled successfully; a failed attempt leaves the number as it was.
uint64_t HSMContainerCache::rebuildCount() const {
    std::lock_guard lock(cacheLock_);
    return rebuilds_;
}

// User 501 and class 2 give "501-Data/Application". Classes of 14 and above would all share the
// name "MAX", but the user check in the cache getter turns them away before a key is made. Live or
// transient is not in the key, because the table already tells them apart.
std::string HSMContainerCache::cacheKey(uint32_t userId, uint64_t c) {
    return std::to_string(userId) + "-" + containerClassDirectory(c);
}

// The caller must hold cacheLock_, both for this call and for as long as it uses the returned
// pointer, which points into the table itself.
HSMContainerCache::ClassCache *HSMContainerCache::_getCacheForUserIdContentClassTransientPopulateSandboxCacheError(
    uint32_t userId, uint64_t c, bool transient, bool populate, Error *error) {
    // Class 1 is accepted with user 33 and refused with user 501, so a wrong pair never gets a map
    // of its own.
    if (!userIdIsValidForClass(userId, c)) {
        if (error) *error = HSM_ERROR(kHSMErrorCacheInvalid, true, "Invalid cache get-userId %u for class %ld", userId, c);
        return nullptr;
    }
    auto &table = transient ? transient_ : live_;
    const std::string key = cacheKey(userId, c);
    auto it = table.find(key);
    if (it != table.end()) return &it->second;
    HSMLOG(7, "Rebuilding container class cache: %@%@", key, transientSuffix(transient));
    auto dir = HSMGlobalConfiguration::sharedInstance().containerDirectoryURLForUserContentClassTransient(userId, c,
                                                                                                        transient);
    // For a per-user class this is the case of a user without a known home.
    if (!dir) {
        if (error) *error = HSM_POSIX_ERROR(ENOENT, "No class directory for %u-%@", userId, key);
        return nullptr;
    }
    auto items = HSMFileManager::defaultManager().urlsForItemsInDirectoryAtURLError(*dir, error);
    // Nothing has been stored yet, so a failed listing is tried again at the next call.
    if (!items) return nullptr;
    ClassCache cache;
    for (const auto &item : *items) {
        Error readError;
        auto m = HSMMetadata::readAndValidateMetadataAtUrlForUserCheckClassPathError(item, userId, true, &readError);
        // An item whose metadata cannot be read or does not validate is skipped and its error
        // dropped, so that one bad folder does not hide the others.
        if (!m) continue;
        m->setTransient(transient);
        // If two folders carry the same identifier, the one listed later replaces the earlier.
        cache[m->identifier()] = m;
        // Mappings are set only while a map is being filled. Once it exists the early return above
        // is taken, and asking with populate then sets none.
        if (populate && !transient &&
            !setSandboxContainerMappingForUserIdentifierContainerClassUrl(userId, m->identifier(), c, &item))
            HSMLOG(3, "Failed to set container mapping during create/lookup operation of %@, %llu", m->identifier(), c);
    }
    ++rebuilds_;
    // Stored only when complete. A directory without containers is stored as an empty map too, so
    // later lookups do not read the disk again.
    return &table.emplace(key, std::move(cache)).first->second;
}

bool HSMContainerCache::checkPresent(const std::shared_ptr<HSMMetadata> &m, uint32_t userId, uint64_t c,
                                     bool transient, Error *error) {
    const std::string key = cacheKey(userId, c);
    // A path that is empty or not absolute is reported, but the entry stays in the cache; only a
    // missing metadata file leads to removal.
    if (m->url().empty() || m->url()[0] != '/') {
        if (error)
            *error = HSM_ERROR(kHSMErrorCacheInvalid, true, "Cache: %@%@: Invalid URL path string: %@", key,
                               transientSuffix(transient), m->url());
        return false;
    }
    if (HSMFileManager::defaultManager().itemExistsAtURL(appendingPathComponent(m->url(), kHSMMetadataFileName)))
        return true;
    if (error)
        *error = HSM_ERROR(kHSMErrorCacheInconsistent, true,
                           "Cache: %@%@: INCONSISTENT-No Metadata at: %@ for id: %@, class: %llu", key,
                           transientSuffix(transient), m->url(), m->identifier(), c);
    // The removal has its own error object, so the caller still receives the inconsistency as the
    // reason even when the removal fails as well. Removing takes cacheLock_, which is why the
    // lookups release it before calling this method.
    Error removeError;
    if (!removeContainerForUserContentClassIdentifierTransientError(userId, c, &m->identifier(), transient,
                                                                    &removeError))
        HSMLOG(3, "Failed to remove from cache user: %u, id: %@, class: %llu, transient: %d : %@", userId,
               m->identifier(), c, transient ? 1 : 0, removeError.description());
    return false;
}

std::shared_ptr<HSMMetadata> HSMContainerCache::containerForUserContentClassIdentifierTransientError(
    uint32_t userId, uint64_t c, const std::string *identifier, bool transient, Error *error) {
    if (!isValidContainerClass(c)) {
        if (error) *error = HSM_ERROR(kHSMErrorCacheInvalid, true, "Invalid Content Class: %ld", c);
        return nullptr;
    }
    if (!identifier) {
        if (error) *error = HSM_ERROR(kHSMErrorCacheInvalid, true, "Invalid identifier: %@", "(null)");
        return nullptr;
    }
    std::shared_ptr<HSMMetadata> found;
    {
        std::lock_guard lock(cacheLock_);
        Error buildError;
        auto *cache = _getCacheForUserIdContentClassTransientPopulateSandboxCacheError(userId, c, transient, true,
                                                                                     &buildError);
        if (!cache) {
            if (error)
                *error = HSM_ERROR_U(kHSMErrorCacheRebuild, &buildError, true, "Cache: %u-%@%@: Failed to rebuild",
                                     userId, containerClassDirectory(c), transientSuffix(transient));
            return nullptr;
        }
        auto it = cache->find(*identifier);
        if (it == cache->end()) {
            if (error)
                *error = HSM_ERROR(kHSMErrorNotFound, false, "Cache: %@%@: Container Not Found with ID: %@",
                                   cacheKey(userId, c), transientSuffix(transient), *identifier);
            return nullptr;
        }
        // The copied pointer keeps the metadata alive after the lock is released, even if another
        // thread removes the entry meanwhile.
        found = it->second;
    }
    // The disk is checked without the lock, so other cache users do not wait for it. An entry
    // whose metadata file has gone gives null here, and is looked up as not found next time if its
    // removal worked.
    if (!checkPresent(found, userId, c, transient, error)) return nullptr;
    HSMLOG(7, "Cache: %@%@: Found Identifier: %@", cacheKey(userId, c), transientSuffix(transient), *identifier);
    return found;
}

std::shared_ptr<HSMMetadata> HSMContainerCache::containerForUserContentClassIdentifierUuidString(
    uint32_t userId, uint64_t c, const std::string &identifier, const std::string &uuidString) {
    // Live containers are tried before transient ones. An entry with the right identifier but
    // another UUID does not end the search, so a transient container can still match behind a live
    // one. Errors of both lookups are dropped, and null covers every failure.
    for (bool transient : {false, true}) {
        auto m = containerForUserContentClassIdentifierTransientError(userId, c, &identifier, transient, nullptr);
        if (m && m->uuid().string() == uuidString) {
            m->setTransient(transient);
            return m;
        }
    }
    return nullptr;
}

std::optional<std::vector<std::shared_ptr<HSMMetadata>>>
HSMContainerCache::allContainersForUserContentClassTransientPopulateSandboxCacheError(uint32_t userId, uint64_t c,
                                                                                     bool transient, bool populate,
                                                                                     Error *error) {
    if (!isValidContainerClass(c)) {
        if (error) *error = HSM_ERROR(kHSMErrorCacheInvalid, true, "Invalid Content Class: %ld", c);
        return std::nullopt;
    }
    // Filled under the lock and checked after it, for the same reasons as in the single lookup.
    std::vector<std::shared_ptr<HSMMetadata>> copy;
    {
        std::lock_guard lock(cacheLock_);
        Error buildError;
        auto *cache = _getCacheForUserIdContentClassTransientPopulateSandboxCacheError(userId, c, transient, populate,
                                                                                     &buildError);
        if (!cache) {
            if (error)
                *error = HSM_ERROR_U(kHSMErrorCacheRebuild, &buildError, true, "Cache: %u-%@%@: Failed to rebuild",
                                     userId, containerClassDirectory(c), transientSuffix(transient));
            return std::nullopt;
        }
        for (const auto &[_, m] : *cache) copy.push_back(m);
    }
    // Only a map that was already empty counts as not found. If it holds two entries and both have
    // lost their metadata files, the result is an empty list with no error set; once both are
    // removed, the next call reports not found.
    if (copy.empty()) {
        if (error)
            *error = HSM_ERROR(kHSMErrorNotFound, false, "Cache: %@%@: No Containers Found", cacheKey(userId, c),
                               transientSuffix(transient));
        return std::nullopt;
    }
    std::vector<std::shared_ptr<HSMMetadata>> out;
    for (const auto &m : copy) {
        Error e;
        if (checkPresent(m, userId, c, transient, &e)) {
            HSMLOG(7, "Cache: %@%@: ALL Found Identifier: %@", cacheKey(userId, c), transientSuffix(transient),
                   m->identifier());
            out.push_back(m);
        }
    }
    return out;
}

std::optional<std::vector<std::string>> HSMContainerCache::allContainerIdentifiersForUserContentClassTransientError(
    uint32_t userId, uint64_t c, bool transient, Error *error) {
    if (!isValidContainerClass(c)) {
        if (error) *error = HSM_ERROR(kHSMErrorCacheInvalid, true, "Invalid Content Class: %ld", c);
        return std::nullopt;
    }
    // The lock is held to the end, as the keys are read straight from the map. Nothing is checked
    // on disk, so the list can name a container whose folder has gone.
    std::lock_guard lock(cacheLock_);
    Error buildError;
    auto *cache =
        _getCacheForUserIdContentClassTransientPopulateSandboxCacheError(userId, c, transient, true, &buildError);
    if (!cache) {
        if (error)
            *error = HSM_ERROR_U(kHSMErrorCacheRebuild, &buildError, true, "Cache: %u-%@%@: Failed to rebuild", userId,
                                 containerClassDirectory(c), transientSuffix(transient));
        return std::nullopt;
    }
    if (cache->empty()) {
        if (error)
            *error = HSM_ERROR(kHSMErrorNotFound, false, "Cache: %@%@: No Identifiers Found", cacheKey(userId, c),
                               transientSuffix(transient));
        return std::nullopt;
    }
    std::vector<std::string> ids;
    for (const auto &[k, _] : *cache) ids.push_back(k);
    return ids;
}

bool HSMContainerCache::addContainerMetadataForUserUrlTransientUpdateSandboxError(
    const std::shared_ptr<HSMMetadata> &metadata, uint32_t userId, const std::string &url, bool transient,
    bool updateSandbox, Error *error) {
    // Null metadata is refused here too and is reported as class 0.
    if (!metadata || !isValidContainerClass(metadata->containerClass())) {
        if (error)
            *error = HSM_ERROR(kHSMErrorCacheInvalid, true, "Invalid Metadata Content Class: %lld",
                               metadata ? metadata->containerClass() : 0);
        return false;
    }
    if (url.empty()) {
        if (error) *error = HSM_ERROR(kHSMErrorCacheInvalid, true, "Invalid input: URL: %@", url);
        return false;
    }
    const uint64_t c = metadata->containerClass();
    {
        std::lock_guard lock(cacheLock_);
        Error buildError;
        // When failNextAdd_ is set, this one add fails as though the map could not be filled. The
        // exchange clears the flag in the same step, so the next add runs normally.
        auto *cache = std::exchange(failNextAdd_, false)
                          ? nullptr
                          : _getCacheForUserIdContentClassTransientPopulateSandboxCacheError(userId, c, transient, true,
                                                                                             &buildError);
        if (!cache) {
            if (error)
                *error = HSM_ERROR_U(kHSMErrorCacheRebuild, &buildError, true, "Cache: %u-%@%@: Failed to rebuild",
                                     userId, containerClassDirectory(c), transientSuffix(transient));
            return false;
        }
        // Handlers read a cached container's path after giving its lock
        // back: the same path is not written again under them.
        if (metadata->url() != url) metadata->setUrl(url);
        // The map keeps the caller's own object, not a copy, and it replaces an entry with the
        // same identifier, including one that filling the map has just read from disk.
        metadata->setTransient(transient);
        (*cache)[metadata->identifier()] = metadata;
    }
    // Done after the lock is released. The container stays cached and the call returns true even
    // when the mapping cannot be set.
    if (!transient && updateSandbox &&
        !setSandboxContainerMappingForUserIdentifierContainerClassUrl(userId, metadata->identifier(), c, &url))
        HSMLOG(3, "Failed to set container mapping of %@, %llu", metadata->identifier(), c);
    HSMLOG(7, "Cache: %@%@: Added Identifier: %@", cacheKey(userId, c), transientSuffix(transient),
           metadata->identifier());
    return true;
}

bool HSMContainerCache::removeContainerForUserContentClassIdentifierTransientError(uint32_t userId, uint64_t c,
                                                                                  const std::string *identifier,
                                                                                  bool transient, Error *error) {
    if (!isValidContainerClass(c)) {
        if (error) *error = HSM_ERROR(kHSMErrorCacheInvalid, true, "Invalid Content Class: %ld", c);
        return false;
    }
    if (!identifier) {
        if (error) *error = HSM_ERROR(kHSMErrorCacheInvalid, true, "Invalid Identifier: %@", "(null)");
        return false;
    }
    {
        std::lock_guard lock(cacheLock_);
        Error buildError;
        auto *cache = _getCacheForUserIdContentClassTransientPopulateSandboxCacheError(userId, c, transient, true,
                                                                                     &buildError);
        if (!cache) {
            if (error)
                *error = HSM_ERROR_U(kHSMErrorCacheRebuild, &buildError, true, "Cache: %u-%@%@: Failed to rebuild",
                                     userId, containerClassDirectory(c), transientSuffix(transient));
            return false;
        }
        // An identifier that is not in the map is no error: nothing is erased and the call still
        // succeeds. If the map did not exist yet, it has just been filled from disk for this.
        cache->erase(*identifier);
    }
    // Passing no path clears the mapping. Transient containers never had one set by this class, so
    // they are left out.
    if (!transient && !setSandboxContainerMappingForUserIdentifierContainerClassUrl(userId, *identifier, c, nullptr))
        HSMLOG(3, "Failed to remove container mapping of %@, %llu", *identifier, c);
    HSMLOG(7, "Cache: %@%@: Removed Identifier: %@", cacheKey(userId, c), transientSuffix(transient), *identifier);
    return true;
}

bool HSMContainerCache::setSandboxContainerMappingForUserIdentifierContainerClassUrl(uint32_t userId,
                                                                                    const std::string &identifier,
                                                                                    uint64_t c,
                                                                                    const std::string *url) {
    namespace sandbox = platform::sandbox;
    // Bundle classes have no mapping here, which counts as success so that callers log nothing.
    if (isBundleClass(c)) return true;
    uint64_t itemType = 0;
    uint32_t user = userId;
    // Class 7 is also a per-user class, so it has to be tested before isPerUserClass or it would
    // be mapped as plain data.
    if (c == 7) {
        itemType = sandbox::kContainerItemTypeAppGroup;
    } else if (c == 12) {
        itemType = sandbox::kContainerItemTypeSystem;
        // The mapping goes under user 0, although the cache files classes 12 and 13 under user
        // 499.
        user = 0;
    } else if (c == 13) {
        itemType = sandbox::kContainerItemTypeSystemGroup;
        user = 0;
    } else if (isPerUserClass(c)) {
        itemType = sandbox::kContainerItemTypeData;
    } else {
        HSMLOG(3, "Unsupported class for setting sandbox container mapping: %llu", c);
        return false;
    }
    // The old mapping is cleared first in every case, and without a path the work ends there. If
    // clearing fails, the new path is not set; if setting fails, the old mapping is already gone
    // and the container has none.
    if (int rc = sandbox::userContainerMappingSet(user, itemType, identifier, nullptr)) {
        HSMLOG(3, "Failed to remove mapping for user: %u, itemType: %llu, identifier: %s, class: %llu, path: %s : %d",
               user, itemType, identifier, c, "(null)", rc);
        return false;
    }
    if (!url) return true;
    if (int rc = sandbox::userContainerMappingSet(user, itemType, identifier, url)) {
        HSMLOG(3, "Failed to set mapping for user: %u, itemType: %llu, identifier %s, class: %llu, path: %s : %d", user,
               itemType, identifier, c, *url, rc);
        return false;
    }
    return true;
}

}  // namespace software
