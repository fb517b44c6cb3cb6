// HSMClientConnection's operations on one container found by its UUID:
// info values, its metadata, its standard structure, a new UUID directory,
// its disk usage, and the internal retry test.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "software/containers/client_connection.h"
#include "software/containers/configuration.h"
#include "software/containers/container_cache.h"
#include "software/containers/file_manager.h"
#include "software/containers/locks.h"

namespace software {

namespace {

constexpr const char *kStaticDiskUsageKey = "com.ovrin.BundlePlacement.StaticDiskUsage";
constexpr const char *kCrashCounterKey = "CrashCounter";
constexpr const char *kRetryTestIdentifier = "com.ovrin.retryTest";

std::function<void()> &retryTestExit() {
    static auto *exit = new std::function<void()>([] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        std::exit(0);
    });
    return *exit;
}

// One container's identifier lock, keyed by its UUID's text.
class UUIDLock {
  public:
    UUIDLock(std::string key, bool forWriting, bool take) : key_(std::move(key)), held_(take) {
        if (held_) _lock_identifier(key_, forWriting);
    }
    ~UUIDLock() {
        if (held_) unlock_identifier(key_);
    }
    UUIDLock(const UUIDLock &) = delete;
    UUIDLock &operator=(const UUIDLock &) = delete;

  private:
    std::string key_;
    bool held_;
};

bool validate(uint32_t u, const std::optional<Value::Uuid> &uuid, uint64_t k, bool log, uint64_t *error) {
    if (uuid && isValidContainerClass(k)) return true;
    const std::string shown = uuid ? uuid->string() : std::string("(null)");
    HSM_ERROR(kHSMErrorInvalidArgument, log, "Can't act on an invalid object: userId: %u, UUID: %@, Class: %ld", u, shown,
              long(k));
    if (error) *error = kHSMErrorInvalidArgument;
    return false;
}

std::shared_ptr<HSMMetadata> find(uint32_t u, const Value::Uuid &uuid, const std::string *id, uint64_t k,
                                  uint64_t *error) {
    std::shared_ptr<HSMMetadata> m;
    if (id) m = HSMContainerCache::sharedInstance().containerForUserContentClassIdentifierUuidString(u, k, *id, uuid.string());
    if (!m) {
        HSM_ERROR(kHSMErrorNotFound, true, "No Container with userId: %u UUID: %@, identifier: %@, Class: %ld", u,
                  uuid.string(), id ? *id : std::string("(null)"), long(k));
        if (error) *error = kHSMErrorNotFound;
    }
    return m;
}

}  // namespace

void HSMClientConnection::setRetryTestExitForTesting(std::function<void()> exit) {
    retryTestExit() = std::move(exit);
}

bool HSMClientConnection::setInfoValueForKeyUserIdUuidIdentifierContainerClassUseLockingWithError(
    const Value *value, const Value *key, uint32_t u, const std::optional<Value::Uuid> &uuid,
    const std::string *identifier, uint64_t k, bool useLocking, uint64_t *error) {
    if (!validate(u, uuid, k, true, error)) return false;
    if (!key || !key->isString()) {
        HSM_ERROR(kHSMErrorInvalidParameter, true, "Can't set nil or non-QFString key: %@",
                  key ? key->description() : std::string("(null)"));
        if (error) *error = kHSMErrorInvalidParameter;
        return false;
    }
    UUIDLock lock(uuid->string(), true, useLocking);
    auto m = find(u, *uuid, identifier, k, error);
    if (!m) return false;
    const std::optional<Value::Dictionary> before = m->info();
    Value::Dictionary info = before.value_or(Value::Dictionary{});
    if (value && !value->isNull())
        info[*key->asString()] = *value;
    else
        info.erase(*key->asString());
    m->setInfo(std::move(info));
    Error writeError;
    if (!m->writeMetadataToDiskWithError(&writeError)) {
        // What the file does not hold, the cache must not answer either.
        m->setInfo(before);
        if (error) *error = hsmCode(writeError);
        return false;
    }
    Error addError;
    if (!HSMContainerCache::sharedInstance().addContainerMetadataForUserUrlTransientUpdateSandboxError(
            m, u, m->url(), m->transient(), false, &addError)) {
        HSM_ERROR_U(kHSMErrorCacheAdd, &addError, true, "Failed to add to cache: %@, url: %@, transient: %d",
                    m->description(), m->url(), 0);
        if (error) *error = kHSMErrorCacheAdd;
        return false;
    }
    return true;
}

