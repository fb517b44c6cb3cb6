#include "system/events/jobtrigger/background_task_agent_monitor.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/clock/clock.h"
#include "platform/devreg/io_types.h"
#include "platform/devreg/power.h"
#include "platform/dispatch/clock.h"
#include "platform/notify/center.h"
#include "platform/notify/distributed.h"
#include "platform/notify/named.h"
#include "platform/telephony/call.h"
#include "platform/telephony/call_center.h"
#include "platform/telephony/notification_center.h"
#include "platform/telephony/registration.h"
#include "system/events/jobtrigger/bta_log.h"

namespace sys {

namespace dispatch = platform::dispatch;
namespace devreg = platform::devreg;
namespace sc = platform::sysconfig;
namespace telephony = platform::telephony;
using platform::Value;

namespace {

double now() { return dispatch::currentDateSinceReferenceDate(); }

const std::string &globalIPv4Key() {
    static const auto *k = new std::string(
        sc::SCDynamicStoreKeyCreateNetworkGlobalEntity(sc::kSCDynamicStoreDomainState, sc::kSCEntNetIPv4));
    return *k;
}
const std::string &globalIPv6Key() {
    static const auto *k = new std::string(
        sc::SCDynamicStoreKeyCreateNetworkGlobalEntity(sc::kSCDynamicStoreDomainState, sc::kSCEntNetIPv6));
    return *k;
}
std::string anyLinkQualityPattern() {
    return sc::SCDynamicStoreKeyCreateNetworkInterfaceEntity(sc::kSCDynamicStoreDomainState, sc::kSCCompAnyRegex,
                                                             sc::kSCEntNetLinkQuality);
}
std::string anyCellularServicePattern() {
    return sc::SCDynamicStoreKeyCreateNetworkServiceEntity(sc::kSCDynamicStoreDomainState, sc::kSCCompAnyRegex,
                                                           sc::kSCEntNetCellular);
}

std::string stringAt(const Value &dictionary, const char *key) {
    const Value *v = dictionary.isDictionary() ? dictionary.get(key) : nullptr;
    return v && v->isString() ? v->stringValue() : std::string();
}

std::optional<double> numberAt(const Value &dictionary, const char *key) {
    const Value *v = dictionary.isDictionary() ? dictionary.get(key) : nullptr;
    if (!v || !v->isNumber()) return std::nullopt;
    return v->realValue();
}

}  // namespace

BackgroundTaskAgentMonitor::BackgroundTaskAgentMonitor(Private, Selector selector,
                                                       std::shared_ptr<dispatch::Queue> queue)
    : selector_(std::move(selector)), queue_(std::move(queue)) {}

std::shared_ptr<BackgroundTaskAgentMonitor> BackgroundTaskAgentMonitor::initWithTargetSelectorQueue(
    Selector selector, std::shared_ptr<dispatch::Queue> queue) {
    if (!queue) return nullptr;
    auto monitor = std::make_shared<BackgroundTaskAgentMonitor>(Private{}, std::move(selector), std::move(queue));
    return monitor->start() ? monitor : nullptr;
}

bool BackgroundTaskAgentMonitor::start() {
    std::weak_ptr<BackgroundTaskAgentMonitor> weak = weak_from_this();
    if (!initNetworkLinkQualityMonitoring()) return false;

    // Screen.
    auto readScreen = [weak](int token) {
        auto self = weak.lock();
        if (!self) return;
        uint64_t state = 0;
        if (platform::notify::getState(token, &state) == platform::notify::kStatusOK) self->setIsScreenBlanked(state != 0);
    };
    if (platform::notify::registerDispatch(kBTAScreenBlankedNotification, &screenBlankedToken_, queue_, readScreen) ==
        platform::notify::kStatusOK) {
        uint64_t state = 0;
        platform::notify::getState(screenBlankedToken_, &state);
        isScreenBlanked_ = state != 0;
        if (isScreenBlanked_) lastScreenBlankedTime_ = now();
    } else {
        screenBlankedToken_ = -1;
    }

    if (!initPowerSourceMonitoring()) return false;

    double monotonic = getKernelMonotonicClock();
    systemToMonotonicTimeOffset_ = monotonic < 0 ? 0 : now() - monotonic;

    // Calls and registration, from telephony; the time change from the
    // system-wide centre. Their handlers hop onto the queue.
    telephony::followCellularNotifications();
    auto &center = telephony::NotificationCenter::defaultCenter();
    auto hop = [weak](void (BackgroundTaskAgentMonitor::*step)()) {
        return [weak, step](const platform::notify::Notification &) {
            auto self = weak.lock();
            if (!self) return;
            self->queue_->async([weak, step] {
                if (auto s = weak.lock()) ((*s).*step)();
            });
        };
    };
    auto callsChanged = [weak](const platform::notify::Notification &) {
        auto self = weak.lock();
        if (!self) return;
        std::optional<int> status;
        auto calls = telephony::TUCallCenter::sharedInstance()->currentAudioAndVideoCalls();
        if (!calls.empty()) status = calls.front()->status();
        self->queue_->async([weak, status] {
            if (auto s = weak.lock()) s->updateCallState(status);
        });
    };
    telephonyObservers_.push_back(center.addObserver(std::string(telephony::TUCallCenterCallStatusChangedNotification),
                                                     callsChanged, this, dispatch::Queue::main()));
    telephonyObservers_.push_back(center.addObserver(std::string(telephony::kCTRegistrationStatusChangedNotification),
                                                     hop(&BackgroundTaskAgentMonitor::processRegistrationNotification),
                                                     this, dispatch::Queue::main()));
    telephonyObservers_.push_back(center.addObserver(std::string(telephony::kCTDaemonRestartedNotification),
                                                     hop(&BackgroundTaskAgentMonitor::telephonyDaemonRestarted), this,
                                                     dispatch::Queue::main()));
    timeChangeObserver_ = platform::notify::DistributedCenter::defaultCenter().addObserver(
        kBTASignificantTimeChangeNotification, dispatch::Queue::main(),
        hop(&BackgroundTaskAgentMonitor::significantTimeChange));
    telephony::TUCallCenter::sharedInstance()->registerWithCompletionHandler([weak] {
        std::optional<int> status;
        auto calls = telephony::TUCallCenter::sharedInstance()->currentAudioAndVideoCalls();
        if (!calls.empty()) status = calls.front()->status();
        if (auto self = weak.lock())
            self->queue_->async([weak, status] {
                if (auto s = weak.lock()) s->updateCallState(status);
            });
    });

    roamStateChanged_ = false;
    isRoaming_ = telephony::CTRegistrationGetStatus() == telephony::kCTRegistrationStatusRegisteredRoaming;

    // System power: the stabilisation timer waits out a sleep.
    rootDomainConnect_ = devreg::IORegisterForSystemPower(
        &pmNotifier_,
        [weak](devreg::io_service_t, uint32_t type, intptr_t argument) {
            if (auto self = weak.lock()) self->systemPowerMessage(type, argument);
        },
        &systemPowerPortRef_);
    if (rootDomainConnect_ != devreg::IO_OBJECT_NULL) devreg::IONotificationPortSetDispatchQueue(pmNotifier_, queue_);
    systemWillSleep_ = false;
    shouldRescheduleTimer_ = true;
    return true;
}

BackgroundTaskAgentMonitor::~BackgroundTaskAgentMonitor() {
    if (systemPowerPortRef_) devreg::IODeregisterForSystemPower(&systemPowerPortRef_);
    if (pmNotifier_) devreg::IONotificationPortDestroy(pmNotifier_);
    if (rootDomainConnect_) devreg::IOServiceClose(rootDomainConnect_);
    if (dynamicStore_) dynamicStore_->invalidate();
    if (batteryIONotifyPort_) devreg::IONotificationPortDestroy(batteryIONotifyPort_);
    if (batteryNotificationRef_) devreg::IOObjectRelease(batteryNotificationRef_);
    if (batteryEntry_) devreg::IOObjectRelease(batteryEntry_);
    if (screenBlankedToken_ >= 0) platform::notify::cancel(screenBlankedToken_);
    for (auto token : telephonyObservers_) telephony::NotificationCenter::defaultCenter().removeObserver(token);
    if (timeChangeObserver_) platform::notify::DistributedCenter::defaultCenter().removeObserver(timeChangeObserver_);
    cancelNetworkStabilizationTimer();
}

void BackgroundTaskAgentMonitor::report(const double *shift) {
    if (selector_) selector_(shift);
}

// ---- network ----

bool BackgroundTaskAgentMonitor::initNetworkLinkQualityMonitoring() {
    std::weak_ptr<BackgroundTaskAgentMonitor> weak = weak_from_this();
    dynamicStore_ = sc::DynamicStore::create(kBTAStoreSessionName, [weak](sc::DynamicStore &, const auto &) {
        if (auto self = weak.lock()) self->rescheduleNetworkStabilizationTimer();
    });
    if (!dynamicStore_) {
        btaLog(kBTALogError, "BackgroundTaskAgentMonitor: initNetworkLinkQualityMonitoring - SCDynamicStoreCreate Failed");
        return false;
    }
    dynamicStore_->setDispatchQueue(queue_);
    if (!dynamicStore_->setNotificationKeys({globalIPv4Key(), globalIPv6Key()}, {anyLinkQualityPattern()}))
        btaLog(kBTALogError, "BackgroundTaskAgentMonitor: initNetworkLinkQualityMonitoring - the store did not answer");
    btaLog(kBTALogNotice, "BackgroundTaskAgentMonitor: initNetworkLinkQualityMonitoring - Registered for Notifications");
    updateNetworkLinkQuality();
    return true;
}

void BackgroundTaskAgentMonitor::rescheduleNetworkStabilizationTimer() {
    ++networkChangesSeen_;
    pendingNetworkUpdate_ = true;
    if (systemWillSleep_) {
        shouldRescheduleTimer_ = true;
        return;
    }
    cancelNetworkStabilizationTimer();
    std::weak_ptr<BackgroundTaskAgentMonitor> weak = weak_from_this();
    networkStabilizationTimer_ = dispatch::TimerSource::create(queue_, [weak] {
        if (auto self = weak.lock()) self->networkStabilizationTimerHandler();
    });
    networkStabilizationTimer_->schedule(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(kBTANetworkStabilizationSeconds)));
    networkStabilizationTimer_->resume();
    btaLog(kBTALogDebug, "BackgroundTaskAgentMonitorTimer Callback: Scheduled QFTimer with Time Interval = %.1f",
           kBTANetworkStabilizationSeconds);
}

