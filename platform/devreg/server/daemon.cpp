#include "platform/devreg/server/daemon.h"

#include <map>

#include "platform/devreg/server/bluetooth_hci_device.h"
#include "platform/devreg/server/builtin_devices.h"
#include "platform/devreg/server/machine.h"
#include "platform/devreg/server/secure_element_device.h"
#include "platform/devreg/server/code_integrity_device.h"
#include "platform/devreg/server/storage_device.h"
#include "platform/devreg/server/matching_events.h"
#include "platform/devreg/server/power_manager.h"
#include "platform/devreg/server/registry.h"
#include "platform/dispatch/timer.h"
#include "platform/ipc/error_event.h"
#include "platform/launch/check_in.h"
#include "platform/log/log.h"
#include "platform/notify/distributed.h"
#include "platform/notify/named.h"

namespace platform::devreg::server {

namespace p = protocol;

namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.corvel-devregd", "daemon");
    return h;
}

}  // namespace

struct Daemon::Impl : Outbox, std::enable_shared_from_this<Daemon::Impl> {
    Options options;
    std::shared_ptr<dispatch::Queue> queue = dispatch::Queue::createSerial("com.ovrin.corvel-devregd.registry");
    // Notifications wait for the broker: never on the registry's queue.
    std::shared_ptr<dispatch::Queue> notifyQueue = dispatch::Queue::createSerial("com.ovrin.corvel-devregd.notify");
    std::shared_ptr<launch::ServiceListener> listener;
    std::map<PeerId, std::shared_ptr<ipc::Connection>> peers;
    PeerId nextPeer = 1;
    bool cancelled = false;
    uint64_t lastTimer = 0;
    std::map<uint64_t, std::shared_ptr<dispatch::TimerSource>> timers;  // those not yet fired

    std::unique_ptr<Registry> registry;
    std::unique_ptr<NVRAMDevice> nvram;
    std::unique_ptr<EffaceableStorageDevice> effaceable;
    std::unique_ptr<SecureElementDevice> secureElement;
    std::unique_ptr<BluetoothHciDevice> bluetoothHci;
    std::unique_ptr<PowerSourceDevice> powerSource;
    std::unique_ptr<PMUDevice> pmu;
    std::unique_ptr<BacklightDevice> backlight;
    std::unique_ptr<ButtonsDevice> buttons;
    std::unique_ptr<StorageDevice> storage;
    std::unique_ptr<CodeIntegrityDevice> codeIntegrity;
    std::unique_ptr<PowerManager> power;
    std::unique_ptr<MatchingEvents> events;

    // Outbox
    void sendEvent(PeerId peer, Value event) override {
        auto it = peers.find(peer);
        if (it != peers.end()) it->second->send(event);
    }
    void sendRequest(PeerId peer, Value request, ReplyFn done) override {
        auto it = peers.find(peer);
        if (it == peers.end()) return done(statusReply(kIOReturnAborted));
        it->second->sendWithReply(request, queue, [done](const Value &reply) {
            done(ipc::isErrorEvent(reply) ? statusReply(kIOReturnAborted) : reply);
        });
    }
    void sendOneWay(PeerId peer, Value message) override { sendEvent(peer, std::move(message)); }
    bool peerAlive(PeerId peer) const override { return peers.count(peer) != 0; }
    // A timer source per wait, so a cancelled one leaves nothing queued: a
    // client that sets and drops time-outs in a loop grows nothing.
    std::function<void()> after(std::chrono::nanoseconds delay, std::function<void()> fn) override {
        std::weak_ptr<Impl> weak = shared_from_this();
        const uint64_t id = ++lastTimer;
        auto timer = dispatch::TimerSource::create(queue, [weak, id, fn = std::move(fn)] {
            auto self = weak.lock();
            if (!self || !self->dropTimer(id)) return;
            if (!self->cancelled) fn();
        });
        timer->schedule(delay);
        timer->resume();
        timers.emplace(id, std::move(timer));
        return [weak, id] {
            if (auto self = weak.lock()) self->dropTimer(id);
        };
    }
    bool dropTimer(uint64_t id) {
        auto it = timers.find(id);
        if (it == timers.end()) return false;
        it->second->cancel();
        timers.erase(it);
        return true;
    }
    void postNamedNotification(const std::string &name) override {
        notifyQueue->async([name] {
            if (notify::post(name) != notify::kStatusOK) logger().error("cannot post %s", name);
        });
    }
    void postDistributedNotification(const std::string &name) override {
        notifyQueue->async([name] {
            Error error;
            if (!notify::DistributedCenter::defaultCenter().post(name, {}, &error))
                logger().error("cannot post %s: %@", name, error);
        });
    }

