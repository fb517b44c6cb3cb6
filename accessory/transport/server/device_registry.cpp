#include "accessory/transport/server/device_registry.h"

#include <time.h>

namespace accessory::devreg {

using platform::Value;

DeviceRegistry &DeviceRegistry::shared() {
    static DeviceRegistry *registry = new DeviceRegistry;  // lives as long as the process
    return *registry;
}

DeviceRegistry::DeviceRegistry() { reset(); }

void DeviceRegistry::reset() {
    std::lock_guard lock(mutex_);
    services_.clear();
    connects_.clear();
    interests_.clear();
    powerClients_.clear();
    pendingPower_.clear();
    assertions_.clear();
    powerHistory_.clear();
    matchingFailure_ = kDevRegSuccess;
    ServiceState connector;
    connector.manager.primaryPort = 1;
    services_[++nextService_] = connector;
}

Service DeviceRegistry::addAccessoryManager(const AccessoryManagerDescription &description) {
    std::lock_guard lock(mutex_);
    ServiceState s;
    s.manager = description;
    services_[++nextService_] = s;
    return nextService_;
}

void DeviceRegistry::removeService(Service service) {
    std::lock_guard lock(mutex_);
    services_.erase(service);
}

void DeviceRegistry::setFailures(Service service, Status openFailure, Status configureFailure) {
    std::lock_guard lock(mutex_);
    auto it = services_.find(service);
    if (it == services_.end()) return;
    it->second.openFailure = openFailure;
    it->second.configureFailure = configureFailure;
}

void DeviceRegistry::setMatchingFailure(Status status) {
    std::lock_guard lock(mutex_);
    matchingFailure_ = status;
}

void DeviceRegistry::setAccessoryID(Service service, int32_t id) {
    std::lock_guard lock(mutex_);
    if (auto it = services_.find(service); it != services_.end()) it->second.manager.accessoryID = id;
}

std::vector<std::pair<Service, int32_t>> DeviceRegistry::powerHistory() const {
    std::lock_guard lock(mutex_);
    return powerHistory_;
}

int32_t DeviceRegistry::powerMode(Service service) const {
    std::lock_guard lock(mutex_);
    auto it = services_.find(service);
    return it == services_.end() ? 0 : it->second.powerMode;
}

int32_t DeviceRegistry::usbMode(Service service) const {
    std::lock_guard lock(mutex_);
    auto it = services_.find(service);
    return it == services_.end() ? 0 : it->second.usbMode;
}

size_t DeviceRegistry::openConnections() const {
    std::lock_guard lock(mutex_);
    return connects_.size();
}

void DeviceRegistry::postInterest(Service service, uint32_t message) {
    std::lock_guard lock(mutex_);
    for (auto &[token, interest] : interests_) {
        if (interest.service != service) continue;
        auto handler = interest.handler;
        interest.queue->async([handler, service, message] { handler(service, message); });
    }
}

Service DeviceRegistry::addPowerSource(Value::Dictionary properties) {
    std::lock_guard lock(mutex_);
    ServiceState s;
    s.powerSource = true;
    s.properties = std::move(properties);
    services_[++nextService_] = s;
    return nextService_;
}

void DeviceRegistry::updatePowerSource(Service service, Value::Dictionary properties) {
    {
        std::lock_guard lock(mutex_);
        auto it = services_.find(service);
        if (it == services_.end() || !it->second.powerSource) return;
        it->second.properties = std::move(properties);
    }
    postInterest(service, kDevRegMessageBatteryStatusChanged);
}

void DeviceRegistry::postSystemPowerMessage(uint32_t message) {
    std::lock_guard lock(mutex_);
    const uint64_t id = ++nextPowerNotification_;
    if (message == kDevRegMessageCanSystemSleep || message == kDevRegMessageSystemWillSleep)
        pendingPower_[id] = powerClients_.size();
    for (auto &[token, client] : powerClients_) {
        auto handler = client.handler;
        client.queue->async([handler, message, id] { handler(message, id); });
    }
}

size_t DeviceRegistry::pendingPowerChanges() const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto &[id, left] : pendingPower_) n += left > 0 ? 1 : 0;
    return n;
}

std::vector<Value::Dictionary> DeviceRegistry::assertions() const {
    std::lock_guard lock(mutex_);
    std::vector<Value::Dictionary> out;
    for (const auto &[id, props] : assertions_) out.push_back(props);
    return out;
}

Status DeviceRegistry::copyAccessoryManagers(std::vector<Service> *services) const {
    std::lock_guard lock(mutex_);
    if (matchingFailure_ != kDevRegSuccess) return matchingFailure_;
    services->clear();
    for (const auto &[s, state] : services_) {
        if (!state.powerSource) services->push_back(s);
    }
    return kDevRegSuccess;
}

Service DeviceRegistry::accessoryManagerForPrimaryPort(int32_t port) const {
    std::lock_guard lock(mutex_);
    for (const auto &[s, state] : services_) {
        if (!state.powerSource && state.manager.primaryPort == port) return s;
    }
    return 0;
}

std::optional<int32_t> DeviceRegistry::primaryPort(Service service) const {
    std::lock_guard lock(mutex_);
    auto it = services_.find(service);
    if (it == services_.end() || it->second.powerSource) return std::nullopt;
    return it->second.manager.primaryPort;
}