std::optional<Value> HSMClientConnection::infoValueForKeyUserIdUuidIdentifierContainerClassUseLockingWithError(
    const Value *key, uint32_t u, const std::optional<Value::Uuid> &uuid, const std::string *identifier, uint64_t k,
    bool useLocking, uint64_t *error) {
    if (!validate(u, uuid, k, true, error)) return std::nullopt;
    if (!key || !key->isString()) {
        HSM_ERROR(kHSMErrorInvalidParameter, true, "Can't get nil or non-QFString key: %@",
                  key ? key->description() : std::string("(null)"));
        if (error) *error = kHSMErrorInvalidParameter;
        return std::nullopt;
    }
    UUIDLock lock(uuid->string(), false, useLocking);
    auto m = find(u, *uuid, identifier, k, error);
    if (!m) return std::nullopt;
    if (m->info()) {
        auto it = m->info()->find(*key->asString());
        if (it != m->info()->end()) return it->second;
    }
    if (error) *error = kHSMErrorInfoValueNotFound;
    return std::nullopt;
}

std::shared_ptr<HSMMetadata> HSMClientConnection::metadataForUserWithUUIDIdentifierContainerClassWithError(
    uint32_t u, const std::optional<Value::Uuid> &uuid, const std::string *identifier, uint64_t k, uint64_t *error) {
    if (!validate(u, uuid, k, true, error)) return nullptr;
    UUIDLock lock(uuid->string(), false, true);
    // A copy taken under the lock: the caller reads it after the lock is
    // given back, while other requests may change the container.
    auto m = find(u, *uuid, identifier, k, error);
    return m ? std::make_shared<HSMMetadata>(*m) : nullptr;
}

bool HSMClientConnection::recreateDefaultStructureForUserWithUUIDIdentifierContainerClassWithError(
    uint32_t u, const std::optional<Value::Uuid> &uuid, const std::string *identifier, uint64_t k, uint64_t *error) {
    if (!validate(u, uuid, k, true, error)) return false;
    UUIDLock lock(uuid->string(), true, true);
    auto m = find(u, *uuid, identifier, k, error);
    if (!m) return false;
    Error e;
    bool ok = _createSubDirectoriesUserIdContainerClassError(m->url(), u, k, &e);
    if (ok && isSystemClass(k)) ok = HSMFileManager::defaultManager().standardizeACLsForSystemContainerAtURLError(m->url(), &e);
    if (!ok && error) *error = hsmCode(e);
    return ok;
}

bool HSMClientConnection::regenerateDirectoryUUIDForUserWithInternalUUIDIdentifierContainerClassWithError(
    uint32_t u, const std::optional<Value::Uuid> &uuid, const std::string *identifier, uint64_t k, uint64_t *error) {
    if (!validate(u, uuid, k, true, error)) return false;
    auto m = find(u, *uuid, identifier, k, error);
    if (!m) return false;
    HSMAllIdentifiersLock all(true);
    const std::string name = lastPathComponent(m->url());
    if (!Value::Uuid::fromString(name)) {
        HSM_ERROR(kHSMErrorInvalidArgument, true, "Non-UUID last path component: %@ for identifier: %@, userId: %u, Class: %ld",
                  name, m->identifier(), u, long(k));
        if (error) *error = kHSMErrorInvalidArgument;
        return false;
    }
    const std::string target = appendingPathComponent(deletingLastPathComponent(m->url()), Value::Uuid::random().string());
    Error moveError;
    if (!HSMFileManager::defaultManager().moveItemAtURLToURLError(m->url(), target, &moveError)) {
        HSM_ERROR_U(kHSMErrorMoveToNewUUIDDir, &moveError, true, "Failed to move dir: %@ to new UUID dir: %@", m->url(),
                    target);
        if (error) *error = kHSMErrorMoveToNewUUIDDir;
        return false;
    }
    m->setUrl(target);
    Error addError;
    if (!HSMContainerCache::sharedInstance().addContainerMetadataForUserUrlTransientUpdateSandboxError(
            m, m->uid(), target, m->transient(), true, &addError)) {
        HSM_ERROR_U(kHSMErrorCacheAdd, &addError, true, "Failed to add to cache: %@, url: %@, transient: %d",
                    m->description(), target, m->transient() ? 1 : 0);
        if (error) *error = kHSMErrorCacheAdd;
        return false;
    }
    return true;
}

