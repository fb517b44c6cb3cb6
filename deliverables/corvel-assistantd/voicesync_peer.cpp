#include "deliverables/corvel-assistantd/voicesync_peer.h"

#include <random>

#include "platform/archive/error_object.h"
#include "platform/archive/value_objects.h"
#include "platform/assistant/provider_service.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"

namespace assistantd {

using namespace platform::runtime::literals;
namespace assistant = platform::assistant;

namespace {

const platform::log::Handle &peerLog() {
    static const platform::log::Handle log("com.ovrin.corvel-assistantd", "voicesync");
    return log;
}

std::string text(const Id &object) {
    auto s = platform::runtime::cast<platform::runtime::QFString>(object);
    return s ? s->string() : std::string();
}
Id qstr(const std::string &s) { return std::make_shared<platform::runtime::QFString>(s); }
Id qbool(bool b) { return std::make_shared<platform::runtime::QFNumber>(b); }

std::string field(const Value &request, const char *key) {
    const Value *v = request.get(key);
    return v && v->isString() ? v->stringValue() : std::string();
}

// A device path as the host sees it.
Id pathObject(const Value &request) {
    const std::string path = field(request, "path");
    return qstr(path.empty() || path[0] != '/' ? path : platform::paths::resolve(path));
}

std::shared_ptr<platform::runtime::QFUUID> randomUUID() {
    std::random_device device;
    std::array<uint8_t, 16> bytes{};
    for (uint8_t &b : bytes) b = static_cast<uint8_t>(device());
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
    return std::make_shared<platform::runtime::QFUUID>(bytes);
}

std::string identifierOf(const Value &object) {
    const Value *id = object.get(assistant::kDaxIdentifierKey);
    return id && id->isString() ? id->stringValue() : std::string();
}

std::string errorText(const std::optional<platform::Error> &error) {
    return error ? error->localizedDescription() : std::string("no answer");
}

}  // namespace

PLATFORM_RUNTIME_REGISTER(VoiceSyncPeer) {
    c.method<&VoiceSyncPeer::syncChunks>("syncChunksWithPreAnchor:postAnchor:updates:deletes:validity:forRequestUUID:reply:");
    c.method<&VoiceSyncPeer::openURLReply>("openURL:reply:");
    c.method<&VoiceSyncPeer::dismissAssistant>("dismissAssistant");
    c.method<&VoiceSyncPeer::getLockStateWithReply>("getLockStateWithReply:");
    c.method<&VoiceSyncPeer::handleCommandCompletion>("handleCommand:completion:");
    c.method<&VoiceSyncPeer::getTimeoutSuspendedWithReply>("getTimeoutSuspendedWithReply:");
    c.method<&VoiceSyncPeer::assistantServiceWillCrashForStuckSyncPluginAtPath>(
        "assistantServiceWillCrashForStuckSyncPluginAtPath:");
}

std::shared_ptr<platform::proxy::RemoteProxy> VoiceSyncPeer::service(
    std::function<void(const platform::Error &)> onError) {
    std::lock_guard lock(mutex_);
    if (!connection_) {
        // The first request starts the host through the launcher; a host
        // that has ended is started again by the next call.
        connection_ = platform::proxy::Connection::createWithServiceName(assistant::kAssistantServiceServiceName);
        if (!connection_) return nullptr;
        connection_->setRemoteObjectInterface(assistant::providerServiceInterface());
        connection_->setExportedInterface(assistant::providerServiceDelegateInterface());
        connection_->setExportedObject(shared_from_this());
        connection_->setInterruptionHandler([] { peerLog().notice("voicesyncsvc went away"); });
        connection_->resume();
    }
    return connection_->remoteObjectProxyWithErrorHandler(std::move(onError));
}

void VoiceSyncPeer::handleRequest(const Value &request, Answer answer) {
    const std::string op = field(request, "op");
    auto fail = [answer](const std::string &why) { answer({{"error", Value(why)}}); };
    auto proxy = service([fail](const platform::Error &e) { fail(e.localizedDescription()); });
    if (!proxy) return fail("cannot reach voicesyncsvc");
    const Id path = pathObject(request), cls = qstr(field(request, "class"));
    if (op == "command") {
        const Value *command = request.get("command");
        Value form = command && command->isDictionary() ? *command : Value(Value::Dictionary{});
        proxy->callWithReply("doCommandForServicePath:className:infoDictionary:reply:"_sel,
                             {path, cls, platform::archive::objectFromValue(form)},
                             [answer](const std::vector<Id> &r, const std::optional<platform::Error> &error) {
                                 if (error || r.size() != 3) return answer({{"error", Value(errorText(error))}});
                                 Value::Dictionary out;
                                 if (r[0])
                                     if (auto v = platform::archive::valueFromObject(r[0])) out["response"] = *v;
                                 if (auto e = platform::runtime::cast<platform::archive::QFError>(r[2]))
                                     out["code"] = Value(e->code());
                                 answer(std::move(out));
                             });
    } else if (op == "sync") {
        const std::string key = field(request, "key");
        auto info = std::make_shared<assistant::VFSyncInfo>();
        info->key = key;
        const Value *verify = request.get("forVerification");
        info->forVerification = verify && verify->boolValue();
        auto uuid = randomUUID();
        {
            std::lock_guard lock(mutex_);
            const KeyState &k = keys_[key];
            info->anchor = k.anchor;
            info->validity = k.validity;
            info->count = static_cast<int32_t>(k.objects.size());
            runs_[uuid->description()] = {key, 0};
        }
        auto self = std::static_pointer_cast<VoiceSyncPeer>(shared_from_this());
        proxy->callWithReply("beginSyncForServicePath:className:requestUUID:info:reply:"_sel, {path, cls, uuid, info},
                             [self, answer, key, uuid](const std::vector<Id> &, const std::optional<platform::Error> &error) {
                                 std::lock_guard lock(self->mutex_);
                                 const Run run = self->runs_[uuid->description()];
                                 self->runs_.erase(uuid->description());
                                 if (error) return answer({{"error", Value(errorText(error))}});
                                 const KeyState &k = self->keys_[key];
                                 answer({{"chunks", Value(run.chunks)},
                                         {"anchor", Value(k.anchor)},
                                         {"validity", Value(k.validity)},
                                         {"count", Value(static_cast<int64_t>(k.objects.size()))}});
                             });
    } else if (op == "snapshot") {
        proxy->callWithReply("fetchCurrentSyncSnapshotForServicePath:className:key:completion:"_sel,
                             {path, cls, qstr(field(request, "key"))},
                             [answer](const std::vector<Id> &r, const std::optional<platform::Error> &error) {
                                 if (error) return answer({{"error", Value(errorText(error))}});
                                 auto s = r.empty() ? nullptr : platform::runtime::cast<assistant::VFSyncSnapshot>(r[0]);
                                 if (!s) return answer({});
                                 answer({{"snapshot", Value(Value::Dictionary{{"key", Value(s->key)},
                                                                              {"anchor", Value(s->anchor)},
                                                                              {"validity", Value(s->validity)},
                                                                              {"count", Value(s->count)}})}});
                             });
    } else if (op == "clear") {
        proxy->call("clearDomainObjectsForServicePath:className:"_sel, {path, cls});
        answer({{"sent", Value(true)}});
    } else if (op == "preheat") {
        proxy->call("preheatBundleForServicePath:"_sel, {path});
        answer({{"sent", Value(true)}});
    } else if (op == "maintenance") {
        proxy->callWithReply("runMaintenanceWorkForServicePath:className:completion:"_sel, {path, cls},
                             [answer](const std::vector<Id> &, const std::optional<platform::Error> &error) {
                                 if (error) return answer({{"error", Value(errorText(error))}});
                                 answer({{"done", Value(true)}});
                             });
    } else {
        fail("unknown voicesync operation");
    }
}

Value::Dictionary VoiceSyncPeer::state() {
    std::lock_guard lock(mutex_);
    Value::Dictionary keys;
    for (const auto &[key, k] : keys_)
        keys[key] = Value(Value::Dictionary{{"anchor", Value(k.anchor)},
                                            {"validity", Value(k.validity)},
                                            {"count", Value(static_cast<int64_t>(k.objects.size()))}});
    Value::Array stuck, urls;
    for (const auto &s : stuck_) stuck.emplace_back(s);
    for (const auto &u : urls_) urls.emplace_back(u);
    return {{"keys", Value(std::move(keys))}, {"stuck", Value(std::move(stuck))}, {"urls", Value(std::move(urls))},
            {"commands", Value(commands_)},  {"dismissed", Value(dismissed_)},      {"locked", Value(locked_)}};
}

void VoiceSyncPeer::setLocked(bool locked) {
    std::lock_guard lock(mutex_);
    locked_ = locked;
}

// The host's calls

void VoiceSyncPeer::syncChunks(Id pre, Id post, Id updates, Id deletes, Id validity, Id requestUUID,
                               std::function<void(Id)> reply) {
    std::lock_guard lock(mutex_);
    auto run = requestUUID ? runs_.find(requestUUID->description()) : runs_.end();
    if (run == runs_.end()) {
        peerLog().error("A sync chunk for no sync of ours");
        return reply(qbool(true));
    }
    KeyState &k = keys_[run->second.key];
    const std::string preAnchor = text(pre);
    if (!pre) {
        // No pre anchor: the data of the key starts afresh.
        k.objects.clear();
    } else if (preAnchor != k.anchor) {
        peerLog().error("Sync chunk for %s starts at %s, we stand at %s", run->second.key, preAnchor, k.anchor);
        return reply(qbool(true));
    }
    std::optional<Value> up = platform::archive::valueFromObject(updates);
    std::optional<Value> down = platform::archive::valueFromObject(deletes);
    if (up && up->isArray())
        for (const Value &object : *up->asArray())
            if (std::string id = identifierOf(object); !id.empty()) k.objects[id] = object;
    if (down && down->isArray())
        for (const Value &object : *down->asArray()) k.objects.erase(identifierOf(object));
    k.anchor = text(post);
    k.validity = text(validity);
    ++run->second.chunks;
    peerLog().info("Sync chunk for %s: now at %s (%s), %lu objects", run->second.key, k.anchor, k.validity,
                   static_cast<unsigned long>(k.objects.size()));
    reply(qbool(false));
}

void VoiceSyncPeer::openURLReply(Id url, std::function<void(Id)> reply) {
    {
        std::lock_guard lock(mutex_);
        urls_.push_back(text(url));
    }
    peerLog().notice("Opening %s for a plug-in", text(url));
    reply(qbool(!text(url).empty()));
}

void VoiceSyncPeer::dismissAssistant() {
    std::lock_guard lock(mutex_);
    ++dismissed_;
    peerLog().notice("Dismissing the assistant for a plug-in");
}

void VoiceSyncPeer::getLockStateWithReply(std::function<void(Id)> reply) {
    bool locked;
    {
        std::lock_guard lock(mutex_);
        locked = locked_;
    }
    reply(qbool(locked));
}

void VoiceSyncPeer::handleCommandCompletion(Id command, std::function<void(Id, Id)> completion) {
    std::optional<Value> form = platform::archive::valueFromObject(command);
    {
        std::lock_guard lock(mutex_);
        if (form) commands_.push_back(*form);
    }
    if (!form || !form->isDictionary())
        return completion(nullptr, assistant::VFError::objectWithCode(assistant::kVFErrorNotAnAssistantObject));
    completion(platform::archive::objectFromValue(Value(Value::Dictionary{{"class", Value("CommandSucceeded")}})),
               nullptr);
}

void VoiceSyncPeer::getTimeoutSuspendedWithReply(std::function<void(Id)> reply) { reply(qbool(false)); }

void VoiceSyncPeer::assistantServiceWillCrashForStuckSyncPluginAtPath(Id path) {
    std::lock_guard lock(mutex_);
    stuck_.push_back(text(path));
    peerLog().error("voicesyncsvc will end for the stuck plug-in at %s", text(path));
}

}  // namespace assistantd
