// The connection's side of identification and authentication: its
// identification information and authentication, the gates' answers, the
// identification gate's feature checks, what follows authentication state
// changes, the accessory-unsupported alert and the device-state observers.

#include <chrono>
#include <mutex>
#include <utility>

#include "accessory/features/accessory_description.h"
#include "accessory/features/bt_pairing.h"
#include "accessory/features/drivlo_status.h"
#include "accessory/features/hid_manager.h"
#include "accessory/features/camera.h"
#include "accessory/features/digital_audio.h"
#include "accessory/features/location.h"
#include "accessory/features/navigation.h"
#include "accessory/features/oob_pairing.h"
#include "accessory/features/power.h"
#include "accessory/features/usb_host_mode.h"
#include "accessory/features/vehicle_status.h"
#include "accessory/identity/app_launch_controller.h"
#include "accessory/identity/authentication_controller.h"
#include "accessory/identity/device_notifications.h"
#include "accessory/identity/ea_manager.h"
#include "accessory/identity/ea_session.h"
#include "accessory/identity/identification.h"
#include "accessory/identity/identification_info.h"
#include "accessory/identity/system_status.h"
#include "accessory/link/link.h"
#include "accessory/link/time_sync.h"
#include "accessory/session/acp2_platform.h"
#include "accessory/session/connection_impl.h"
#include "accessory/session/logging.h"
#include "accessory/session/port_impl.h"
#include "accessory/session/preferences.h"
#include "platform/accauth/accauth.h"
#include "platform/base/assert.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/log/log.h"

