/*
 * Turns typed calls into request dictionaries for the container manager, and its replies into
 * optionals with an error code beside them. Both kinds of lookup go through sendRequest, which
 * folds every transport failure into kErrorNoService, so the code above it handles only reply
 * dictionaries. The directory and item names are answered from fixed lists without any message.
 * Success is 1, not 0, and on success only systemGroupContainerPathForIdentifier writes the error,
 * so callers of the others must judge by the returned optional.
 */
#include "platform/containers/containers.h"

#include "platform/ipc/ask_once.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"

namespace platform::containers {

namespace {

void setError(uint64_t *error, uint64_t code) {
    if (error) *error = code;
}

// The app, plug-in, VPN plug-in and framework bundles. A new bundle class has to be added here, or
// standardSubdirectoryNames would give it the full data layout.
bool isBundleClass(uint64_t c) { return c == 1 || c == 3 || c == 5 || c == 8; }

}  // namespace

const std::vector<std::string> &appUserDataItemNames() {
    static const std::vector<std::string> names{"Documents", "Library", "tmp", "PurchaseData"};
    return names;
}

std::optional<std::vector<std::string>> standardSubdirectoryNames(uint64_t containerClass, uint64_t *error) {
    // Relies on the class numbers running without a gap from 1 to 13; 0 and 14 are refused.
    if (containerClass < kClassAppBundle || containerClass > kClassSystemGroup) {
        setError(error, kErrorInvalidArgument);
        return std::nullopt;
    }
    // An empty list is a valid answer, distinct from the nullopt of an unknown class.
    if (isBundleClass(containerClass)) return std::vector<std::string>{};
    switch (containerClass) {
        case kClassAppGroup:
        case kClassSystemGroup:
            // Parents stand before their children, so the directories can be made one by one in
            // list order.
            return std::vector<std::string>{"Library", "Library/Caches", "Library/Preferences"};
        case kClassTempDirData:
            return std::vector<std::string>{"tmp"};
        case kClassSystemData:
            return std::vector<std::string>{"Library", "Library/Caches", "Library/Preferences", "tmp"};
        // App, plug-in, VPN plug-in, service and internal daemon data (2, 4, 6, 9 and 10) end up
        // here.
        default:
            return std::vector<std::string>{"Documents", "Library", "Library/Caches", "Library/Preferences", "tmp"};
    }
}

std::optional<Value> sendRequest(const Value &request, uint64_t *error, std::chrono::milliseconds timeout) {
    std::optional<Value> answer = ipc::askOnce(kServiceName, request, timeout);
    if (!answer) {
        setError(error, kErrorNoService);
        return std::nullopt;
    }
    Value reply = std::move(*answer);
    if (ipc::isErrorEvent(reply) || !reply.isDictionary()) {
        setError(error, kErrorNoService);
        return std::nullopt;
    }
    return reply;
}

std::optional<ContainerResult> createOrLookupContainer(uint64_t containerClass, const std::string &identifier,
                                                       bool create, bool transient, uint64_t user,
                                                       uint64_t *error) {
    Value request = Value::dictionary();
    request.set(kKeyCommand, Value(uint64_t{kCommandCreateOrLookup}));
    request.set(kKeyContainerClass, Value(containerClass));
    request.set(kKeyUserID, Value(user));
    // Without an identifier the key is left out rather than sent empty.
    if (!identifier.empty()) request.set(kKeyIdentifier, Value(identifier));
    request.set(kKeyCreateIfNecessary, Value(create));
    request.set(kKeyTransient, Value(transient));
    auto reply = sendRequest(request, error);
    if (!reply) return std::nullopt;
    const Value *code = reply->get(kReplyError);
    // A reply without a code counts as a failure here.
    const uint64_t answer = code ? code->uintValue(kErrorNoService) : kErrorNoService;
    const Value *path = reply->get(kReplyPath);
    const Value *uuid = reply->get(kReplyUUID);
    if (answer != kErrorNone || !path || !path->isString() || !uuid || !uuid->asUuid()) {
        // A reply that says success but lacks a usable path or UUID is reported as
        // kErrorNoService, since passing on its 1 would tell the caller that all went well.
        setError(error, answer != kErrorNone ? answer : kErrorNoService);
        return std::nullopt;
    }
    ContainerResult result;
    result.path = *path->asString();
    result.uuid = *uuid->asUuid();
    const Value *existed = reply->get(kReplyExisted);
    result.existed = existed && existed->boolValue();
    const Value *id = reply->get(kReplyIdentifier);
    // Falls back to the identifier asked for when the reply names none.
    result.identifier = id ? id->stringValue() : identifier;
    return result;
}

std::optional<std::string> createOrLookupContainerPathForCurrentUser(uint64_t containerClass,
                                                                     const std::string &identifier, bool create,
                                                                     uint64_t *error) {
    auto result = createOrLookupContainer(containerClass, identifier, create, false, kCallerUserId, error);
    if (!result) return std::nullopt;
    return result->path;
}

std::optional<std::string> systemGroupContainerPathForIdentifier(const std::string &groupIdentifier,
                                                                 uint64_t *error) {
    Value request = Value::dictionary();
    request.set(kKeyCommand, Value(uint64_t{kCommandSystemGroupContainerPath}));
    request.set(kKeyGroupIdentifier, Value(groupIdentifier));
    // Collects the outcome of both the transport and the reply, so that error is written once, at
    // the end.
    uint64_t failed = kErrorNone;
    // Waits 5 seconds at most, not the default 30.
    auto reply = sendRequest(request, &failed, std::chrono::seconds(5));
    const Value *code = reply ? reply->get(kReplyError) : nullptr;
    const Value *path = reply ? reply->get(kReplyPath) : nullptr;
    // Unlike in createOrLookupContainer, a reply without a code leaves failed at kErrorNone, and a
    // non-empty path alone is then enough.
    if (reply && code) failed = code->uintValue(kErrorNoService);
    if (!reply || failed != kErrorNone || !path || !path->isString() || path->asString()->empty()) {
        // Success without a path becomes kErrorNotFound, so a nullopt never comes with the success
        // code.
        if (error) *error = failed == kErrorNone ? kErrorNotFound : failed;
        return std::nullopt;
    }
    if (error) *error = kErrorNone;
    return *path->asString();
}

}  // namespace platform::containers