void BackgroundTaskAgentMonitor::cancelNetworkStabilizationTimer() {
    if (networkStabilizationTimer_) networkStabilizationTimer_->cancel();
    networkStabilizationTimer_.reset();
}

void BackgroundTaskAgentMonitor::networkStabilizationTimerHandler() {
    cancelNetworkStabilizationTimer();
    updateNetworkLinkQuality();
}

void BackgroundTaskAgentMonitor::updateNetworkLinkQuality() {
    int32_t quality = 0;
    bool cellular = false;
    Value::Dictionary values = dynamicStore_->copyMultiple({globalIPv4Key(), globalIPv6Key()},
                                                           {anyCellularServicePattern(), anyLinkQualityPattern()});
    std::string primaryInterface, primaryService;
    auto fromGlobal = [&](const std::string &key, const char *family) {
        auto it = values.find(key);
        if (it == values.end()) return;
        btaLog(kBTALogDebug, "BackgroundTaskAgentMonitor: updateNetworkLinkQuality - %s netKey: %s, netValue: %@", family,
               key, it->second);
        if (!it->second.isDictionary()) return;
        if (quality < 1) quality = 1;
        primaryInterface = stringAt(it->second, sc::kSCDynamicStorePropNetPrimaryInterface);
        primaryService = stringAt(it->second, sc::kSCDynamicStorePropNetPrimaryService);
    };
    fromGlobal(globalIPv4Key(), "IPv4");
    if (primaryInterface.empty() || primaryService.empty()) fromGlobal(globalIPv6Key(), "IPv6");
    if (!primaryInterface.empty() && !primaryService.empty()) {
        cellular = values.count(sc::SCDynamicStoreKeyCreateNetworkServiceEntity(
                       sc::kSCDynamicStoreDomainState, primaryService, sc::kSCEntNetCellular)) > 0;
        const std::string linkQualityKey = sc::SCDynamicStoreKeyCreateNetworkInterfaceEntity(
            sc::kSCDynamicStoreDomainState, primaryInterface, sc::kSCEntNetLinkQuality);
        auto it = values.find(linkQualityKey);
        if (it != values.end()) {
            btaLog(kBTALogDebug, "BackgroundTaskAgentMonitor: updateNetworkLinkQuality - linkQualityKey: %s", linkQualityKey);
            btaLog(kBTALogDebug, "BackgroundTaskAgentMonitor: updateNetworkLinkQuality - linkQualityValue: %@", it->second);
            // The store holds what the network's owner wrote: a number past
            // an int (or none at all) is no quality of the table.
            if (auto q = numberAt(it->second, sc::kSCPropNetLinkQuality)) {
                const int value = *q > -1e9 && *q < 1e9 ? static_cast<int>(*q) : INT_MIN;
                btaLog(kBTALogDebug, "BackgroundTaskAgentMonitor: updateNetworkLinkQuality - LinkQuality = %d", value);
                if (value >= 51 && value <= 100) {
                    quality = 2;
                } else if (value >= -1 && value <= 50) {
                } else if (value == -2) {
                    btaLog(kBTALogError,
                           "BackgroundTaskAgentMonitor: updateNetworkLinkQuality - Primary Interface = %s, Link Quality = "
                           "IFNET_LQM_THRESH_OFF.",
                           primaryInterface);
                } else {
                    btaLog(kBTALogNotice, "BackgroundTaskAgentMonitor: updateNetworkLinkQuality - Unknown link quality value = %d",
                           value);
                }
            }
        }
    }
    updateRoamingState();
    pendingNetworkUpdate_ = false;
    if (quality != primaryLinkQuality_ || cellular != primaryLinkIsCellular_ || roamStateChanged_) {
        primaryLinkQuality_ = quality;
        primaryLinkIsCellular_ = cellular;
        roamStateChanged_ = false;
        if (numNetworkJobs_ > 0) report();
    }
    platform::notify::Center::defaultCenter().post(kBTANetworkHasStabilized);
    btaLog(kBTALogNotice, "BackgroundTaskAgentMonitor: updateNetworkLinkQuality - primaryLinkQuality = %d, primaryLinkIsCellular = %d",
           primaryLinkQuality_, primaryLinkIsCellular_ ? 1 : 0);
}

