#include "platform/devreg/publisher.h"

#include <fcntl.h>

#include <map>
#include <mutex>
#include <optional>

#include "platform/devreg/client_core.h"
#include "platform/devreg/protocol.h"
#include "platform/log/log.h"

namespace platform::devreg {

namespace p = protocol;
using detail::ClientCore;

namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform.devreg", "publisher");
    return h;
}

EntryCaller callerOf(const Value &request) {
    EntryCaller c;
    if (const Value *v = request.get(p::kCaller)) {
        if (const Value *pid = v->get(p::kPid)) c.pid = static_cast<pid_t>(pid->intValue(-1));
        if (const Value *uid = v->get(p::kUid)) c.uid = static_cast<uid_t>(uid->uintValue());
        if (const Value *gid = v->get(p::kGid)) c.gid = static_cast<gid_t>(gid->uintValue());
        if (const Value *exe = v->get(p::kExecutable)) c.executable = exe->stringValue();
    }
    return c;
}

Value statusValue(IOReturn status) { return Value(Value::Dictionary{{p::kStatus, Value(status)}}); }

Value scalars(const std::vector<uint64_t> &list) {
    Value::Array a;
    for (uint64_t s : list) a.emplace_back(s);
    return Value(std::move(a));
}

// The entries this process published again after the registry restarted:
// each ID an earlier registry gave → the one the registry has now, so an
// entry published under one of them goes under it again.
std::mutex gRenamedMutex;
std::map<uint64_t, uint64_t> gRenamed;

void renamed(uint64_t old, uint64_t now) {
    std::lock_guard lock(gRenamedMutex);
    for (auto &[earlier, current] : gRenamed)
        if (current == old) current = now;
    gRenamed[old] = now;
}

// The entry is no longer in the registry under any of its IDs.
void forget(uint64_t id) {
    std::lock_guard lock(gRenamedMutex);
    std::erase_if(gRenamed, [id](const auto &r) { return r.second == id; });
}

std::optional<uint64_t> renamedTo(uint64_t old) {
    std::lock_guard lock(gRenamedMutex);
    auto it = gRenamed.find(old);
    return it == gRenamed.end() ? std::nullopt : std::optional<uint64_t>(it->second);
}

}  // namespace

struct PublishedEntry::State : std::enable_shared_from_this<PublishedEntry::State> {
    std::mutex mutex;
    PublishSpec spec;
    Handlers handlers;
    std::shared_ptr<dispatch::Queue> queue;
    uint64_t entryID = 0;
    uint64_t hook = 0;
    bool terminated = false;
    bool republished = false;

    IOReturn publishNow();
    void onRequest(const Value &request, ClientCore::ReplyFn reply);
};

IOReturn PublishedEntry::State::publishNow() {
    Value::Dictionary request{{p::kOp, Value(p::kOpPublish)}};
    {
        std::lock_guard lock(mutex);
        if (terminated) return kIOReturnNoDevice;
        request[p::kClass] = Value(spec.className);
        if (!spec.name.empty()) request[p::kName] = Value(spec.name);
        Value::Array supers;
        for (const auto &s : spec.superclasses) supers.emplace_back(s);
        request[p::kSuperclasses] = Value(std::move(supers));
        // An ID of a registry that went away means nothing to the new one,
        // unless this process published that parent again.
        if (!spec.parentPath.empty()) request[p::kParent] = Value(spec.parentPath);
        else if (spec.parentID && !republished) request[p::kParent] = Value(spec.parentID);
        else if (auto parent = spec.parentID ? renamedTo(spec.parentID) : std::nullopt)
            request[p::kParent] = Value(*parent);
        request[p::kPlane] = Value(spec.plane);
        request[p::kProperties] = Value(spec.properties);
        Value::Array clients;
        for (const auto &[type, readOnly] : spec.userClients) {
            Value::Array sels;
            for (uint32_t s : readOnly) sels.emplace_back(static_cast<uint64_t>(s));
            clients.emplace_back(Value::Dictionary{{p::kType, Value(type)}, {p::kReadOnlySelectors, Value(std::move(sels))}});
        }
        request[p::kUserClients] = Value(std::move(clients));
    }
    auto &core = ClientCore::shared();
    std::weak_ptr<State> weak = shared_from_this();
    Value reply = core.requestAndThen(std::move(request), [&](const Value &answer) {
        if (ClientCore::status(answer) != kIOReturnSuccess) {
            std::lock_guard lock(mutex);
            if (entryID) forget(entryID);
            return;
        }
        uint64_t id = answer.get(p::kId) ? answer.get(p::kId)->uintValue() : 0;
        uint64_t old;
        {
            std::lock_guard lock(mutex);
            old = entryID;
            entryID = id;
        }
        if (old) {
            core.removeOwnerHandler(old);
            renamed(old, id);
        }
        core.setOwnerHandler(id, [weak](const Value &req, ClientCore::ReplyFn done) {
            if (auto self = weak.lock()) self->onRequest(req, std::move(done));
            else done(statusValue(kIOReturnNoDevice));
        });
    });
    return ClientCore::status(reply);
}

