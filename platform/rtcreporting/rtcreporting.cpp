#include "platform/rtcreporting/rtcreporting.h"

#include <fstream>
#include <functional>
#include <iterator>

#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs_multiple.h"
#include "platform/runtime/boxes.h"
#include "platform/value/plist.h"

namespace platform::rtcreporting {

using runtime::Id;
using runtime::Requirement;
using proxy::typesOf;

// Objects cross as property-list objects (dictionaries, arrays, strings);
// numbers and flags at their exact widths.
PLATFORM_RUNTIME_PROTOCOL(kClientSessionInterfaceName) {
    p.instanceMethod("setSessionInfo:userInfo:frameworksToCheck:hasAggregationBlock:", Requirement::Required,
                     typesOf<void(Id, Id, Id, bool)>());
    p.instanceMethod("startConfigWithCompletionHandler:", Requirement::Required,
                     typesOf<void(std::function<void(Id)>)>());
    p.instanceMethod("fetchStatesWithUserInfo:completionHandler:", Requirement::Required,
                     typesOf<void(Id, std::function<void(Id)>)>());
    p.instanceMethod("fetchDisplayURL:", Requirement::Required, typesOf<void(std::function<void(Id)>)>());
    p.instanceMethod("sendMessageWithDictionary:reply:", Requirement::Required,
                     typesOf<void(Id, std::function<void(Id)>)>());
    p.instanceMethod("flushMessagesWithCompletion:", Requirement::Required,
                     typesOf<void(std::function<void(Id, Id)>)>());
    p.instanceMethod("finishSessionGracefully", Requirement::Required, typesOf<void()>());
    p.instanceMethod("uploadFileAtPath:extensionToken:completionHandler:", Requirement::Required,
                     typesOf<void(Id, Id, std::function<void(bool)>)>());
    p.instanceMethod("uploadLogData:completionHandler:", Requirement::Required,
                     typesOf<void(Id, std::function<void(bool, Id)>)>());
    p.instanceMethod("sendMessageWithSessionInfo:userInfo:category:type:payload:reply:", Requirement::Required,
                     typesOf<void(Id, Id, uint16_t, uint16_t, Id, std::function<void(Id)>)>());
    p.instanceMethod("updateSharedDataWithDictionary:", Requirement::Required, typesOf<void(Id)>());
    p.instanceMethod("updateSharedDataForKey:value:", Requirement::Required, typesOf<void(Id, Id)>());
    p.instanceMethod("setDigestKey:algorithm:", Requirement::Required, typesOf<void(Id, int32_t)>());
}

PLATFORM_RUNTIME_PROTOCOL(kClientSessionReplyInterfaceName) {
    p.instanceMethod("sendMessageToClient:timestamp:category:type:payload:", Requirement::Required,
                     typesOf<void(Id, double, uint16_t, uint16_t, Id)>());
}

std::optional<std::string> bundleVersion() {
    auto info = plist::readFile(paths::resolve(std::string(kRTCReportingBundlePath) + "/Info.plist"));
    const Value *version = info ? info->get("CFBundleVersion") : nullptr;
    if (!version || !version->isString() || version->asString()->empty()) return std::nullopt;
    return *version->asString();
}

std::string publicKeyPath() { return paths::resolve(std::string(kRTCReportingBundlePath) + "/publicKey.der"); }

std::optional<Bytes> publicKeyData() {
    std::ifstream in(publicKeyPath(), std::ios::binary);
    if (!in) return std::nullopt;
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty() || bytes.size() > 64 * 1024) return std::nullopt;
    return bytes;
}

std::string getPersistentIdentifierForDNU(bool respectDNU) {
    constexpr const char *kDomain = "com.ovrin.rtcreporting";
    const char *key = respectDNU ? "RTCPersistentIdentifierRespectDNU" : "RTCPersistentIdentifierOverrideDNU";
    // Made under the domain's lock: the daemon and its clients, starting
    // together, must not each keep an identifier of their own.
    Error error;
    const Value identifier = prefs::copyOrSetValue(
        kDomain, key,
        [](const Value &stored) { return stored.isString() && Value::Uuid::fromString(*stored.asString()); },
        [] { return Value(Value::Uuid::random().string()); }, &error);
    if (identifier.isString()) return *identifier.asString();
    // Reports still need one; it lasts as long as the caller keeps it.
    static const log::Handle logger("com.ovrin.rtcreporting", "identifiers");
    logger.error("Cannot keep the persistent identifier %s: %@", key, error);
    return Value::Uuid::random().string();
}

std::shared_ptr<proxy::Interface> clientSessionInterface() {
    return proxy::Interface::createWithProtocolName(kClientSessionInterfaceName);
}

std::shared_ptr<proxy::Interface> clientSessionReplyInterface() {
    return proxy::Interface::createWithProtocolName(kClientSessionReplyInterfaceName);
}

}  // namespace platform::rtcreporting
