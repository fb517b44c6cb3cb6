// The connection's power, USB host mode, location and Bluetooth pairing
// feature objects.
#include "accessory/features/bt_pairing.h"
#include "accessory/features/location.h"
#include "accessory/features/power.h"
#include "accessory/features/usb_host_mode.h"
#include "accessory/session/connection_impl.h"

namespace accessory {

std::shared_ptr<Acp2PowerUpdates> Acp2ConnectionImpl::PowerUpdates() {
    {
        std::lock_guard lock(sessionMutex_);
        if (_powerUpdates) return _powerUpdates;
    }
    if (_shuttingDown || _failed) return nullptr;
    auto self = shared_from_this();
    _serializeQ->sync([&] {
        if (_shuttingDown || _failed) return;
        std::lock_guard lock(sessionMutex_);
        if (!_powerUpdates) _powerUpdates = Acp2PowerUpdates::initWithConnection(self);
    });
    std::lock_guard lock(sessionMutex_);
    return _powerUpdates;
}

std::shared_ptr<Acp2MsgUSBHostMode> Acp2ConnectionImpl::MsgUSBHostMode() {
    {
        std::lock_guard lock(sessionMutex_);
        if (_msgUSBHostMode) return _msgUSBHostMode;
    }
    if (_shuttingDown || _failed) return nullptr;
    // Made outside the lock: it reads the registry.
    auto made = Acp2MsgUSBHostMode::initWithConnection(shared_from_this());
    std::lock_guard lock(sessionMutex_);
    if (!_msgUSBHostMode && !_shuttingDown) _msgUSBHostMode = made;
    else
        made->shuttingDown();
    return _msgUSBHostMode;
}

std::shared_ptr<Acp2MsgLocation> Acp2ConnectionImpl::MsgLocation() {
    std::lock_guard lock(sessionMutex_);
    if (!_msgLocation && !_shuttingDown && !_failed) _msgLocation = Acp2MsgLocation::initWithConnection(shared_from_this());
    return _msgLocation;
}

std::shared_ptr<Acp2MsgBTPairing> Acp2ConnectionImpl::MsgBTPairing() {
    {
        std::lock_guard lock(sessionMutex_);
        if (_msgBTPairing || _shuttingDown || _failed) return _msgBTPairing;
    }
    // Made outside the lock: it asks the authentication controller.
    auto made = Acp2MsgBTPairing::initWithConnection(shared_from_this());
    std::lock_guard lock(sessionMutex_);
    if (!_msgBTPairing && made && !_shuttingDown) _msgBTPairing = made;
    return _msgBTPairing;
}

bool Acp2ConnectionImpl::HasActiveMsgBTPairing() {
    std::lock_guard lock(sessionMutex_);
    return _msgBTPairing != nullptr;
}

}  // namespace accessory
