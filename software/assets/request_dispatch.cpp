#include "software/assets/request_dispatch.h"

#include "platform/archive/error_object.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/lifecycle.h"
#include "platform/urlload/errors.h"

namespace software {

namespace ipc = platform::ipc;

const std::array<ASHandlerEntry, 26> &ASHandlerTable() {
    static const std::array<ASHandlerEntry, 26> table = {{
        {23, "handleGetInstalledAssets", 0},
        {2, "handleDownloadAsset", 0},
        {5, "handleCancelDownload", 0},
        {6, "handlePauseDownload", 0},
        {7, "handlePurgeAsset", 0},
        {10, "handleResumeDownload", 0},
        {13, "handleCopyMatchingAssets", 0},
        {14, "handleMigrateAssets", 0},
        {16, "handleTerminateDaemon", 0},
        {17, "handleCopyAssetAttributes", 0},
        {18, "handleSetGarbageCollectionBehavior", 0},
        {22, "handleDaemonConfig", 0},
        {24, "handleDaemonConfigQuery", 0},
        {25, "handleUpdateAssetMetadata", 0},
        {26, "handleStartBackgroundDownloads", 0},
        {27, "handleRetryQueuedDownloads", 0},
        {28, "handleDiscardDownloadQueueToken", 0},
        {29, "handleGetDownloadQueueToken", 0},
        {30, "handleUpdateDownloadOptions", 0},
        {19, "handleComputeReclaimableSpace", kASFlagDrainFirst},
        {33, "handleComputeReclaimableSpaceWithInfo", kASFlagDrainFirst},
        {20, "handleCollectGarbage", kASFlagDrainFirst},
        {34, "handleResetRepositoryCommand", 0},
        {31, "handleRestartDownloads", 0},
        {35, "handleDaemonState", 0},
        {36, "handleAssetBaseUrl", 0},
    }};
    return table;
}

const ASHandlerEntry *ASHandlerEntryForType(uint64_t type) {
    for (const auto &e : ASHandlerTable())
        if (e.type == type) return &e;
    return nullptr;
}

ASEntitlementClass ASEntitlementClassForType(uint64_t type) {
    switch (type) {
        // Moving preinstalled assets and listing the repository's files are
        // the daemon's business, not any client's.
        case 14: case 16: case 22: case 25: case 26: case 27: case 28: case 29: case 31: case 34: case 35:
            return ASEntitlementClass::kDaemonConfiguration;
        case 19: case 20: case 33: return ASEntitlementClass::kSpaceReclaiming;
        case 24: case 36: return ASEntitlementClass::kNone;
        default: return ASEntitlementClass::kAssetType;
    }
}

bool _ASLookUpEntitlement(const platform::ipc::PeerIdentity &peer, const std::function<Value()> &read, Value *value,
                          std::string *reason) {
    if (peer.executable.empty()) {
        *reason = "the client's executable could not be read";
        return false;
    }
    if (!peer.stillRunsItsExecutable()) {
        *reason = "the client no longer runs " + peer.executable;
        return false;
    }
    *value = read();
    return true;
}

const char *ASEventTypeName(const Value &event) {
    if (platform::ipc::isErrorEvent(event)) return "NBX_TYPE_ERROR";
    switch (event.type()) {
        case Value::Type::Null: return "NBX_TYPE_NULL";
        case Value::Type::Bool: return "NBX_TYPE_BOOL";
        case Value::Type::Int: return "NBX_TYPE_INT64";
        case Value::Type::UInt: return "NBX_TYPE_UINT64";
        case Value::Type::Real: return "NBX_TYPE_DOUBLE";
        case Value::Type::Date: return "NBX_TYPE_DATE";
        case Value::Type::Data: return "NBX_TYPE_DATA";
        case Value::Type::String: return "NBX_TYPE_STRING";
        case Value::Type::UUID: return "NBX_TYPE_UUID";
        case Value::Type::Fd: return "NBX_TYPE_FD";
        case Value::Type::Array: return "NBX_TYPE_ARRAY";
        case Value::Type::Dictionary: return "NBX_TYPE_DICTIONARY";
    }
    return "Unknown type";
}

int _checkBooleanEntitlement(const Connection &connection, std::string_view name) {
    if (connection.peer().pid() < 0) {
        FALOG(kASLogError, "Couldn't create secure task");
        return 5;
    }
    Value v;
    std::string reason;
    if (!_ASLookUpEntitlement(connection.peer(), [&] { return connection.entitlement(name); }, &v, &reason)) {
        FALOG(kASLogError, "Unable to look up client's entitlement: %@", reason);
        return 22;
    }
    if (v.isNull()) {
        FALOG(kASLogNotice, "Client process does not have '%@' entitlement", std::string(name));
        return 22;
    }
    if (!v.isBool()) {
        FALOG(kASLogError, "Entitlement '%@' is not a boolean", std::string(name));
        return 22;
    }
    if (!v.boolValue()) {
        FALOG(kASLogError, "Value for entitlement %@ is false", std::string(name));
        return 22;
    }
    return 0;
}

int checkConnectionAccessToAssetType(const Connection &connection, const std::string &assetType, bool openTypesPass) {
    if (openTypesPass && _FetchAssetTypeIsWhitelisted(assetType)) return 0;
    if (connection.peer().pid() < 0) {
        FALOG(kASLogError, "Couldn't create secure task for client %d", int(connection.peer().pid()));
        return 5;
    }
    const Value bypass = connection.entitlement(kASBypassEntitlement);
    if (bypass.isBool() && bypass.boolValue()) return 0;
    if (!bypass.isNull() && !bypass.isBool()) {
        FALOG(kASLogError, "Entitlement '%@' is not an boolean value", kASBypassEntitlement);
    } else {
        Value types;
        std::string reason;
        if (!_ASLookUpEntitlement(connection.peer(),
                                  [&] { return connection.entitlement(kASAccessibleTypesEntitlement); }, &types,
                                  &reason)) {
            FALOG(kASLogError, "Unable to look up client's entitlement: %@", reason);
        } else if (types.isNull()) {
            FALOG(kASLogDebug, "Client process does not have '%@' entitlement", kASAccessibleTypesEntitlement);
        } else if (!types.isArray()) {
            FALOG(kASLogError, "Entitlement '%@' is not an array", kASAccessibleTypesEntitlement);
        } else {
            for (const auto &element : *types.asArray()) {
                if (!element.isString()) continue;
                const std::string &e = *element.asString();
                if (e.size() >= 2 && e.ends_with(".*")) {
                    const std::string prefix = e.substr(0, e.size() - 1);
                    if (prefix == kFetchAssetTypePrefix) {
                        FALOG(kASLogError, "Use of the wildcard asset type 'com.ovrin.FetchAsset.*' is not allowed");
                        continue;
                    }
                    if (assetType.starts_with(prefix)) return 0;
                } else if (e == assetType) {
                    return 0;
                }
            }
        }
    }
    return _checkBooleanEntitlement(connection, assetType);
}

int _FetchAssetCheckConnectionEntitlement(const Connection &connection, const Value &message, uint64_t type) {
    switch (ASEntitlementClassForType(type)) {
        case ASEntitlementClass::kNone: return 0;
        case ASEntitlementClass::kDaemonConfiguration: return _checkBooleanEntitlement(connection, kASConfigEntitlement);
        case ASEntitlementClass::kSpaceReclaiming: return _checkBooleanEntitlement(connection, kASReclaimEntitlement);
        case ASEntitlementClass::kAssetType: break;
    }
    const Value *assetType = message.get("AssetType");
    if (!assetType) {
        FALOG(kASLogError, "NBX dict does not contain asset type");
        return 15;
    }
    if (!assetType->isString()) {
        FALOG(kASLogError, "asset type has the wrong type: %s", Value::typeName(assetType->type()));
        return 15;
    }
    // Open types may be read and downloaded by anyone, never purged or
    // given another collection class.
    return checkConnectionAccessToAssetType(connection, *assetType->asString(), type != 7 && type != 18);
}

bool storeErrorInMessage(const Error &error, Value &message) {
    Error archiveError;
    auto data = platform::archive::QFKeyedArchiver::archivedDataWithRootObject(
        std::make_shared<platform::archive::QFError>(error), &archiveError);
    if (!data) {
        FALOG(kASLogError, "Could not archive error %@", error);
        return false;
    }
    message.set("Error", *data);
    return true;
}

void _FetchAssetSendErrorMessageWithError(const std::shared_ptr<Connection> &connection, const Error *error) {
    if (!connection) return;
    Error sent;
    if (!error) {
        sent = Error(kFetchAssetErrorDomain, -1);
    } else if (error->domain() == kFetchAssetErrorDomain) {
        sent = *error;
    } else {
        const int64_t code = error->domain() == platform::urlload::kURLErrorDomain ? 3 : -1;
        sent = Error(kFetchAssetErrorDomain, code, {{Error::kUnderlyingKey, error->toValue()}});
    }
    Value message = Value::dictionary();
    message.set("_IPC_TYPE", uint64_t(4));
    if (storeErrorInMessage(sent, message)) connection->send(message);
}

void _FetchAssetSendErrorMessage(const std::shared_ptr<Connection> &connection, const std::string *domain,
                                 int64_t code, const Value::Dictionary &userInfo) {
    const Error e(domain ? *domain : kFetchAssetErrorDomain, domain ? code : (code ? code : -1), userInfo);
    _FetchAssetSendErrorMessageWithError(connection, &e);
}

void _FetchAssetSendProgressMessage(const std::shared_ptr<Connection> &connection, const std::string &operation,
                                    float progress, const Value *state) {
    if (!connection) return;
    Value p = state && state->isDictionary() ? *state : Value::dictionary();
    p.set("Operation", operation);
    p.set("OperationProgress", double(progress));
    if (const Value *stall = p.get("StallReason")) {
        // An error object travels archived.
        if (auto e = Error::fromValue(*stall)) {
            Value holder = Value::dictionary();
            if (storeErrorInMessage(*e, holder)) {
                p.set("StallReason", *holder.get("Error"));
            } else {
                FALOG(kASLogError, "Could not serialize error '%@': %@", *e, "archive failed");
                p.remove("StallReason");
            }
        }
    }
    Value message = Value::dictionary();
    message.set("_IPC_TYPE", uint64_t(3));
    message.set("Progress", p);
    connection->send(message);
}

void _FetchAssetSendConnectionTermination(const std::shared_ptr<Connection> &connection) {
    if (connection) connection->send(Value(Value::Dictionary{{"_IPC_TYPE", Value(uint64_t(8))}}));
}

ASRequestDispatcher::ASRequestDispatcher(std::shared_ptr<ASDelayedSerialQueue> delayed,
                                         std::shared_ptr<platform::dispatch::Queue> work)
    : delayed_(std::move(delayed)), work_(std::move(work)) {
    for (const auto &entry : ASHandlerTable()) {
        const std::string name = entry.name;
        handlers_[entry.type] = [name](const std::shared_ptr<Connection> &c, const Value &request) {
            FALOG(kASLogNotice, "%@ is not served yet", name);
            // A client that waits for an answer gets one.
            sendControlResult(c, request, 17);
        };
    }
}

void ASRequestDispatcher::setHandler(uint64_t type, ASHandler handler) {
    if (ASHandlerEntryForType(type)) handlers_[type] = std::move(handler);
}

void ASRequestDispatcher::reply(const std::shared_ptr<Connection> &connection, const Value &message, int64_t code) {
    FALOG(kASLogError, "Failed to handle message: %d", int(code));
    sendControlResult(connection, message, code);
}

void ASRequestDispatcher::handleListenerConnection(const std::shared_ptr<Connection> &connection) {
    std::weak_ptr<ASRequestDispatcher> weakSelf = weak_from_this();
    std::weak_ptr<Connection> weak = connection;
    connection->setEventHandler([weakSelf, weak](const Value &event) {
        auto self = weakSelf.lock();
        auto peer = weak.lock();
        if (!self || !peer) return;
        if (event == ipc::kErrorConnectionInvalid) {
            peer->cancel();
            return;
        }
        if (ipc::isErrorEvent(event)) {
            FALOG(kASLogError, "Client connection error: %s", ipc::errorDescription(event));
            return;
        }
        if (!event.isDictionary()) {
            FALOG(kASLogNotice, "Ignoring unknown event type %s", ASEventTypeName(event));
            return;
        }
        self->handleMessage(peer, event);
    });
    connection->activate();
}

ASRequestKind ASClassifyRequest(const Value &message) {
    ASRequestKind k;
    const Value *typeValue = message.get("_IPC_TYPE");
    k.type = typeValue && typeValue->asUInt() ? *typeValue->asUInt() : 0;
    k.inRange = k.type != 0 && k.type <= kASHighestType;
    if (!k.inRange) return k;
    k.entry = ASHandlerEntryForType(k.type);
    k.entitlementClass = ASEntitlementClassForType(k.type);
    return k;
}

void ASRequestDispatcher::handleMessage(const std::shared_ptr<Connection> &connection, const Value &message) {
    const ASRequestKind kind = ASClassifyRequest(message);
    const uint64_t type = kind.type;
    if (!kind.inRange) {
        if (type) FALOG(kASLogError, "got invalid type of IPC: %llu\n", (unsigned long long)type);
        return reply(connection, message, 17);
    }
    if (_FetchAssetCheckConnectionEntitlement(*connection, message, type) != 0) {
        FALOG(kASLogError, "Client entitlement verification failed; ignoring message");
        return reply(connection, message, 22);
    }
    const ASHandlerEntry *entry = kind.entry;
    if (!entry) return reply(connection, message, 17);
    ASHandler handler = handlers_[type];
    ipc::beginTransaction();
    if (entry->flags & kASFlagDrainFirst) {
        delayed_->drainAndExecuteOnQueueBlock(work_, [handler, connection, message] {
            handler(connection, message);
            ipc::endTransaction();
        });
        return;
    }
    delayed_->suspend();
    auto delayed = delayed_;
    const auto reopen = reopen_;
    work_->async([handler, connection, message, delayed, reopen] {
        handler(connection, message);
        delayed->resumeAfterDelay(reopen);
        ipc::endTransaction();
    });
}

}  // namespace software
