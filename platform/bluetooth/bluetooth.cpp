#include "platform/bluetooth/bluetooth.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include "platform/ipc/ask_once.h"
#include "platform/ipc/error_event.h"

namespace platform::bluetooth {
namespace {

using namespace std::chrono_literals;

constexpr const char *kErrorDomain = "com.ovrin.platform.bluetooth";
constexpr auto kRequestTimeout = 5s;

Value request(const char *type) {
    Value m = Value::dictionary();
    m.set("requestType", type);
    return m;
}

Result resultOf(const Value &reply) {
    if (!reply.isDictionary() || ipc::isErrorEvent(reply)) return kResultNotAttached;
    const Value *r = reply.get("result");
    return r ? static_cast<Result>(r->intValue(kResultRefused)) : kResultRefused;
}

// One control request on a connection of its own.
Value ask(const Value &message, Error *error) {
    std::optional<Value> answer = ipc::askOnce(kServiceName, message, kRequestTimeout, error);
    if (!answer) return {};
    Value reply = std::move(*answer);
    if (!reply.isDictionary() || ipc::isErrorEvent(reply)) {
        setError(error, Error::make(kErrorDomain, kResultNotAttached,
                                    "the Bluetooth stack did not answer: " + ipc::errorDescription(reply)));
        return {};
    }
    if (resultOf(reply) != kResultSuccess) {
        setError(error, Error::make(kErrorDomain, resultOf(reply), "the Bluetooth stack refused the request"));
        return {};
    }
    return reply;
}

}  // namespace

std::string addressToString(const Address &a) {
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    return text;
}

std::optional<Address> addressFromString(std::string_view text) {
    if (text.size() != 17) return std::nullopt;
    Address a{};
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < 6; ++i) {
        const int hi = hex(text[i * 3]), lo = hex(text[i * 3 + 1]);
        if (hi < 0 || lo < 0 || (i < 5 && text[i * 3 + 2] != ':')) return std::nullopt;
        a[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return a;
}

// --- Session ---

std::shared_ptr<Session> Session::attach(const std::string &name, std::shared_ptr<dispatch::Queue> queue,
                                         EventHandler handler) {
    if (name.empty() || !handler) return nullptr;
    if (!queue) queue = dispatch::Queue::createSerial("com.ovrin.bluetooth.session");
    auto session = std::make_shared<Session>(Private{}, name, std::move(queue), std::move(handler));
    session->start();
    return session;
}

Session::Session(Private, std::string name, std::shared_ptr<dispatch::Queue> queue, EventHandler handler)
    : name_(std::move(name)), queue_(std::move(queue)), handler_(std::move(handler)) {}

Session::~Session() {
    std::shared_ptr<ipc::Connection> c;
    {
        std::lock_guard lock(mutex_);
        c = std::exchange(connection_, nullptr);
    }
    if (c) c->cancel();
}

void Session::start() {
    auto connection = ipc::Connection::createForService(kServiceName, queue_);
    if (!connection) {
        std::weak_ptr<Session> weak = weak_from_this();
        queue_->async([weak] {
            if (auto self = weak.lock()) self->terminated(kResultNotAttached);
        });
        return;
    }
    std::weak_ptr<Session> weak = weak_from_this();
    connection->setEventHandler([weak](const Value &event) {
        if (auto self = weak.lock()) self->handleEvent(event);
    });
    {
        std::lock_guard lock(mutex_);
        connection_ = connection;
    }
    connection->activate();
    Value m = bluetooth::request("attach");
    m.set("name", name_);
    connection->sendWithReply(m, queue_, [weak](const Value &reply) {
        auto self = weak.lock();
        if (!self) return;
        const Result r = resultOf(reply);
        if (r != kResultSuccess) {
            self->terminated(r);
            return;
        }
        EventHandler handler;
        {
            std::lock_guard lock(self->mutex_);
            if (self->ended_) return;
            self->attached_ = true;
            handler = self->handler_;
        }
        if (handler) handler(self, kSessionAttached, 0);
    });
}

// On queue_.
void Session::handleEvent(const Value &event) {
    if (ipc::isErrorEvent(event)) {
        if (event == ipc::kErrorConnectionInvalid || event == ipc::kErrorConnectionInterrupted)
            terminated(kResultSuccess);
        return;
    }
    const Value *kind = event.get("event");
    if (!kind || !kind->asString()) return;
    if (*kind->asString() == "localDevice") {
        LocalDeviceHandler h;
        {
            std::lock_guard lock(mutex_);
            if (!attached_) return;
            h = localHandler_;
        }
        if (h) h(static_cast<LocalDeviceEvent>(event.get("type") ? event.get("type")->intValue() : 0));
    } else if (*kind->asString() == "service") {
        ServiceHandler h;
        {
            std::lock_guard lock(mutex_);
            if (!attached_) return;
            h = serviceHandler_;
        }
        const Value *a = event.get("address");
        auto address = a && a->asString() ? addressFromString(*a->asString()) : std::nullopt;
        auto number = [&](const char *key) { return event.get(key) ? event.get(key)->uintValue() : 0; };
        if (h && address)
            h(*address, static_cast<uint32_t>(number("services")), static_cast<uint32_t>(number("eventClass")),
              static_cast<uint32_t>(number("eventType")),
              static_cast<int32_t>(event.get("status") ? event.get("status")->intValue() : 0));
    }
}

// On queue_: once.
void Session::terminated(int32_t result) {
    EventHandler handler;
    std::shared_ptr<ipc::Connection> c;
    {
        std::lock_guard lock(mutex_);
        if (ended_) return;
        ended_ = true;
        attached_ = false;
        handler = std::move(handler_);
        c = std::exchange(connection_, nullptr);
    }
    if (c) c->cancel();
    if (handler) handler(shared_from_this(), kSessionTerminated, result);
}

void Session::setLocalDeviceHandler(LocalDeviceHandler handler) {
    std::lock_guard lock(mutex_);
    localHandler_ = std::move(handler);
}

void Session::setServiceHandler(ServiceHandler handler) {
    std::lock_guard lock(mutex_);
    serviceHandler_ = std::move(handler);
}

void Session::detach() {
    std::shared_ptr<ipc::Connection> c;
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        attached_ = false;
        handler_ = nullptr;
        localHandler_ = nullptr;
        serviceHandler_ = nullptr;
        c = std::exchange(connection_, nullptr);
    }
    if (c) c->cancel();
}

bool Session::isAttached() const {
    std::lock_guard lock(mutex_);
    return attached_;
}

Result Session::request(Value message, Value *reply) {
    std::shared_ptr<ipc::Connection> c;
    {
        std::lock_guard lock(mutex_);
        if (!attached_) return kResultNotAttached;
        c = connection_;
    }
    if (!c) return kResultNotAttached;
    Value r = c->sendWithReplySync(message, kRequestTimeout);
    if (reply) *reply = r;
    return resultOf(r);
}

Result Session::addressRequest(const char *type, const Address &device, Value *reply) {
    Value m = bluetooth::request(type);
    m.set("address", addressToString(device));
    return request(std::move(m), reply);
}

Result Session::modulePower(uint32_t *power) {
    Value reply;
    const Result r = request(bluetooth::request("modulePower"), &reply);
    if (r == kResultSuccess && power)
        *power = static_cast<uint32_t>(reply.get("power") ? reply.get("power")->uintValue() : 0);
    return r;
}

Result Session::connectedDevices(std::vector<Address> *devices) {
    Value reply;
    const Result r = request(bluetooth::request("connectedDevices"), &reply);
    if (r != kResultSuccess || !devices) return r;
    devices->clear();
    if (const Value *list = reply.get("addresses"); list && list->isArray())
        for (const Value &v : *list->asArray())
            if (auto a = v.asString() ? addressFromString(*v.asString()) : std::nullopt; a && devices->size() < 16)
                devices->push_back(*a);
    return r;
}

Result Session::connectedServices(const Address &device, uint32_t *services) {
    Value reply;
    const Result r = addressRequest("connectedServices", device, &reply);
    if (r == kResultSuccess && services)
        *services = static_cast<uint32_t>(reply.get("services") ? reply.get("services")->uintValue() : 0);
    return r;
}

Result Session::registerDevice(const Address &device, const std::string &name, const PairingKey &key) {
    Value m = bluetooth::request("registerDevice");
    m.set("address", addressToString(device));
    m.set("name", name);
    m.set("key", Bytes(key.begin(), key.end()));
    return request(std::move(m));
}

Result Session::plugDevice(const Address &device) { return addressRequest("plug", device); }
Result Session::unplugDevice(const Address &device) { return addressRequest("unplug", device); }
Result Session::connectDevice(const Address &device) { return addressRequest("connect", device); }
Result Session::disconnectDevice(const Address &device) { return addressRequest("disconnect", device); }

Result Session::supportedServices(const Address &device, uint32_t *services) {
    Value reply;
    const Result r = addressRequest("supportedServices", device, &reply);
    if (r == kResultSuccess && services)
        *services = static_cast<uint32_t>(reply.get("services") ? reply.get("services")->uintValue() : 0);
    return r;
}

Result Session::disconnectServices(const Address &device, uint32_t services) {
    Value m = bluetooth::request("disconnectServices");
    m.set("address", addressToString(device));
    m.set("services", uint64_t{services});
    return request(std::move(m));
}

Result Session::serialNode(const Address &device, uint32_t service, std::string *path, std::string *token) {
    Value m = bluetooth::request("serialNode");
    m.set("address", addressToString(device));
    m.set("services", uint64_t{service});
    Value reply;
    Result r = request(std::move(m), &reply);
    if (r != kResultSuccess) return r;
    const Value *p = reply.get("path");
    const Value *t = reply.get("token");
    if (!p || !p->asString() || !t || !t->asString()) return kResultNotFound;
    if (path) *path = *p->asString();
    if (token) *token = *t->asString();
    return r;
}

Result Session::releaseToken(const std::string &token) {
    Value m = bluetooth::request("releaseToken");
    m.set("token", token);
    return request(std::move(m));
}

Result Session::setHIDProperties(const Address &device, bool authenticated, int32_t hidType) {
    Value m = bluetooth::request("setHIDProperties");
    m.set("address", addressToString(device));
    m.set("authenticated", authenticated);
    m.set("hidType", int64_t{hidType});
    return request(std::move(m));
}

Result Session::localAddress(Address *address) {
    Value reply;
    const Result r = request(bluetooth::request("localAddress"), &reply);
    if (r != kResultSuccess) return r;
    const Value *a = reply.get("address");
    auto parsed = a && a->asString() ? addressFromString(*a->asString()) : std::nullopt;
    if (!parsed) return kResultNotFound;
    if (address) *address = *parsed;
    return r;
}

Result Session::pairingStatus(const Address &device, int32_t *status) {
    Value reply;
    const Result r = addressRequest("pairingStatus", device, &reply);
    if (r == kResultSuccess && status)
        *status = static_cast<int32_t>(reply.get("status") ? reply.get("status")->intValue(0) : 0);
    return r;
}

Result Session::generateLinkKey(const Address &device, LinkKey *key) {
    Value reply;
    const Result r = addressRequest("generateLinkKey", device, &reply);
    if (r != kResultSuccess) return r;
    const Value *k = reply.get("key");
    if (!k || !k->asData() || k->asData()->size() != LinkKey().size()) return kResultNotStored;
    if (key) std::copy(k->asData()->begin(), k->asData()->end(), key->begin());
    return r;
}

Result Session::storeLinkKey(const Address &device, const LinkKey &key, const std::string &name, uint32_t attribute,
                             uint32_t flags) {
    Value m = bluetooth::request("storeLinkKey");
    m.set("address", addressToString(device));
    m.set("key", Bytes(key.begin(), key.end()));
    m.set("name", name);
    m.set("attribute", uint64_t{attribute});
    m.set("flags", uint64_t{flags});
    return request(std::move(m));
}

// --- Control ---

bool addDevice(const DeviceSpec &device, Error *error) {
    Value m = request("addDevice");
    m.set("address", addressToString(device.address));
    m.set("name", device.name);
    m.set("services", uint64_t{device.services});
    m.set("connected", device.connected);
    return !ask(m, error).isNull();
}

bool removeDevice(const Address &device, Error *error) {
    Value m = request("removeDevice");
    m.set("address", addressToString(device));
    return !ask(m, error).isNull();
}

bool setModulePower(bool on, Error *error) {
    Value m = request("setModulePower");
    m.set("power", on);
    return !ask(m, error).isNull();
}

bool setConnectedServices(const Address &device, uint32_t services, Error *error) {
    Value m = request("setConnectedServices");
    m.set("address", addressToString(device));
    m.set("services", uint64_t{services});
    return !ask(m, error).isNull();
}

bool endSessions(Error *error) { return !ask(request("endSessions"), error).isNull(); }

std::vector<DeviceState> deviceStates(Error *error) {
    std::vector<DeviceState> out;
    Value reply = ask(request("deviceStates"), error);
    const Value *list = reply.get("devices");
    if (!list || !list->isArray()) return out;
    for (const Value &d : *list->asArray()) {
        auto number = [&](const char *key) { return d.get(key) ? d.get(key)->uintValue() : 0; };
        auto flag = [&](const char *key) { return d.get(key) && d.get(key)->boolValue(); };
        const Value *a = d.get("address");
        auto address = a && a->asString() ? addressFromString(*a->asString()) : std::nullopt;
        if (!address) continue;
        DeviceState s;
        s.address = *address;
        if (const Value *n = d.get("name"); n && n->asString()) s.name = *n->asString();
        s.services = static_cast<uint32_t>(number("services"));
        s.connectedServices = static_cast<uint32_t>(number("connectedServices"));
        s.registered = flag("registered");
        s.plugged = flag("plugged");
        s.connectRequests = static_cast<uint32_t>(number("connectRequests"));
        s.disconnectRequests = static_cast<uint32_t>(number("disconnectRequests"));
        s.hidAuthenticated = flag("hidAuthenticated");
        s.hidType = static_cast<int32_t>(d.get("hidType") ? d.get("hidType")->intValue(-1) : -1);
        s.tokensOutstanding = static_cast<uint32_t>(number("tokensOutstanding"));
        s.paired = flag("paired");
        s.linkKeyAttribute = static_cast<uint32_t>(number("linkKeyAttribute"));
        s.linkKeyFlags = static_cast<uint32_t>(number("linkKeyFlags"));
        out.push_back(std::move(s));
    }
    return out;
}

FileDescriptor deviceNode(const Address &device, Error *error) {
    Value m = request("deviceNode");
    m.set("address", addressToString(device));
    Value reply = ask(m, error);
    const Value *fd = reply.get("fd");
    auto shared = fd ? fd->asFd() : nullptr;
    return shared ? shared->duplicate() : FileDescriptor();
}

std::optional<DeviceState> deviceState(const Address &device, Error *error) {
    for (auto &s : deviceStates(error))
        if (s.address == device) return s;
    return std::nullopt;
}

}  // namespace platform::bluetooth
