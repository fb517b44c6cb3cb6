// HSMCodeSigningMapping's moves of the stores kept before the container
// database: the legacy mapping file, the legacy entitlements file, the group
// identifiers in apps' data-container metadata and the installer's cached
// code-signing information in bundle-container metadata. A valid stored entry
// is never replaced by a legacy store.

#include <unistd.h>

#include "software/containers/client_connection.h"
#include "software/containers/code_signing_mapping.h"
#include "software/containers/configuration.h"
#include "software/containers/container_cache.h"
#include "software/containers/file_manager.h"
#include "software/containers/group_manager.h"
#include "software/containers/locks.h"
#include "software/containers/migration.h"

namespace software {

namespace {

constexpr const char *kLegacyMappingFile = "hsm_code_signing_info.plist";
constexpr const char *kLegacyEntitlementsFile = "hsm_entitlements.plist";
constexpr const char *kChildBundleIDsKey = "com.ovrin.HomeSiloManager.ChildPluginBundleIDs";
constexpr const char *kRegisteredByCallerKey = "com.ovrin.HomeSiloManager.EntitlementsRegisteredByCaller";
constexpr const char *kPlaceholderKey = "com.ovrin.HomeSiloManager.PlaceholderEntitlements";
constexpr const char *kGroupContainerIDsKey = "com.ovrin.BundlePlacement.GroupContainerIDs";
constexpr const char *kCachedCodeSigningInfoKey = "com.ovrin.BundlePlacement.CachedCodeSigningInfo";
constexpr uint32_t kMobileUserId = 501;

std::string libraryFile(const char *name) {
    return appendingPathComponent(HSMGlobalConfiguration::sharedInstance().libraryDirectory(), name);
}

bool notInDatabase(const Error &e) { return e.domain() == HSMErrorDomain && hsmCode(e) == kHSMErrorNotInDatabase; }

const Value *infoValue(const HSMMetadata &m, const char *key) {
    if (!m.info()) return nullptr;
    auto it = m.info()->find(key);
    return it == m.info()->end() ? nullptr : &it->second;
}

// Takes the key out of the container's info (no lock: the pass holds them all).
uint64_t clearInfoValue(const HSMMetadata &m, const char *key) {
    uint64_t code = kHSMSuccess;
    const Value k(key);
    const std::string &id = m.identifier();
    HSMClientConnection::sharedClientConnection()->setInfoValueForKeyUserIdUuidIdentifierContainerClassUseLockingWithError(
        nullptr, &k, m.uid(), m.uuid(), &id, m.containerClass(), false, &code);
    return code;
}

}  // namespace

std::optional<Value> HSMCodeSigningMapping::_readCodeSigningMappingFromDiskAtURL(const std::string &url, Error *error) {
    return HSM_dictionaryWithContentsOfURLOptionsError(url, error, ::geteuid());
}

void HSMCodeSigningMapping::_migrateFromMappingFileToDBIfNecessary() {
    const std::string url = libraryFile(kLegacyMappingFile);
    Error readError;
    auto file = _readCodeSigningMappingFromDiskAtURL(url, &readError);
    if (!file) {
        if (!isPOSIXError(readError, ENOENT))
            HSMLOG(3, "Failed to read code signing mapping file at %@ : %@", url, readError.description());
        return;
    }
    HSMLOG(5, "Migrating code signing info from file to DB");
    int stored = 0, failed = 0;
    for (const auto &[identifier, serialized] : *file->asDictionary()) {
        const HSMCodeSigningEntry entry = HSMCodeSigningEntry::initWithSerializedDictionary(serialized);
        Error e;
        if (db_->addCodeSigningEntryWithIdentifierError(&entry, &identifier, &e)) {
            ++stored;
        } else {
            ++failed;
            HSMLOG(3, "Failed to migrate code signing entry for %@ : %@", identifier, e.description());
        }
    }
    HSMLOG(5, "Successfully migrated %d entries, failed to migrate %d", stored, failed);
    if (stored == 0 || failed != 0) return;
    Error removeError;
    if (!HSMFileManager::defaultManager().removeItemAtURLError(url, &removeError))
        HSMLOG(3, "Failed to remove legacy code signing mapping file: %@", removeError.description());
}

void HSMCodeSigningMapping::performAllCodeSigningMigrationAndReconciliation() {
    HSMAllIdentifiersLock all(true);
    std::lock_guard queue(codeSignQueue_);
    _onQueue_migrateAppGroupIdsFromDataContainersToFile();
    _onQueue_migrateDataFromLegacyEntitlementsFileToCodeSigningFile();
    _onQueue_migrateCachedCodeSigningInfoFromBundleContainersToMapping();
    bool readable = false;
    const bool multiUser = HSMDeviceIsMultiUser(&readable);
    if (!readable || !multiUser) HSMGroupManager::defaultManager().reconcileGroupContainersOfType(kHSMGroupTypeApplication);
}

void HSMCodeSigningMapping::_onQueue_migrateAppGroupIdsFromDataContainersToFile() {
    auto status = HSMMigrationStatus::initForSystemMigration();
    if (status && status->hasMigrationOccurredForType(kHSMMigrationTypeGroupId)) return;
    HSMLOG(5, "Performing group ID migration");
    for (uint64_t k : {uint64_t{2}, uint64_t{4}, uint64_t{6}}) {
        Error listError;
        auto all = HSMAllContainers(kMobileUserId, k, true, &listError);
        if (!all) {
            HSMLOG(3, "Failed to fetch list of containers for userId: 501, class %ld : %@", static_cast<long>(k),
                   listError.description());
            return;
        }
        for (const auto &m : *all) {
            const Value *groups = infoValue(*m, kGroupContainerIDsKey);
            if (!groups) continue;
            const std::string &id = m->identifier();
            HSMLOG(7, "Data container for userId: 501, identifier %@ references container IDs: %@", id,
                   groups->description());
            Error e;
            bool stored = false;
            if (db_->codeSigningEntryWithIdentifierError(id, &e)) {
                HSMLOG(5, "Deleting app group entitlements for %@ because we already have them in mapping", id);
                stored = true;
            } else if (notInDatabase(e)) {
                HSMLOG(5, "Migrating app group entitlements for %@", id);
                HSMCodeSigningEntry entry(
                    Value::Dictionary{{kHSMEntitlementsKey, Value(Value::Dictionary{{kHSMAppGroupsEntitlement, *groups}})}},
                    k);
                entry.invalid = true;
                Error writeError;
                if (db_->addCodeSigningEntryWithIdentifierError(&entry, &id, &writeError))
                    stored = true;
                else
                    HSMLOG(3, "Failed to write migrated group id info to DB for %@ : %@", id, writeError.description());
            } else {
                HSMLOG(3, "Error retrieving entry from DB with identifier %@ : %@", id, e.description());
            }
            if (!stored) continue;
            if (const uint64_t code = clearInfoValue(*m, kGroupContainerIDsKey); code != kHSMSuccess)
                HSMLOG(3, "Failed to clear group id metadata for %@ at %@ : %llu", id, m->url(), code);
        }
    }
    if (status) status->setMigrationCompleteForType(kHSMMigrationTypeGroupId);
}

void HSMCodeSigningMapping::_onQueue_migrateDataFromLegacyEntitlementsFileToCodeSigningFile() {
    auto &fm = HSMFileManager::defaultManager();
    const std::string url = libraryFile(kLegacyEntitlementsFile);
    if (fm.itemDoesNotExistAtURL(url)) return;
    HSMLOG(5, "Performing legacy entitlement migration");
    Error readError;
    auto file = _readCodeSigningMappingFromDiskAtURL(url, &readError);
    if (!file) {
        HSMLOG(3, "Entitlement File exists at %@, but we unexpectedly cant read it", url);
        return;
    }
    Value::Dictionary all = *file->asDictionary();
    auto takeOut = [&](const char *key) {
        Value v;
        if (auto it = all.find(key); it != all.end()) {
            v = it->second;
            all.erase(it);
        }
        return v;
    };
    const Value children = takeOut(kChildBundleIDsKey), registered = takeOut(kRegisteredByCallerKey),
                placeholders = takeOut(kPlaceholderKey);
    bool clean = true;
    for (const auto &[identifier, entitlements] : all) {
        Error e;
        auto existing = db_->codeSigningEntryWithIdentifierError(identifier, &e);
        if (existing && !existing->isInvalid()) {
            HSMLOG(5, "Already have code signing info for %@.  No need to migrate legacy entitlements.", identifier);
            continue;
        }
        if (!existing && !notInDatabase(e)) {
            HSMLOG(3, "Error retrieving entry from DB with identifier %@ : %@", identifier, e.description());
            clean = false;
            continue;
        }
        HSMLOG(5, "Migrating legacy entitlements for %@", identifier);
        HSMCodeSigningEntry entry(Value::Dictionary{{kHSMEntitlementsKey, entitlements}}, 0);
        if (const Value *list = children.get(identifier); list && list->isArray()) {
            std::vector<std::string> ids;
            for (const Value &c : *list->asArray())
                if (c.isString()) ids.push_back(*c.asString());
            entry.childBundleIdentifiers = std::move(ids);
        }
        entry.placeholder = placeholders.get(identifier) != nullptr;
        const Value *byCaller = registered.get(identifier);
        entry.registeredByCaller = byCaller && byCaller->isBool() && byCaller->boolValue();
        entry.invalid = !entry.registeredByCaller;
        Error writeError;
        if (!db_->addCodeSigningEntryWithIdentifierError(&entry, &identifier, &writeError)) {
            HSMLOG(3, "Failed to write migrated legacy info to DB for %@ : %@", identifier, writeError.description());
            clean = false;
        }
    }
    // Kept while some identifier could not move: the next pass tries again.
    if (!clean) return;
    Error removeError;
    if (!fm.removeItemAtURLError(url, &removeError)) {
        HSMLOG(3, "Failed to remove legacy file at %@: %@", url, removeError.description());
        return;
    }
    HSMLOG(5, "Legacy entitlement migration completed");
}

void HSMCodeSigningMapping::_onQueue_migrateCachedCodeSigningInfoFromBundleContainersToMapping() {
    auto status = HSMMigrationStatus::initForSystemMigration();
    if (status && status->hasMigrationOccurredForType(kHSMMigrationTypeCodeSigning)) return;
    HSMLOG(5, "Performing code signing migration");
    for (uint64_t k : {uint64_t{1}, uint64_t{3}, uint64_t{5}, uint64_t{8}}) {
        Error listError;
        auto all = HSMAllContainers(kHSMBundleUserId, k, true, &listError);
        if (!all) {
            HSMLOG(3, "Failed to fetch list of containers for class %llu : %@", k, listError.description());
            continue;
        }
        const uint64_t dataClass = k == 8 ? 0 : k + 1;
        for (const auto &m : *all) {
            const Value *cached = infoValue(*m, kCachedCodeSigningInfoKey);
            if (!cached || !cached->isDictionary()) continue;
            const std::string &id = m->identifier();
            Error e;
            auto existing = db_->codeSigningEntryWithIdentifierError(id, &e);
            bool stored = false;
            if ((!existing && notInDatabase(e)) || (existing && existing->isInvalid())) {
                HSMLOG(5, "Migrating code signing info for %@", id);
                Value::Dictionary info = *cached->asDictionary();
                const Value *ents = cached->get("Entitlements");
                info[kHSMEntitlementsKey] = ents ? *ents : Value();
                if (!ents) info.erase(kHSMEntitlementsKey);
                const HSMCodeSigningEntry entry(std::move(info), dataClass);
                Error writeError;
                if (db_->addCodeSigningEntryWithIdentifierError(&entry, &id, &writeError))
                    stored = true;
                else
                    HSMLOG(3, "Failed to write migrated cached cs info from bundle container to DB for %@ : %@", id,
                           writeError.description());
            } else if (existing) {
                HSMLOG(5, "Deleting cached code signing info for %@ because we already have it in mapping", id);
                stored = true;
            } else {
                HSMLOG(3, "Error retrieving entry from DB with identifier %@ : %@", id, e.description());
            }
            if (!stored) continue;
            if (const uint64_t code = clearInfoValue(*m, kCachedCodeSigningInfoKey); code != kHSMSuccess)
                HSMLOG(3, "Error setting info value for identifier: %@, Class: %llu: %llu", id, k, code);
        }
    }
    if (status) status->setMigrationCompleteForType(kHSMMigrationTypeCodeSigning);
}

}  // namespace software
