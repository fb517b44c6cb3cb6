#include "software/extensions/ex_daemon_client.h"

#include "platform/ipc/error_event.h"
#include "software/extensions/ex_error.h"
#include "software/extensions/ex_log.h"
#include "software/extensions/exd_server.h"

namespace software {

using platform::Value;

EXDaemonClient::EXDaemonClient(const std::optional<std::string> &serviceName)
    : replyQueue_(platform::dispatch::Queue::createSerial("extensionindexd_client")) {
    extensionindexd_ = platform::ipc::Connection::createForService(serviceName.value_or(kEXDServiceName), replyQueue_);
    if (extensionindexd_) {
        extensionindexd_->setEventHandler(
            [](const Value &event) { EXLogOps().error("Communications error: %@", event.description()); });
        extensionindexd_->activate();
    }
    protocolVersion_ = 3;
}

EXDaemonClient::~EXDaemonClient() {
    if (extensionindexd_) extensionindexd_->cancel();
}

Value EXDaemonClient::request(const std::string &verb) const {
    Value r = Value::dictionary();
    r.set("request", verb);
    r.set("version", static_cast<uint64_t>(protocolVersion_.load()));
    return r;
}

Value EXDaemonClient::requestPaths(const std::string &verb, const Value &paths) const {
    Value r = request(verb);
    r.set("paths", paths);
    return r;
}

void EXDaemonClient::sendReply(const Value &message, Reply reply) {
    EXLogTraffic().debug("request: %@", message);
    if (!extensionindexd_) {
        replyQueue_->async([reply] {
            if (reply) reply(platform::ipc::kErrorConnectionInvalid.value());
        });
        return;
    }
    extensionindexd_->sendWithReply(message, replyQueue_, [reply](const Value &answer) {
        EXLogTraffic().debug("reply: %@", answer);
        if (reply) reply(answer);
    });
}

namespace {

Value strings(const std::vector<std::string> &list) {
    Value::Array a;
    for (const auto &s : list) a.emplace_back(s);
    return Value(std::move(a));
}

}  // namespace

void EXDaemonClient::addPlugInsReply(const std::vector<std::string> &paths, Reply reply) {
    sendReply(requestPaths("add", strings(paths)), std::move(reply));
}

void EXDaemonClient::removePlugInsReply(const std::vector<std::string> &paths, Reply reply) {
    sendReply(requestPaths("remove", strings(paths)), std::move(reply));
}

void EXDaemonClient::bulkPluginsReply(uint64_t flags, Reply reply) {
    Value r = request("bulk");
    r.set("flags", flags);
    sendReply(r, std::move(reply));
}

Value EXDaemonClient::plugInSet(const std::string &verb, const PlugInsByPath &plugIns, uint64_t flags) const {
    Value r = request(verb);
    r.set("flags", flags);
    Value::Array uuids, paths;
    for (const auto &[path, uuid] : plugIns) {
        uuids.emplace_back(uuid);
        paths.emplace_back(path);
    }
    r.set("uuids", Value(std::move(uuids)));
    r.set("paths", Value(std::move(paths)));
    return r;
}

void EXDaemonClient::readyPlugInsFlagsEnvironmentReply(const PlugInsByPath &plugIns, uint64_t flags,
                                                       const std::optional<Value::Dictionary> &environment, Reply reply) {
    Value r = plugInSet("ready", plugIns, flags);
    if (environment) r.set("environment", Value(*environment));
    sendReply(r, std::move(reply));
}

void EXDaemonClient::accessPlugInsFlagsReply(const PlugInsByPath &plugIns, uint64_t flags, Reply reply) {
    sendReply(plugInSet("access", plugIns, flags), std::move(reply));
}

void EXDaemonClient::findPlugInByUUIDReply(const Value::Uuid &uuid, Reply reply) {
    EXLogOps().notice("findPlugInByUUID %@", uuid.string());
    Value r = request("find");
    r.set("uuids", Value(uuid));
    sendReply(r, std::move(reply));
}

void EXDaemonClient::findPlugInByPathURLReply(const std::string &url, Reply reply) {
    EXLogOps().notice("findPlugInByPathURL %@", url);
    sendReply(requestPaths("find", Value(url)), std::move(reply));
}

void EXDaemonClient::matchPlugInsFlagsReply(const Value::Dictionary &rules, uint64_t flags, Reply reply) {
    Value r = request("match");
    r.set("rules", Value(rules));
    r.set("flags", flags);
    sendReply(r, std::move(reply));
}

void EXDaemonClient::setPluginAnnotationsAnnotationsReply(const std::vector<Value::Uuid> &uuids,
                                                          const Value::Dictionary &annotations, Reply reply) {
    Value r = request("annotate");
    Value::Array list;
    for (const auto &u : uuids) list.emplace_back(u);
    r.set("uuids", Value(std::move(list)));
    r.set("annotations", Value(annotations));
    sendReply(r, std::move(reply));
}

void EXDaemonClient::bulkSetPluginAnnotationsReply(const Value::Dictionary &annotations, Reply reply) {
    Value r = request("bulk-annotate");
    r.set("annotations", Value(annotations));
    sendReply(r, std::move(reply));
}

void EXDaemonClient::holdPluginsFlagsReply(const std::vector<std::string> &paths, uint64_t flags, Reply reply) {
    Value r = requestPaths("lock", strings(paths));
    r.set("flags", flags);
    sendReply(r, std::move(reply));
}

void EXDaemonClient::releaseHoldReply(const Value::Uuid &hold, Reply reply) {
    Value r = request("lock");
    r.set("uuids", Value(Value::Array{Value(hold)}));
    sendReply(r, std::move(reply));
}

std::optional<platform::Error> EXDaemonClient::errorInReply(const Value &reply) const {
    if (platform::ipc::isErrorEvent(reply)) return EXMakeError(4, platform::ipc::errorDescription(reply));
    if (!reply.isDictionary()) return EXMakeError(4, "unknown error returned by AddonIndex subsystem");
    const Value *code = reply.get("errorcode");
    const Value *text = reply.get("error");
    const uint64_t number = code ? code->uintValue(0) : 0;
    const bool hasText = text && text->asString();
    if (number == 0 && !hasText) return std::nullopt;
    // A daemon that sends a text without a code broke the protocol; the host
    // reads it as an invalid request rather than stopping.
    if (number == 0) return EXMakeError(4, *text->asString());
    return EXMakeError(static_cast<int64_t>(number),
                       hasText ? *text->asString() : std::string("unknown error returned by AddonIndex subsystem"));
}

std::optional<Value> EXDaemonClient::convertToNBXVersion(const Value &plist, uint64_t version) {
    if (version != 3) return std::nullopt;
    return plist;
}

std::optional<Value> EXDaemonClient::convertFromNBX(const Value &value) const {
    if (protocolVersion_ != 3) return std::nullopt;
    return value;
}

const Value *nbx_dictionary_get_array(const Value &dictionary, const char *key) {
    const Value *v = dictionary.isDictionary() ? dictionary.get(key) : nullptr;
    return v && v->asArray() ? v : nullptr;
}

const Value *nbx_dictionary_get_dictionary(const Value &dictionary, const char *key) {
    const Value *v = dictionary.isDictionary() ? dictionary.get(key) : nullptr;
    return v && v->isDictionary() ? v : nullptr;
}

}  // namespace software
