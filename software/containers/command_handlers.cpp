#include "software/containers/command_handlers.h"

#include <algorithm>
#include <functional>

#include "platform/containers/containers.h"
#include "software/containers/code_signing_mapping.h"
#include "software/containers/configuration.h"
#include "software/containers/data_protection.h"
#include "software/containers/group_manager.h"
#include "software/containers/migration.h"
#include "software/containers/whitelist.h"

namespace software {

namespace keys = platform::containers;

namespace {

uint64_t requestUInt(const Value &request, const char *key) {
    const Value *v = request.get(key);
    return v ? v->uintValue() : 0;
}

bool requestBool(const Value &request, const char *key) {
    const Value *v = request.get(key);
    return v && v->boolValue();
}

// What the user id of the request is, or false with 38 in *error.
bool userFor(const Value &request, uint64_t containerClass, const HSMClientConnection &client, uint32_t *user,
             uint64_t *error) {
    return validateUserId(static_cast<uint32_t>(requestUInt(request, keys::kKeyUserID)), containerClass,
                          client.clientUserId(), client.entitled(), user, error);
}


void createOrLookup(const Value &request, Value &reply, HSMClientConnection &client, uint64_t *error) {
    const uint64_t c = requestUInt(request, keys::kKeyContainerClass);
    uint32_t user = 0;
    if (!userFor(request, c, client, &user, error)) return;
    auto id = requestIdentifierOrCaller(request, client.clientBundleIdentifier());
    auto m = client.createOrLookupContainerForUserIdentifierCreateIfNecessaryContainerClassTransientUseLockingWithError(
        user, id ? &*id : nullptr, requestBool(request, keys::kKeyCreateIfNecessary), c,
        requestBool(request, keys::kKeyTransient), true, error);
    if (!m) return;
    reply.set(keys::kReplyUUID, Value(m->uuid()));
    reply.set(keys::kReplyExisted, Value(m->existed()));
    reply.set(keys::kReplyPath, Value(m->url()));
    reply.set(keys::kReplyIdentifier, Value(m->identifier()));
}

void listContainers(const Value &request, Value &reply, HSMClientConnection &client, uint64_t *error) {
    const uint64_t c = requestUInt(request, keys::kKeyContainerClass);
    uint32_t user = 0;
    if (!userFor(request, c, client, &user, error)) return;
    auto list = client.containersForUserWithClassTransientWithError(user, c, requestBool(request, keys::kKeyTransient),
                                                                    error);
    if (!list) return;
    Value::Array ids, uuids;
    for (const auto &m : *list) {
        ids.emplace_back(m->identifier());
        uuids.emplace_back(m->uuid());
    }
    reply.set(keys::kReplyIdsArray, Value(std::move(ids)));
    reply.set(keys::kReplyUUIDsArray, Value(std::move(uuids)));
}

void systemContainerPath(const Value &request, Value &reply, HSMClientConnection &client, uint64_t *error) {
    auto id = requestIdentifierOrCaller(request, client.clientBundleIdentifier());
    if (id && id != client.clientBundleIdentifier() && !client.allowOtherIdLookup() &&
        HSMWhitelist::sharedWhitelist().systemContainerIdIsWellknown(*id))
        client.setAllowOtherIdLookup(true);
    auto m = client.createOrLookupContainerForUserIdentifierCreateIfNecessaryContainerClassTransientUseLockingWithError(
        kHSMSystemUserId, id ? &*id : nullptr, true, 12, false, true, error);
    if (m) reply.set(keys::kReplyPath, Value(m->url()));
}

void groupContainerPaths(uint32_t user, const Value &request, Value &reply, HSMClientConnection &client,
                         uint64_t *error) {
    auto id = requestIdentifierOrCaller(request, client.clientBundleIdentifier());
    const Value *given = request.get(keys::kKeyIdentifier);
    const Value idValue = given ? *given : id ? Value(*id) : Value();
    auto paths = HSMGroupManager::defaultManager().groupContainerPathsForUserClientConnectionIdentifierWithError(
        user, client, &idValue, error);
    if (paths) reply.set(keys::kReplyGroupContainerDict, Value(*paths));
}

void groupContainerPathsForUser(const Value &request, Value &reply, HSMClientConnection &client, uint64_t *error) {
    uint32_t user = 0;
    if (!userFor(request, 7, client, &user, error)) return;
    groupContainerPaths(user, request, reply, client, error);
}

void systemGroupContainerPaths(const Value &request, Value &reply, HSMClientConnection &client, uint64_t *error) {
    groupContainerPaths(kHSMSystemUserId, request, reply, client, error);
}

void groupContainerIdentifiers(const Value &request, Value &reply, HSMClientConnection &client, uint64_t *error) {
    uint32_t user = 0;
    if (!userFor(request, 7, client, &user, error)) return;
    auto id = requestIdentifierOrCaller(request, client.clientBundleIdentifier());
    const Value *given = request.get(keys::kKeyIdentifier);
    const Value idValue = given ? *given : id ? Value(*id) : Value();
    auto groups = HSMGroupManager::defaultManager().groupContainerIdentifiersForUserIdentifierWithError(user, &idValue,
                                                                                                       error);
    if (!groups) return;
    Value::Array a;
    for (const auto &g : *groups) a.emplace_back(g);
    reply.set(keys::kReplyGroupIdentifiersArray, Value(std::move(a)));
}

void systemGroupContainerPath(const Value &request, Value &reply, HSMClientConnection &client, uint64_t *error) {
    auto id = requestIdentifierOrCaller(request, client.clientBundleIdentifier());
    auto group = requestString(request, keys::kKeyGroupIdentifier);
    std::optional<std::vector<std::string>> entitledGroups;
    auto mapping = HSMCodeSigningMapping::sharedInstance();
    if (mapping && client.clientBundleIdentifier())
        entitledGroups = mapping->systemGroupIdentifiersForIdentifier(*client.clientBundleIdentifier());
    std::optional<std::string> path;
    const bool listed = group && entitledGroups &&
                        std::find(entitledGroups->begin(), entitledGroups->end(), *group) != entitledGroups->end();
    if (listed) {
        const Value idValue = id ? Value(*id) : Value();
        auto paths = HSMGroupManager::defaultManager().groupContainerPathsForUserClientConnectionIdentifierWithError(
            kHSMSystemUserId, client, &idValue, error);
        if (paths)
            if (auto it = paths->find(*group); it != paths->end() && it->second.isString())
                path = *it->second.asString();
    } else {
        const bool wellKnown = group && HSMWhitelist::sharedWhitelist().systemGroupContainerIdIsWellknown(*group);
        if (!wellKnown && !client.allowGroupIdLookup()) {
            std::string list;
            if (entitledGroups)
                for (const auto &g : *entitledGroups) list += (list.empty() ? "" : ", ") + g;
            if (group != std::optional<std::string>("systemgroup.com.ovrin.logging"))
                HSMLog(3, "systemGroupContainerPath", "%@ is not entitled for system group identifier: %@.  Only entitled for: %@",
                       id.value_or("(null)"), group.value_or("(null)"), list);
            *error = kHSMErrorNotEntitled;
            return;
        }
        client.setAllowGroupIdLookup(true);
        uint64_t lookupError = kHSMSuccess;
        auto m = client.createOrLookupContainerForUserIdentifierCreateIfNecessaryContainerClassTransientUseLockingWithError(
            kHSMSystemUserId, group ? &*group : nullptr, true, 13, false, true, &lookupError);
        if (m) path = m->url();
    }
    if (path) {
        reply.set(keys::kReplyPath, Value(*path));
        return;
    }
    HSMLog(3, "systemGroupContainerPath", "Did not find system group container with identifier: %@ for %@",
           group.value_or("(null)"), id.value_or("(null)"));
    *error = kHSMErrorNotFound;
}

void processCodeSigningInfo(const Value &request, Value &, HSMClientConnection &, uint64_t *error) {
    auto mapping = HSMCodeSigningMapping::sharedInstance();
    auto id = requestString(request, keys::kKeyIdentifier);
    if (!mapping) {
        *error = 0;
        return;
    }
    *error = mapping->processCodeSigningInfoForIdentifierWithOptions(
        copyRequestObject(request, keys::kKeyCodeSigningInfo), id ? &*id : nullptr,
        copyRequestObject(request, keys::kKeyOptionsDictionary));
}

void getCodeSigningInfo(const Value &request, Value &reply, HSMClientConnection &, uint64_t *error) {
    auto mapping = HSMCodeSigningMapping::sharedInstance();
    auto id = requestString(request, keys::kKeyIdentifier);
    std::optional<Value::Dictionary> info;
    if (mapping && id) info = mapping->getCodeSigningInfoForIdentifier(*id);
    if (info)
        reply.set(keys::kReplyInfoDictionary, Value(*info));
    else
        *error = kHSMErrorNotFound;
}

void invalidateCodeSigningInfo(const Value &, Value &, HSMClientConnection &, uint64_t *error) {
    auto mapping = HSMCodeSigningMapping::sharedInstance();
    *error = mapping ? mapping->invalidateCodeSigningInfoForAppsWithoutBundleContainer() : 0;
}

// The container of a request naming it by user, class, UUID and identifier.
struct ByUUID {
    uint64_t cls = 0;
    uint32_t user = 0;
    std::optional<Value::Uuid> uuid;
    std::optional<std::string> id;
    const std::string *identifier() const { return id ? &*id : nullptr; }
};

bool byUUID(const Value &request, const HSMClientConnection &client, ByUUID *r, uint64_t *error) {
    r->cls = requestUInt(request, keys::kKeyContainerClass);
    if (!userFor(request, r->cls, client, &r->user, error)) return false;
    r->uuid = requestUUID(request, keys::kKeyUUID);
    r->id = requestString(request, keys::kKeyIdentifier);
    return true;
}

void setInfoValue(const Value &request, Value &, HSMClientConnection &client, uint64_t *error) {
    ByUUID r;
    if (!byUUID(request, client, &r, error)) return;
    const Value value = copyRequestObject(request, keys::kKeyValue);
    client.setInfoValueForKeyUserIdUuidIdentifierContainerClassUseLockingWithError(
        &value, request.get(keys::kKeyKey), r.user, r.uuid, r.identifier(), r.cls, true, error);
}

void infoValue(const Value &request, Value &reply, HSMClientConnection &client, uint64_t *error) {
    ByUUID r;
    if (!byUUID(request, client, &r, error)) return;
    auto v = client.infoValueForKeyUserIdUuidIdentifierContainerClassUseLockingWithError(
        request.get(keys::kKeyKey), r.user, r.uuid, r.identifier(), r.cls, true, error);
    if (v) reply.set(keys::kReplyInfoValue, *v);
}

void metadataQuery(const Value &request, Value &reply, HSMClientConnection &client, uint64_t *error) {
    ByUUID r;
    if (!byUUID(request, client, &r, error)) return;
    auto m = client.metadataForUserWithUUIDIdentifierContainerClassWithError(r.user, r.uuid, r.identifier(), r.cls,
                                                                             error);
    if (!m) return;
    reply.set(keys::kReplyPath, Value(m->url()));
    reply.set(keys::kReplyTransient, Value(m->transient()));
    if (requestBool(request, keys::kKeyInfoDictRequested) && m->info())
        reply.set(keys::kReplyInfoDictionary, Value(*m->info()));
}

void recreateDefaultStructure(const Value &request, Value &, HSMClientConnection &client, uint64_t *error) {
    ByUUID r;
    if (!byUUID(request, client, &r, error)) return;
    client.recreateDefaultStructureForUserWithUUIDIdentifierContainerClassWithError(r.user, r.uuid, r.identifier(),
                                                                                     r.cls, error);
}

void regenerateDirectoryUUID(const Value &request, Value &, HSMClientConnection &client, uint64_t *error) {
    ByUUID r;
    if (!byUUID(request, client, &r, error)) return;
    client.regenerateDirectoryUUIDForUserWithInternalUUIDIdentifierContainerClassWithError(r.user, r.uuid,
                                                                                          r.identifier(), r.cls, error);
}

void diskUsage(const Value &request, Value &reply, HSMClientConnection &client, uint64_t *error) {
    ByUUID r;
    if (!byUUID(request, client, &r, error)) return;
    const uint64_t bytes = client.diskUsageForUserIdUuidIdentifierContainerClassWithError(r.user, r.uuid,
                                                                                         r.identifier(), r.cls, error);
    reply.set(keys::kReplyDiskUsage, Value(bytes));
}

void stageSharedContent(const Value &request, Value &reply, HSMClientConnection &client, uint64_t *error) {
    auto path = client.stageSharedContentForIdentifierSourceRelativePathDestRelativePathWithError(
        request.get(keys::kKeyIdentifier), request.get(keys::kKeySourcePath), request.get(keys::kKeyDestPath), error);
    if (path) reply.set(keys::kReplyPath, Value(*path));
}

void setNetRelay(const Value &request, Value &, HSMClientConnection &client, uint64_t *error) {
    client.setNetRelayForUserIdentifierContainerClassWithError(
        HSMGlobalConfiguration::sharedInstance().currentMobileUserId(), request.get(keys::kKeyIdentifier),
        requestUInt(request, keys::kKeyContainerClass), error);
}

void userManagedAssetsPath(const Value &request, Value &reply, HSMClientConnection &client, uint64_t *error) {
    bool existed = false;
    auto path = client.userManagedAssetsPathForUserIdentifierIsRelativeCreateIfNecessaryExistedWithError(
        HSMGlobalConfiguration::sharedInstance().currentMobileUserId(), request.get(keys::kKeyIdentifier),
        requestBool(request, keys::kKeyIsRelative), requestBool(request, keys::kKeyCreateIfNecessary), &existed, error);
    if (!path) return;
    reply.set(keys::kReplyPath, Value(*path));
    reply.set(keys::kReplyExisted, Value(existed));
}

void deleteUserManagedAsset(const Value &request, Value &, HSMClientConnection &client, uint64_t *error) {
    client.deleteUserManagedAssetForUserIdentifierRelativePathWithError(
        HSMGlobalConfiguration::sharedInstance().currentMobileUserId(), request.get(keys::kKeyIdentifier),
        request.get(keys::kKeySourcePath), error);
}

void retryTest(const Value &request, Value &, HSMClientConnection &client, uint64_t *error) {
    if (!isInternalBuild()) {
        HSMLog(5, "retryTest", "People really shouldn't be calling this on non-internal installs!");
        return;
    }
    uint32_t user = 0;
    if (!userFor(request, 2, client, &user, error)) return;
    client.retryTestForUserWithNumCrashesWithError(user, requestUInt(request, keys::kKeyNumRetryCrashes), error);
}

void replaceContainer(const Value &request, Value &, HSMClientConnection &client, uint64_t *error) {
    auto oldUUID = requestUUID(request, keys::kKeyOldContainerUUID);
    uint32_t uo = 0, un = 0;
    uint64_t ko = 0;
    std::optional<std::string> io;
    if (request.get(keys::kKeyOldContainerUUID)) {
        ko = requestUInt(request, keys::kKeyOldContainerClass);
        io = requestString(request, keys::kKeyOldIdentifier);
        if (!validateUserId(static_cast<uint32_t>(requestUInt(request, keys::kKeyOldContainerUserID)), ko,
                            client.clientUserId(), client.entitled(), &uo, error))
            return;
        // A key that holds no UUID is refused as an invalid old container.
        if (!oldUUID) oldUUID = Value::Uuid();
    }
    const uint64_t kn = requestUInt(request, keys::kKeyNewContainerClass);
    if (!validateUserId(static_cast<uint32_t>(requestUInt(request, keys::kKeyNewContainerUserID)), kn,
                        client.clientUserId(), client.entitled(), &un, error))
        return;
    auto in = requestString(request, keys::kKeyNewIdentifier);
    client.replaceContainerWithContainerUserIdOldUserIdNewIdentifierOldIdentifierNewContainerClassOldContainerClassNewPreserveOldUUIDStartDeletionThreadWithError(
        oldUUID, requestUUID(request, keys::kKeyNewContainerUUID), uo, un, io ? &*io : nullptr, in ? &*in : nullptr, ko,
        kn, false, false, error);
}

void stageContainerForDelete(const Value &request, Value &, HSMClientConnection &client, uint64_t *error) {
    auto array = [&](const char *key) {
        const Value *v = request.get(key);
        return v && v->isArray() ? *v->asArray() : Value::Array{};
    };
    const Value::Array classes = array(keys::kKeyContainerClassesArray);
    const Value::Array uuidValues = array(keys::kKeyUUIDsArray);
    const Value::Array requestedUsers = array(keys::kKeyUserIDsArray);
    // Each user is checked against the class at its position: more users
    // than classes is a malformed request.
    if (requestedUsers.size() > classes.size()) {
        HSMLog(3, "stageContainerForDelete", "Can't act on an invalid input: user count: %ld, class count: %ld",
               long(requestedUsers.size()), long(classes.size()));
        *error = kHSMErrorInvalidArgument;
        return;
    }
    Value::Array uuids, users;
    for (const auto &u : uuidValues) {
        std::optional<Value::Uuid> uuid = u.asUuid();
        if (!uuid && u.isString()) uuid = Value::Uuid::fromString(*u.asString());
        uuids.push_back(uuid ? Value(*uuid) : u);
    }
    for (size_t i = 0; i < requestedUsers.size(); ++i) {
        uint32_t user = 0;
        if (!validateUserId(static_cast<uint32_t>(requestedUsers[i].uintValue()), classes[i].uintValue(),
                            client.clientUserId(), client.entitled(), &user, error))
            return;
        users.emplace_back(uint64_t{user});
    }
    const Value *ids = request.get(keys::kKeyIdentifiersArray);
    if (ids && !ids->isArray()) HSMLog(3, "stageContainerForDelete", "Got non-Array input for the identifiers array");
    client.stageForDeleteContainersWithUsersUUIDsIdentifiersClassesUseLockingWithError(
        users, uuids, ids && ids->isArray() ? ids->asArray() : nullptr, classes, true, error);
}

void deleteContainer(const Value &request, Value &, HSMClientConnection &client, uint64_t *error) {
    const uint64_t c = requestUInt(request, keys::kKeyContainerClass);
    uint32_t user = 0;
    if (!userFor(request, c, client, &user, error)) return;
    auto id = requestString(request, keys::kKeyIdentifier);
    client.deleteContainerForUserWithIdentifierContainerClassTransientWithError(
        user, id ? &*id : nullptr, c, requestBool(request, keys::kKeyTransient), error);
}

void deleteDataContainerContentForRequest(uint64_t c, const Value &request, HSMClientConnection &client,
                                          uint64_t *error) {
    uint32_t user = 0;
    if (!userFor(request, c, client, &user, error)) return;
    auto id = requestString(request, keys::kKeyIdentifier);
    client.deleteDataContainerContentForUserIdentifierContainerClassWithError(user, id ? &*id : nullptr, c, error);
}

void setDataProtection(const Value &request, Value &reply, HSMClientConnection &client, uint64_t *error) {
    const uint64_t c = requestUInt(request, keys::kKeyContainerClass);
    uint32_t user = 0;
    if (!userFor(request, c, client, &user, error)) return;
    auto id = requestString(request, keys::kKeyIdentifier);
    const Value *protection = request.get(keys::kKeyDataProtectionClass);
    const auto p = static_cast<int32_t>(protection ? protection->intValue() : 0);
    auto send = HSMDeferredReplySender();
    HSMDataProtectionManager::defaultManager()
        .setDataProtectionOnDataContainerForUserIdentifierContainerClassDataProtectionClassIsSecondOrThirdPartyAppRetryIfLockedWithCompletion(
            user, id ? &*id : nullptr, c, p, requestBool(request, keys::kKeyIsThirdParty),
            requestBool(request, keys::kKeyRetryIfLocked), [reply, send](uint64_t code) mutable {
                reply.set(keys::kReplyError, Value(code));
                if (send) send(reply);
            });
}

void performDataMigration(const Value &, Value &, HSMClientConnection &, uint64_t *error) {
    Error e;
    if (HSMContainerMigrator::sharedInstance().performUpgradeShiftdMigrationWithError(&e)) return;
    HSMLog(3, "performDataMigration", "Failed to perform data migration : %@", e.description());
    *error = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(e.code())));
}

