#include "accessory/identity/system_status.h"

#include "accessory/session/logging.h"
#include "platform/devicefacts/device_facts.h"

namespace accessory {

// --- Registered components ---

_registeredComponents &_registeredComponents::sharedInstance() {
    static _registeredComponents *instance = new _registeredComponents;  // lives as long as the process
    return *instance;
}

_registeredComponents::_registeredComponents()
    : componentsQ_(platform::dispatch::Queue::createSerial("com.ovrin.accylinkd.addressesQ")) {}

void _registeredComponents::__notifyComponentStatus(uint32_t connectionID,
                                                    const std::shared_ptr<Acp2TransportComponent> &component,
                                                    bool allOff) {
    if (!allOff) {
        // The device is looked up in the Bluetooth session, which there is none of.
        Acp2LogError(kAcp2LogCategoryBluetoothConnection, "#red",
                     "no Bluetooth session to look up the device of component %04X (connection 0x%08x)",
                     static_cast<unsigned>(component->componentID().value_or(0xFFFF)), connectionID);
        return;
    }
    (void)connectionID;
}

void _registeredComponents::registerComponentForConnectionID(const std::shared_ptr<Acp2TransportComponent> &c,
                                                             uint32_t id) {
    if (!c) return;
    componentsQ_->sync([&] {
        components_[id].insert(c);
        __notifyComponentStatus(id, c, false);
    });
}

void _registeredComponents::unregisterComponentForConnectionID(const std::shared_ptr<Acp2TransportComponent> &c,
                                                               uint32_t id) {
    componentsQ_->sync([&] {
        auto it = components_.find(id);
        if (it == components_.end()) return;
        it->second.erase(c);
        if (it->second.empty()) components_.erase(it);
    });
}

bool _registeredComponents::isComponentRegisteredForConnectionID(const std::shared_ptr<Acp2TransportComponent> &c,
                                                                 uint32_t id) {
    bool found = false;
    componentsQ_->sync([&] {
        auto it = components_.find(id);
        found = it != components_.end() && it->second.count(c) > 0;
    });
    return found;
}

void _registeredComponents::clearRegisteredComponentsForConnectionID(uint32_t id) {
    componentsQ_->sync([&] { components_.erase(id); });
}

void _registeredComponents::iterateRegisteredComponentsForKnownAddressesAllOFF(
    const std::optional<std::set<platform::Bytes>> &addresses, bool allOff) {
    componentsQ_->sync([&] {
        for (const auto &[id, set] : components_)
            for (const auto &c : set)
                if (!addresses || addresses->count(c->macAddr())) __notifyComponentStatus(id, c, allOff);
    });
}

uint8_t _registeredComponents::modeForMACAddress(const platform::Bytes &address) {
    uint8_t mode = 0;
    componentsQ_->sync([&] {
        for (const auto &[id, set] : components_)
            for (const auto &c : set)
                if (c->macAddr() == address) {
                    mode = c->getMode();
                    return;
                }
    });
    return mode;
}

void _registeredComponents::setModeForMACAddress(uint8_t mode, const platform::Bytes &address) {
    componentsQ_->sync([&] {
        for (const auto &[id, set] : components_)
            for (const auto &c : set)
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
        n = it == components_.end() ? 0 : it->second.size();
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

int Acp2SystemStatus::UpdateBTComponentWithState(Acp2TransportComponent &component, int state) {
    (void)state;
    Acp2LogError(kAcp2LogCategoryBluetoothConnection, "#red", "NULL BT session (component %04X)",
                 static_cast<unsigned>(component.componentID().value_or(0xFFFF)));
    return -1;
}

void Acp2SystemStatus::PluginBTDeviceBtAccessoryManagerBtDeviceBtName(Acp2TransportComponent &component,
                                                                      uint64_t manager, uint64_t device,
                                                                      const std::string &name) {
    // Without a Bluetooth stack nothing is plugged in.
    (void)component;
    (void)manager;
    (void)device;
    Acp2LogError(kAcp2LogCategoryBluetoothConnection, "#red", "cannot plug in Bluetooth device %s: no session", name);
}

void Acp2SystemStatus::UnplugBTDeviceBtAccessoryManagerBtDeviceBtName(Acp2TransportComponent &component,
                                                                      uint64_t manager, uint64_t device,
                                                                      const std::string &name) {
    (void)manager;
    (void)device;
    Acp2Log(kAcp2LogCategoryBluetoothConnection, "#green", "unplugging Bluetooth device %s", name);
    component.setNeedToUnplugBTDevice(false);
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
