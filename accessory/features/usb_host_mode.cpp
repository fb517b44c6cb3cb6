#include "accessory/features/usb_host_mode.h"

#include <array>
#include <optional>
#include <atomic>
#include <string_view>

#include "accessory/identity/identification_info.h"
#include "accessory/identity/identification_verdicts.h"
#include "accessory/session/logging.h"
#include "platform/devreg/accessory_port.h"

namespace accessory {
namespace {

namespace devreg = platform::devreg;
using platform::Value;

constexpr int kStatusNoFeature = 19;

std::atomic<int> gCableType{kUSBCableDetached};

bool hostSide(int cable, bool usb3Counts) {
    return cable == kUSBCableUSBHost || cable == kUSBCableUSBHostAltConfig ||
           (usb3Counts && (cable == kUSBCableUSB3Host || cable == kUSBCableUSB3HostAltConfig));
}
bool deviceSide(int cable, bool usb3Counts) {
    return cable == kUSBCableUSBDevice || cable == kUSBCableUSBDeviceNeedsAuthentication ||
           (usb3Counts && (cable == kUSBCableUSB3Device || cable == kUSBCableUSB3DeviceNeedsAuthentication));
}

devreg::io_service_t primaryPortManager() {
    Value matching = devreg::IOServiceMatching(devreg::kAccessoryPortManagerClass);
    matching.set(devreg::kAccPortPortNumber, Value(1));
    return devreg::IOServiceGetMatchingService(devreg::kIOMasterPortDefault, matching);
}

// The connect type, or nothing when it cannot be read.
std::optional<int32_t> readConnectType(devreg::io_service_t service) {
    if (!service) return std::nullopt;
    Value v = devreg::IORegistryEntryCreateCFProperty(service, devreg::kAccPortUSBConnectType);
    if (!v.isNumber()) return std::nullopt;
    const int64_t n = v.intValue(-1);
    if (n < 0 || n > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(n);
}

void note(std::string_view fmt, auto... args) { Acp2Log(kAcp2LogCategoryPower, "#green", fmt, args...); }

std::shared_ptr<Acp2Connection> connectionOf(Acp2Session *session) {
    return session ? session->getAcp2Connection() : nullptr;
}

}  // namespace

USBCableType_t GetUSBCableType() {
    static constexpr std::array<std::string_view, 9> kNames = {
        "Detached",         "USBHost",       "USBHostAltConfig",           "USBDevice", "USBDeviceNeedsAuthentication",
        "USB3Host",         "USB3HostAltConfig", "USB3Device",             "USB3DeviceNeedsAuthentication"};
    devreg::io_registry_entry_t root = devreg::IORegistryGetRootEntry(devreg::kIOMasterPortDefault);
    Value v = devreg::IORegistryEntrySearchCFProperty(root, devreg::kIOServicePlane, devreg::kUSBCableTypeProperty,
                                                      devreg::kIORegistryIterateRecursively);
    if (root) devreg::IOObjectRelease(root);
    if (const std::string *s = v.asString())
        for (size_t i = 0; i < kNames.size(); ++i)
            if (*s == kNames[i]) gCableType = static_cast<int>(i);
    return static_cast<USBCableType_t>(gCableType.load());
}

int SetUSBHostMode(bool enter, bool alternate) {
    const int mode = !enter ? 0 : alternate ? 3 : 2;
    devreg::io_service_t service = primaryPortManager();
    if (!service) {
        Acp2LogError(kAcp2LogCategoryPower, "#red", "SetUSBHostMode: no accessory-port manager for port 1 (mode %d)\n", mode);
        return static_cast<int>(devreg::kIOReturnNotFound);
    }
    devreg::io_connect_t connect = 0;
    devreg::IOReturn status = devreg::IOServiceOpen(service, 0, &connect);
    if (status == devreg::kIOReturnSuccess) {
        status = devreg::IORegistryEntrySetCFProperty(service, devreg::kAccPortUSBMode, Value(int64_t{mode}));
        devreg::IOServiceClose(connect);
    }
    devreg::IOObjectRelease(service);
    if (status != devreg::kIOReturnSuccess)
        Acp2LogError(kAcp2LogCategoryPower, "#red", "SetUSBHostMode: mode %d not set: %08X\n", mode, static_cast<uint32_t>(status));
    return status == devreg::kIOReturnSuccess ? 0 : static_cast<int>(status);
}

std::shared_ptr<Acp2MsgUSBHostMode> Acp2MsgUSBHostMode::initWithConnection(std::shared_ptr<Acp2Connection> connection) {
    auto object = std::make_shared<Acp2MsgUSBHostMode>(Private{}, std::move(connection));
    object->queue_->sync([&] { object->start(); });
    return object;
}

Acp2MsgUSBHostMode::Acp2MsgUSBHostMode(Private, std::shared_ptr<Acp2Connection> connection)
    : queue_(platform::dispatch::Queue::createSerial("com.ovrin.accylinkd.usbHostModeQ")),
      _pkConnection(std::move(connection)) {}

Acp2MsgUSBHostMode::~Acp2MsgUSBHostMode() { release(); }

// On queue_. Every callback holds the object weakly: one that fires after
// it is gone finds nothing.
void Acp2MsgUSBHostMode::start() {
    port_ = devreg::IONotificationPortCreate(devreg::kIOMasterPortDefault);
    if (!port_) return;
    devreg::IONotificationPortSetDispatchQueue(port_, queue_);
    std::weak_ptr<Acp2MsgUSBHostMode> weak = weak_from_this();
    auto watch = [&](const char *cls, const char *type, std::function<void(Acp2MsgUSBHostMode &, devreg::io_iterator_t)> f) {
        devreg::io_iterator_t it = 0;
        const devreg::IOReturn status = devreg::IOServiceAddMatchingNotification(
            port_, type, devreg::IOServiceMatching(cls),
            [weak, f](devreg::io_iterator_t i) {
                if (auto self = weak.lock()) f(*self, i);
            },
            &it);
        if (status != devreg::kIOReturnSuccess) {
            Acp2LogError(kAcp2LogCategoryPower, "#red", "%s watch of %s failed: %08X\n", type, cls, static_cast<uint32_t>(status));
            return;
        }
        iterators_.push_back(it);
        f(*this, it);
    };
    // The resources entry: its publication (now, when drained) evaluates the role once.
    watch(devreg::kIOResourcesClass, devreg::kIOPublishNotification, [](Acp2MsgUSBHostMode &self, devreg::io_iterator_t i) {
        bool any = false;
        while (devreg::io_object_t o = devreg::IOIteratorNext(i)) {
            devreg::IOObjectRelease(o);
            any = true;
        }
        if (any) self.queue_->async([weak = self.weak_from_this()] {
            if (auto s = weak.lock()) s->handleUSBConnectChange();
        });
    });
    watch(devreg::kUSB30RemovablePortClass, devreg::kIOPublishNotification,
          [](Acp2MsgUSBHostMode &self, devreg::io_iterator_t i) { self.removablePortsMatched(i); });
    watch(devreg::kUSB30RemovablePortClass, devreg::kIOTerminatedNotification,
          [](Acp2MsgUSBHostMode &self, devreg::io_iterator_t i) { self.removablePortsTerminated(i); });
    watch(devreg::kUSBCardReaderClass, devreg::kIOPublishNotification,
          [](Acp2MsgUSBHostMode &self, devreg::io_iterator_t i) { self.cardReadersMatched(i); });
    watch(devreg::kUSBCardReaderClass, devreg::kIOTerminatedNotification,
          [](Acp2MsgUSBHostMode &self, devreg::io_iterator_t i) { self.cardReadersTerminated(i); });

    _ioAccService = primaryPortManager();
    if (!_ioAccService) {
        Acp2LogError(kAcp2LogCategoryPower, "#red", "%s ERROR: Primary port ioService = NULL !\n", __func__);
        return;
    }
    if (auto type = readConnectType(_ioAccService)) _ioAccUsbConnType = *type;
    else
        Acp2LogError(kAcp2LogCategoryPower, "#red", "%s ERROR: Get USB connect type error !\n", __func__);
    const devreg::IOReturn status = devreg::IOServiceAddInterestNotification(
        port_, _ioAccService, devreg::kIOGeneralInterest,
        [weak](devreg::io_service_t, uint32_t message, intptr_t) {
            if (auto self = weak.lock()) self->accessoryPortInterest(message);
        },
        &_ioAccNotification);
    if (status != devreg::kIOReturnSuccess)
        Acp2LogError(kAcp2LogCategoryPower, "#red", "%s ERROR: accessory-port manager interest failed: %08X\n", __func__, static_cast<uint32_t>(status));
}

void Acp2MsgUSBHostMode::release() {
    if (port_) devreg::IONotificationPortDestroy(port_);
    port_.reset();
    for (devreg::io_object_t *o : {&_ioAccService, &_ioUSBCardReaderService, &removablePort_, &_ioAccNotification,
                                   &_ioUSBCardReaderNotification, &removablePortNotification_}) {
        if (*o) devreg::IOObjectRelease(*o);
        *o = 0;
    }
    for (devreg::io_object_t o : iterators_) devreg::IOObjectRelease(o);
    iterators_.clear();
}

void Acp2MsgUSBHostMode::shuttingDown() {
    queue_->sync([this] {
        shutDown_ = true;
        release();
        _pkConnection.reset();
    });
}

int32_t Acp2MsgUSBHostMode::connectType() {
    int32_t t = -1;
    queue_->sync([&] { t = _ioAccUsbConnType; });
    return t;
}

void Acp2MsgUSBHostMode::setFaultState(uint16_t fault, bool flag) {
    queue_->sync([&] { _usbFaultStates[fault] = flag; });
}

bool Acp2MsgUSBHostMode::getFaultState(uint16_t fault) {
    bool v = false;
    queue_->sync([&] {
        auto it = _usbFaultStates.find(fault);
        v = it != _usbFaultStates.end() && it->second;
    });
    return v;
}

void Acp2MsgUSBHostMode::addFaultNotification(uint16_t fault) {
    queue_->sync([&] { _requestedUSBFaultNotifications[fault] = true; });
}

int Acp2MsgUSBHostMode::startUSBHostMode() {
    int result = 0;
    bool enter = false;
    queue_->sync([&] {
        auto type = readConnectType(_ioAccService);
        if (!type) {
            Acp2LogError(kAcp2LogCategoryPower, "#red", "%s ERROR: Get USB connect type error:%02X !\n", __func__, kAcp2USBConnectTypeUnreadable);
            result = kAcp2USBConnectTypeUnreadable;
            return;
        }
        _ioAccUsbConnType = *type;
        if (usbHostModeFromConnectType(*type)) result = sendOnQueue();
        else
            enter = true;
    });
    // The role changes later, through the manager's message.
    return enter ? SetUSBHostMode(true, false) : result;
}

int Acp2MsgUSBHostMode::stopUSBHostMode() {
    int result = 0;
    bool leave = false;
    queue_->sync([&] {
        auto type = readConnectType(_ioAccService);
        if (!type) {
            Acp2LogError(kAcp2LogCategoryPower, "#red", "%s ERROR: Get USB connect type error:%02X !\n", __func__, kAcp2USBConnectTypeUnreadable);
            result = kAcp2USBConnectTypeUnreadable;
            return;
        }
        _ioAccUsbConnType = *type;
        if (usbHostModeFromConnectType(*type)) leave = true;
        else
            result = sendOnQueue();
    });
    return leave ? SetUSBHostMode(false, false) : result;
}

int Acp2MsgUSBHostMode::sendUSBModeNotification() {
    int result = 0;
    queue_->sync([&] { result = sendOnQueue(); });
    return result;
}

// On queue_.
int Acp2MsgUSBHostMode::sendOnQueue() {
    auto connection = _pkConnection;
    auto session = connection && !connection->ShuttingDown() ? connection->ControlSession() : nullptr;
    if (!session) return kStatusNoFeature;
    Acp2Message message(kAcp2MsgUSBHostModeNotification);
    message.createParamWithID(usbHostModeFromConnectType(_ioAccUsbConnType) ? 1 : 0);
    for (const auto &[fault, requested] : _requestedUSBFaultNotifications) {
        auto it = _usbFaultStates.find(fault);
        if (requested && it != _usbFaultStates.end() && it->second) message.createParamWithID(fault);
    }
    _usbFaultStatesSent = _usbFaultStates;
    return session->transmitAcp2Msg(&message);
}

// On queue_: the manager's own report of a role change.
void Acp2MsgUSBHostMode::accessoryPortInterest(uint32_t message) {
    if (message != devreg::kAccPortMessageUSBConnectChanged || shutDown_) return;
    auto type = readConnectType(_ioAccService);
    if (!type) {
        Acp2LogError(kAcp2LogCategoryPower, "#red", "%s ERROR: Unable to get USB mode, status:%02X !\n", __func__, kAcp2USBConnectTypeUnreadable);
        return;
    }
    const bool oldHost = usbHostModeFromConnectType(_ioAccUsbConnType);
    const bool newHost = usbHostModeFromConnectType(*type);
    const int cable = GetUSBCableType();
    if (oldHost == newHost || cable == kUSBCableDetached) return;
    if ((newHost && deviceSide(cable, true)) || (!newHost && hostSide(cable, true))) {
        _ioAccUsbConnType = *type;
        sendOnQueue();
    }
}

// On queue_: the registry's side; USB 3.0 cables count only while the
// removable port is active.
void Acp2MsgUSBHostMode::handleUSBConnectChange() {
    if (shutDown_ || !_ioAccService) return;
    auto type = readConnectType(_ioAccService);
    if (!type) {
        Acp2LogError(kAcp2LogCategoryPower, "#red", "%s ERROR: Unable to get USB mode !\n", __func__);
        return;
    }
    const bool newHost = usbHostModeFromConnectType(*type);
    if (usbHostModeFromConnectType(_ioAccUsbConnType) == newHost) return;
    const int cable = GetUSBCableType();
    if (cable == kUSBCableDetached) return;
    if ((newHost && deviceSide(cable, removablePortActive_)) || (!newHost && hostSide(cable, removablePortActive_))) {
        _ioAccUsbConnType = *type;
        sendOnQueue();
    }
}

void Acp2MsgUSBHostMode::removablePortsMatched(devreg::io_iterator_t iterator) {
    std::weak_ptr<Acp2MsgUSBHostMode> weak = weak_from_this();
    while (devreg::io_service_t service = devreg::IOIteratorNext(iterator)) {
        if (removablePort_) {
            devreg::IOObjectRelease(service);
            continue;
        }
        removablePort_ = service;
        devreg::IOServiceAddInterestNotification(
            port_, service, devreg::kIOGeneralInterest,
            [weak](devreg::io_service_t, uint32_t message, intptr_t) {
                auto self = weak.lock();
                if (!self) return;
                if (message == devreg::kUSB30RemovablePortMessageActive) self->removablePortActive_ = true;
                else if (message == devreg::kUSB30RemovablePortMessageInactive) self->removablePortActive_ = false;
                else
                    return;
                self->handleUSBConnectChange();
            },
            &removablePortNotification_);
        handleUSBConnectChange();
    }
}

void Acp2MsgUSBHostMode::removablePortsTerminated(devreg::io_iterator_t iterator) {
    while (devreg::io_service_t service = devreg::IOIteratorNext(iterator)) {
        if (removablePort_ && devreg::IOObjectIsEqualTo(service, removablePort_)) {
            devreg::IOObjectRelease(removablePort_);
            removablePort_ = 0;
            if (removablePortNotification_) devreg::IOObjectRelease(removablePortNotification_);
            removablePortNotification_ = 0;
            removablePortActive_ = false;
        }
        devreg::IOObjectRelease(service);
    }
}

void Acp2MsgUSBHostMode::cardReadersMatched(devreg::io_iterator_t iterator) {
    std::weak_ptr<Acp2MsgUSBHostMode> weak = weak_from_this();
    while (devreg::io_service_t service = devreg::IOIteratorNext(iterator)) {
        if (_ioUSBCardReaderService) {
            note("%s card reader already tracked\n", __func__);
            devreg::IOObjectRelease(service);
            continue;
        }
        _ioUSBCardReaderService = service;
        devreg::IOServiceAddInterestNotification(
            port_, service, devreg::kIOGeneralInterest,
            [weak](devreg::io_service_t s, uint32_t message, intptr_t) {
                auto self = weak.lock();
                if (self && message == devreg::kUSBCardReaderMessagePropertyChanged) self->checkUSBCardReaderProperty(s);
            },
            &_ioUSBCardReaderNotification);
    }
}

void Acp2MsgUSBHostMode::cardReadersTerminated(devreg::io_iterator_t iterator) {
    while (devreg::io_service_t service = devreg::IOIteratorNext(iterator)) {
        if (_ioUSBCardReaderService && devreg::IOObjectIsEqualTo(service, _ioUSBCardReaderService)) {
            devreg::IOObjectRelease(_ioUSBCardReaderService);
            _ioUSBCardReaderService = 0;
            if (_ioUSBCardReaderNotification) devreg::IOObjectRelease(_ioUSBCardReaderNotification);
            _ioUSBCardReaderNotification = 0;
            _usbFaultStates.clear();
            auto sent = _usbFaultStatesSent.find(kAcp2USBFaultCardReaderNeedsReset);
            if (sent == _usbFaultStatesSent.end() || sent->second) sendOnQueue();
        }
        devreg::IOObjectRelease(service);
    }
}

void Acp2MsgUSBHostMode::checkUSBCardReaderProperty(devreg::io_service_t service) {
    Value properties;
    if (devreg::IORegistryEntryCreateCFProperties(service, &properties) != devreg::kIOReturnSuccess) {
        Acp2LogError(kAcp2LogCategoryPower, "#red", "%s card reader properties unreadable\n", __func__);
        return;
    }
    const Value *v = properties.get(devreg::kUSBCardReaderNeedsAccessoryReset);
    const bool needs = v && v->boolValue(false);
    _usbFaultStates[kAcp2USBFaultCardReaderNeedsReset] = needs;
    auto sent = _usbFaultStatesSent.find(kAcp2USBFaultCardReaderNeedsReset);
    if (sent == _usbFaultStatesSent.end() || sent->second != needs) sendOnQueue();
}

// --- Handlers ---

int handleStartUSBHostMode(Acp2Message *message, Acp2Session *session) {
    auto connection = connectionOf(session);
    auto feature = connection ? connection->MsgUSBHostMode() : nullptr;
    if (!message || !feature) return kStatusNoFeature;
    Acp2MsgForEachParam(
        message,
        [&](Acp2Param *param, uint16_t, const uint8_t *, void *) {
            if (param->getGrpParamID() == kAcp2USBFaultCardReaderNeedsReset)
                feature->addFaultNotification(kAcp2USBFaultCardReaderNeedsReset);
            return 0;
        },
        nullptr);
    return feature->startUSBHostMode();
}

int handleStopUSBHostMode(Acp2Message *, Acp2Session *session) {
    auto connection = connectionOf(session);
    auto feature = connection ? connection->MsgUSBHostMode() : nullptr;
    if (!feature) return kStatusNoFeature;
    return feature->stopUSBHostMode();
}

int startMsgUSBHostModeIfSupported(const std::shared_ptr<Acp2Connection> &connection) {
    auto info = connection ? connection->IdentificationInfo() : nullptr;
    bool seen = false;
    if (!info || !info->checkRequiredMsgIDsWithCountAnyMsgsSeen(kAcp2USBHostModeMsgList, &seen)) return 0;
    if (auto feature = connection->MsgUSBHostMode()) feature->sendUSBModeNotification();
    return 0;
}

}  // namespace accessory