void performPerUserDataMigration(const Value &, Value &, HSMClientConnection &client, uint64_t *error) {
    Error e;
    if (HSMContainerMigrator::sharedInstance().performPerUserDataMigrationForClientConnectionWithError(client, &e)) return;
    HSMLog(3, "performPerUserDataMigration", "Failed to perform per-user data migration : %@", e.description());
    *error = hsmCode(e);
}

void deleteContainersOnDeathRow(const Value &, Value &reply, HSMClientConnection &, uint64_t *error) {
    auto send = HSMDeferredReplySender();
    HSMClientConnection::deleteContainersOnDeathRowWithCompletion([reply, send](uint64_t code) mutable {
        reply.set(keys::kReplyError, Value(code));
        if (send) send(reply);
    });
    *error = kHSMSuccess;
}

void wipePluginData(const Value &request, Value &, HSMClientConnection &client, uint64_t *error) {
    client.setAllowOtherIdLookup(false);
    deleteDataContainerContentForRequest(4, request, client, error);
}

void deleteContainerContent(const Value &request, Value &, HSMClientConnection &client, uint64_t *error) {
    deleteDataContainerContentForRequest(requestUInt(request, keys::kKeyContainerClass), request, client, error);
}

}  // namespace

namespace {
thread_local const std::function<void(Value)> *deferredSender = nullptr;
}  // namespace

