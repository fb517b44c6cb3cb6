#pragma once
// A connection and a port that identification's tests and the dispatch
// fuzzer stand in with: the connection keeps real identification
// information and a real authentication controller, runs its control
// session on its own main queue as the port's link queue would, records
// what it sends, and reacts to authentication as the daemon's connection
// does. With admitAll its gates let every message through.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "accessory/features/hid_manager.h"
#include "accessory/features/now_playing.h"
#include "accessory/features/media_library.h"
#include "accessory/features/telephony.h"
#include "accessory/features/destination_sharing.h"
#include "accessory/features/narrio.h"
#include "accessory/features/veyra.h"
#include "accessory/identity/app_launch_controller.h"
#include "accessory/features/bt_pairing.h"
#include "accessory/features/camera.h"
#include "accessory/features/helptap.h"
#include "accessory/features/navigation.h"
#include "accessory/features/vehicle_status.h"
#include "accessory/features/digital_audio.h"
#include "accessory/features/oob_pairing.h"
#include "accessory/features/wifi.h"
#include "accessory/features/location.h"
#include "accessory/features/power.h"
#include "accessory/features/usb_host_mode.h"
#include "accessory/identity/authentication_controller.h"
#include "accessory/identity/device_notifications.h"
#include "accessory/identity/identification.h"
#include "accessory/identity/identification_components.h"
#include "accessory/identity/identification_info.h"
#include "accessory/session/connection.h"
#include "accessory/session/msg_handler_table.h"
#include "accessory/session/nbx/nbx_connection.h"
#include "accessory/session/port.h"
#include "accessory/session/session.h"
#include "accessory/session/tests/stand_in_connection.h"
#include "platform/dispatch/queue.h"
#include "platform/notify/center.h"

namespace accessory::testing {

using platform::Bytes;
using platform::dispatch::Queue;

class TestIdentityPort : public Acp2Port {
  public:
    explicit TestIdentityPort(int32_t type = kAcp2PortTypeUSB, uint64_t deviceID = 0) : type_(type), device_(deviceID) {}

    uint64_t PortID() const override { return 0x5150; }
    std::string Name() const override { return "test port"; }
    std::shared_ptr<Queue> MainQ() const override { return queue_; }
    bool ShuttingDown() const override { return false; }
    std::shared_ptr<Acp2Connection> Connection() const override { return nullptr; }
    void setConnection(std::shared_ptr<Acp2Connection>) override {}
    int32_t PortType() const override { return type_; }
    uint64_t DeviceID() const override { return device_; }
    std::optional<Bytes> MACAddress() const override { return mac; }
    uint32_t IoService() const override { return service.load(); }
    int setPortLockout() override {
        ++lockouts;
        return 0;
    }
    void handleAuthenticationPassedWithHIDComponentsAndNativeBTHIDAndHasNCMWithInterfaceNumber(
        const Acp2HIDComponentMap &usbHost, const Acp2HIDComponentMap &bt, bool hasNCM, uint32_t number) override {
        std::lock_guard lock(mutex);
        passed.push_back({usbHost.size(), bt.size(), hasNCM, number});
    }

    struct Passed {
        size_t usbHostHID, nativeBTHID;
        bool hasNCM;
        uint32_t interfaceNumber;
    };
    std::optional<Bytes> mac;
    std::atomic<uint32_t> service{0};  // the accessory-port manager
    std::atomic<int> lockouts{0};
    std::mutex mutex;
    std::vector<Passed> passed;