Service DeviceRegistry::upstreamAccessoryManager(Service service) const {
    std::lock_guard lock(mutex_);
    auto it = services_.find(service);
    if (it == services_.end()) return 0;
    Service up = it->second.manager.upstream;
    return services_.count(up) ? up : 0;
}

bool DeviceRegistry::keepsPowerDuringSleep(Service service) const {
    std::lock_guard lock(mutex_);
    auto it = services_.find(service);
    return it != services_.end() && it->second.manager.keepsPowerDuringSleep;
}

int32_t DeviceRegistry::transportType(Service service) const {
    std::lock_guard lock(mutex_);
    auto it = services_.find(service);
    return it == services_.end() ? 0 : it->second.manager.transportType;
}

std::optional<std::string> DeviceRegistry::deviceInformation(Service service, int kind) const {
    std::lock_guard lock(mutex_);
    auto it = services_.find(service);
    if (it == services_.end()) return std::nullopt;
    auto info = it->second.manager.deviceInformation.find(kind);
    if (info == it->second.manager.deviceInformation.end()) return std::nullopt;
    return info->second;
}

int32_t DeviceRegistry::accessoryID(Service service) const {
    std::lock_guard lock(mutex_);
    auto it = services_.find(service);
    return it == services_.end() ? -1 : it->second.manager.accessoryID;
}

Status DeviceRegistry::open(Service service, Connect *connect) {
    std::lock_guard lock(mutex_);
    auto it = services_.find(service);
    if (it == services_.end()) return kDevRegBadArgument;
    if (it->second.openFailure != kDevRegSuccess) return it->second.openFailure;
    *connect = ++nextConnect_;
    connects_[*connect] = service;
    return kDevRegSuccess;
}

void DeviceRegistry::close(Connect connect) {
    std::lock_guard lock(mutex_);
    connects_.erase(connect);
}

Status DeviceRegistry::configureAccessoryPower(Connect connect, int32_t mode) {
    std::lock_guard lock(mutex_);
    auto c = connects_.find(connect);
    if (c == connects_.end()) return kDevRegBadArgument;
    auto it = services_.find(c->second);
    if (it == services_.end()) return kDevRegNotAttached;
    if (it->second.configureFailure != kDevRegSuccess) return it->second.configureFailure;
    it->second.powerMode = mode;
    powerHistory_.emplace_back(c->second, mode);
    return kDevRegSuccess;
}

Status DeviceRegistry::configureUSBMode(Connect connect, int32_t mode) {
    std::lock_guard lock(mutex_);
    auto c = connects_.find(connect);
    if (c == connects_.end()) return kDevRegBadArgument;
    auto it = services_.find(c->second);
    if (it == services_.end()) return kDevRegNotAttached;
    if (it->second.configureFailure != kDevRegSuccess) return it->second.configureFailure;
    it->second.usbMode = mode;
    return kDevRegSuccess;
}

NotificationToken DeviceRegistry::addInterestNotification(Service service,
                                                          std::shared_ptr<platform::dispatch::Queue> queue,
                                                          InterestHandler handler) {
    std::lock_guard lock(mutex_);
    if (!services_.count(service) || !queue || !handler) return 0;
    interests_[++nextToken_] = Interest{service, std::move(queue), std::move(handler)};
    return nextToken_;
}

void DeviceRegistry::removeNotification(NotificationToken token) {
    std::lock_guard lock(mutex_);
    interests_.erase(token);
    powerClients_.erase(token);
}

std::vector<Service> DeviceRegistry::powerSources() const {
    std::lock_guard lock(mutex_);
    std::vector<Service> out;
    for (const auto &[s, state] : services_) {
        if (state.powerSource) out.push_back(s);
    }
    return out;
}

Value::Dictionary DeviceRegistry::powerSourceProperties(Service service) const {
    std::lock_guard lock(mutex_);
    auto it = services_.find(service);
    return it == services_.end() ? Value::Dictionary{} : it->second.properties;
}

NotificationToken DeviceRegistry::registerForSystemPower(std::shared_ptr<platform::dispatch::Queue> queue,
                                                         SystemPowerHandler handler) {
    std::lock_guard lock(mutex_);
    if (!queue || !handler) return 0;
    powerClients_[++nextToken_] = PowerClient{std::move(queue), std::move(handler)};
    return nextToken_;
}

void DeviceRegistry::allowPowerChange(uint64_t notificationID) {
    std::lock_guard lock(mutex_);
    auto it = pendingPower_.find(notificationID);
    if (it != pendingPower_.end() && it->second > 0) --it->second;
}

Status DeviceRegistry::createAssertion(const Value::Dictionary &properties, uint32_t *assertionID) {
    std::lock_guard lock(mutex_);
    *assertionID = ++nextAssertion_;
    assertions_[*assertionID] = properties;
    return kDevRegSuccess;
}

Status DeviceRegistry::releaseAssertion(uint32_t assertionID) {
    std::lock_guard lock(mutex_);
    return assertions_.erase(assertionID) ? kDevRegSuccess : kDevRegNotFound;
}

std::chrono::milliseconds DeviceRegistry::timeSinceBoot() const {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::chrono::milliseconds(static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
}

}  // namespace accessory::devreg