void PublishedEntry::State::onRequest(const Value &request, ClientCore::ReplyFn reply) {
    auto self = shared_from_this();
    queue->async([self, request, reply = std::move(reply)] {
        Handlers h;
        {
            std::lock_guard lock(self->mutex);
            h = self->handlers;
        }
        const std::string kind = request.get(p::kRequest) ? request.get(p::kRequest)->stringValue() : std::string();
        EntryCaller caller = callerOf(request);
        uint64_t connect = request.get(p::kConnect) ? request.get(p::kConnect)->uintValue() : 0;
        if (kind == p::kRequestClose) {
            if (h.close) h.close(connect);
            return;
        }
        if (kind == p::kRequestOpen) {
            auto type = static_cast<uint32_t>(request.get(p::kType) ? request.get(p::kType)->uintValue() : 0);
            return reply(statusValue(h.open ? h.open(connect, type, caller) : kIOReturnUnsupported));
        }
        if (kind == p::kRequestSetProperties) {
            const Value *props = request.get(p::kProperties);
            if (!props || !props->asDictionary()) return reply(statusValue(kIOReturnBadArgument));
            return reply(statusValue(h.setProperties ? h.setProperties(*props->asDictionary(), caller)
                                                     : kIOReturnUnsupported));
        }
        if (kind == p::kRequestCall) {
            if (!h.call) return reply(statusValue(kIOReturnUnsupported));
            UserClientCall call;
            call.connect = connect;
            call.selector = static_cast<uint32_t>(request.get(p::kSelector) ? request.get(p::kSelector)->uintValue() : 0);
            if (const Value *s = request.get(p::kScalars); s && s->asArray())
                for (const auto &v : *s->asArray()) call.scalars.push_back(v.uintValue());
            if (const Value *s = request.get(p::kStructure); s && s->asData()) call.structure = *s->asData();
            call.scalarOutputs =
                static_cast<uint32_t>(request.get(p::kScalarOutputs) ? request.get(p::kScalarOutputs)->uintValue() : 0);
            call.structureOutputSize =
                request.get(p::kStructureOutputSize) ? request.get(p::kStructureOutputSize)->uintValue() : 0;
            UserClientResult result = h.call(call, caller);
            Value out = statusValue(result.status);
            out.set(p::kScalars, scalars(result.scalars));
            out.set(p::kStructure, Value(std::move(result.structure)));
            return reply(std::move(out));
        }
        if (kind == p::kRequestMemory) {
            auto type = static_cast<uint32_t>(request.get(p::kType) ? request.get(p::kType)->uintValue() : 0);
            int fd = -1;
            const IOReturn status = h.memory ? h.memory(connect, type, caller, &fd) : kIOReturnUnsupported;
            if (status != kIOReturnSuccess) return reply(statusValue(status));
            const int copy = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
            if (copy < 0) return reply(statusValue(kIOReturnNoResources));
            Value out = statusValue(kIOReturnSuccess);
            out.set(p::kMemory, Value(std::make_shared<FileDescriptor>(copy)));
            return reply(std::move(out));
        }
        reply(statusValue(kIOReturnUnsupported));
    });
}

PublishedEntry::PublishedEntry(std::shared_ptr<State> state, std::shared_ptr<dispatch::Queue> queue)
    : state_(std::move(state)), queue_(std::move(queue)) {}

std::shared_ptr<PublishedEntry> PublishedEntry::publish(PublishSpec spec, Handlers handlers,
                                                        std::shared_ptr<dispatch::Queue> queue, IOReturn *status) {
    if (!queue) queue = dispatch::Queue::createSerial("com.ovrin.platform.devreg.entry." + spec.className);
    auto state = std::make_shared<State>();
    state->spec = std::move(spec);
    state->handlers = std::move(handlers);
    state->queue = queue;
    IOReturn s = state->publishNow();
    if (status) *status = s;
    if (s != kIOReturnSuccess) return nullptr;
    std::weak_ptr<State> weak = state;
    state->hook = ClientCore::shared().addReconnectHook([weak] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->mutex);
            self->republished = true;
        }
        IOReturn again = self->publishNow();
        if (again != kIOReturnSuccess)
            logger().error("cannot publish %s again: %s", self->spec.className, ioReturnName(again));
    });
    return std::make_shared<PublishedEntry>(std::move(state), std::move(queue));
}