HSMDeferredReplyScope::HSMDeferredReplyScope(const std::function<void(Value)> *send) : saved_(deferredSender) {
    deferredSender = send;
}
HSMDeferredReplyScope::~HSMDeferredReplyScope() { deferredSender = saved_; }
std::function<void(Value)> HSMDeferredReplySender() {
    return deferredSender ? *deferredSender : std::function<void(Value)>();
}

#define HSM_ENT(s) "com.ovrin.private.HomeSiloManager." s
const HSMCommandEntry HSMCommandTable[kHSMCommandCount] = {
    {0, createOrLookup, HSM_ENT("allowed"), true, true},
    {1, listContainers, HSM_ENT("allowed"), true, false},
    {2, replaceContainer, HSM_ENT("allowed"), true, false},
    {3, stageContainerForDelete, HSM_ENT("allowed"), true, false},
    {4, deleteContainersOnDeathRow, HSM_ENT("userManagedAssets"), false, false},
    {5, setInfoValue, HSM_ENT("allowed"), true, false},
    {6, infoValue, HSM_ENT("allowed"), true, false},
    {7, metadataQuery, HSM_ENT("allowed"), true, false},
    {8, recreateDefaultStructure, HSM_ENT("allowed"), true, false},
    {9, regenerateDirectoryUUID, HSM_ENT("allowed"), true, false},
    {10, deleteContainer, HSM_ENT("allowed"), true, false},
    {11, wipePluginData, HSM_ENT("wipeContainer"), true, false},
    {12, deleteContainerContent, HSM_ENT("deleteContainerContent"), true, false},
    {13, groupContainerPathsForUser, HSM_ENT("allowed"), true, true},
    {14, groupContainerIdentifiers, HSM_ENT("allowed"), true, false},
    {15, systemContainerPath, HSM_ENT("allowed"), true, true},
    {16, systemGroupContainerPaths, HSM_ENT("allowed"), true, true},
    {17, systemGroupContainerPath, HSM_ENT("allowed"), true, true},
    {18, processCodeSigningInfo, HSM_ENT("allowed"), true, false},
    {19, getCodeSigningInfo, HSM_ENT("allowed"), true, false},
    {20, invalidateCodeSigningInfo, HSM_ENT("allowed"), true, false},
    {21, setDataProtection, HSM_ENT("allowed"), false, false},
    {22, recreateDefaultStructure, HSM_ENT("allowed"), true, false},
    {23, diskUsage, HSM_ENT("allowed"), true, false},
    {24, performDataMigration, HSM_ENT("dataMigration"), true, false},
    {25, retryTest, HSM_ENT("allowed"), true, false},
    {26, stageSharedContent, HSM_ENT("stageSharedContent"), true, false},
    {27, setNetRelay, HSM_ENT("netRelay"), true, false},
    {28, userManagedAssetsPath, HSM_ENT("userManagedAssets"), true, true},
    {29, deleteUserManagedAsset, HSM_ENT("userManagedAssets"), true, false},
    {30, performPerUserDataMigration, HSM_ENT("allowed"), true, false},
};
#undef HSM_ENT

