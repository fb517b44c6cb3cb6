/*
 * Registers, looks up, invalidates and removes the code-signing entries in the container database,
 * and derives group lists and system-container grants from their entitlements. A registration
 * compares the new entry with the stored one, settles what the change means for the system
 * container and the groups, and only then writes through
 * _setCodeSigningDictionaryValuesForIdentifiers. Lookups go through
 * _onQueue_codeSigningInfoForIdentifier, which may itself write, as it moves information over from
 * a bundle container. The _onQueue_ methods expect codeSignQueue_ to be held by their caller.
 * Where the all-identifiers lock is needed as well, it is taken first.
 */
#include "software/containers/code_signing_mapping.h"

#include <algorithm>

#include "software/containers/client_connection.h"
#include "software/containers/configuration.h"
#include "software/containers/container_cache.h"
#include "software/containers/group_manager.h"
#include "software/containers/locks.h"

namespace software {

namespace {

// Guards gMapping and gMappingTried, which change together.
std::mutex gMappingMutex;
// A heap-held pointer that no code here deletes, so the mapping is not torn down by static
// destructors at exit.
std::shared_ptr<HSMCodeSigningMapping> *gMapping = nullptr;
// Tells "not tried yet" from "tried and failed": after a failed open, callers get null without
// another attempt until the reset below.
bool gMappingTried = false;

// Separates an absent entry from a failed read. Callers may treat a missing entry as empty only
// when this holds; otherwise a database failure would look like an identifier that was never
// registered.
bool isNotFound(const Error &e) { return e.domain() == HSMErrorDomain && hsmCode(e) == kHSMErrorNotInDatabase; }

// The result points into info, so it is valid only while that dictionary lives and stays
// unchanged. None means that there is no info or no entitlements key in it.
const Value *entitlementsOf(const std::optional<Value::Dictionary> &info) {
    if (!info) return nullptr;
    auto it = info->find(kHSMEntitlementsKey);
    return it == info->end() ? nullptr : &it->second;
}

bool listEmpty(const std::optional<std::vector<std::string>> &l) { return !l || l->empty(); }

}  // namespace

std::shared_ptr<HSMCodeSigningMapping> HSMCodeSigningMapping::sharedInstance() {
    std::lock_guard lock(gMappingMutex);
    if (!gMappingTried) {
        gMappingTried = true;
        auto db = HSMSQLiteDB::initWithParentDirectoryURL(HSMGlobalConfiguration::sharedInstance().libraryDirectory());
        if (!db) {
            HSMLOG(3, "Failed to initialize database.");
            gMapping = new std::shared_ptr<HSMCodeSigningMapping>();
        } else {
            // Published before the migration runs, but still under gMappingMutex, so other threads
            // wait until the migration has finished. Code reached from the migration must not call
            // sharedInstance(), since this mutex is not recursive.
            gMapping = new std::shared_ptr<HSMCodeSigningMapping>(std::make_shared<HSMCodeSigningMapping>(db));
            (*gMapping)->_migrateFromMappingFileToDBIfNecessary();
        }
    }
    // gMapping is set on both paths above, so the dereference holds even after a failed open; the
    // shared_ptr it yields is then null.
    return *gMapping;
}

void HSMCodeSigningMapping::resetSharedInstanceForTesting() {
    std::lock_guard lock(gMappingMutex);
    // Holders of the old mapping keep a live object whose database is closed; the next
    // sharedInstance() call opens a new one.
    if (gMapping && *gMapping && (*gMapping)->db_) (*gMapping)->db_->closeDB();
    // Kept alive: callers may hold it.
    // Kept where the leak checker sees it: an optimiser may drop a list
    // nothing reads.
    [[gnu::used]] static auto *retired = new std::vector<std::shared_ptr<HSMCodeSigningMapping> *>;
    if (gMapping) retired->push_back(gMapping);
    gMapping = nullptr;
    gMappingTried = false;
}

// None and an empty list are different results: a missing key or an unsupported value gives none,
// an empty array gives an empty list. The string "a" gives [a], and ["a", "b", "a"] gives [a, b]
// with the first order kept. One element that is no string voids the whole list, so ["a", 3] gives
// none, not [a].
std::optional<std::vector<std::string>> HSMCodeSigningMapping::_copyApplicationGroupEntitlementForIdentifierEntitlementsGroupKey(
    const std::string &identifier, const Value *entitlements, const std::string &key) {
    const Value *v = entitlements ? entitlements->get(key) : nullptr;
    if (!v) return std::nullopt;
    std::vector<std::string> out;
    if (v->isString()) {
        out.push_back(*v->asString());
    } else if (v->isArray()) {
        for (const auto &e : *v->asArray()) {
            if (!e.isString()) {
                HSMLog(3, "_copyApplicationGroupEntitlementForIdentifier",
                       "Entitlement %@ for %@ contains non-string values; ignoring.", key, identifier);
                return std::nullopt;
            }
            if (std::find(out.begin(), out.end(), *e.asString()) == out.end()) out.push_back(*e.asString());
        }
    } else {
        HSMLog(3, "_copyApplicationGroupEntitlementForIdentifier",
               "Entitlement %@ for %@ does not contain supported types; ignoring.", key, identifier);
        return std::nullopt;
    }
    return out;
}

// Falls back to the second key when the first is missing, malformed or empty. The choice is made
// before the prefix rule, so a first list whose ids all lack the prefix ends up empty and does not
// bring in the second key.
std::optional<std::vector<std::string>> HSMCodeSigningMapping::systemGroupsOf(const std::string &identifier,
                                                                              const Value *entitlements,
                                                                              bool applyPrefixRule) {
    auto list = _copyApplicationGroupEntitlementForIdentifierEntitlementsGroupKey(identifier, entitlements,
                                                                                  kHSMSystemGroupsEntitlement);
    if (listEmpty(list))
        list = _copyApplicationGroupEntitlementForIdentifierEntitlementsGroupKey(identifier, entitlements,
                                                                                 kHSMSystemGroupContainersEntitlement);
    if (!list || !applyPrefixRule) return list;
    std::vector<std::string> kept;
    for (const auto &g : *list) {
        // Searching backwards from position 0 can match only at the start, so "systemgroup.x"
        // stays and "my.systemgroup.x" is dropped.
        if (g.rfind("systemgroup.", 0) != 0) {
            HSMLog(3, "systemGroupIdentifiersForIdentifier", "System group ID %@ does not have proper prefix, ignoring.", g);
            continue;
        }
        kept.push_back(g);
    }
    return kept;
}

// Looks in the database first and in the bundle container only when no entry exists. A read
// failure ends the lookup, as moving old information in at that point could overwrite an entry
// that merely could not be read.
std::optional<Value::Dictionary> HSMCodeSigningMapping::_onQueue_codeSigningInfoForIdentifier(
    const std::string &identifier, bool externalRequest) {
    Error error;
    auto entry = db_->codeSigningEntryWithIdentifierError(identifier, &error);
    if (!entry && !isNotFound(error)) {
        HSMLOG(3, "Error retrieving entry from DB with identifier %@ : %@", identifier, error.description());
        return std::nullopt;
    }
    if (entry) {
        // Placeholder and invalid entries are hidden from external requests alone. For a
        // placeholder with info, getCodeSigningInfoForIdentifier gives none, while
        // codeSigningInfoExistForIdentifier still answers true.
        if (externalRequest && (entry->placeholder || entry->invalid)) return std::nullopt;
        return entry->codeSigningInfo;
    }
    // Information the installer left in the app's bundle container moves
    // into the database on first demand.
    auto bundle = HSMContainerCache::sharedInstance().containerForUserContentClassIdentifierTransientError(
        kHSMBundleUserId, 1, &identifier, false, nullptr);
    // Read without the container's lock, which callers here may not take.
    const auto bundleInfo = bundle ? bundle->infoSnapshot() : std::nullopt;
    // No container and a container without info end the same way: nothing is moved and the caller
    // gets none.
    if (!bundleInfo) return std::nullopt;
    auto it = bundleInfo->find("com.ovrin.BundlePlacement.CachedCodeSigningInfo");
    if (it == bundleInfo->end() || !it->second.isDictionary()) return std::nullopt;
    HSMLOG(5, "Migrating code signing info from bundle container upon request for %@", identifier);
    Value::Dictionary info = *it->second.asDictionary();
    // The entitlements are copied to the key that entitlementsOf reads. If the old dictionary has
    // none, a null value is stored there, so the key is present in every moved entry.
    const Value *ents = it->second.get("Entitlements");
    info[kHSMEntitlementsKey] = ents ? *ents : Value();
    HSMCodeSigningEntry moved(info, 2);
    Error writeError;
    // A failed write is only logged and the caller still gets the information. With no entry
    // stored, the next lookup tries the move again.
    if (!db_->addCodeSigningEntryWithIdentifierError(&moved, &identifier, &writeError))
        HSMLOG(3, "Failed to write code signing info to DB for %@ : %@", identifier, writeError.description());
    return info;
}

std::optional<Value> HSMCodeSigningMapping::_onQueue_entitlements(const std::string &identifier) {
    auto info = _onQueue_codeSigningInfoForIdentifier(identifier, false);
    const Value *e = entitlementsOf(info);
    if (!e) return std::nullopt;
    // Returned by value, because e points into the local info, which ends with this call.
    return *e;
}

std::optional<std::vector<std::string>> HSMCodeSigningMapping::_onQueue_systemGroupIdentifiers(
    const std::string &identifier) {
    // The local copy must outlive the next call, which receives a pointer to it.
    auto e = _onQueue_entitlements(identifier);
    return systemGroupsOf(identifier, e ? &*e : nullptr, true);
}

// Applies entries[i] to identifiers[i], in order and not as one unit. A failed write or delete is
// remembered and the loop goes on, so with two failures the later error is returned. A failed read
// stops at once, leaving earlier pairs applied and later ones untouched.
std::optional<Error> HSMCodeSigningMapping::_setCodeSigningDictionaryValuesForIdentifiers(
    const std::vector<std::optional<HSMCodeSigningEntry>> &entries, const std::vector<std::string> &identifiers) {
    if (entries.size() != identifiers.size())
        return HSM_ERROR(kHSMErrorInputCount, true, "Can't act on an invalid input: values count: %ld, IDs count: %ld",
                         entries.size(), identifiers.size());
    std::optional<Error> kept;
    for (size_t i = 0; i < entries.size(); ++i) {
        const std::string &id = identifiers[i];
        Error readError;
        auto stored = db_->codeSigningEntryWithIdentifierError(id, &readError);
        if (!stored && !isNotFound(readError)) {
            HSMLOG(3, "Error retrieving entry from DB with identifier %@ : %@", id, readError.description());
            return readError;
        }
        std::optional<HSMCodeSigningEntry> entry = entries[i];
        // An entry without info is a request to delete, whatever its flags or child ids say.
        if (entry && !entry->codeSigningInfo) entry.reset();
        // Skips what would change nothing: deleting an identifier that is not stored, or writing
        // an entry equal to the stored one. Removing an unknown identifier therefore succeeds
        // without touching writes_.
        if ((!entry && !stored) || (entry && stored && *entry == *stored)) continue;
        if (entry) {
            Error e;
            // Counted before the call, so a failed attempt counts too.
            ++writes_;
            if (db_->addCodeSigningEntryWithIdentifierError(&*entry, &id, &e)) {
                HSMLOG(7, "Set Code Signing Mapping for ID: %@ : %@", id, entry->description());
            } else {
                HSMLOG(3, "Failed to write code signing info to DB for %@ : %@", id, e.description());
                kept = e;
            }
        } else {
            Error e;
            ++writes_;
            if (db_->deleteCodeSigningEntryWithIdentifierError(&id, &e)) {
                HSMLOG(7, "Deleted Code Signing Mapping for ID: %@", id);
            } else {
                HSMLOG(3, "Failed to delete code signing info from DB for %@ : %@", id, e.description());
                kept = e;
            }
        }
    }
    return kept;
}

// Builds the new entry from info and options, stages it after the parent's if that one changes
// too, and writes the batch last. Info that is no dictionary, such as the null Value used for
// removal, leaves codeSigningInfo absent, which the batch step turns into a delete. The result is
// kHSMSuccess or an error code.
uint64_t HSMCodeSigningMapping::_onQueue_processCodeSigningInfo(const Value &info, const std::string *identifier,
                                                                const Value &options) {
    if (!identifier) return kHSMErrorNilIdentifier;
    const std::string &d = *identifier;
    Error readError;
    auto stored = db_->codeSigningEntryWithIdentifierError(d, &readError);
    // Stops before any side effect: without the old entitlements, the container and groups to give
    // up could not be worked out.
    if (!stored && !isNotFound(readError)) {
        HSMLOG(3, "Error retrieving entry from DB with identifier %@ : %@", d, readError.description());
        return hsmCode(readError);
    }
    HSMCodeSigningEntry n;
    if (const Value *c = options.get(kHSMOptionDataContainerClass)) n.dataContainerClass = c->uintValue();
    std::vector<std::optional<HSMCodeSigningEntry>> batchEntries;
    std::vector<std::string> batchIds;
    if (const Value *parent = options.get(kHSMOptionParentBundleID); parent && parent->isString()) {
        const std::string &p = *parent->asString();
        Error pe;
        auto ps = db_->codeSigningEntryWithIdentifierError(p, &pe);
        if (!ps && !isNotFound(pe)) {
            HSMLOG(3, "Error retrieving entry from DB with identifier %@ : %@", d, pe.description());
            return hsmCode(pe);
        }
        // Starts from the stored parent, so its info, flags and other children survive the
        // rewrite. Example: a parent with [x] that gains y is staged with [x, y]; if y is already
        // listed, the parent is not staged at all.
        HSMCodeSigningEntry parentEntry = ps ? *ps : HSMCodeSigningEntry();
        std::vector<std::string> children = parentEntry.childBundleIdentifiers.value_or(std::vector<std::string>{});
        if (std::find(children.begin(), children.end(), d) == children.end()) {
            children.push_back(d);
            parentEntry.childBundleIdentifiers = children;
            std::string list;
            for (const auto &c : children) list += (list.empty() ? "" : ", ") + c;
            HSMLOG(7, "Staging Child Bundles: %@ for parent ID: %@ by appending: %@", list, p, d);
            batchEntries.emplace_back(parentEntry);
            batchIds.push_back(p);
        }
    }
    if (const Value *r = options.get(kHSMOptionRegByCaller); r && r->boolValue()) n.registeredByCaller = true;
    if (const Value *p = options.get(kHSMOptionPlaceholder); p && p->boolValue()) n.placeholder = true;
    if (info.isDictionary()) n.codeSigningInfo = *info.asDictionary();
    // An unchanged entry skips the container and group steps as well, so registering the same
    // information twice does not count group changes twice. A parent staged above is still
    // written.
    if (!(stored && *stored == n)) {
        const Value *e = n.codeSigningInfo ? entitlementsOf(n.codeSigningInfo) : nullptr;
        const Value *storedEnts = stored ? entitlementsOf(stored->codeSigningInfo) : nullptr;
        // A system container that is no longer granted goes.
        const bool hadSystemContainer =
            storedEnts && storedEnts->get(kHSMSystemContainerEntitlement) &&
            storedEnts->get(kHSMSystemContainerEntitlement)->boolValue();
        const Value *grant = e ? e->get(kHSMSystemContainerEntitlement) : nullptr;
        // A missing grant counts the same as a false one. Stored true and new true keeps the
        // container; stored true with a new entry that lacks the key, or with no info at all,
        // deletes it.
        if (hadSystemContainer && !(grant && grant->boolValue())) {
            Error lookupError;
            auto container = HSMContainerCache::sharedInstance().containerForUserContentClassIdentifierTransientError(
                kHSMSystemUserId, 12, &d, false, &lookupError);
            if (container) {
                HSMLOG(3, "Deleting system container for ID: %@ because it is no longer in the entitlements", d);
                // Starts as success, so the check after the call reports a failure only if the
                // call stored another code.
                uint64_t code = kHSMSuccess;
                const Value::Array ids{Value(d)};
                HSMClientConnection::sharedClientConnection()
                    ->stageForDeleteContainersWithUsersUUIDsIdentifiersClassesUseLockingWithError(
                        {Value(uint64_t{kHSMSystemUserId})}, {Value(container->uuid())}, &ids, {Value(uint64_t{12})},
                        false, &code);
                if (code != kHSMSuccess)
                    HSMLOG(3, "Failed to destroy system container with identifier %@: %llu", d, code);
            } else {
                // Neither a failed lookup nor a failed delete stops the registration; both are
                // only logged.
                HSMLOG(3, "Failed to retrieve system container %@: %@", d, lookupError.description());
            }
        }
        // The groups the identity stops naming lose a reference, counted
        // while its old entitlements are still stored.
        auto groupsOf = [&](const Value *ents, uint64_t type) {
            if (!ents) return std::optional<std::vector<std::string>>();
            if (type == kHSMGroupTypeApplication)
                return _copyApplicationGroupEntitlementForIdentifierEntitlementsGroupKey(d, ents, kHSMAppGroupsEntitlement);
            auto list = _copyApplicationGroupEntitlementForIdentifierEntitlementsGroupKey(d, ents, kHSMSystemGroupsEntitlement);
            if (listEmpty(list))
                list = _copyApplicationGroupEntitlementForIdentifierEntitlementsGroupKey(d, ents,
                                                                                         kHSMSystemGroupContainersEntitlement);
            return list;
        };
        // Both group types are reported, even when neither list exists. The casts give the braced
        // list a single element type.
        for (uint64_t type : {uint64_t{kHSMGroupTypeApplication}, uint64_t{kHSMGroupTypeSystem}})
            HSMGroupManager::defaultManager().handleChangeFromOldGroupContainerIdsToNewGroupContainerIdsOfType(
                groupsOf(storedEnts, type), groupsOf(e, type), type);
        // Without info nothing else of the entry is kept, so flags or a class given in options do
        // not outlast a removal.
        if (!n.codeSigningInfo) n = HSMCodeSigningEntry();
        batchEntries.emplace_back(n);
        batchIds.push_back(d);
    }
    // Reached empty when the entry is unchanged and no parent needed the child added.
    if (batchEntries.empty()) return kHSMSuccess;
    auto error = _setCodeSigningDictionaryValuesForIdentifiers(batchEntries, batchIds);
    return error ? hsmCode(*error) : kHSMSuccess;
}

uint64_t HSMCodeSigningMapping::processCodeSigningInfoForIdentifierWithOptions(const Value &info,
                                                                               const std::string *identifier,
                                                                               const Value &options) {
    // Taken before codeSignQueue_, as in the other methods here that hold both; the opposite order
    // in one of them could deadlock two threads.
    HSMAllIdentifiersLock all(true);
    std::lock_guard queue(codeSignQueue_);
    return _onQueue_processCodeSigningInfo(info, identifier, options);
}

// Wraps the entitlements in an info dictionary of their own and registers that with the caller
// flag set. No container class is passed, so the entry gets class 0, and it is not a placeholder.
uint64_t HSMCodeSigningMapping::processCallerRegisteredEntitlementsForIdentifier(const Value &entitlements,
                                                                                 const std::string &identifier) {
    Value info = Value::dictionary();
    info.set(kHSMEntitlementsKey, entitlements);
    Value options = Value::dictionary();
    options.set(kHSMOptionRegByCaller, Value(true));
    return processCodeSigningInfoForIdentifierWithOptions(info, &identifier, options);
}

std::optional<Value::Dictionary> HSMCodeSigningMapping::getCodeSigningInfoForIdentifier(const std::string &identifier) {
    HSMAllIdentifiersLock all(true);
    std::lock_guard queue(codeSignQueue_);
    return _onQueue_codeSigningInfoForIdentifier(identifier, true);
}

// Counts placeholder and invalid entries that carry info. The first query for an identifier may
// also move its information out of the bundle container, so this is not a pure read.
bool HSMCodeSigningMapping::codeSigningInfoExistForIdentifier(const std::string &identifier) {
    std::lock_guard queue(codeSignQueue_);
    return _onQueue_codeSigningInfoForIdentifier(identifier, false).has_value();
}

// Reads the entry directly, without the move from the bundle container. An absent entry and a
// failed read both answer false; only the failure is logged.
bool HSMCodeSigningMapping::identifierHasCallerRegisteredEntitlements(const std::string &identifier) {
    std::lock_guard queue(codeSignQueue_);
    Error error;
    auto entry = db_->codeSigningEntryWithIdentifierError(identifier, &error);
    if (!entry) {
        if (!isNotFound(error))
            HSMLOG(3, "Error retrieving entry from DB with identifier %@ : %@", identifier, error.description());
        return false;
    }
    return entry->registeredByCaller;
}

bool HSMCodeSigningMapping::identifierHasSystemContainer(const std::string &identifier) {
    std::lock_guard queue(codeSignQueue_);
    auto e = _onQueue_entitlements(identifier);
    // The grant must be present and true; missing entitlements or a missing key answer false.
    const Value *v = e ? e->get(kHSMSystemContainerEntitlement) : nullptr;
    return v && v->boolValue();
}

// Returns 0 for an absent entry, a failed read or a stored class of 0, so callers can't tell these
// apart. It does not trigger the move from the bundle container: an identifier known only there
// gives 0 until another lookup moves it, and 2 afterwards.
uint64_t HSMCodeSigningMapping::dataContainerTypeForIdentifier(const std::string &identifier) {
    std::lock_guard queue(codeSignQueue_);
    Error error;
    auto entry = db_->codeSigningEntryWithIdentifierError(identifier, &error);
    if (!entry) {
        if (!isNotFound(error))
            HSMLOG(3, "Error retrieving entry from DB with identifier %@ : %@", identifier, error.description());
        return 0;
    }
    return entry->dataContainerClass;
}

// None means that no usable list was found; an empty list means that the entitlement is there but
// names no group.
std::optional<std::vector<std::string>> HSMCodeSigningMapping::appGroupIdentifiersForIdentifier(
    const std::string &identifier) {
    std::lock_guard queue(codeSignQueue_);
    auto e = _onQueue_entitlements(identifier);
    return _copyApplicationGroupEntitlementForIdentifierEntitlementsGroupKey(identifier, e ? &*e : nullptr,
                                                                             kHSMAppGroupsEntitlement);
}

std::optional<std::vector<std::string>> HSMCodeSigningMapping::systemGroupIdentifiersForIdentifier(
    const std::string &identifier) {
    std::lock_guard queue(codeSignQueue_);
    return _onQueue_systemGroupIdentifiers(identifier);
}

// Calls visitor for each entry the database enumerates, with none when no usable list is found.
// The fallback key, if given, is tried when the first gives none or an empty list; no prefix rule
// applies. The visitor runs with codeSignQueue_ held: it may call back into this mapping on the
// same thread, as the mutex is recursive, but must not wait for another thread that needs the
// mapping.
void HSMCodeSigningMapping::iterateGroupIdsWithKeyFallBackKeyForAllIdentifiersUsingBlock(
    const std::string &key, const std::string *fallBackKey,
    const std::function<void(const std::string &, const std::optional<std::vector<std::string>> &)> &visitor) {
    std::lock_guard queue(codeSignQueue_);
    auto error = db_->enumerateIdentifiersAndCodeSigningInfoUsingBlock(
        [&](const std::string &id, const HSMCodeSigningEntry &entry) {
            const Value *ents = entitlementsOf(entry.codeSigningInfo);
            auto list = _copyApplicationGroupEntitlementForIdentifierEntitlementsGroupKey(id, ents, key);
            if (fallBackKey && listEmpty(list))
                list = _copyApplicationGroupEntitlementForIdentifierEntitlementsGroupKey(id, ents, *fallBackKey);
            visitor(id, list);
        });
    // An error part-way does not undo the visits already made.
    if (error) HSMLOG(3, "Failed to enumerate code signing info: %@", error->description());
}

// Registers null information for each identifier, so removal goes through the same container and
// group steps as any other change. A failure for one identifier is logged and the rest are still
// processed.
void HSMCodeSigningMapping::removeCodeSigningDictionariesForIdentifierAndItsChildren(const std::string &identifier) {
    std::lock_guard queue(codeSignQueue_);
    Error error;
    auto children = db_->childIdentifiersForParentIdentifierError(identifier, &error);
    // If the children can't be read, nothing is removed, not even the parent; merely finding none
    // still removes the identifier itself.
    if (!children && !isNotFound(error)) {
        HSMLOG(3, "Error retrieving child bundles ids from DB with identifier %@ : %@", identifier, error.description());
        return;
    }
    std::vector<std::string> order = children.value_or(std::vector<std::string>{});
    // The parent goes last: with children a and b of p, the order is a, b, p. The list was read
    // beforehand, since deleting the parent's entry also deletes its child ids.
    order.push_back(identifier);
    for (const auto &id : order) {
        const uint64_t rc = _onQueue_processCodeSigningInfo(Value(), &id, Value());
        if (rc != kHSMSuccess) HSMLOG(3, "Failed to clear entitlements for %@ : %llu", id, rc);
    }
}

// Goes straight to the database and not through _onQueue_processCodeSigningInfo, so this method
// settles no groups, deletes no system container and leaves writes_ as it was.
bool HSMCodeSigningMapping::invalidateCodeSigningInfoForIdentifierAndItsChildrenWithError(const std::string &identifier,
                                                                                         Error *error) {
    std::lock_guard queue(codeSignQueue_);
    return db_->invalidateCodeSigningForIdentifierAndAllChildrenError(identifier, error);
}

// Invalidates entries with no bundle container of class 1, 3 or 5, except those registered by a
// caller. The result reflects the enumeration alone: a failure to invalidate a single identifier
// is reported but does not change it.
uint64_t HSMCodeSigningMapping::invalidateCodeSigningInfoForAppsWithoutBundleContainer() {
    HSMAllIdentifiersLock all(true);
    std::lock_guard queue(codeSignQueue_);
    std::vector<std::string> orphans;
    auto error = db_->enumerateIdentifiersAndCodeSigningInfoUsingBlock(
        [&](const std::string &id, const HSMCodeSigningEntry &entry) {
            if (entry.registeredByCaller) return;
            for (uint64_t c : {1, 3, 5}) {
                // One match among the three classes is enough; the return leaves the visitor, so
                // the identifier is not collected.
                if (HSMContainerCache::sharedInstance().containerForUserContentClassIdentifierTransientError(
                        kHSMBundleUserId, c, &id, false, nullptr))
                    return;
            }
            // Only collected here and invalidated after the enumeration, so that no entry changes
            // while the database is still walking them.
            orphans.push_back(id);
        });
    // Runs even if the enumeration failed part-way, for the identifiers gathered until then; the
    // enumeration error is returned afterwards.
    for (const auto &id : orphans) {
        Error e;
        if (!db_->invalidateCodeSigningWithIdentifierError(id, &e))
            HSM_ERROR_U(kHSMErrorDatabase, &e, true, "Failed to invalidate code signing info for %@ : %@", id,
                        e.description());
    }
    if (error) {
        HSMLOG(3, "Failed to enumerate containers when invalidating code signing info: %@", error->description());
        return hsmCode(*error);
    }
    return kHSMSuccess;
}

}  // namespace software