    void build(const Value &description);
    void onPeer(const std::shared_ptr<ipc::Connection> &conn);
    void onMessage(PeerId id, const std::shared_ptr<ipc::Connection> &conn, const Value &message);
    void peerGone(PeerId id);
};

void Daemon::Impl::build(const Value &description) {
    registry = std::make_unique<Registry>(*this);
    registry->setOwnerReplyTimeout(options.ownerReplyTimeout);
    for (const char *cls : {kOvrinNVRAMClass, kOvrinEffaceableStorageClass, kIOPMPowerSourceClass, kOvrinPMUClass,
                            kOvrinBacklightClass, kOvrinPowerManagerClass, kIOHIDDeviceClass, kIOHIDEventServiceClass})
        registry->defineClass(cls, kIOServiceClass);
    // The description's classes, in whatever order they depend on each other.
    if (const auto *classes = description.get("Classes") ? description.get("Classes")->asDictionary() : nullptr) {
        std::map<std::string, std::string> left;
        for (const auto &[name, super] : *classes)
            if (super.asString()) left[name] = *super.asString();
        bool progress = true;
        while (!left.empty() && progress) {
            progress = false;
            for (auto it = left.begin(); it != left.end();) {
                if (registry->defineClass(it->first, it->second)) {
                    it = left.erase(it);
                    progress = true;
                } else {
                    ++it;
                }
            }
        }
        for (const auto &[name, super] : left) logger().error("machine description: cannot define class %s", name);
    }

    const Value *devices = description.get("Devices");
    auto enabled = [&](const char *name) {
        const Value *v = devices ? devices->get(name) : nullptr;
        return v && (v->boolValue() || v->isDictionary());
    };

    std::function<void(const Value &, uint64_t)> addNodes = [&](const Value &nodes, uint64_t parent) {
        const auto *list = nodes.asArray();
        if (!list) return;
        for (const auto &node : *list) {
            EntrySpec spec;
            spec.className = kIORegistryEntryClass;
            spec.name = node.get("Name") ? node.get("Name")->stringValue() : std::string();
            spec.plane = kIODeviceTreePlane;
            spec.parent = parent;
            if (parent == registry->rootId() && spec.name == "options" && enabled("NVRAM")) continue;
            if (const Value *props = node.get("Properties"); props && props->asDictionary())
                spec.properties = *props->asDictionary();
            IOReturn status = kIOReturnSuccess;
            uint64_t id = registry->addEntry(std::move(spec), 0, nullptr, &status);
            if (!id) {
                logger().error("machine description: a device-tree node was refused (%s)", ioReturnName(status));
                continue;
            }
            if (const Value *children = node.get("Children")) addNodes(*children, id);
        }
    };
    if (const Value *tree = description.get("DeviceTree")) addNodes(*tree, registry->rootId());

    std::function<void(const Value &, uint64_t)> addServices = [&](const Value &services, uint64_t parent) {
        const auto *list = services.asArray();
        if (!list) return;
        for (const auto &s : *list) {
            EntrySpec spec;
            spec.className = s.get("Class") ? s.get("Class")->stringValue() : std::string();
            spec.name = s.get("Name") ? s.get("Name")->stringValue() : spec.className;
            spec.parent = parent;
            if (const Value *props = s.get("Properties"); props && props->asDictionary())
                spec.properties = *props->asDictionary();
            IOReturn status = kIOReturnSuccess;
            uint64_t id = registry->addEntry(std::move(spec), 0, nullptr, &status);
            if (!id) {
                logger().error("machine description: a service was refused (%s)", ioReturnName(status));
                continue;
            }
            if (const Value *children = s.get("Children")) addServices(*children, id);
        }
    };
    if (const Value *services = description.get("Services")) addServices(*services, registry->rootId());

    if (enabled("NVRAM")) {
        nvram = std::make_unique<NVRAMDevice>(*registry);
        nvram->attach();
    }
    if (enabled("EffaceableStorage")) {
        effaceable = std::make_unique<EffaceableStorageDevice>(*registry);
        effaceable->attach();
    }
    if (enabled("SecureElement")) {
        secureElement = std::make_unique<SecureElementDevice>(*registry);
        secureElement->attach();
    }
    if (enabled("BluetoothHci")) {
        bluetoothHci = std::make_unique<BluetoothHciDevice>(*registry);
        bluetoothHci->attach(*devices->get("BluetoothHci"));
    }
    if (enabled("PowerSource")) {
        powerSource = std::make_unique<PowerSourceDevice>(*registry);
        const Value *initial = devices->get("PowerSource");
        powerSource->attach(initial->asDictionary() ? *initial->asDictionary() : Value::Dictionary{});
    }
    if (enabled("PMU")) {
        pmu = std::make_unique<PMUDevice>(*registry);
        pmu->attach();
    }
    if (enabled("Backlight")) {
        backlight = std::make_unique<BacklightDevice>(*registry);
        backlight->attach();
    }
    // The storage is there unless the description turns it off.
    if (const Value *s = devices ? devices->get("Storage") : nullptr; !s || s->boolValue()) {
        storage = std::make_unique<StorageDevice>(*registry);
        storage->attach();
    }
    if (const Value *b = devices ? devices->get("Buttons") : nullptr; !b || b->boolValue()) {
        buttons = std::make_unique<ButtonsDevice>(*registry);
        buttons->attach();
    }
    codeIntegrity = std::make_unique<CodeIntegrityDevice>(*registry);
    codeIntegrity->attach();
    double timeout = 30;
    if (const Value *t = description.get("PowerAcknowledgementTimeout"))
        if (auto seconds = t->asReal(); seconds && *seconds > 0 && *seconds <= 300) timeout = *seconds;
    power = std::make_unique<PowerManager>(*registry, *this,
                                           std::chrono::milliseconds(static_cast<int64_t>(timeout * 1000)));
    power->attach();

    events = std::make_unique<MatchingEvents>(*registry, *this);
    events->load();
    events->matchExisting();
    registry->setRegistrationObserver([this](uint64_t id) { events->entryRegistered(id); });
}