// ---- screen ----

void BackgroundTaskAgentMonitor::setIsScreenBlanked(bool blanked) {
    if (blanked == isScreenBlanked_) return;
    isScreenBlanked_ = blanked;
    if (blanked) {
        btaLog(kBTALogNotice, "BackgroundTaskAgentMonitor: Screen Blanked");
        lastScreenBlankedTime_ = now();
    } else {
        btaLog(kBTALogNotice, "BackgroundTaskAgentMonitor: Screen On");
        lastScreenBlankedTime_ = -1;
    }
    if (numScreenBlankedJobs_ > 0) report();
}

// ---- power source ----

bool BackgroundTaskAgentMonitor::initPowerSourceMonitoring() {
    isPowerPluggedin_ = false;
    numPowerPluggedinJobs_ = 0;
    lastPowerPluggedinTime_ = -1;
    batteryNotificationThreshold_ = 101;
    btaLog(kBTALogNotice, "BackgroundTaskAgentMonitor: Battery Notification Threshold = %.1f%%", batteryNotificationThreshold_);
    batteryIONotifyPort_ = devreg::IONotificationPortCreate(devreg::kIOMasterPortDefault);
    if (!batteryIONotifyPort_) return false;
    devreg::IONotificationPortSetDispatchQueue(batteryIONotifyPort_, queue_);
    batteryEntry_ = devreg::IOServiceGetMatchingService(devreg::kIOMasterPortDefault,
                                                        devreg::IOServiceMatching(devreg::kIOPMPowerSourceClass));
    std::weak_ptr<BackgroundTaskAgentMonitor> weak = weak_from_this();
    devreg::IOReturn result =
        batteryEntry_ ? devreg::IOServiceAddInterestNotification(
                            batteryIONotifyPort_, batteryEntry_, devreg::kIOGeneralInterest,
                            [weak](devreg::io_service_t, uint32_t message, intptr_t) {
                                if (message != devreg::kIOPMMessageBatteryStatusHasChanged) return;
                                if (auto self = weak.lock()) self->readPowerSource();
                            },
                            &batteryNotificationRef_)
                      : devreg::kIOReturnNotFound;
    if (result != devreg::kIOReturnSuccess) {
        btaLog(kBTALogError, "BackgroundTaskAgentMonitor: init - Error calling IOServiceAddInterestNotification (0x%08x)",
               static_cast<uint32_t>(result));
        return false;
    }
    readPowerSource();
    return true;
}