  private:
    int32_t type_;
    uint64_t device_;
    std::shared_ptr<Queue> queue_ = Queue::createSerial("test.port");
};

class TestIdentityConnection : public StandInConnection {
  public:
    // A connection on the port with a control session of the table.
    static std::shared_ptr<TestIdentityConnection> create(std::shared_ptr<TestIdentityPort> port, uint8_t version,
                                                          std::span<const msgHandlerEntry_> table) {
        auto c = std::shared_ptr<TestIdentityConnection>(new TestIdentityConnection(std::move(port), version));
        c->auth_ = std::make_shared<Acp2AuthenticationController>(c);
        c->control_ = Acp2Session::createWithConnectionSessionHandlerTable(c, 1, table);
        c->auth_->setControlSession(c->control_);
        std::weak_ptr<TestIdentityConnection> weak = c;
        c->observer_ = platform::notify::Center::defaultCenter().addObserver(
            std::string(kAcp2AuthenticationStateChangeNotification), c->auth_.get(), nullptr,
            [weak](const platform::notify::Notification &) {
                if (auto self = weak.lock()) self->authChanged();
            });
        return c;
    }
    ~TestIdentityConnection() override {
        platform::notify::Center::defaultCenter().removeObserver(observer_);
        if (auth_) auth_->shutdownAuthController();
    }
    // Breaks the references the identification and the session hold.
    void tearDown() {
        queue_->sync([] {});
        if (auto info = IdentificationInfo()) info->shuttingDown();
        if (control_) control_->shuttingDown();
        if (auth_) auth_->shutdownAuthController();
        shuttingDown_ = true;
        std::shared_ptr<Acp2MsgTelephony> telephony;
        {
            std::lock_guard lock(mutex_);
            telephony = std::exchange(telephony_, nullptr);
        }
        if (telephony) telephony->shuttingDown();
        std::shared_ptr<Acp2AppLaunchController> launcher;
        {
            std::lock_guard lock(mutex_);
            launcher = std::exchange(launcher_, nullptr);
        }
        if (launcher) launcher->shuttingDown();
        std::shared_ptr<Acp2MsgVeyra> veyra;
        {
            std::lock_guard lock(mutex_);
            veyra = std::exchange(veyra_, nullptr);
        }
        if (veyra) veyra->shuttingDown();
        std::shared_ptr<Acp2MsgNarrio> narrio;
        {
            std::lock_guard lock(mutex_);
            narrio = std::exchange(narrio_, nullptr);
        }
        if (narrio) narrio->shuttingDown();
        std::shared_ptr<Acp2MsgDestinationSharing> destinations;
        {
            std::lock_guard lock(mutex_);
            destinations = std::exchange(destinations_, nullptr);
        }
        if (destinations) destinations->shuttingDown();
        std::shared_ptr<Acp2PowerUpdates> power;
        {
            std::lock_guard lock(mutex_);
            shuttingDown_ = true;
            power = std::exchange(power_, nullptr);
        }
        if (power) {
            power->clearUpdateTypes();
            power->shuttingDown();
        }
        std::shared_ptr<Acp2MsgUSBHostMode> usbHostMode;
        {
            std::lock_guard lock(mutex_);
            usbHostMode = std::exchange(usbHostMode_, nullptr);
        }
        if (usbHostMode) usbHostMode->shuttingDown();
        std::shared_ptr<Acp2MsgLocation> location;
        {
            std::lock_guard lock(mutex_);
            location = std::exchange(location_, nullptr);
        }
        if (location) location->shuttingDown();
        std::shared_ptr<Acp2MsgBTPairing> pairing;
        {
            std::lock_guard lock(mutex_);
            pairing = std::exchange(pairing_, nullptr);
        }
        if (pairing) pairing->shuttingDown();
        std::shared_ptr<Acp2HIDManager> hid;
        {
            std::lock_guard lock(mutex_);
            hid = std::exchange(hid_, nullptr);
        }
        if (hid) hid->shuttingDown();
        std::shared_ptr<Acp2NowPlaying> nowPlaying;
        {
            std::lock_guard lock(mutex_);
            nowPlaying = std::exchange(nowPlaying_, nullptr);
        }
        if (nowPlaying) nowPlaying->shuttingDown();
        std::shared_ptr<Acp2MediaLibrary> mediaLibrary;
        {
            std::lock_guard lock(mutex_);
            mediaLibrary = std::exchange(mediaLibrary_, nullptr);
        }
        if (mediaLibrary) mediaLibrary->shuttingDown();
        {
            std::lock_guard lock(mutex_);
            camera_ = nullptr;
        }
        std::shared_ptr<Acp2MsgHelptap> helptap;
        {
            std::lock_guard lock(mutex_);
            helptap = std::exchange(helptap_, nullptr);
        }
        if (helptap) helptap->shuttingDown();
        std::shared_ptr<Acp2MsgNavigation> navigation;
        {
            std::lock_guard lock(mutex_);
            navigation = std::exchange(navigation_, nullptr);
        }
        if (navigation) {
            navigation->notifyNavigationAccessoryClientsOfStateChange();
            navigation->shuttingDown();
        }
        std::shared_ptr<Acp2MsgVehicleStatus> vehicleStatus;
        {
            std::lock_guard lock(mutex_);
            vehicleStatus = std::exchange(vehicleStatus_, nullptr);
        }
        if (vehicleStatus) vehicleStatus->shuttingDown();
        std::shared_ptr<Acp2MsgDigitalAudio> digitalAudio;
        {
            std::lock_guard lock(mutex_);
            digitalAudio = std::exchange(digitalAudio_, nullptr);
        }
        if (digitalAudio) digitalAudio->shuttingDown();
        std::shared_ptr<Acp2MsgWifi> wifi;
        {
            std::lock_guard lock(mutex_);
            wifi = std::exchange(wifi_, nullptr);
        }
        if (wifi) wifi->shuttingDown();
        std::shared_ptr<Acp2MsgOOBBTPairing> oobPairing;
        {
            std::lock_guard lock(mutex_);
            oobPairing = std::exchange(oobPairing_, nullptr);
        }
        if (oobPairing) oobPairing->shuttingDown();
    }

