// Accessory power and the device's power state: power per port-manager
// service and the timers that switch it back on, sleep and wake, the loss of
// accylinkd, low-power mode, the idle-sleep assertion, the device UUID and
// the adapter-available notification.

#include <random>

#include "accessory/transport/ports/client_port.h"
#include "accessory/transport/ports/port_list.h"
#include "accessory/transport/ports/transport_logging.h"
#include "accessory/transport/server/transport_server.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/notify/named.h"
#include "platform/prefs/prefs.h"

namespace accessory {

using platform::Value;
using platform::dispatch::Queue;
using platform::dispatch::TimerSource;
namespace notify = platform::notify;

namespace {

const platform::log::Handle &logger() { return ACPTLog("Power"); }

std::chrono::milliseconds ms(uint32_t v) { return std::chrono::milliseconds(v); }

}  // namespace

devreg::Status ACPTransportServer::EnableAccessoryPowerForPortService(devreg::Service service, int32_t mode) {
    auto &registry = devreg::DeviceRegistry::shared();
    devreg::Connect connect = 0;
    devreg::Status status = registry.open(service, &connect);
    if (status != devreg::kDevRegSuccess) {
        logger().error("ERROR - %s:%s - %d opening the service failed %#x, didn't set powerMode(%d)\n",
                       ACPTFileName(__FILE__), __func__, __LINE__, status, mode);
        return status;
    }
    devreg::Service top = service;
    for (int depth = 0; depth < 64; ++depth) {  // a registry loop cannot hold us
        devreg::Service up = registry.upstreamAccessoryManager(top);
        if (up == 0) break;
        top = up;
    }
    const int32_t primaryPort = registry.primaryPort(top).value_or(0);
    devreg::Status result = devreg::kDevRegSuccess;
    if (mode == kACPAccPowerOff && primaryPort == 256) {
        // That connector's power is not ours to switch off.
    } else if (mode != kACPAccPowerOff && lowPowerModeEnabled_) {
        // In low-power mode accessories get no power.
    } else {
        result = registry.configureAccessoryPower(connect, mode);
        if (result != devreg::kDevRegSuccess)
            logger().error("ERROR - %s:%s - %d configuring accessory power failed %#x, powerMode(%d)",
                           ACPTFileName(__FILE__), __func__, __LINE__, result, mode);
    }
    registry.close(connect);
    return result;
}

bool ACPTransportServer::SetPortManagerPower(const AcpTransport *port, int32_t mode) {
    auto manager = acpPortManagerForDevPort(port);
    return manager && EnableAccessoryPowerForPortService(manager->service(), mode) == devreg::kDevRegSuccess;
}

void ACPTransportServer::SetPrimaryPortPower(int32_t mode, bool duringSleep) {
    auto &registry = devreg::DeviceRegistry::shared();
    devreg::Service service = registry.accessoryManagerForPrimaryPort(1);
    if (!(duringSleep && registry.keepsPowerDuringSleep(service))) EnableAccessoryPowerForPortService(service, mode);
    // The wired accessory bus root has no counterpart on this device.
}

void ACPTransportServer::toggleAccessoryPowerForPortService(devreg::Service service) {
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

void ACPTransportServer::startAccPowerTimerForPortService(uint32_t delayMs, devreg::Service service) {
    if (isShuttingDown_) return;
    std::lock_guard lock(timersMutex_);
    accPowerForPortService_ = service;
    armPowerTimer(accPowerForPortServiceTimer_, delayMs, [](ACPTransportServer &self) {
        devreg::Service s;
        {
            std::lock_guard l(self.timersMutex_);
            s = self.accPowerForPortService_;
        }
        logger().notice("%s:%d Turning Acc Power ON for portService: %u", __func__, __LINE__, s);
        self.EnableAccessoryPowerForPortService(s, kACPAccPowerOn);
        self.checkNBXConnections();
    });
}

void ACPTransportServer::startIOAccMgrPortDetectTimer(uint32_t delayMs) {
    std::lock_guard lock(timersMutex_);
    if (initIOAccMgrPortDetectTimerOnce_ || isShuttingDown_) return;
    initIOAccMgrPortDetectTimerOnce_ = true;
    armPowerTimer(ioAccMgrPortDetectTimer_, delayMs, [](ACPTransportServer &self) {
        // Accessory ports of the registry are not published on this
        // device; the primary connector gets its power.
        self.SetPrimaryPortPower(kACPAccPowerOn, false);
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
    auto &registry = devreg::DeviceRegistry::shared();
    devreg::Connect connect = 0;
    devreg::Status status = registry.open(manager->service(), &connect);
    if (status != devreg::kDevRegSuccess) {
        logger().error("ERROR - %s:%s - %d opening the service failed %#x\n", ACPTFileName(__FILE__), __func__,
                       __LINE__, status);
        return;
    }
    status = registry.configureUSBMode(connect, mode);
    if (status == devreg::kDevRegNotAttached)
        logger().info("%s:%d USB mode %d not set: not attached", __func__, __LINE__, mode);
    else if (status != devreg::kDevRegSuccess)
        logger().error("ERROR - %s:%s - %d configuring USB mode %d failed %#x", ACPTFileName(__FILE__), __func__,
                       __LINE__, mode, status);
    registry.close(connect);
}

void ACPTransportServer::setHasAdaptor(bool hasAdaptor) {
    hasAdaptor_ = hasAdaptor;
    setNotifyState(kACPAdaptorAvailableChangedNotification, hasAdaptor ? 1 : 0, true);
}

uint32_t ACPTransportServer::portDetectDelay(int64_t preference, std::chrono::milliseconds sinceBoot) {
    uint32_t delay = 0;
    if (preference > 0) {
        delay = static_cast<uint32_t>(std::min<int64_t>(preference, UINT32_MAX));
        logger().notice("Override delay acc power on boot: %d -> %d\n", 0, delay);
    }
    if (sinceBoot > std::chrono::seconds(60)) {
        logger().notice("Not during boot, override delay acc power on boot: %d -> %d\n", delay,
                        kACPAccPowerRestoreDelayMs);
        delay = kACPAccPowerRestoreDelayMs;
    }
    return delay;
}

void ACPTransportServer::handleSystemPowerMessage(uint32_t message, uint64_t notificationID) {
    auto &registry = devreg::DeviceRegistry::shared();
    switch (message) {
        case devreg::kDevRegMessageCanSystemSleep:
            registry.allowPowerChange(notificationID);
            break;
        case devreg::kDevRegMessageSystemWillSleep:
            registry.allowPowerChange(notificationID);
            if (notifyState(kAcpdAvailabilityNotification) == 0 && notifyState(kAccylinkdAvailabilityNotification) == 0)
                SetPrimaryPortPower(kACPAccPowerOff, true);
            break;
        case devreg::kDevRegMessageSystemHasPoweredOn:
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
    auto &registry = devreg::DeviceRegistry::shared();
    std::weak_ptr<ACPTransportServer> weak = weak_from_this();
    for (devreg::Service source : registry.powerSources()) {
        readPowerSource(source);
        auto token = registry.addInterestNotification(source, Queue::main(), [weak](devreg::Service s, uint32_t m) {
            auto self = weak.lock();
            if (self && m == devreg::kDevRegMessageBatteryStatusChanged) self->readPowerSource(s);
        });
        if (token) powerSourceTokens_.push_back(token);
    }
}

void ACPTransportServer::readPowerSource(devreg::Service service) {
    Value props(devreg::DeviceRegistry::shared().powerSourceProperties(service));
    const bool external = props.get("ExternalConnected") && props.get("ExternalConnected")->boolValue(false);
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
    auto &registry = devreg::DeviceRegistry::shared();
    if (on && !hasSleepAssertion_) {
        Value::Dictionary props;
        props["AssertType"] = "NoIdleSleepAssertion";
        props["AssertLevel"] = 255;
        props["AssertName"] = "com.ovrin.accycarrierd.acc-connected";
        props["AllowsDeviceRestart"] = true;
        uint32_t id = 0;
        if (registry.createAssertion(props, &id) != devreg::kDevRegSuccess) return;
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
        registry.releaseAssertion(sleepAssertionId_);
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