void BackgroundTaskAgentMonitor::readPowerSource() {
    Value properties;
    if (devreg::IORegistryEntryCreateCFProperties(batteryEntry_, &properties) != devreg::kIOReturnSuccess) return;
    updateBatteryLevel(properties);
    updatePluggedinState(properties);
}

void BackgroundTaskAgentMonitor::updateBatteryLevel(const Value &properties) {
    auto max = numberAt(properties, "MaxCapacity");
    auto current = numberAt(properties, "CurrentCapacity");
    // Missing (or a zero maximum): the level stays as it was.
    if (!max || !current || *max <= 0) return;
    batteryLevel_ = *current * 100.0 / *max;
    if (batteryNotificationThreshold_ <= batteryLevel_) {
        btaLog(kBTALogNotice, "BackgroundTaskAgentMonitor: Battery Notification Threshold = %.1f%%. Resetting Threshold to 101.",
               batteryNotificationThreshold_);
        batteryNotificationThreshold_ = 101;
        report();
    }
}

void BackgroundTaskAgentMonitor::updatePluggedinState(const Value &properties) {
    const Value *external = properties.isDictionary() ? properties.get("ExternalConnected") : nullptr;
    bool plugged = false;
    if (external && external->isBool()) plugged = external->boolValue();
    else if (external && external->isNumber()) plugged = external->intValue() == 1;
    if (plugged == isPowerPluggedin_) return;
    isPowerPluggedin_ = plugged;
    if (plugged) {
        btaLog(kBTALogNotice, "BackgroundTaskAgentMonitor: Power Pluggedin");
        lastPowerPluggedinTime_ = now();
    } else {
        btaLog(kBTALogNotice, "BackgroundTaskAgentMonitor: Power Unplugged");
        lastPowerPluggedinTime_ = -1;
    }
    if (numPowerPluggedinJobs_ > 0) report();
}

