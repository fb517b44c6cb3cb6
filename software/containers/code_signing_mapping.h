#pragma once
// HSMCodeSigningMapping: for every code-signing identifier, the information
// registered for it (above all its entitlements), kept in the container
// database. It answers which groups an identifier belongs to, whether it
// owns a system container, its data-container class and whether
// information exists at all. Every operation runs one at a time (the
// mapping's own serial section, "com.ovrin.HomeSiloManager.EntitlementQueue");
// registration, external lookup and the invalidation pass also hold the
// all-identifiers lock for writing.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "software/containers/code_signing_entry.h"
#include "software/containers/sqlite_db.h"
#include "software/containers/support.h"

namespace software {

inline constexpr const char *kHSMEntitlementsKey = "com.ovrin.HomeSiloManager.Entitlements";
inline constexpr const char *kHSMAppGroupsEntitlement = "com.ovrin.security.application-groups";
inline constexpr const char *kHSMSystemGroupsEntitlement = "com.ovrin.security.system-groups";
inline constexpr const char *kHSMSystemGroupContainersEntitlement = "com.ovrin.security.system-group-containers";
inline constexpr const char *kHSMSystemContainerEntitlement = "com.ovrin.security.system-container";
inline constexpr const char *kHSMOptionDataContainerClass = "com.ovrin.HomeSiloManager.DataContainerClass";
inline constexpr const char *kHSMOptionParentBundleID = "com.ovrin.HomeSiloManager.ParentBundleID";
inline constexpr const char *kHSMOptionRegByCaller = "RegByCaller";
inline constexpr const char *kHSMOptionPlaceholder = "com.ovrin.HomeSiloManager.PlaceholderEntitlements";

class HSMCodeSigningMapping {
  public:
    // Null when the database cannot be opened.
    static std::shared_ptr<HSMCodeSigningMapping> sharedInstance();
    static void resetSharedInstanceForTesting();
    explicit HSMCodeSigningMapping(std::shared_ptr<HSMSQLiteDB> db) : db_(std::move(db)) {}

    uint64_t processCodeSigningInfoForIdentifierWithOptions(const Value &info, const std::string *identifier,
                                                            const Value &options);
    uint64_t processCallerRegisteredEntitlementsForIdentifier(const Value &entitlements, const std::string &identifier);
    std::optional<Value::Dictionary> getCodeSigningInfoForIdentifier(const std::string &identifier);
    bool codeSigningInfoExistForIdentifier(const std::string &identifier);
    bool identifierHasCallerRegisteredEntitlements(const std::string &identifier);
    bool identifierHasSystemContainer(const std::string &identifier);
    uint64_t dataContainerTypeForIdentifier(const std::string &identifier);
    std::optional<std::vector<std::string>> appGroupIdentifiersForIdentifier(const std::string &identifier);
    std::optional<std::vector<std::string>> systemGroupIdentifiersForIdentifier(const std::string &identifier);
    void iterateGroupIdsWithKeyFallBackKeyForAllIdentifiersUsingBlock(
        const std::string &key, const std::string *fallBackKey,
        const std::function<void(const std::string &, const std::optional<std::vector<std::string>> &)> &visitor);
    void removeCodeSigningDictionariesForIdentifierAndItsChildren(const std::string &identifier);
    bool invalidateCodeSigningInfoForIdentifierAndItsChildrenWithError(const std::string &identifier, Error *error);
    uint64_t invalidateCodeSigningInfoForAppsWithoutBundleContainer();

    // A group list from entitlements: a string, or an array of strings;
    // anything else is none (logged).
    static std::optional<std::vector<std::string>> _copyApplicationGroupEntitlementForIdentifierEntitlementsGroupKey(
        const std::string &identifier, const Value *entitlements, const std::string &key);

    const std::shared_ptr<HSMSQLiteDB> &database() const { return db_; }

    // The stores kept before the database (code_signing_migration.cpp): the
    // legacy mapping file moves in when the mapping is made; the rest in the
    // start-up pass of the data migration, which then reconciles app groups.
    void _migrateFromMappingFileToDBIfNecessary();
    void performAllCodeSigningMigrationAndReconciliation();
    static std::optional<Value> _readCodeSigningMappingFromDiskAtURL(const std::string &url, Error *error);
    // How many batch writes and deletes reached the database (tests).
    uint64_t writeCount() const { return writes_; }

  private:
    void _onQueue_migrateAppGroupIdsFromDataContainersToFile();
    void _onQueue_migrateDataFromLegacyEntitlementsFileToCodeSigningFile();
    void _onQueue_migrateCachedCodeSigningInfoFromBundleContainersToMapping();
    uint64_t _onQueue_processCodeSigningInfo(const Value &info, const std::string *identifier, const Value &options);
    std::optional<Value::Dictionary> _onQueue_codeSigningInfoForIdentifier(const std::string &identifier,
                                                                          bool externalRequest);
    std::optional<Value> _onQueue_entitlements(const std::string &identifier);
    std::optional<std::vector<std::string>> _onQueue_systemGroupIdentifiers(const std::string &identifier);
    std::optional<Error> _setCodeSigningDictionaryValuesForIdentifiers(
        const std::vector<std::optional<HSMCodeSigningEntry>> &entries, const std::vector<std::string> &identifiers);
    static std::optional<std::vector<std::string>> systemGroupsOf(const std::string &identifier,
                                                                  const Value *entitlements, bool applyPrefixRule);

    std::shared_ptr<HSMSQLiteDB> db_;
    std::recursive_mutex codeSignQueue_;
    uint64_t writes_ = 0;
};

}  // namespace software
