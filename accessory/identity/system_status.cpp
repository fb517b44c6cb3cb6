#include "accessory/identity/system_status.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "accessory/identity/device_notifications.h"
#include "accessory/session/logging.h"
#include "platform/devicefacts/device_facts.h"

namespace accessory {
namespace {

namespace bt = platform::bluetooth;

std::optional<bt::Address> toAddress(const platform::Bytes &mac) {
    if (mac.size() != 6) return std::nullopt;
    bt::Address a;
    std::copy(mac.begin(), mac.end(), a.begin());
    return a;
}

// The stack's accessory manager as a component records it.
constexpr uint64_t kAccessoryManager = 1;
constexpr std::chrono::milliseconds kMaxReattachDelay{60000};
std::atomic<std::chrono::milliseconds> gReattachDelay{std::chrono::milliseconds(1000)};

}  // namespace

// --- Registered components ---

_registeredComponents &_registeredComponents::sharedInstance() {
    static _registeredComponents *instance = new _registeredComponents;  // lives as long as the process
    return *instance;
}

_registeredComponents::_registeredComponents()
    : componentsQ_(platform::dispatch::Queue::createSerial("com.ovrin.accylinkd.addressesQ")) {}

// On componentsQ_.
void _registeredComponents::__notifyComponentStatus(uint32_t connectionID,
                                                    const std::shared_ptr<Acp2TransportComponent> &component,
                                                    bool allOff) {
    uint32_t mask = 0;
    if (!allOff) {
        auto session = Acp2SystemStatus::sharedInstance().btSession();
        auto address = toAddress(component->macAddr());
        if (!session || !address) {
            Acp2LogError(kAcp2LogCategoryBluetoothConnection, "#red",
                         "no Bluetooth device for component %04X (connection 0x%08x)",
                         static_cast<unsigned>(component->componentID().value_or(0xFFFF)), connectionID);
            return;
        }
        const bt::Result r = session->connectedServices(*address, &mask);
        if (r == bt::kResultNotFound) {
            Acp2LogError(kAcp2LogCategoryBluetoothConnection, "#red", "Bluetooth device of component %04X not found",
                         static_cast<unsigned>(component->componentID().value_or(0xFFFF)));
            return;
        }
        if (r != bt::kResultSuccess) mask = 0;
    }
    auto it = components_.find(connectionID);
    auto connection = it == components_.end() ? nullptr : it->second.connection.lock();
    if (connection && component->componentID())
        sendBluetoothConnectionStatusNotification(connection, *component->componentID(), mask);
}

void _registeredComponents::registerComponentForConnectionID(const std::shared_ptr<Acp2TransportComponent> &c,
                                                             uint32_t id,
                                                             const std::shared_ptr<Acp2Connection> &connection) {
    if (!c) return;
    componentsQ_->sync([&] {
        Registered &r = components_[id];
        if (connection) r.connection = connection;
        r.components.insert(c);
        __notifyComponentStatus(id, c, false);
    });
}

void _registeredComponents::unregisterComponentForConnectionID(const std::shared_ptr<Acp2TransportComponent> &c,
                                                               uint32_t id) {
    componentsQ_->sync([&] {
        auto it = components_.find(id);
        if (it == components_.end()) return;
        it->second.components.erase(c);
        if (it->second.components.empty()) components_.erase(it);
    });
}

bool _registeredComponents::isComponentRegisteredForConnectionID(const std::shared_ptr<Acp2TransportComponent> &c,
                                                                 uint32_t id) {
    bool found = false;
    componentsQ_->sync([&] {
        auto it = components_.find(id);
        found = it != components_.end() && it->second.components.count(c) > 0;
    });
    return found;
}

void _registeredComponents::clearRegisteredComponentsForConnectionID(uint32_t id) {
    componentsQ_->sync([&] { components_.erase(id); });
}

void _registeredComponents::iterateRegisteredComponentsForKnownAddressesAllOFF(
    const std::optional<std::set<platform::Bytes>> &addresses, bool allOff) {
    componentsQ_->sync([&] {
        for (const auto &[id, r] : components_)
            for (const auto &c : r.components)
                if (!addresses || addresses->count(c->macAddr())) __notifyComponentStatus(id, c, allOff);
    });
}

uint8_t _registeredComponents::modeForMACAddress(const platform::Bytes &address) {
    uint8_t mode = 0;
    componentsQ_->sync([&] {
        for (const auto &[id, r] : components_)
            for (const auto &c : r.components)
                if (c->macAddr() == address) {
                    mode = c->getMode();
                    return;
                }
    });
    return mode;
}

void _registeredComponents::setModeForMACAddress(uint8_t mode, const platform::Bytes &address) {
    componentsQ_->sync([&] {
        for (const auto &[id, r] : components_)
            for (const auto &c : r.components)
                if (c->macAddr() == address) {
                    c->setMode(mode);
                    return;
                }
    });
}

size_t _registeredComponents::registeredCount(uint32_t id) {
    size_t n = 0;
    componentsQ_->sync([&] {
        auto it = components_.find(id);
        n = it == components_.end() ? 0 : it->second.components.size();
    });
    return n;
}

// --- The system-status object ---

Acp2SystemStatus &Acp2SystemStatus::sharedInstance() {
    static Acp2SystemStatus *instance = new Acp2SystemStatus;  // lives as long as the process
    return *instance;
}

uint8_t Acp2SystemStatus::modeForMACAddress(const platform::Bytes &address) {
    return address.size() == 6 ? _registeredComponents::sharedInstance().modeForMACAddress(address) : 0;
}

void Acp2SystemStatus::setModeForMACAddress(uint8_t mode, const platform::Bytes &address) {
    if (address.size() == 6) _registeredComponents::sharedInstance().setModeForMACAddress(mode, address);
}

// --- The Bluetooth stack ---

Acp2SystemStatus::Acp2SystemStatus()
    : btEventQueue_(platform::dispatch::Queue::createSerial("Acp2SystemStatus BT event queue")) {}

std::shared_ptr<bt::Session> Acp2SystemStatus::btSession() {
    std::lock_guard lock(mutex_);
    return btSession_;
}

bool Acp2SystemStatus::hasBTSession() { return btSession() != nullptr; }

void Acp2SystemStatus::waitForBTEvents() { btEventQueue_->sync([] {}); }

void Acp2SystemStatus::setReattachDelayForTesting(std::chrono::milliseconds first) { gReattachDelay = first; }

void Acp2SystemStatus::attachToBTServer() {
    {
        std::lock_guard lock(mutex_);
        if (wanted_) return;
        wanted_ = true;
        nextDelay_ = gReattachDelay.load();
    }
    _AttachToBTServer();
}

void Acp2SystemStatus::detachFromBTServer() {
    std::shared_ptr<bt::Session> session, attaching;
    {
        std::lock_guard lock(mutex_);
        wanted_ = false;
        ++generation_;
        session = std::exchange(btSession_, nullptr);
        attaching = std::exchange(attaching_, nullptr);
    }
    if (session) session->detach();
    if (attaching) attaching->detach();
    btEventQueue_->sync([] {});
}

void Acp2SystemStatus::_AttachToBTServer() {
    std::lock_guard lock(mutex_);
    if (!wanted_ || btSession_ || attaching_) return;
    const std::string name = platform::format("com.ovrin.accycarrierd-%d", static_cast<int>(getpid()));
    attaching_ = bt::Session::attach(name, btEventQueue_,
                                     [this](const std::shared_ptr<bt::Session> &s, bt::SessionEvent e, int32_t r) {
                                         sessionEvent(s, e, r);
                                     });
    if (!attaching_)
        Acp2LogError(kAcp2LogCategoryBluetoothConnection, "#red", "cannot attach to the Bluetooth stack");
}

// On btEventQueue_.
void Acp2SystemStatus::sessionEvent(const std::shared_ptr<bt::Session> &session, bt::SessionEvent event,
                                    int32_t result) {
    if (event == bt::kSessionAttached) {
        {
            std::lock_guard lock(mutex_);
            if (session != attaching_) return;
            attaching_.reset();
            btSession_ = session;
            nextDelay_ = gReattachDelay.load();
        }
        Acp2Log(kAcp2LogCategoryBluetoothConnection, "#green", "attached to the Bluetooth stack");
        session->setLocalDeviceHandler([this](bt::LocalDeviceEvent e) {
            if (e != bt::kLocalDevicePowerChanged) return;
            auto s = btSession();
            uint32_t power = 0;
            if (!s || s->modulePower(&power) != bt::kResultSuccess) power = 0;
            if (power == bt::kModulePowerOff)
                _registeredComponents::sharedInstance().iterateRegisteredComponentsForKnownAddressesAllOFF(std::nullopt,
                                                                                                          true);
        });
        session->setServiceHandler([](const bt::Address &device, uint32_t services, uint32_t eventClass,
                                      uint32_t type, int32_t status) {
            if (!(services & 0x1FFFB)) return;
            const bool down = eventClass == bt::kServiceEventClassDisconnection && type == bt::kServiceEventDisconnected;
            const bool up =
                eventClass == bt::kServiceEventClassConnection && type == bt::kServiceEventConnected && status == 0;
            if (!down && !up) return;
            _registeredComponents::sharedInstance().iterateRegisteredComponentsForKnownAddressesAllOFF(
                std::set<platform::Bytes>{platform::Bytes(device.begin(), device.end())}, false);
        });
        std::vector<bt::Address> connected;
        if (session->connectedDevices(&connected) == bt::kResultSuccess) {
            std::set<platform::Bytes> known;
            for (const auto &a : connected) known.insert(platform::Bytes(a.begin(), a.end()));
            _registeredComponents::sharedInstance().iterateRegisteredComponentsForKnownAddressesAllOFF(known, false);
        } else {
            Acp2LogError(kAcp2LogCategoryBluetoothConnection, "#red", "cannot read the connected Bluetooth devices");
            _registeredComponents::sharedInstance().iterateRegisteredComponentsForKnownAddressesAllOFF(std::nullopt,
                                                                                                      false);
        }
        return;
    }
    // Terminated, or the attach failed.
    std::chrono::milliseconds delay{0};
    uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        if (session != btSession_ && session != attaching_) return;
        const bool wasAttached = session == btSession_;
        btSession_.reset();
        attaching_.reset();
        if (!wanted_) return;
        // A stack that keeps ending sessions is not hammered: the pause
        // doubles while attaching fails.
        delay = nextDelay_;
        if (!wasAttached) nextDelay_ = std::min<std::chrono::milliseconds>(nextDelay_ * 2, kMaxReattachDelay);
        generation = generation_;
    }
    Acp2LogError(kAcp2LogCategoryBluetoothConnection, "#red", "Bluetooth session ended (%d); attaching again in %lld ms",
                 result, static_cast<long long>(delay.count()));
    btEventQueue_->after(delay, [this, generation] {
        {
            std::lock_guard lock(mutex_);
            if (generation != generation_) return;
        }
        _AttachToBTServer();
    });
    _registeredComponents::sharedInstance().iterateRegisteredComponentsForKnownAddressesAllOFF(std::nullopt, true);
}