    // --- What the test sets ---
    bool admitAll = false;
    bool askUser = false;
    bool cameraSupported = false;
    std::atomic<bool> drivloSupported{false};
    std::atomic<bool> drivloOverWiFi{false};
    std::shared_ptr<ACPNBXConnection> transportDaemon;
    std::function<uint32_t(const std::shared_ptr<Acp2Connection> &, Acp2IdentificationInfo &)> gate =
        checkNotificationsIdentification;

    // --- What the test reads ---
    std::atomic<int> failures{0}, unsupportedAlerts{0}, identifiedSetups{0}, systemRegistrations{0};

    const std::shared_ptr<TestIdentityPort> &testPort() const { return port_; }

    // --- Acp2Connection ---
    int32_t identificationState() override { return identState_.load(); }
    void setIdentificationState(int32_t s) override { identState_ = s; }
    int32_t authenticationState() override { return admitAll ? kAcp2AuthStatePassed : auth_->authState(); }
    bool isMessageSentByAccessory(uint16_t id) override {
        if (admitAll) return true;
        auto info = existingInfo();
        return info && info->messagesSentByAccessorySet().count(id) > 0;
    }
    bool isMessageRcvdByAccessory(uint16_t id) override {
        if (admitAll) return true;
        auto info = existingInfo();
        return info && info->messagesRcvdByAccessorySet().count(id) > 0;
    }
    std::shared_ptr<Acp2IdentificationInfo> IdentificationInfo() override {
        std::lock_guard lock(mutex_);
        if (!info_ && !shuttingDown_ && !failed_)
            info_ = std::make_shared<Acp2IdentificationInfo>(std::static_pointer_cast<Acp2Connection>(shared_from_this()));
        return info_;
    }
    void ClearIdentificationInfo() override {
        std::shared_ptr<Acp2IdentificationInfo> info;
        {
            std::lock_guard lock(mutex_);
            info = std::exchange(info_, nullptr);
        }
        if (info) info->shuttingDown();
    }
    std::shared_ptr<Acp2AuthenticationController> AuthStatus() override { return auth_; }
    uint8_t ControlSessionVersion() const override { return version_; }
    // The buffer (file-transfer) session the test declares; none by default.
    std::atomic<uint8_t> bufferSessionID{0}, bufferSessionVersion{0};
    uint8_t sessionIDForServiceType(int32_t serviceType) override { return serviceType == 1 ? bufferSessionID.load() : 0; }
    uint8_t sessionVersionForID(uint8_t sessionID) override {
        return sessionID != 0 && sessionID == bufferSessionID ? bufferSessionVersion.load() : 0;
    }
    uint32_t ConnectionID() const override { return 0x02000042; }
    std::shared_ptr<Acp2Port> port() const override { return port_; }
    bool Failed() const override { return failed_.load(); }
    void connectionFailed() override {
        failed_ = true;
        ++failures;
    }
    void postAccessoryNotSupportedNotification() override { ++unsupportedAlerts; }
    void SetupSessionsAfterIdentification() override { ++identifiedSetups; }
    void registerForSystemNotifications() override { ++systemRegistrations; }
    uint32_t checkIdentificationInfo(Acp2IdentificationInfo &info) override {
        return gate ? gate(std::static_pointer_cast<Acp2Connection>(shared_from_this()), info) : 0;
    }
    bool shouldRequestUserAuthorization() override { return askUser; }
    bool IsCameraFeatureSupported() override { return cameraSupported; }
    bool isDrivloSupported() override { return drivloSupported; }
    bool isDrivloSupportedOverWiFi() override { return drivloOverWiFi; }
    std::shared_ptr<Acp2MsgTelephony> MsgTelephony() override {
        std::lock_guard lock(mutex_);
        if (!telephony_ && !shuttingDown_)
            telephony_ = Acp2MsgTelephony::initWithConnection(std::static_pointer_cast<Acp2Connection>(shared_from_this()));
        return telephony_;
    }
    std::shared_ptr<Acp2AppLaunchController> appLaunchController() override {
        std::lock_guard lock(mutex_);
        if (!launcher_ && !shuttingDown_)
            launcher_ = Acp2AppLaunchController::initWithConnection(std::static_pointer_cast<Acp2Connection>(shared_from_this()));
        return launcher_;
    }
    std::shared_ptr<Acp2MsgVeyra> MsgVeyra() override {
        std::lock_guard lock(mutex_);
        if (!veyra_ && !shuttingDown_)
            veyra_ = Acp2MsgVeyra::initWithConnection(std::static_pointer_cast<Acp2Connection>(shared_from_this()));
        return veyra_;
    }
    std::shared_ptr<Acp2MsgNarrio> MsgNarrio() override {
        std::lock_guard lock(mutex_);
        if (!narrio_ && !shuttingDown_)
            narrio_ = Acp2MsgNarrio::initWithConnection(std::static_pointer_cast<Acp2Connection>(shared_from_this()));
        return narrio_;
    }
    std::shared_ptr<Acp2MsgDestinationSharing> MsgDestinationSharing() override {
        std::lock_guard lock(mutex_);
        if (!destinations_ && !shuttingDown_)
            destinations_ =
                Acp2MsgDestinationSharing::initWithConnection(std::static_pointer_cast<Acp2Connection>(shared_from_this()));
        return destinations_;
    }
    std::shared_ptr<Acp2HIDManager> ACP2HIDManager() override {
        std::lock_guard lock(mutex_);
        if (!hid_ && !shuttingDown_ && !failed_)
            hid_ = Acp2HIDManager::initWithConnection(std::static_pointer_cast<Acp2Connection>(shared_from_this()));
        return hid_;
    }
    std::shared_ptr<Acp2NowPlaying> NowPlaying() override {
        std::lock_guard lock(mutex_);
        if (!nowPlaying_ && !shuttingDown_ && !failed_)
            nowPlaying_ = Acp2NowPlaying::initWithConnection(std::static_pointer_cast<Acp2Connection>(shared_from_this()));
        return nowPlaying_;
    }
    std::shared_ptr<Acp2MediaLibrary> MediaLibrary() override {
        std::lock_guard lock(mutex_);
        if (!mediaLibrary_ && !shuttingDown_)
            mediaLibrary_ = Acp2MediaLibrary::initWithConnection(std::static_pointer_cast<Acp2Connection>(shared_from_this()));
        return mediaLibrary_;
    }
    std::shared_ptr<ACPNBXConnection> TransportDaemonConnection() override { return transportDaemon; }
    std::shared_ptr<Acp2PowerUpdates> PowerUpdates() override {
        std::lock_guard lock(mutex_);
        if (!power_ && !shuttingDown_)
            power_ = Acp2PowerUpdates::initWithConnection(std::static_pointer_cast<Acp2Connection>(shared_from_this()));
        return power_;
    }
    std::shared_ptr<Acp2AccessoryPowerManager> accessoryPowerManager() override { return powerManager_; }
    std::shared_ptr<Acp2MsgUSBHostMode> MsgUSBHostMode() override {
        std::lock_guard lock(mutex_);
        if (!usbHostMode_ && !shuttingDown_)
            usbHostMode_ =
                Acp2MsgUSBHostMode::initWithConnection(std::static_pointer_cast<Acp2Connection>(shared_from_this()));
        return usbHostMode_;
    }
    std::shared_ptr<Acp2MsgLocation> MsgLocation() override {
        std::lock_guard lock(mutex_);
        if (!location_ && !shuttingDown_)
            location_ = Acp2MsgLocation::initWithConnection(std::static_pointer_cast<Acp2Connection>(shared_from_this()));
        return location_;
    }
    std::shared_ptr<Acp2MsgBTPairing> MsgBTPairing() override {
        std::lock_guard lock(mutex_);
        if (!pairing_ && !shuttingDown_)
            pairing_ = Acp2MsgBTPairing::initWithConnection(std::static_pointer_cast<Acp2Connection>(shared_from_this()));
        return pairing_;
    }
    std::shared_ptr<Acp2MsgOOBBTPairing> MsgOOBBTPairing() override {
        auto self = std::static_pointer_cast<Acp2Connection>(shared_from_this());
        std::lock_guard lock(mutex_);
        if (!oobPairing_ && !shuttingDown_) oobPairing_ = Acp2MsgOOBBTPairing::initWithConnection(self);
        return oobPairing_;
    }
    std::shared_ptr<Acp2MsgDigitalAudio> MsgDigitalAudio() override {
        auto self = std::static_pointer_cast<Acp2Connection>(shared_from_this());
        std::lock_guard lock(mutex_);
        if (!digitalAudio_ && !shuttingDown_) digitalAudio_ = Acp2MsgDigitalAudio::initWithConnection(self);
        return digitalAudio_;
    }
    std::shared_ptr<Acp2MsgVehicleStatus> MsgVehicleStatus() override {
        auto self = std::static_pointer_cast<Acp2Connection>(shared_from_this());
        std::lock_guard lock(mutex_);
        if (!vehicleStatus_ && !shuttingDown_)
            vehicleStatus_ = Acp2MsgVehicleStatus::initWithConnectionAndVehicleInfoAndVehicleStatus(
                self, info_ ? info_->vehicleInfo() : nullptr, info_ ? info_->vehicleStatus() : nullptr);
        return vehicleStatus_;
    }
    std::shared_ptr<Acp2MsgNavigation> MsgNavigation() override {
        auto self = std::static_pointer_cast<Acp2Connection>(shared_from_this());
        std::lock_guard lock(mutex_);
        if (!navigation_ && !shuttingDown_) navigation_ = Acp2MsgNavigation::initWithConnection(self);
        return navigation_;
    }
    std::shared_ptr<Acp2MsgHelptap> MsgHelptap() override {
        auto self = std::static_pointer_cast<Acp2Connection>(shared_from_this());
        std::lock_guard lock(mutex_);
        if (!helptap_ && !shuttingDown_) helptap_ = Acp2MsgHelptap::initWithConnection(self);
        return helptap_;
    }
    std::shared_ptr<Acp2MsgWifi> MsgWifi() override {
        auto self = std::static_pointer_cast<Acp2Connection>(shared_from_this());
        std::lock_guard lock(mutex_);
        if (!wifi_ && !shuttingDown_) wifi_ = Acp2MsgWifi::initWithConnection(self);
        return wifi_;
    }
    std::shared_ptr<Acp2MsgCamera> MsgCamera() override {
        auto info = IdentificationInfo();
        std::lock_guard lock(mutex_);
        if (!camera_ && !shuttingDown_)
            camera_ = Acp2MsgCamera::initWithConnectionAndCameraComponents(
                std::static_pointer_cast<Acp2Connection>(shared_from_this()), info.get());
        return camera_;
    }
    bool HasActiveMsgBTPairing() override {
        std::lock_guard lock(mutex_);
        return pairing_ != nullptr;
    }