namespace accessory {
namespace {

using platform::log::Level;
namespace notify = platform::notify;

// The identification gate: each feature's check of the declaration, ORed.
// A feature adds its check here as it lands (app launch, app protocols and
// HID come with their features).
using Acp2IdentificationCheck = uint32_t (*)(const std::shared_ptr<Acp2Connection> &connection,
                                             Acp2IdentificationInfo &info);
constexpr Acp2IdentificationCheck kIdentificationChecks[] = {
    checkNotificationsIdentification,
    checkEAIdentification,
    checkAppLaunchIdentification,
    checkHIDManagerIdentification,
    checkHIDManagerOptionalIdentification,
    checkCameraComponentIdentification,
};

// The device fact that says the device takes a camera adapter.
constexpr const char *kAcp2CameraAdapterCapability = "CameraAdapterCapability";

double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// --- Identification information and authentication ---

std::shared_ptr<Acp2IdentificationInfo> Acp2ConnectionImpl::existingIdentificationInfo() const {
    std::lock_guard lock(sessionMutex_);
    return _IdentificationInfo;
}

std::shared_ptr<Acp2IdentificationInfo> Acp2ConnectionImpl::IdentificationInfo() {
    if (auto info = existingIdentificationInfo()) return info;
    if (_shuttingDown || _failed) return nullptr;
    auto self = std::static_pointer_cast<Acp2Connection>(shared_from_this());
    _serializeQ->sync([&] {
        if (_shuttingDown || _failed) return;
        std::lock_guard lock(sessionMutex_);
        if (!_IdentificationInfo) _IdentificationInfo = std::make_shared<Acp2IdentificationInfo>(self);
    });
    return existingIdentificationInfo();
}

void Acp2ConnectionImpl::ClearIdentificationInfo() {
    if (_shuttingDown || _failed || !existingIdentificationInfo()) return;
    _serializeQ->sync([&] {
        if (_shuttingDown || _failed) return;
        std::shared_ptr<Acp2IdentificationInfo> info;
        {
            std::lock_guard lock(sessionMutex_);
            info = std::exchange(_IdentificationInfo, nullptr);
        }
        if (info) info->shuttingDown();
    });
}

std::shared_ptr<Acp2AuthenticationController> Acp2ConnectionImpl::AuthStatus() {
    std::lock_guard lock(sessionMutex_);
    return _authStatus;
}

int32_t Acp2ConnectionImpl::authenticationState() {
    auto auth = AuthStatus();
    return auth ? auth->authState() : 0;
}

bool Acp2ConnectionImpl::isMessageSentByAccessory(uint16_t msgID) {
    auto info = existingIdentificationInfo();
    return info && info->messagesSentByAccessorySet().count(msgID) > 0;
}

bool Acp2ConnectionImpl::isMessageRcvdByAccessory(uint16_t msgID) {
    auto info = existingIdentificationInfo();
    return info && info->messagesRcvdByAccessorySet().count(msgID) > 0;
}

std::shared_ptr<Acp2Port> Acp2ConnectionImpl::port() const { return _port.lock(); }

std::shared_ptr<ACPNBXConnection> Acp2ConnectionImpl::TransportDaemonConnection() {
    return Acp2PortImpl::transportDaemonConnection();
}

// --- The identification gate ---

uint32_t Acp2ConnectionImpl::checkIdentificationInfo(Acp2IdentificationInfo &info) {
    auto self = std::static_pointer_cast<Acp2Connection>(shared_from_this());
    uint32_t status = 0;
    for (Acp2IdentificationCheck check : kIdentificationChecks) status |= check(self, info);
    if (status != 0)
        platform::log::syslog(platform::log::kPriorityError, "%s:%d: IdentificationInfo needs to be rejected. Status : %d",
                              "Acp2Connection.m", __LINE__, status);
    return status;
}

// The start hooks of the features, in their order, join here as they land.
void Acp2ConnectionImpl::startFeaturesAfterIdentification() {
    auto self = shared_from_this();
    startPowerUpdatesIfSupported(self);
    startHIDManagerIfSupported(self);
    startMsgVehicleStatusIfSupported(self);
    Acp2InstallAccessoryDescriptionAdditions();
    static std::once_flag listStep;
    std::call_once(listStep, [] {
        Acp2EAManager::sharedManager().setConnectionListStep([](std::function<void(size_t)> step) {
            ConnectionListPerformAsync([step = std::move(step)](ConnectionList &list) { step(list.size()); });
        });
    });
    Acp2EAManager::sharedManager().attachAccessory(self);
    startMsgCameraIfSupported(self);
    startMsgDigitalAudioIfSupported(self);
    startMsgOOBBTPairingIfSupported(self);
    if (auto navigation = MsgNavigation()) navigation->notifyNavigationAccessoryClientsOfStateChange();
    startMsgLocationIfSupported(self);
    startMsgUSBHostModeIfSupported(self);
    startDrivloStatusNotificationIfSupported(self);
    startMsgBTPairingIfSupported(self);
}

// --- Feature questions ---

bool Acp2ConnectionImpl::isDrivloSupported() {
    auto info = existingIdentificationInfo();
    if (!info || !info->transportComponents()) return false;
    for (const auto &[id, c] : *info->transportComponents()) {
        if (c->isDrivlo()) {
            Acp2LogDebug(kAcp2LogCategoryCore, "%s:%d accessory supports Drivlo\n", __func__, __LINE__);
            return true;
        }
        if (c->transportType() == kAcp2TransportTypeUSBHost && c->hasNCMInterface()) {
            Acp2LogDebug(kAcp2LogCategoryCore, "%s:%d accessory has NCM interface over USB, it supports Drivlo\n",
                         __func__, __LINE__);
            return true;
        }
    }
    return false;
}

bool Acp2ConnectionImpl::isDrivloSupportedOverUSB() {
    auto info = existingIdentificationInfo();
    if (!info || !info->transportComponents()) return false;
    for (const auto &[id, c] : *info->transportComponents())
        if (c->transportType() == kAcp2TransportTypeUSBHost && (c->isDrivlo() || c->hasNCMInterface())) return true;
    return false;
}

bool Acp2ConnectionImpl::isDrivloSupportedOverWiFi() {
    auto info = existingIdentificationInfo();
    auto c = info ? info->findFirstTransportComponentWithType(kAcp2TransportTypeDrivlo) : nullptr;
    return c && c->isDrivlo();
}

bool Acp2ConnectionImpl::shouldRequestUserAuthorization() {
    auto p = Port();
    return p && !p->IsWireless() && !isDrivloSupported();
}

bool Acp2ConnectionImpl::IsSupportedUSBHostMode() {
    auto auth = AuthStatus();
    if (!auth || auth->authState() != kAcp2AuthStatePassed) return false;
    const std::optional<platform::Bytes> caps = auth->pkAuthCaps();
    return caps && (platform::accauth::capabilitiesMarkMakerAccessory(*caps) ||
                    platform::accauth::capabilitiesMarkMakerModule(*caps));
}

bool Acp2ConnectionImpl::IsSupportedSNK() {
    return platform::devicefacts::boolAnswer(kAcp2CameraAdapterCapability).value_or(false);
}

bool Acp2ConnectionImpl::IsCameraFeatureSupported() {
    return Acp2GetPreferenceBool(kAcp2LinkPreferencesDomain, "BurrlinSupported");
}

// --- Authentication state changes ---

void Acp2ConnectionImpl::observeAuthenticationState() {
    auto auth = AuthStatus();
    if (!auth) return;
    std::lock_guard lock(sessionMutex_);
    if (authObserver_) return;
    std::weak_ptr<Acp2ConnectionImpl> weak = std::static_pointer_cast<Acp2ConnectionImpl>(shared_from_this());
    authObserver_ = notify::Center::defaultCenter().addObserver(
        std::string(kAcp2AuthenticationStateChangeNotification), auth.get(), nullptr,
        [weak](const notify::Notification &note) {
            if (auto self = weak.lock()) self->processAuthChangeNotification(note);
        },
        this);
}

void Acp2ConnectionImpl::observeHoldSwitch() {
    std::lock_guard lock(sessionMutex_);
    if (holdSwitchObserver_) return;
    std::weak_ptr<Acp2ConnectionImpl> weak = std::static_pointer_cast<Acp2ConnectionImpl>(shared_from_this());
    holdSwitchObserver_ = notify::Center::defaultCenter().addObserver(
        std::string(kAcp2SystemStatusHoldSwitchStateChange), nullptr, nullptr,
        [weak](const notify::Notification &) {
            if (auto self = weak.lock()) self->_shouldPostNoAppAlertIfHoldSwitchOff();
        },
        this);
}

void Acp2ConnectionImpl::stopObserving() {
    notify::Center::Token token, holdSwitch;
    {
        std::lock_guard lock(sessionMutex_);
        token = std::exchange(authObserver_, 0);
        holdSwitch = std::exchange(holdSwitchObserver_, 0);
    }
    if (token) notify::Center::defaultCenter().removeObserver(token);
    if (holdSwitch) notify::Center::defaultCenter().removeObserver(holdSwitch);
}

void Acp2ConnectionImpl::processAuthChangeNotification(const notify::Notification &note) {
    if (note.name != kAcp2AuthenticationStateChangeNotification) return;
    auto auth = AuthStatus();
    if (!auth) return;
    auto self = std::static_pointer_cast<Acp2Connection>(shared_from_this());
    switch (auth->authState()) {
        case kAcp2AuthStateCertRequested: _authStartedTime = nowSeconds(); break;
        case kAcp2AuthStatePassed:
            _authSucceededTime = nowSeconds();
            if (_ControlSessionVersion == 2) {
                if (auto info = IdentificationInfo()) {
                    info->releaseRejectMessage();
                    info->processIdentificationInfoComplete(self);
                }
                Acp2SystemStatus::sharedInstance().clearRegisteredComponentsForConnectionID(_connectionID);
            } else if (_identificationState == kAcp2IdentificationStateInitial) {
                sendStartIdentification(self);
            }
            break;
        case kAcp2AuthStateFailed:
            if (auto p = Port()) p->setPortLockout();
            postAccessoryNotSupportedNotification();
            connectionFailed();
            break;
        case -1: connectionFailed(); break;
        default: break;
    }
}

// --- Identified ---

void Acp2ConnectionImpl::SetupSessionsAfterIdentification() {
    _failed = false;
    auto port = Port();
    Acp2Link_st *link = Acp2Link();
    if (!port || !link) {
        Acp2CoreLog(Level::Error, "%s:%d SetupSessionsAfterIdentification: No port or Acp2Link handler!\n", __func__,
                    __LINE__);
        return;
    }
    for (const char *kind : {"Control", "Buffer", "EA"}) {
        const int32_t type = std::string(kind) == "Control" ? 0 : std::string(kind) == "Buffer" ? 1 : 2;
        if (uint8_t id = sessionIDForServiceType(type))
            Acp2CoreLog(Level::Default, "%s:%d %s session id=%d\n", __func__, __LINE__, kind, static_cast<int>(id));
    }
    PLATFORM_ASSERT(ControlSession() != nullptr);
    constexpr uint32_t both = kAcp2LinkCommandBitTimeSyncRequest | kAcp2LinkCommandBitTimeSyncResponse;
    if ((link->linkCommands & both) == both) {
        // Link state belongs to the port's main queue.
        std::weak_ptr<Acp2PortImpl> weakPort = port;
        port->MainQ()->async([weakPort] {
            auto p = weakPort.lock();
            if (p && !p->ShuttingDown() && p->Acp2Link()) Acp2TimeSyncStart(p->Acp2Link());
        });
    }
}

void Acp2ConnectionImpl::registerForSystemNotifications() {
    std::weak_ptr<Acp2ConnectionImpl> weak = std::static_pointer_cast<Acp2ConnectionImpl>(shared_from_this());
    auto &center = notify::Center::defaultCenter();
    std::lock_guard lock(sessionMutex_);
    if (!nameObserver_)
        nameObserver_ = center.addObserver(
            std::string("Acp2DeviceStateChange_DeviceName"), nullptr, nullptr,
            [weak](const notify::Notification &note) {
                auto self = weak.lock();
                if (!self) return;
                if (note.name != "Acp2DeviceStateChange_DeviceName") {
                    platform::log::syslog(platform::log::kPriorityError,
                                          "processDeviceStateNotification: Unknown notification received: %s\n", note.name);
                    return;
                }
                sendDeviceStateNotification(self, 0, Acp2SystemStatus::GetDeviceName());
            },
            this);
    if (!timeObserver_)
        timeObserver_ = center.addObserver(
            std::string("Acp2DeviceStateChange_DeviceTime"), nullptr, nullptr,
            [weak](const notify::Notification &note) {
                auto self = weak.lock();
                if (!self) return;
                if (note.name != "Acp2DeviceStateChange_DeviceTime") {
                    platform::log::syslog(platform::log::kPriorityError,
                                          "processDeviceTimeNotification: Unknown notification received: %s\n", note.name);
                    return;
                }
                sendDeviceTimeUpdate(self);
            },
            this);
}

void Acp2ConnectionImpl::unregisterForSystemNotifications() {
    notify::Center::Token name, time;
    {
        std::lock_guard lock(sessionMutex_);
        name = std::exchange(nameObserver_, 0);
        time = std::exchange(timeObserver_, 0);
    }
    if (name) notify::Center::defaultCenter().removeObserver(name);
    if (time) notify::Center::defaultCenter().removeObserver(time);
}

// --- The accessory-unsupported alert ---

void Acp2ConnectionImpl::postNoAppForAccessoryAlertWithCallback(std::function<void(uint32_t response)> callback) {
    if (Acp2SystemStatus::sharedInstance().IsHoldSwitchOn()) {
        // Nobody would see it on the lock screen: it waits for the unlock.
        std::lock_guard lock(alertMutex_);
        _callbackForNoAppForAccessory = std::move(callback);
        _findAppForAccessoryAlertDelayedForLockScreen = true;
        Acp2CoreLog(Level::Default, "%s:%d find-app alert for connectionID=%u held back while the device is locked",
                    __func__, __LINE__, _connectionID);
        return;
    }
    auto info = existingIdentificationInfo();
    platform::alert::AlertContent content;
    content.header = localizedFrameworkString("FIND_APP_FOR_ACCESSORY_TITLE");
    // The message is a format of the accessory's name.
    content.message =
        Acp2FormatLocalized(localizedFrameworkString("FIND_APP_FOR_ACCESSORY_MSG"), {info ? info->accName() : ""});
    content.defaultButton = localizedFrameworkString("IGNORE_STRING");
    content.alternateButton = localizedFrameworkString("FIND_APP_STORE_STRING");
    content.topMost = true;
    std::lock_guard lock(alertMutex_);
    _findAppForAccessoryAlertDelayedForLockScreen = false;
    _callbackForNoAppForAccessory = nullptr;
    Acp2PostAlert::Acp2TearDownAccessoryNotification(&_noAppForAccessoryAlert);
    platform::Error error;
    _noAppForAccessoryAlert = platform::alert::UserAlert::post(content, &error);
    if (!_noAppForAccessoryAlert) {
        Acp2CoreLog(Level::Error, "could not create the alert %@: %@", platform::alert::alertContentToValue(content),
                    error);
        return;
    }
    _noAppForAccessoryAlert->setResponseHandler(MainQueue(), [callback](platform::alert::Response r) {
        if (callback && r != platform::alert::kResponseCancel) callback(r);
    });
}

void Acp2ConnectionImpl::tearDownFindAppForAccessoryAlert() {
    std::lock_guard lock(alertMutex_);
    // One held back is on the manager's list too.
    if (!_noAppForAccessoryAlert && !_findAppForAccessoryAlertDelayedForLockScreen) return;
    Acp2EAManager::removeConnectionFromAlertList(shared_from_this());
    Acp2PostAlert::Acp2TearDownAccessoryNotification(&_noAppForAccessoryAlert);
    _findAppForAccessoryAlertDelayedForLockScreen = false;
    _callbackForNoAppForAccessory = nullptr;
}

void Acp2ConnectionImpl::_shouldPostNoAppAlertIfHoldSwitchOff() {
    if (ShuttingDown() || Acp2SystemStatus::sharedInstance().IsHoldSwitchOn()) return;
    std::function<void(uint32_t)> callback;
    {
        std::lock_guard lock(alertMutex_);
        if (!_findAppForAccessoryAlertDelayedForLockScreen) return;
        _findAppForAccessoryAlertDelayedForLockScreen = false;
        callback = std::exchange(_callbackForNoAppForAccessory, nullptr);
    }
    postNoAppForAccessoryAlertWithCallback(std::move(callback));
}

bool Acp2ConnectionImpl::findAppForAccessoryAlertDelayedForLockScreen() {
    std::lock_guard lock(alertMutex_);
    return _findAppForAccessoryAlertDelayedForLockScreen;
}

void Acp2ConnectionImpl::postAccessoryNotSupportedNotification() {
    std::lock_guard lock(alertMutex_);
    Acp2PostAlert::
        Acp2NotificationPostAccessoryNotificationForMsgForDefaultButtonWithAlternateButtonForNotificationWithCallbackAndTimeout(
            Acp2PostAlert::getStringForDeviceContext("ACCESSORY_UNSUPPORTED_BY"), std::nullopt,
            std::string("OKAY_STRING"), std::nullopt, &_accessoryNotSupportedAlert, [](platform::alert::Response) {},
            0);
}

}  // namespace accessory