bool validateUserId(uint32_t r, uint64_t k, uint32_t u, bool mayNameOtherUsers, uint32_t *userId, uint64_t *error) {
    bool valid = false;
    uint32_t user = r;
    if (isBundleClass(k)) {
        valid = r == kHSMBundleUserId;
        user = kHSMBundleUserId;
    } else if (isSystemClass(k)) {
        valid = r == kHSMSystemUserId;
        user = kHSMSystemUserId;
    } else if (u > 500) {
        valid = r == u || r == 1;
        user = u;
    } else if (r == 1) {
        valid = true;
        user = HSMGlobalConfiguration::sharedInstance().currentMobileUserId();
    } else {
        // A system caller names a user other than its own only with the
        // general entitlement.
        valid = userIdIsValidForClass(r, k) && (r == u || mayNameOtherUsers);
        user = r;
    }
    if (!valid) {
        if (error) {
            HSMLog(3, "validateUserId", "Invalid userId %u for class %llu from client %u", r, k, u);
            *error = kHSMErrorInvalidParameter;
        }
        return false;
    }
    if (userId) *userId = user;
    return true;
}

std::optional<std::string> requestString(const Value &request, const char *key) {
    const Value *v = request.get(key);
    if (!v || !v->isString()) return std::nullopt;
    return *v->asString();
}

std::optional<Value::Uuid> requestUUID(const Value &request, const char *key) {
    const Value *v = request.get(key);
    if (!v) return std::nullopt;
    if (auto u = v->asUuid()) return u;
    if (v->isString()) return Value::Uuid::fromString(*v->asString());
    return std::nullopt;
}

Value copyRequestObject(const Value &request, const char *key) {
    const Value *v = request.get(key);
    if (!v || v->isFd()) return Value();
    return *v;
}

std::optional<std::string> requestIdentifierOrCaller(const Value &request, const std::optional<std::string> &caller) {
    if (const Value *v = request.get(keys::kKeyIdentifier)) {
        if (v->isString()) return *v->asString();
        return std::nullopt;
    }
    return caller;
}

}  // namespace software