void BackgroundTaskAgentMonitor::notifyWhenBatteryLevel(double level) {
    batteryNotificationThreshold_ = level;
    btaLog(kBTALogNotice, "BackgroundTaskAgentMonitor: Setting Battery Notification Threshold = %.1f%%", level);
}

void BackgroundTaskAgentMonitor::debugPrintMonitorStatus() const {
    btaLog(kBTALogNotice,
           "BackgroundTaskAgentMonitor: numNetworkJobs: %d, numScreenBlankedJobs: %d, numPluggedInJobs: %d, numAdjustTimeJobs: %d",
           numNetworkJobs_, numScreenBlankedJobs_, numPowerPluggedinJobs_, numAdjustTimeJobs_);
}

// ---- clock ----

double BackgroundTaskAgentMonitor::getKernelMonotonicClock() {
    // The name's number, found once for the life of the process.
    static const std::optional<std::pair<std::array<int, 4>, unsigned>> mib = []()
        -> std::optional<std::pair<std::array<int, 4>, unsigned>> {
        std::array<int, 4> numbers{};
        size_t size = numbers.size();
        if (platform::clock::sysctlnametomib("kern.monotonicclock", numbers.data(), &size) != 0) return std::nullopt;
        return std::make_pair(numbers, static_cast<unsigned>(size));
    }();
    if (!mib) {
        btaLog(kBTALogError,
               "BackgroundTaskAgentMonitor: getKernelMonotonicClock - Error occurred, no mib to monotonic clock conversion\n");
        return -1;
    }
    uint32_t seconds = 0;
    size_t size = sizeof seconds;
    if (platform::clock::sysctl(mib->first.data(), mib->second, &seconds, &size, nullptr, 0) != 0) {
        int e = errno;
        btaLog(kBTALogError, "BackgroundTaskAgentMonitor: getKernelMonotonicClock - Error occurred %d %s\n", e,
               std::strerror(e));
        return -1;
    }
    btaLog(kBTALogDebug, "BackgroundTaskAgentMonitor: getKernelMonotonicClock - kern.monotonic = %u\n", seconds);
    return seconds + 0.5;
}

