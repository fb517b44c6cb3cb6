// The accessors of the camera, Wi-Fi, out-of-band pairing, digital audio,
// navigation, vehicle status and Helptap feature objects.

#include "accessory/features/camera.h"
#include "accessory/features/helptap.h"
#include "accessory/features/navigation.h"
#include "accessory/features/vehicle_status.h"
#include "accessory/features/digital_audio.h"
#include "accessory/features/oob_pairing.h"
#include "accessory/features/wifi.h"
#include "accessory/identity/identification_info.h"
#include "accessory/session/connection_impl.h"

namespace accessory {

std::shared_ptr<Acp2MsgCamera> Acp2ConnectionImpl::MsgCamera() {
    {
        std::lock_guard lock(sessionMutex_);
        if (_msgCamera || _shuttingDown || _failed) return _msgCamera;
    }
    auto info = IdentificationInfo();
    auto made = Acp2MsgCamera::initWithConnectionAndCameraComponents(shared_from_this(), info.get());
    std::lock_guard lock(sessionMutex_);
    if (!_msgCamera && !_shuttingDown) _msgCamera = made;
    return _msgCamera;
}

std::shared_ptr<Acp2MsgDigitalAudio> Acp2ConnectionImpl::MsgDigitalAudio() {
    {
        std::lock_guard lock(sessionMutex_);
        if (_msgDigitalAudio || _shuttingDown || _failed) return _msgDigitalAudio;
    }
    auto self = shared_from_this();
    auto made = Acp2MsgDigitalAudio::initWithConnection(self);
    std::lock_guard lock(sessionMutex_);
    if (!_msgDigitalAudio && !_shuttingDown) _msgDigitalAudio = made;
    else if (made && made != _msgDigitalAudio) made->shuttingDown();
    return _msgDigitalAudio;
}

std::shared_ptr<Acp2MsgVehicleStatus> Acp2ConnectionImpl::MsgVehicleStatus() {
    {
        std::lock_guard lock(sessionMutex_);
        if (_msgVehicleStatus || _shuttingDown || _failed) return _msgVehicleStatus;
    }
    auto self = shared_from_this();
    auto made = Acp2MsgVehicleStatus::initWithConnection(self);
    std::lock_guard lock(sessionMutex_);
    if (!_msgVehicleStatus && !_shuttingDown) _msgVehicleStatus = made;
    else if (made && made != _msgVehicleStatus) made->shuttingDown();
    return _msgVehicleStatus;
}

std::shared_ptr<Acp2MsgNavigation> Acp2ConnectionImpl::MsgNavigation() {
    {
        std::lock_guard lock(sessionMutex_);
        if (_msgNavigation || _shuttingDown || _failed) return _msgNavigation;
    }
    auto self = shared_from_this();
    auto made = Acp2MsgNavigation::initWithConnection(self);
    std::lock_guard lock(sessionMutex_);
    if (!_msgNavigation && !_shuttingDown) _msgNavigation = made;
    else if (made && made != _msgNavigation) made->shuttingDown();
    return _msgNavigation;
}

std::shared_ptr<Acp2MsgHelptap> Acp2ConnectionImpl::MsgHelptap() {
    {
        std::lock_guard lock(sessionMutex_);
        if (_helptap || _shuttingDown || _failed) return _helptap;
    }
    auto self = shared_from_this();
    auto made = Acp2MsgHelptap::initWithConnection(self);
    std::lock_guard lock(sessionMutex_);
    if (!_helptap && !_shuttingDown) _helptap = made;
    else if (made && made != _helptap) made->shuttingDown();
    return _helptap;
}

std::shared_ptr<Acp2MsgWifi> Acp2ConnectionImpl::MsgWifi() {
    {
        std::lock_guard lock(sessionMutex_);
        if (_msgWifi || _shuttingDown || _failed) return _msgWifi;
    }
    auto self = shared_from_this();
    auto made = Acp2MsgWifi::initWithConnection(self);
    std::lock_guard lock(sessionMutex_);
    if (!_msgWifi && !_shuttingDown) _msgWifi = made;
    else if (made && made != _msgWifi) made->shuttingDown();
    return _msgWifi;
}

int Acp2ConnectionImpl::RequestAccessoryWiFiConfigInfoIfSupported() {
    return Acp2RequestAccessoryWiFiConfigInfoIfSupported(shared_from_this());
}

std::shared_ptr<Acp2MsgOOBBTPairing> Acp2ConnectionImpl::MsgOOBBTPairing() {
    {
        std::lock_guard lock(sessionMutex_);
        if (_msgOOBBTPairing || _shuttingDown || _failed) return _msgOOBBTPairing;
    }
    auto self = shared_from_this();
    auto made = Acp2MsgOOBBTPairing::initWithConnection(self);
    std::lock_guard lock(sessionMutex_);
    if (!_msgOOBBTPairing && !_shuttingDown) _msgOOBBTPairing = made;
    else if (made && made != _msgOOBBTPairing) made->shuttingDown();
    return _msgOOBBTPairing;
}

}  // namespace accessory