PublishedEntry::~PublishedEntry() { terminate(); }

uint64_t PublishedEntry::entryID() const {
    std::lock_guard lock(state_->mutex);
    return state_->entryID;
}

IOReturn PublishedEntry::updateProperties(const Value::Dictionary &set, const std::vector<std::string> &remove) {
    uint64_t id;
    // What the keys held before: properties the registry refuses are not
    // kept for publishing again, where they would be refused whole.
    std::map<std::string, std::optional<Value>> before;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->terminated) return kIOReturnNoDevice;
        auto &properties = state_->spec.properties;
        auto keep = [&](const std::string &k) {
            auto it = properties.find(k);
            before.emplace(k, it == properties.end() ? std::nullopt : std::optional<Value>(it->second));
        };
        for (const auto &k : remove) keep(k);
        for (const auto &[k, v] : set) keep(k);
        for (const auto &k : remove) properties.erase(k);
        for (const auto &[k, v] : set) properties[k] = v;
        id = state_->entryID;
    }
    Value::Array keys;
    for (const auto &k : remove) keys.emplace_back(k);
    const IOReturn status = ClientCore::status(ClientCore::shared().request({{p::kOp, Value(p::kOpUpdate)},
                                                                             {p::kId, Value(id)},
                                                                             {p::kProperties, Value(set)},
                                                                             {p::kRemove, Value(std::move(keys))}}));
    // A registry out of reach or restarting takes them when published again.
    if (status == kIOReturnBadArgument || status == kIOReturnMessageTooLarge) {
        std::lock_guard lock(state_->mutex);
        for (auto &[k, v] : before) {
            if (v) state_->spec.properties[k] = std::move(*v);
            else state_->spec.properties.erase(k);
        }
    }
    return status;
}

IOReturn PublishedEntry::sendMessage(uint32_t messageType, uint64_t argument) {
    return ClientCore::status(ClientCore::shared().request({{p::kOp, Value(p::kOpMessage)},
                                                            {p::kId, Value(entryID())},
                                                            {p::kMessage, Value(messageType)},
                                                            {p::kArgument, Value(argument)}}));
}

IOReturn PublishedEntry::sendAsync(uint64_t connect, uint32_t type, const std::vector<uint64_t> &arguments,
                                   const Bytes &data) {
    return ClientCore::status(ClientCore::shared().request({{p::kOp, Value(p::kOpAsync)},
                                                            {p::kConnect, Value(connect)},
                                                            {p::kType, Value(type)},
                                                            {p::kArguments, scalars(arguments)},
                                                            {p::kData, Value(data)}}));
}

void PublishedEntry::terminate() {
    uint64_t id, hook;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->terminated) return;
        state_->terminated = true;
        id = state_->entryID;
        hook = state_->hook;
    }
    auto &core = ClientCore::shared();
    core.removeReconnectHook(hook);
    core.removeOwnerHandler(id);
    forget(id);
    core.request({{p::kOp, Value(p::kOpTerminate)}, {p::kId, Value(id)}});
}

IOReturn publishResource(std::string_view key) {
    Value::Dictionary request{{p::kOp, Value(p::kOpPublishResource)}, {p::kKey, Value(key)}};
    auto &core = ClientCore::shared();
    const IOReturn status = ClientCore::status(core.request(request));
    if (status != kIOReturnSuccess) return status;
    // Held until the process ends: a registry that restarts is told again.
    static std::mutex mutex;
    static std::map<std::string, uint64_t, std::less<>> hooks;
    std::lock_guard lock(mutex);
    auto it = hooks.find(key);
    if (it != hooks.end()) core.removeReconnectHook(it->second);
    hooks[std::string(key)] = core.addReconnectHook([request] {
        IOReturn again = ClientCore::status(ClientCore::shared().request(request));
        if (again != kIOReturnSuccess)
            logger().error("cannot publish the resource %s again: %s", request.at(p::kKey).stringValue(),
                           ioReturnName(again));
    });
    return status;
}

}  // namespace platform::devreg