void BackgroundTaskAgentMonitor::significantTimeChange() {
    significantTimeChangeWithMonotonicClock(getKernelMonotonicClock());
}

void BackgroundTaskAgentMonitor::significantTimeChangeWithMonotonicClock(double monotonic) {
    const double absolute = now();
    const double oldOffset = systemToMonotonicTimeOffset_;
    // A clock that cannot be read keeps the offset and moves no window:
    // taking -1 as the clock would shift every window by the whole clock.
    const double newOffset = monotonic < 0 ? oldOffset : absolute - monotonic;
    systemToMonotonicTimeOffset_ = newOffset;
    btaLog(kBTALogNotice,
           "BackgroundTaskAgentMonitor SignificantTimeChangeNotification: Current Absolute Time = %.2f, Current Kernel "
           "Monotonic Time = %.2f, Old Offset = %.2f, New Offset = %.2f",
           absolute, monotonic, oldOffset, newOffset);
    if (monotonic < 0) return;
    if (numAdjustTimeJobs_ >= 1) {
        const double shift = newOffset - oldOffset;
        report(&shift);
    }
}

// ---- telephony ----

void BackgroundTaskAgentMonitor::setIsInVoiceCall(bool inCall) {
    if (inCall == isInVoiceCall_) return;
    btaLog(kBTALogNotice, inCall ? "BackgroundTaskAgentMonitor: Started voice call" : "BackgroundTaskAgentMonitor: Exited voice call");
    isInVoiceCall_ = inCall;
    if (numVoiceCallJobs_ > 0) report();
}

void BackgroundTaskAgentMonitor::updateCallState(std::optional<int> status) {
    if (!status) return setIsInVoiceCall(false);
    if (*status >= 1 && *status <= 4) return setIsInVoiceCall(true);
    if (*status == 0 || *status == 5) return setIsInVoiceCall(false);
    btaLog(kBTALogNotice, "BackgroundTaskAgentMonitor: unknown call state");
}

void BackgroundTaskAgentMonitor::updateRoamingState() {
    const bool roaming = telephony::CTRegistrationGetStatus() == telephony::kCTRegistrationStatusRegisteredRoaming;
    if (roaming == isRoaming_) return;
    isRoaming_ = roaming;
    if (numRoamJobs_ != 0) {
        roamStateChanged_ = true;
        btaLog(kBTALogNotice, roaming ? "Device is now roaming" : "Device has exited roaming");
    }
}

void BackgroundTaskAgentMonitor::processRegistrationNotification() {
    updateRoamingState();
    if (!roamStateChanged_) return;
    if (isRoaming_) {
        roamStateChanged_ = false;
        report();
    } else {
        // Told with the next network reading.
        rescheduleNetworkStabilizationTimer();
    }
}

void BackgroundTaskAgentMonitor::telephonyDaemonRestarted() {
    setIsInVoiceCall(false);
    updateRoamingState();
}

// ---- system power ----

void BackgroundTaskAgentMonitor::systemPowerMessage(uint32_t type, intptr_t argument) {
    switch (type) {
    case devreg::kIOMessageCanSystemSleep:
        systemWillSleep_ = true;
        if (networkStabilizationTimer_) {
            shouldRescheduleTimer_ = true;
            cancelNetworkStabilizationTimer();
        }
        devreg::IOAllowPowerChange(rootDomainConnect_, argument);
        break;
    case devreg::kIOMessageSystemWillSleep:
        devreg::IOAllowPowerChange(rootDomainConnect_, argument);
        break;
    case devreg::kIOMessageSystemWillNotSleep:
    case devreg::kIOMessageSystemHasPoweredOn:
        systemWillSleep_ = false;
        if (shouldRescheduleTimer_) {
            shouldRescheduleTimer_ = false;
            rescheduleNetworkStabilizationTimer();
        }
        break;
    default:
        break;
    }
}

}  // namespace sys
