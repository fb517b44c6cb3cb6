// Accessory power and the device's power state: power per port-manager
// service and the timers that switch it back on, sleep and wake, the loss of
// accylinkd, low-power mode, the idle-sleep assertion, the device UUID and
// the adapter-available notification.

#include <random>
#include <utility>

#include "accessory/transport/ports/bluetooth_port.h"
#include "accessory/transport/ports/client_port.h"
#include "accessory/transport/ports/ovrin_id_bus.h"
#include "accessory/transport/ports/port_list.h"
#include "accessory/transport/ports/transport_logging.h"
#include "accessory/transport/server/transport_server.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/devreg/accessory_manager.h"
#include "platform/devreg/power.h"
#include "platform/dispatch/runloop.h"
#include "platform/notify/named.h"
#include "platform/prefs/prefs.h"

namespace accessory {

using platform::Value;
using platform::dispatch::Queue;
using platform::dispatch::TimerSource;
namespace notify = platform::notify;
namespace dr = platform::devreg;

namespace {

const platform::log::Handle &logger() { return ACPTLog("Power"); }

std::chrono::milliseconds ms(uint32_t v) { return std::chrono::milliseconds(v); }

}  // namespace

dr::IOReturn ACPTransportServer::EnableAccessoryPowerForPortService(dr::io_service_t service, int32_t mode) {
    dr::io_connect_t connect = dr::IO_OBJECT_NULL;
    dr::IOReturn status = dr::IOServiceOpen(service, dr::kAccMgrUserClientType, &connect);
    if (status != dr::kIOReturnSuccess) {
        logger().error("ERROR - %s:%s - %d IOServiceOpen failed %#x, didn't set powerMode(%d)\n",
                       ACPTFileName(__FILE__), __func__, __LINE__, status, mode);
        return status;
    }
    dr::io_service_t top = CAcpPortOvrinIDBus::TopAccessoryManager(service);
    const int32_t primaryPort = ACPAccessoryManagerPrimaryPort(top ? top : service).value_or(0);
    if (top) dr::IOObjectRelease(top);
    dr::IOReturn result = dr::kIOReturnSuccess;
    if (mode == kACPAccPowerOff && primaryPort == 256) {
        // That connector's power is not ours to switch off.
    } else if (mode != kACPAccPowerOff && lowPowerModeEnabled_) {
        // In low-power mode accessories get no power.
    } else {
        const uint64_t argument = static_cast<uint64_t>(mode);
        result = dr::IOConnectCallScalarMethod(connect, dr::kAccMgrConfigurePowerSelector, &argument, 1, nullptr,
                                               nullptr);
        if (result != dr::kIOReturnSuccess)
            logger().error("ERROR - %s:%s - %d configuring accessory power failed %#x, powerMode(%d)",
                           ACPTFileName(__FILE__), __func__, __LINE__, result, mode);
    }
    dr::IOServiceClose(connect);
    return result;
}

bool ACPTransportServer::SetPortManagerPower(const AcpTransport *port, int32_t mode) {
    auto manager = acpPortManagerForDevPort(port);
    return manager && EnableAccessoryPowerForPortService(manager->service(), mode) == dr::kIOReturnSuccess;
}

void ACPTransportServer::SetPrimaryPortPower(int32_t mode, bool duringSleep) {
    dr::io_service_t service = ACPCopyAccessoryManagerForPrimaryPort(1);
    const bool keeps = service && dr::IORegistryEntryCreateCFProperty(service, dr::kAccMgrSleepPowerKey).boolValue(false);
    // A device without that connector has no power of its own to switch.
    if (service && !(duringSleep && keeps)) EnableAccessoryPowerForPortService(service, mode);
    if (service) dr::IOObjectRelease(service);
    if (mode != kACPAccPowerOff) SetTransportPortPower(true, mode);
}

void ACPTransportServer::toggleAccessoryPowerForPortService(dr::io_service_t service) {
    logger().notice("%s:%d Turning Acc Power off for portService: %u", __func__, __LINE__, service);
    EnableAccessoryPowerForPortService(service, kACPAccPowerOff);
    startAccPowerTimerForPortService(kACPAccPowerRestoreDelayMs, service);
}

void ACPTransportServer::armPowerTimer(std::shared_ptr<TimerSource> &slot, uint32_t delayMs,
                                       std::function<void(ACPTransportServer &)> work) {
    if (!slot) {
        std::weak_ptr<ACPTransportServer> weak = weak_from_this();
        slot = TimerSource::create(accPowerQueue_, [weak, work = std::move(work)] {
            auto self = weak.lock();
            if (!self) return;
            self->shutdownQ_->sync([&] {
                if (!self->isShuttingDown_) work(*self);
            });
        });
        slot->schedule(ms(delayMs));
        slot->resume();
        return;
    }
    slot->schedule(ms(delayMs));
}

void ACPTransportServer::startAccPowerTimer(uint32_t delayMs) {
    if (isShuttingDown_) return;
    std::lock_guard lock(timersMutex_);
    armPowerTimer(accPowerTimer_, delayMs, [](ACPTransportServer &self) {
        self.SetPrimaryPortPower(kACPAccPowerOn, false);
        self.checkNBXConnections();
    });
}

void ACPTransportServer::startAccPowerTimerForPortService(uint32_t delayMs, dr::io_service_t service) {
    if (isShuttingDown_) return;
    std::lock_guard lock(timersMutex_);
    // The caller may release its handle before the timer fires.
    if (dr::IOObjectRetain(service) != dr::kIOReturnSuccess) service = dr::IO_OBJECT_NULL;
    if (accPowerForPortService_) dr::IOObjectRelease(accPowerForPortService_);
    accPowerForPortService_ = service;
    armPowerTimer(accPowerForPortServiceTimer_, delayMs, [](ACPTransportServer &self) {
        dr::io_service_t s;
        {
            std::lock_guard l(self.timersMutex_);
            s = std::exchange(self.accPowerForPortService_, dr::IO_OBJECT_NULL);
        }
        logger().notice("%s:%d Turning Acc Power ON for portService: %u", __func__, __LINE__, s);
        self.EnableAccessoryPowerForPortService(s, kACPAccPowerOn);
        if (s) dr::IOObjectRelease(s);
        self.checkNBXConnections();
    });
}

void ACPTransportServer::startIOAccMgrPortDetectTimer(uint32_t delayMs) {
    std::lock_guard lock(timersMutex_);
    if (initIOAccMgrPortDetectTimerOnce_ || isShuttingDown_) return;
    initIOAccMgrPortDetectTimerOnce_ = true;
    armPowerTimer(ioAccMgrPortDetectTimer_, delayMs, [](ACPTransportServer &self) {
        self.SetPrimaryPortPower(kACPAccPowerOn, false);
        self.enableOvrinIDBusAuthentication();
        self.checkNBXConnections();
        std::lock_guard l(self.timersMutex_);
        if (self.ioAccMgrPortDetectTimer_) self.ioAccMgrPortDetectTimer_->cancel();
    });
}

void ACPTransportServer::setWiredPortPacketParsingState(bool on) {
    ForEachListedPort([&](AcpTransport &port) {
        const int type = port.GetPortType();
        if (type != kAcpPortTypeSerial && type != kAcpPortTypeUSB) return;
        ResetProtocolDetection(&port);
        port.m_bPacketParsingEnabled = on;
    });
}

void ACPTransportServer::setUSBModeForMode(const AcpTransport *port, int32_t mode) {
    auto manager = acpPortManagerForDevPort(port);
    if (!manager) return;
    dr::io_connect_t connect = dr::IO_OBJECT_NULL;
    dr::IOReturn status = dr::IOServiceOpen(manager->service(), dr::kAccMgrUserClientType, &connect);
    if (status != dr::kIOReturnSuccess) {
        logger().error("ERROR - %s:%s - %d IOServiceOpen failed %#x\n", ACPTFileName(__FILE__), __func__, __LINE__,
                       status);
        return;
    }
    const uint64_t argument = static_cast<uint64_t>(mode);
    status = dr::IOConnectCallScalarMethod(connect, dr::kAccMgrConfigureUSBModeSelector, &argument, 1, nullptr, nullptr);
    if (status == kACPNotAttached)
        logger().info("%s:%d USB mode %d not set: not attached", __func__, __LINE__, mode);
    else if (status != dr::kIOReturnSuccess)
        logger().error("ERROR - %s:%s - %d configuring USB mode %d failed %#x", ACPTFileName(__FILE__), __func__,
                       __LINE__, mode, status);
    dr::IOServiceClose(connect);
}

void ACPTransportServer::setHasAdaptor(bool hasAdaptor) {
    hasAdaptor_ = hasAdaptor;
    setNotifyState(kACPAdaptorAvailableChangedNotification, hasAdaptor ? 1 : 0, true);
}

uint32_t ACPTransportServer::portDetectDelay(int64_t preference, std::chrono::milliseconds sinceBoot,
                                             uint32_t afterBoot) {
    uint32_t delay = 0;
    if (preference > 0) {
        delay = static_cast<uint32_t>(std::min<int64_t>(preference, UINT32_MAX));
        logger().notice("Override delay acc power on boot: %d -> %d\n", 0, delay);
    }
    if (sinceBoot > std::chrono::seconds(60)) {
        logger().notice("Not during boot, override delay acc power on boot: %d -> %d\n", delay, afterBoot);
        delay = afterBoot;
    }
    return delay;
}

void ACPTransportServer::handleSystemPowerMessage(uint32_t message, uint64_t notificationID) {
    const auto id = static_cast<intptr_t>(notificationID);
    switch (message) {
        case dr::kIOMessageCanSystemSleep:
            dr::IOAllowPowerChange(systemPowerConnect_, id);
            break;
        case dr::kIOMessageSystemWillSleep:
            dr::IOAllowPowerChange(systemPowerConnect_, id);
            if (notifyState(kAcpdAvailabilityNotification) == 0 && notifyState(kAccylinkdAvailabilityNotification) == 0)
                SetPrimaryPortPower(kACPAccPowerOff, true);
            break;
        case dr::kIOMessageSystemHasPoweredOn:
            SetPrimaryPortPower(kACPAccPowerOn, false);
            break;
        default:
            break;
    }
}

void ACPTransportServer::acp2Disconnect() {
    if (notifyState(kAccylinkdAvailabilityNotification) == 1)
        setNotifyState(kAccylinkdAvailabilityNotification, 0, true);
    if (isShuttingDown_) return;
    std::shared_ptr<ACPNBXConnection> lost;
    {
        std::lock_guard lock(connectionMutex_);
        lost.swap(accylinkdConnection_);
    }
    if (lost) lost->setDisconnectBlock(nullptr);
    lost.reset();
    logger().notice("accylinkd went away; cleaning up its ports");
    cleanupPhysicalConnectorConnections();
    DisconnectBTPorts(kACPCleanupAccylinkdLeft);
    cleanupStaleClientPorts(kACPCleanupAccylinkdLeft);
    SetPrimaryPortPower(kACPAccPowerOff, false);
    // Power comes back, and accylinkd is called again, when this fires.
    startAccPowerTimer(kACPAccPowerRestoreDelayMs);
}

// --- low-power mode ---------------------------------------------------------------

bool ACPTransportServer::isLowPowerModeSupported() const {
    return platform::devicefacts::boolAnswer(kACPLowPowerModeSupportedFact).value_or(false);
}

bool ACPTransportServer::isDeviceInLowPowerMode() const {
    platform::prefs::synchronize(kACPRadiosPreferencesDomain);
    // Only a boolean true counts.
    return platform::prefs::copyValue(kACPRadiosPreferencesDomain, "LowPowerMode").asBool().value_or(false);
}

void ACPTransportServer::attachPowerModeNotifications() {
    std::weak_ptr<ACPTransportServer> weak = weak_from_this();
    const std::string name = platform::prefs::changedNotificationName(kACPRadiosPreferencesDomain);
    radiosRegistered_ = notify::registerDispatch(name, &radiosToken_, Queue::global(), [weak](int) {
                            if (auto self = weak.lock()) self->radioPreferencesChanged(2);
                        }) == notify::kStatusOK;
}

void ACPTransportServer::detachPowerModeNotifications() {
    if (radiosRegistered_) notify::cancel(radiosToken_);
    radiosRegistered_ = false;
}

void ACPTransportServer::radioPreferencesChanged(uint32_t flags) {
    if (flags != 2) return;
    const bool now = isDeviceInLowPowerMode();
    if (now == lowPowerModeEnabled_.exchange(now)) return;
    handleLowPowerModeStateChange(now);
}

void ACPTransportServer::handleLowPowerModeStateChange(bool enabled) {
    if (enabled)
        enterLowPowerMode();
    else
        exitLowPowerMode();
}

void ACPTransportServer::enterLowPowerMode() {
    DisconnectBTPorts(kACPCleanupAll);
    if (inCarCapability_) cleanupStaleClientPorts(kACPCleanupAll);
    setWiredPortPacketParsingState(false);
    cleanupPhysicalConnectorConnections();
    SetPrimaryPortPower(kACPAccPowerOff, false);
}

void ACPTransportServer::exitLowPowerMode() {
    checkNBXConnections();
    setWiredPortPacketParsingState(true);
    SetPrimaryPortPower(kACPAccPowerOn, false);
}

// --- external power and the idle-sleep assertion ----------------------------------

void ACPTransportServer::watchPowerSources() {
    if (watchingPowerSources_) return;
    watchingPowerSources_ = true;
    batteryNotifyPort_ = dr::IONotificationPortCreate(dr::kIOMasterPortDefault);
    dr::IONotificationPortSetRunLoop(batteryNotifyPort_, platform::dispatch::RunLoop::main());
    dr::io_iterator_t it = dr::IO_OBJECT_NULL;
    if (dr::IOServiceGetMatchingServices(dr::kIOMasterPortDefault, dr::IOServiceMatching(dr::kIOPMPowerSourceClass),
                                         &it) != dr::kIOReturnSuccess)
        return;
    std::weak_ptr<ACPTransportServer> weak = weak_from_this();
    while (dr::io_service_t source = dr::IOIteratorNext(it)) {
        readPowerSource(source);
        dr::io_object_t notification = dr::IO_OBJECT_NULL;
        if (dr::IOServiceAddInterestNotification(
                batteryNotifyPort_, source, dr::kIOGeneralInterest,
                [weak](dr::io_service_t s, uint32_t m, intptr_t) {
                    auto self = weak.lock();
                    if (self && m == dr::kIOPMMessageBatteryStatusHasChanged) self->readPowerSource(s);
                },
                &notification) == dr::kIOReturnSuccess)
            powerSourceNotifications_.push_back(notification);
        dr::IOObjectRelease(source);
    }
    dr::IOObjectRelease(it);
}

void ACPTransportServer::readPowerSource(dr::io_service_t service) {
    const bool external = dr::IORegistryEntryCreateCFProperty(service, "ExternalConnected").boolValue(false);
    externalPower_ = external;
    bool changed = false;
    {
        std::lock_guard lock(sleepMutex_);
        changed = external != lastHandledExternalPower_;
        lastHandledExternalPower_ = external;
    }
    if (changed) updateSleepAssertionState();
}

void ACPTransportServer::updateSleepAssertionState() {
    ACPTSyslogAtLevel(1, "_acpdPortListContainsItems: %d, _accylinkdPortListContainsItems: %d, __isOnAC: %d",
                      acpdPortListContainsItems_.load(), accylinkdPortListContainsItems_.load(), externalPower_.load());
    preventIdleSleep((acpdPortListContainsItems_ || accylinkdPortListContainsItems_) && externalPower_);
}

void ACPTransportServer::preventIdleSleep(bool on) {
    std::lock_guard lock(sleepMutex_);
    if (on && !hasSleepAssertion_) {
        dr::IOPMAssertionID id = 0;
        if (dr::IOPMAssertionCreateWithName(dr::kIOPMAssertionTypeNoIdleSleep, dr::kIOPMAssertionLevelOn,
                                            "com.ovrin.accycarrierd.acc-connected", &id) != dr::kIOReturnSuccess)
            return;
        hasSleepAssertion_ = true;
        sleepAssertionId_ = id;
        ACPTSyslogAtLevel(1, "ACCYCARRIERD HAS TAKEN A POWER ASSERTION!!!!!!!");
        std::weak_ptr<ACPTransportServer> weak = weak_from_this();
        sleepReleaseTimer_ = TimerSource::create(Queue::main(), [weak] {
            auto self = weak.lock();
            if (!self) return;
            ACPTSyslogAtLevel(1, "ACCYCARRIERD now turning off power assertion");
            logger().notice("ACCYCARRIERD now turning off power assertion");
            self->preventIdleSleep(false);
        });
        sleepReleaseTimer_->schedule(kACPIdleSleepAssertionLimit);
        sleepReleaseTimer_->resume();
    } else if (!on && hasSleepAssertion_) {
        dr::IOPMAssertionRelease(sleepAssertionId_);
        hasSleepAssertion_ = false;
        sleepAssertionId_ = 0;
        ACPTSyslogAtLevel(1, "ACCYCARRIERD HAS RELEASED A POWER ASSERTION!!!!!!!");
        if (sleepReleaseTimer_) sleepReleaseTimer_->cancel();
        sleepReleaseTimer_.reset();
    }
}

bool ACPTransportServer::hasSleepAssertion() {
    std::lock_guard lock(sleepMutex_);
    return hasSleepAssertion_;
}

// --- device UUID ---------------------------------------------------------------------

void ACPTransportServer::updateDeviceUUIDState() { updateDeviceUUIDStateAt(AcpTransportCurrentTimeMs()); }

void ACPTransportServer::updateDeviceUUIDStateAt(uint64_t nowMs) {
    std::lock_guard lock(uuidMutex_);
    if (acpdPortListContainsItems_ || accylinkdPortListContainsItems_) {
        if (deviceUUIDStr_ && !previousPortListDidContainItems_ &&
            nowMs - deviceUUIDTimestampMs_ > kACPDeviceUUIDLifetimeMs)
            deviceUUIDStr_.reset();
        if (!deviceUUIDStr_) deviceUUIDStr_ = Value::Uuid::random().string();
        previousPortListDidContainItems_ = true;
    } else {
        deviceUUIDTimestampMs_ = nowMs;
        previousPortListDidContainItems_ = false;
    }
    ACPTSyslogAtLevel(1,
                      "updateDeviceUUIDState: _acpdPortListContainsItems: %d, _accylinkdPortListContainsItems: %d, "
                      "_deviceUUIDStr: %@, _deviceUUIDTimestampMs: %llu, _previousPortListDidContainItems: %d",
                      acpdPortListContainsItems_.load(), accylinkdPortListContainsItems_.load(),
                      Value(deviceUUIDStr_.value_or("(null)")), deviceUUIDTimestampMs_,
                      previousPortListDidContainItems_);
}

std::optional<std::string> ACPTransportServer::deviceUUIDStr() {
    std::lock_guard lock(uuidMutex_);
    return deviceUUIDStr_;
}

}  // namespace accessory