void Daemon::Impl::onPeer(const std::shared_ptr<ipc::Connection> &conn) {
    PeerId id = nextPeer++;
    peers[id] = conn;
    std::weak_ptr<Impl> weak = shared_from_this();
    std::weak_ptr<ipc::Connection> weakConn = conn;
    conn->setEventHandler([weak, weakConn, id](const Value &message) {
        auto self = weak.lock();
        auto c = weakConn.lock();
        if (self && c) self->onMessage(id, c, message);
        else if (self && ipc::isErrorEvent(message)) self->peerGone(id);
    });
    conn->activate();
}

void Daemon::Impl::peerGone(PeerId id) {
    if (!peers.erase(id)) return;
    registry->peerGone(id);
    power->peerGone(id);
    events->peerGone(id);
}

void Daemon::Impl::onMessage(PeerId id, const std::shared_ptr<ipc::Connection> &conn, const Value &message) {
    if (ipc::isErrorEvent(message)) {
        if (message == ipc::kErrorConnectionInvalid) peerGone(id);
        return;
    }
    if (!peers.count(id)) return;
    std::weak_ptr<ipc::Connection> weakConn = conn;
    ReplyFn reply = [weakConn, message](Value answer) {
        auto c = weakConn.lock();
        Value out = ipc::createReply(message);
        if (!c || out.isNull()) return;
        if (const auto *fields = answer.asDictionary())
            for (const auto &[k, v] : *fields) out.set(k, v);
        c->send(out);
    };
    auto identity = conn->peer();
    Caller caller;
    caller.peer = id;
    caller.pid = identity.pid();
    caller.uid = identity.uid();
    caller.gid = identity.gid();
    caller.executable = identity.executable;
    caller.hasEntitlement = [weakConn](std::string_view name) {
        auto c = weakConn.lock();
        return c && c->hasEntitlement(name);
    };
    const Value *opValue = message.get(p::kOp);
    const std::string op = opValue ? opValue->stringValue() : std::string();
    if (op == p::kOpCheckInEvents) return events->checkIn(caller, message, std::move(reply));
    if (op == p::kOpBattery) {
        if (!caller.entitled(kControlEntitlement)) return reply(statusReply(kIOReturnNotPrivileged));
        if (!powerSource) return reply(statusReply(kIOReturnNoDevice));
        return reply(statusReply(powerSource->control(message)));
    }
    if (op == p::kOpSecureElement) {
        if (!caller.entitled(kControlEntitlement)) return reply(statusReply(kIOReturnNotPrivileged));
        if (!secureElement) return reply(statusReply(kIOReturnNoDevice));
        return reply(statusReply(secureElement->control(message)));
    }
    if (op == p::kOpBluetoothHci) {
        if (!caller.entitled(kControlEntitlement)) return reply(statusReply(kIOReturnNotPrivileged));
        if (!bluetoothHci) return reply(statusReply(kIOReturnNoDevice));
        return reply(bluetoothHci->control(message));
    }
    if (op == p::kOpQSPStorage) {
        if (!caller.entitled(kControlEntitlement)) return reply(statusReply(kIOReturnNotPrivileged));
        if (!storage) return reply(statusReply(kIOReturnNoDevice));
        return reply(statusReply(storage->control(message)));
    }
    if (op == p::kOpButton) {
        if (!caller.entitled(kControlEntitlement)) return reply(statusReply(kIOReturnNotPrivileged));
        if (!buttons) return reply(statusReply(kIOReturnNoDevice));
        size_t delivered = 0;
        const IOReturn status = buttons->control(message, &delivered);
        Value answer = statusReply(status);
        if (status == kIOReturnSuccess) answer.set(p::kDelivered, Value(static_cast<uint64_t>(delivered)));
        return reply(answer);
    }
    if (power->handle(caller, op, message, reply)) return;
    registry->handle(caller, message, std::move(reply));
}