  private:
    TestIdentityConnection(std::shared_ptr<TestIdentityPort> port, uint8_t version)
        : port_(std::move(port)), version_(version) {}

    std::shared_ptr<Acp2IdentificationInfo> existingInfo() {
        std::lock_guard lock(mutex_);
        return info_;
    }

    // What the daemon's connection does on a state change.
    void authChanged() {
        auto self = std::static_pointer_cast<Acp2Connection>(shared_from_this());
        switch (auth_->authState()) {
            case kAcp2AuthStatePassed:
                if (version_ == 2) {
                    if (auto info = IdentificationInfo()) {
                        info->releaseRejectMessage();
                        info->processIdentificationInfoComplete(self);
                    }
                } else if (identState_ == kAcp2IdentStateNotStarted) {
                    sendStartIdentification(self);
                }
                break;
            case kAcp2AuthStateFailed:
                port_->setPortLockout();
                postAccessoryNotSupportedNotification();
                connectionFailed();
                break;
            default: break;
        }
    }

    std::shared_ptr<TestIdentityPort> port_;
    const uint8_t version_;
    std::shared_ptr<Acp2AuthenticationController> auth_;
    std::atomic<int32_t> identState_{kAcp2IdentStateNotStarted};
    std::atomic<bool> failed_{false};
    std::shared_ptr<Acp2IdentificationInfo> info_;
    std::shared_ptr<Acp2MsgTelephony> telephony_;
    std::shared_ptr<Acp2AppLaunchController> launcher_;
    std::shared_ptr<Acp2MsgVeyra> veyra_;
    std::shared_ptr<Acp2MsgNarrio> narrio_;
    std::shared_ptr<Acp2MsgDestinationSharing> destinations_;
    std::shared_ptr<Acp2PowerUpdates> power_;
    std::shared_ptr<Acp2MsgUSBHostMode> usbHostMode_;
    std::shared_ptr<Acp2MsgLocation> location_;
    std::shared_ptr<Acp2MsgBTPairing> pairing_;
    std::shared_ptr<Acp2AccessoryPowerManager> powerManager_ = std::make_shared<Acp2AccessoryPowerManager>();
    std::shared_ptr<Acp2HIDManager> hid_;
    std::shared_ptr<Acp2NowPlaying> nowPlaying_;
    std::shared_ptr<Acp2MediaLibrary> mediaLibrary_;
    std::shared_ptr<Acp2MsgCamera> camera_;
    std::shared_ptr<Acp2MsgHelptap> helptap_;
    std::shared_ptr<Acp2MsgNavigation> navigation_;
    std::shared_ptr<Acp2MsgVehicleStatus> vehicleStatus_;
    std::shared_ptr<Acp2MsgDigitalAudio> digitalAudio_;
    std::shared_ptr<Acp2MsgWifi> wifi_;
    std::shared_ptr<Acp2MsgOOBBTPairing> oobPairing_;
    platform::notify::Center::Token observer_ = 0;
};

// Builders of the accessory's messages.
inline std::shared_ptr<Acp2GroupParam> addGroup(Acp2Message &m, uint16_t id) { return m.allocAndAddGroupWithID(id); }

inline Bytes messageIDs(std::initializer_list<uint16_t> ids) {
    Bytes b;
    for (uint16_t id : ids) {
        b.push_back(static_cast<uint8_t>(id >> 8));
        b.push_back(static_cast<uint8_t>(id));
    }
    return b;
}

// A declaration that passes on a USB port with the accessory in device role:
// every required parameter, a USB-device transport component, English.
inline std::shared_ptr<Acp2Message> goodDeclaration(Bytes sent = {}, Bytes rcvd = {}) {
    auto m = Acp2Message::createMsgWithID(kAcp2MsgIdentificationInfo);
    m->createParamWithIDAndQFString(0, "Test Accessory");
    m->createParamWithIDAndQFString(1, "TA-1");
    m->createParamWithIDAndQFString(2, "Corvel Test");
    m->createParamWithIDAndQFString(3, "SN0001");
    m->createParamWithIDAndQFString(4, "1.0");
    m->createParamWithIDAndQFString(5, "1.0");
    m->createParamWithIDAndQFData(6, std::move(sent));
    m->createParamWithIDAndQFData(7, std::move(rcvd));
    m->createParamWithIDAndDataU8(8, 0);
    m->createParamWithIDAndDataU16(9, 100);
    m->createParamWithIDAndQFString(12, "en");
    m->createParamWithIDAndQFString(13, "en");
    auto usb = m->allocAndAddGroupWithID(15);
    usb->allocAndAddParamIDWithU16Data(0, 1);
    usb->allocAndAddParamIDWithQFString(1, "USB");
    usb->allocAndAddParamID(2);
    return m;
}

// A built group as the accessory sends it: encoded and parsed back, so its
// sub-parameters hold bytes as received ones do; null when it does not parse.
inline std::shared_ptr<Acp2GroupParam> receivedGroup(const Acp2GroupParam &built) {
    Bytes wire(built.getRawGroupParamLength());
    built.generateRawGroupParamBuffer(wire.data());
    const auto body = static_cast<uint16_t>(wire.size() - 4);
    auto group = Acp2GroupParam::createWithGroupIDLen(built.getGroupID(), body);
    uint16_t used = 0;
    if (body > 0 && group->parseGroupParams(wire.data() + 4, body, body, &used) != 0) return nullptr;
    return group;
}

// A Bluetooth transport component named "Accessory Bluetooth" with that
// address, read from its group as it arrives; null when it does not read.
inline std::shared_ptr<Acp2TransportComponent> bluetoothComponent(uint16_t componentID,
                                                                  std::span<const uint8_t> address) {
    auto component = std::make_shared<Acp2TransportComponent>(kAcp2TransportTypeBluetooth);
    auto g = Acp2GroupParam::allocGroupParamID(0);
    g->allocAndAddParamIDWithU16Data(0, componentID);
    g->allocAndAddParamIDWithQFString(1, "Accessory Bluetooth");
    g->allocAndAddParamID(2);
    g->allocAndAddParamIDWithQFData(3, Bytes(address.begin(), address.end()));
    auto parsed = receivedGroup(*g);
    return parsed && Acp2FillComponentFromGroup(*component, *parsed) == 0 ? component : nullptr;
}

}  // namespace accessory::testing