int Acp2SystemStatus::UpdateBTComponentWithState(Acp2TransportComponent &component, int state) {
    const std::string name = component.componentName();
    auto session = btSession();
    if (!session) {
        Acp2LogError(kAcp2LogCategoryBluetoothConnection, "#red", "NULL BT session (component %04X)",
                     static_cast<unsigned>(component.componentID().value_or(0xFFFF)));
        return -1;
    }
    auto address = toAddress(component.macAddr());
    if (!address) {
        Acp2LogError(kAcp2LogCategoryBluetoothConnection, "#red", "component %04X has no Bluetooth address",
                     static_cast<unsigned>(component.componentID().value_or(0xFFFF)));
        return -1;
    }
    uint32_t power = 0;
    if (session->modulePower(&power) != bt::kResultSuccess) {
        Acp2LogError(kAcp2LogCategoryBluetoothConnection, "#red", "cannot read the Bluetooth module power");
        return -1;
    }
    if (session->registerDevice(*address, name, bt::PairingKey{}) != bt::kResultSuccess) return 0;
    if (power != bt::kModulePowerOn) return 0;
    if (state == 1) {
        PluginBTDeviceBtAccessoryManagerBtDeviceBtName(component, kAccessoryManager, 1, name);
        if (bt::Result r = session->connectDevice(*address); r != bt::kResultSuccess)
            Acp2LogError(kAcp2LogCategoryBluetoothConnection, "#red", "connecting %s failed: %d", name, r);
    } else if (state == 2) {
        UnplugBTDeviceBtAccessoryManagerBtDeviceBtName(component, kAccessoryManager, 1, name);
        if (bt::Result r = session->disconnectDevice(*address); r != bt::kResultSuccess)
            Acp2LogError(kAcp2LogCategoryBluetoothConnection, "#red", "disconnecting %s failed: %d", name, r);
    }
    return 0;
}

