#include "platform/shell/remote_context.h"

#include <chrono>
#include <cstring>
#include <unordered_map>

#include "platform/ipc/error_event.h"
#include "platform/ipc/reply.h"
#include "platform/log/log.h"
#include "platform/shell/app_states.h"

namespace platform::shell {

namespace {

constexpr auto kShellWait = std::chrono::seconds(10);
constexpr uint8_t kPNGSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

const log::Handle &logger() {
    static const auto *h = new log::Handle("com.ovrin.corvel-shelld", "contexts");
    return *h;
}

std::optional<uint32_t> contextOf(const Value &message) {
    const Value *v = message.get("contextID");
    auto id = v ? v->asUInt() : std::nullopt;
    if (!id || *id == 0 || *id > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(*id);
}

Error shellError(const Value &reply, const char *what) {
    if (reply.isDictionary()) {
        if (const Value *reason = reply.get("reason"); reason && reason->asString())
            return Error::make("com.ovrin.shell", 1, std::string(what) + ": " + *reason->asString());
        if (reply.get("result")) return Error::make("com.ovrin.shell", 1, std::string(what) + ": refused");
    }
    return Error::make("com.ovrin.shell", 2, std::string(what) + ": the shell did not answer");
}

bool succeeded(const Value &reply) {
    const Value *result = reply.isDictionary() ? reply.get("result") : nullptr;
    return result && result->isBool() && result->boolValue();
}

std::mutex liveMutex;
std::unordered_map<uint32_t, std::weak_ptr<RemoteContext>> &live() {
    static auto *map = new std::unordered_map<uint32_t, std::weak_ptr<RemoteContext>>;
    return *map;
}

}  // namespace

void RemoteContextHub::handle(const std::shared_ptr<ipc::Connection> &peer, const std::string &type,
                              const Value &message, Value reply) {
    auto answer = [&](bool result, const std::string &reason = {}) {
        ipc::sendResult(*peer, reply, result, reason);
    };
    if (type == "remoteContextCreate") {
        size_t owned = 0;
        for (const auto &[id, context] : contexts_) owned += context.owner == peer.get();
        if (owned >= kMaxRemoteContextsPerPeer) return answer(false, "too many contexts");
        uint32_t id = next_;
        while (id == 0 || id == UINT32_MAX || contexts_.count(id)) ++id;
        next_ = id + 1;
        contexts_[id] = Context{peer.get(), {}, 0};
        if (!reply.isNull()) reply.set("contextID", static_cast<int64_t>(id));
        return answer(true);
    }
    const auto id = contextOf(message);
    auto it = id ? contexts_.find(*id) : contexts_.end();
    if (type == "remoteContextCapture") {
        if (!peer->hasEntitlement(kControlEntitlement)) {
            if (peer->mayLogRefusal())
                logger().error("Refusing \"%s\" from %@: missing entitlement '%s'", type, peer->peer(),
                               kControlEntitlement);
            return answer(false, std::string("missing entitlement '") + kControlEntitlement + "'");
        }
        if (it == contexts_.end()) return answer(false, "no such context");
        if (!reply.isNull()) {
            if (!it->second.png.empty()) reply.set("png", Value(it->second.png));
            reply.set("commits", it->second.commits);
        }
        return answer(true);
    }
    if (it == contexts_.end() || it->second.owner != peer.get()) return answer(false, "no such context");
    if (type == "remoteContextDestroy") {
        contexts_.erase(it);
        return answer(true);
    }
    if (type == "remoteContextCommit") {
        const Value *png = message.get("png");
        const Bytes *bytes = png ? png->asData() : nullptr;
        if (!bytes || bytes->size() > kMaxRemoteContextImageSize || bytes->size() < sizeof kPNGSignature ||
            std::memcmp(bytes->data(), kPNGSignature, sizeof kPNGSignature) != 0)
            return answer(false, "a rendering is PNG data");
        it->second.png = *bytes;
        ++it->second.commits;
        return answer(true);
    }
    answer(false, "unknown request");
}

void RemoteContextHub::peerGone(const ipc::Connection *peer) {
    std::erase_if(contexts_, [&](const auto &entry) { return entry.second.owner == peer; });
}

std::shared_ptr<RemoteContext> RemoteContext::create(Error *error) {
    auto connection = ipc::Connection::createForService(kShellServiceName, nullptr);
    connection->setEventHandler([](const Value &) {});
    connection->activate();
    Value request = Value::dictionary();
    request.set("requestType", "remoteContextCreate");
    Value reply = connection->sendWithReplySync(request, kShellWait);
    const Value *id = reply.isDictionary() ? reply.get("contextID") : nullptr;
    const uint64_t number = id ? id->uintValue() : 0;
    if (!succeeded(reply) || number == 0 || number >= UINT32_MAX) {
        if (error) *error = shellError(reply, "no remote context");
        connection->cancel();
        return nullptr;
    }
    std::shared_ptr<RemoteContext> context(new RemoteContext(connection, static_cast<uint32_t>(number)));
    std::lock_guard lock(liveMutex);
    live()[context->id_] = context;
    return context;
}

RemoteContext::~RemoteContext() {
    {
        std::lock_guard lock(liveMutex);
        auto it = live().find(id_);
        if (it != live().end() && it->second.expired()) live().erase(it);
    }
    connection_->cancel();  // the shell drops the context with the connection
}

std::shared_ptr<RemoteContext> RemoteContext::forID(uint32_t id) {
    std::lock_guard lock(liveMutex);
    auto it = live().find(id);
    return it == live().end() ? nullptr : it->second.lock();
}

bool RemoteContext::commit(const Bytes &png, Error *error) {
    Value request = Value::dictionary();
    request.set("requestType", "remoteContextCommit");
    request.set("contextID", static_cast<int64_t>(id_));
    request.set("png", Value(png));
    Value reply = connection_->sendWithReplySync(request, kShellWait);
    if (succeeded(reply)) return true;
    if (error) *error = shellError(reply, "the rendering was not taken");
    return false;
}

std::optional<RemoteContextCapture> captureRemoteContext(uint32_t id, Error *error) {
    auto connection = ipc::Connection::createForService(kShellServiceName, nullptr);
    connection->setEventHandler([](const Value &) {});
    connection->activate();
    Value request = Value::dictionary();
    request.set("requestType", "remoteContextCapture");
    request.set("contextID", static_cast<int64_t>(id));
    Value reply = connection->sendWithReplySync(request, kShellWait);
    connection->cancel();
    if (!succeeded(reply)) {
        if (error) *error = shellError(reply, "no capture");
        return std::nullopt;
    }
    RemoteContextCapture capture;
    if (const Value *png = reply.get("png"); png && png->asData()) capture.png = *png->asData();
    capture.commits = reply.get("commits") ? reply.get("commits")->intValue() : 0;
    return capture;
}

}  // namespace platform::shell