std::shared_ptr<Daemon> Daemon::create(Options options, Error *error) {
    auto impl = std::make_shared<Impl>();
    impl->options = std::move(options);
    Value description = loadMachineDescription();
    impl->queue->sync([&] { impl->build(description); });
    impl->listener = launch::ServiceListener::create(impl->options.serviceName, impl->queue, error);
    if (!impl->listener) {
        impl->queue->sync([&] { impl->cancelled = true; });
        return nullptr;
    }
    std::weak_ptr<Impl> weak = impl;
    impl->listener->setEventHandler([weak](const ipc::ListenerEvent &event) {
        auto self = weak.lock();
        if (self && event.peer && !self->cancelled) self->onPeer(event.peer);
    });
    impl->listener->activate();
    logger().notice("serving %s%s", impl->options.serviceName, impl->listener->isAdopted() ? " (launched)" : "");
    return std::make_shared<Daemon>(std::move(impl));
}

Daemon::Daemon(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Daemon::~Daemon() { cancel(); }

void Daemon::cancel() {
    if (!impl_) return;
    auto impl = impl_;
    impl->listener->cancel();
    impl->queue->sync([&] {
        impl->cancelled = true;
        for (auto &[id, conn] : impl->peers) conn->cancel();
        impl->peers.clear();
    });
    // Notifications already queued may still be starting or waiting for a
    // broker, reading the data root as they go; they are out before the
    // daemon is gone, so its process may move to another root.
    impl->notifyQueue->sync([] {});
}

void Daemon::inspect(const std::function<void()> &fn) { impl_->queue->sync(fn); }

}  // namespace platform::devreg::server