void Acp2SystemStatus::PluginBTDeviceBtAccessoryManagerBtDeviceBtName(Acp2TransportComponent &component,
                                                                      uint64_t manager, uint64_t device,
                                                                      const std::string &name) {
    auto session = btSession();
    auto address = toAddress(component.macAddr());
    const bt::Result r = session && address ? session->plugDevice(*address) : bt::kResultNotAttached;
    if (r == bt::kResultSuccess || r == bt::kResultAlreadyPlugged) component.setBTDevice(manager, device, true);
    else
        Acp2LogError(kAcp2LogCategoryBluetoothConnection, "#red", "plugging in Bluetooth device %s failed: %d", name, r);
}

void Acp2SystemStatus::UnplugBTDeviceBtAccessoryManagerBtDeviceBtName(Acp2TransportComponent &component,
                                                                      uint64_t, uint64_t, const std::string &name) {
    auto session = btSession();
    auto address = toAddress(component.macAddr());
    const bt::Result r = session && address ? session->unplugDevice(*address) : bt::kResultNotAttached;
    if (r == bt::kResultSuccess || r == bt::kResultNotPlugged) component.setNeedToUnplugBTDevice(false);
    else
        Acp2LogError(kAcp2LogCategoryBluetoothConnection, "#red", "unplugging Bluetooth device %s failed: %d", name, r);
}

std::string Acp2SystemStatus::GetDeviceFactsKeyValue(const std::string &key) {
    if (auto s = platform::devicefacts::stringAnswer(key)) return *s;
    Acp2Log(kAcp2LogCategoryCore, "#yellow", "No device fact string for %s", key);
    return "N/A";
}

std::string Acp2SystemStatus::GetDeviceName() { return GetDeviceFactsKeyValue("UserAssignedDeviceName"); }
std::string Acp2SystemStatus::GetSerialNumber() { return GetDeviceFactsKeyValue("SerialNumber"); }

std::string Acp2SystemStatus::GetModelName() {
    std::string model = GetDeviceFactsKeyValue("ModelNumber");
    if (auto region = platform::devicefacts::stringAnswer("RegionCode")) model += *region;
    return model;
}

std::string Acp2SystemStatus::GetSoftwareVersion() {
    static const std::string *version = new std::string(GetDeviceFactsKeyValue("ProductVersion"));
    return *version;
}

}  // namespace accessory