uint64_t HSMClientConnection::diskUsageForUserIdUuidIdentifierContainerClassWithError(
    uint32_t u, const std::optional<Value::Uuid> &uuid, const std::string *identifier, uint64_t k, uint64_t *error) {
    if (!validate(u, uuid, k, true, error)) return 0;
    UUIDLock lock(uuid->string(), true, true);
    auto m = find(u, *uuid, identifier, k, error);
    if (!m) return 0;
    const Value key(kStaticDiskUsageKey);
    if (isBundleClass(k)) {
        uint64_t e = kHSMSuccess;
        auto stored = infoValueForKeyUserIdUuidIdentifierContainerClassUseLockingWithError(&key, u, uuid, identifier, k,
                                                                                         false, &e);
        if (stored && stored->isNumber()) return stored->uintValue();
        if (!stored && e != kHSMErrorInfoValueNotFound)
            HSMLOG(3, "Error looking up info value for userId: %u, identifier: %@, Class: %llu: %llu", u,
                   m->identifier(), k, e);
    }
    const uint64_t bytes = HSMFileManager::defaultManager().diskUsageForURL(m->url());
    if (isBundleClass(k)) {
        uint64_t e = kHSMSuccess;
        const Value figure(bytes);
        if (!setInfoValueForKeyUserIdUuidIdentifierContainerClassUseLockingWithError(&figure, &key, u, uuid, identifier,
                                                                                     k, false, &e))
            HSMLOG(3, "Error setting info value for userId: %u, identifier: %@, Class: %llu: %llu", u, m->identifier(),
                   k, e);
    }
    return bytes;
}

bool HSMClientConnection::retryTestForUserWithNumCrashesWithError(uint32_t u, uint64_t crashes, uint64_t *error) {
    const std::string id = kRetryTestIdentifier;
    const bool savedOther = allowOtherIdLookup_;
    allowOtherIdLookup_ = true;
    uint64_t code = kHSMSuccess;
    auto m = createOrLookupContainerForUserIdentifierCreateIfNecessaryContainerClassTransientUseLockingWithError(
        u, &id, true, 2, false, true, &code);
    allowOtherIdLookup_ = savedOther;
    if (!m) {
        HSMLOG(3, "Failed to create or lookup lookup existing container for retry test: %@", id);
        if (error) *error = code;
        return false;
    }
    uint64_t remaining = crashes;
    if (const auto info = m->infoSnapshot()) {
        auto it = info->find(kCrashCounterKey);
        if (it != info->end()) remaining = uint64_t(uint32_t(it->second.uintValue())) - 1;
    }
    HSMLOG(3, "Crashes Remaining in retry test: %llu", remaining);
    const Value key(kCrashCounterKey), value(remaining);
    setInfoValueForKeyUserIdUuidIdentifierContainerClassUseLockingWithError(&value, &key, u, m->uuid(), &id, 2, true,
                                                                            nullptr);
    if (remaining != 0) {
        HSMLOG(3, "Crashing");
        retryTestExit()();
        return true;
    }
    const Value::Array ids{Value(id)};
    if (!stageForDeleteContainersWithUsersUUIDsIdentifiersClassesUseLockingWithError(
            {Value(uint64_t{u})}, {Value(m->uuid())}, &ids, {Value(uint64_t{2})}, true, &code)) {
        HSMLOG(3, "Failed to delete retry container at : %@", m->url());
        if (error) *error = code;
        return false;
    }
    HSMLOG(5, "Returning Successfully");
    return true;
}

}  // namespace software
