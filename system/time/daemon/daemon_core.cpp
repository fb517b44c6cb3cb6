#include "system/time/daemon/daemon_core.h"

#include <chrono>

#include "platform/archive/value_objects.h"
#include "platform/ipc/lifecycle.h"
#include "platform/prefs/prefs.h"
#include "system/time/common/command_vocabulary.h"
#include "system/time/common/diagnostics.h"
#include "system/time/common/time_utilities.h"

namespace sys {

using platform::Value;

PLATFORM_RUNTIME_REGISTER(TMDaemonCore) {
    c.method<&TMDaemonCore::isAutomaticTimeEnabled>("isAutomaticTimeEnabled");
    c.method<&TMDaemonCore::testAndApplySystemTime>("testAndApplySystemTime");
    c.method<&TMDaemonCore::setAccurateThresholds>("setAccurateThresholds:");
    c.method<&TMDaemonCore::setSourceTimeObject>("setSourceTime:");
    c.method<&TMDaemonCore::setSourceTimeZoneObject>("setSourceTimeZone:");
    c.method<&TMDaemonCore::resetTimeZoneObject>("resetTimeZone:");
    c.conformsTo("TMDaemonCore");
}

std::weak_ptr<TMDaemonCore> TMDaemonCore::weakSelf() {
    return std::static_pointer_cast<TMDaemonCore>(shared_from_this());
}

std::shared_ptr<TMDaemonCore> TMDaemonCore::initWithSystemRulesTimeZoneRulesMonotonicClockPreferences(
    Value systemRules, Value timeZoneRules, std::shared_ptr<TMMonotonicClock> clock,
    std::shared_ptr<TMPreferences> preferences, Options options) {
    auto core = std::make_shared<TMDaemonCore>();
    core->queue_ = options.queue ? options.queue : platform::dispatch::Queue::main();
    core->environment_ = options.environment ? *options.environment : TMDaemonEnvironment::platformEnvironment("");
    core->localCenter_ = options.localCenter ? options.localCenter : &platform::notify::Center::defaultCenter();
    core->zoneMap_ = options.zoneMap.isDictionary() ? options.zoneMap : Value::dictionary();
    core->prefs_ = std::move(preferences);
    core->clock_ = std::move(clock);
    core->start(std::move(systemRules), std::move(timeZoneRules));
    return core;
}

void TMDaemonCore::start(Value systemRules, Value timeZoneRules) {
    settimeofdayThreshold_ = prefs_->settimeofdayThreshold();
    TMTextLog().notice("PMU presence: %d", TMCommonHasKernelMonotonicClock() ? 1 : 0);

    // No cache: nothing set, nothing confirmed, and the zone's state told.
    systemTimeSet_ = false;
    timeZoneConfirmed_ = true;
    setTimeZoneConfirmed(false);
    if (prefs_->shouldKeepAlive() && !keepAliveTransaction_) {
        platform::ipc::beginTransaction();
        keepAliveTransaction_ = true;
    }

    systemTimeManager_ = std::make_shared<TMTieredTimeManager>(Value(), clock_);
    systemTimeManager_->setRules(systemRules.isDictionary() ? systemRules : Value::dictionary());
    addTimeProviderForKey(systemTimeManager_, "Tiered");

    timeSynthesizer_ = TMTimeSynthesizer::initWithClockAccuracyNoiseDensity(TMTimeSynthesizer::kDaemonClockAccuracy,
                                                                           TMTimeSynthesizer::kDaemonNoiseDensity);
    timeSynthesizer_->inflateHistoricalDataBy(prefs_->RTCWakeUncertainty());
    addTimeProviderForKey(timeSynthesizer_, "Filtered");

    timeZoneManager_ = std::make_shared<TimeZoneManager>(Value(), clock_);
    timeZoneManager_->setRules(timeZoneRules.isDictionary() ? timeZoneRules : Value::dictionary());
    timeZoneManager_->setNetworkTimeMap(zoneMap_);
    timeZoneManager_->setDelegate(std::static_pointer_cast<TMDaemonCore>(shared_from_this()));

    auto weak = weakSelf();
    internalObserver_ = localCenter_->addObserver(
        std::string(kTMInternalMessageNotification), nullptr, nullptr,
        [weak](const platform::notify::Notification &n) {
            if (auto self = weak.lock()) self->handleInternalMessage(n);
        },
        this);

    requiresActiveTimeZone_ = timeZoneManager_->requiresActiveSource();
    ntpSource_ = std::make_shared<TMBackgroundNtpSource>(prefs_, 0.0, clock_);
    updateNTPSchedulingInterval();

    platform::ipc::beginTransaction();  // "Initial TZ Check"
    queue_->after(std::chrono::seconds(3), [weak] {
        if (auto self = weak.lock()) self->checkActiveTimeSourceRequired();
        platform::ipc::endTransaction();
    });
    queue_->async([weak] {
        if (auto self = weak.lock()) self->testAndApplySystemTime();
    });
}

TMDaemonCore::~TMDaemonCore() {
    if (localCenter_) localCenter_->removeObservers(this);
    if (keepAliveTransaction_) platform::ipc::endTransaction();
}

void TMDaemonCore::addPlugin(const platform::runtime::Id &plugin) {
    if (plugin) plugins_.push_back(plugin);
}

void TMDaemonCore::handleShutdown() {
    if (!testedSystemTime_) testAndApplySystemTime();
}

TMTimeProvider *TMDaemonCore::timeProvider() {
    const std::string name = prefs_->providerName();
    auto it = timeProviders_.find(name);
    if (it == timeProviders_.end()) {
        TMTextLog().fault("No provider found for '%@'", name);
        return nullptr;
    }
    return it->second.get();
}

void TMDaemonCore::addTimeProviderForKey(std::shared_ptr<TMTimeProvider> provider, const std::string &key) {
    if (timeProviders_.count(key)) TMTextLog().error("Re-adding provider for key %@", key);
    timeProviders_[key] = std::move(provider);
}

void TMDaemonCore::setAccurateThresholds(bool accurate) { prefs_->setAccurateThresholds(accurate); }

void TMDaemonCore::post(const std::string &name) { environment_.postSystemNotification(name); }

// Setup and reset: logged until the setup, reset and power-on flows are built.

void TMDaemonCore::setupTimeWithHandler(const Value &request, Completion) {
    TMTextLog().notice("Received setup time request.\n");
    TMDataLog().notice("cmd,%@,src,%@,rtc_s,%.9f", "setup_time", request.get("TMSource") ? request.get("TMSource")->stringValue() : "",
                       request.get("TMRtcTime") ? request.get("TMRtcTime")->realValue() : 0.0);
}

void TMDaemonCore::_setupTimeWithHandler(Completion completion) {
    if (completion) pendingSetupTimeHandlers_.push_back(std::move(completion));
    ntpSource_->fetchTime();
}

void TMDaemonCore::setupTimeZoneWithHandler(const Value &request, Completion) {
    TMTextLog().notice("Received setup timezone request.\n");
    TMDataLog().notice("cmd,%@,src,%@,rtc_s,%.9f", "setup_tz", request.get("TMSource") ? request.get("TMSource")->stringValue() : "",
                       request.get("TMRtcTime") ? request.get("TMRtcTime")->realValue() : 0.0);
}

void TMDaemonCore::resetToFirstLaunchWithHandler(const Value &request, Completion) {
    TMTextLog().notice("Received a reset to first launch; not handled yet: %@", request);
}

void TMDaemonCore::resetTimeZone(const Value &request) {
    const Value *reason = request.get("TMResetTimeZoneReason");
    TMDataLog().notice("cmd,%@,src,%@,rtc_s,%.9f,reason,%@", "reset_tz",
                       request.get("TMSource") ? request.get("TMSource")->stringValue() : "",
                       request.get("TMRtcTime") ? request.get("TMRtcTime")->realValue() : 0.0,
                       reason ? reason->stringValue() : "");
    TMTextLog().notice("Received a time zone reset; not handled yet");
}

void TMDaemonCore::powerOn(const Value &request) {
    TMDataLog().notice("cmd,%@,src,%@,rtc_s,%.9f", "power_on",
                       request.get("TMSource") ? request.get("TMSource")->stringValue() : "",
                       request.get("TMRtcTime") ? request.get("TMRtcTime")->realValue() : 0.0);
    TMWriteRecord(16, {{"src", Value(TMCommonSourceCode(request.get("TMSource") ? request.get("TMSource")->stringValue() : ""))},
                       {"rtc_s", Value(request.get("TMRtcTime") ? request.get("TMRtcTime")->realValue() : 0.0)}});
    timeZoneManager_->powerOn(request);
}

void TMDaemonCore::setSystemTimeSet(bool set) {
    if (set != systemTimeSet_) {
        systemTimeSet_ = set;
        updateNTPSchedulingInterval();
    }
    if (!set) return;
    auto handlers = std::move(pendingSetupTimeHandlers_);
    pendingSetupTimeHandlers_.clear();
    for (auto &h : handlers)
        if (h) h(Value(Value::Dictionary{{"TMSetupSuccessful", Value(true)}}));
}

void TMDaemonCore::setTimeZoneConfirmed(bool confirmed) {
    if (confirmed == timeZoneConfirmed_) return;
    timeZoneConfirmed_ = confirmed;
    post(kTMTimeZoneConfirmedNotification);
}

bool TMDaemonCore::isSystemTimeZoneSet() const {
    return platform::prefs::copyValue(kTMDateTimeDomain, kTMTimeZoneSetKey).boolValue(false);
}

void TMDaemonCore::setSystemTimeZoneSet(bool set) {
    platform::prefs::setValue(kTMDateTimeDomain, kTMTimeZoneSetKey, Value(set));
}

void TMDaemonCore::updateNTPSchedulingInterval() {
    ntpSource_->setSchedulingInterval(systemTimeSet_ ? prefs_->NTPSchedulingInterval()
                                                     : prefs_->NTPUnsetSchedulingInterval());
}

void TMDaemonCore::sourceManagerDidComputeResult(TMSourceManager &manager, const Value &result) {
    if (&manager != timeZoneManager_.get()) {
        TMTextLog().error("Unexpected result '%@' from manager '%p'\n", result, static_cast<void *>(&manager));
        return;
    }
    setTimeZoneConfirmed(true);
    testAndApplyNewSystemTimeZone(result);
}

void TMDaemonCore::sourceManagerShouldFetch(TMSourceManager &, const std::string &) {
    for (const auto &plugin : plugins_)
        if (platform::runtime::respondsToSelector(plugin, platform::runtime::selector("fetch")))
            platform::runtime::send<void()>(plugin, platform::runtime::selector("fetch"));
}

void TMDaemonCore::setSourceTimeObject(const platform::runtime::Id &claim) {
    if (auto v = platform::archive::valueFromObject(claim); v && v->isDictionary()) setSourceTime(*v);
}

void TMDaemonCore::setSourceTimeZoneObject(const platform::runtime::Id &claim) {
    if (auto v = platform::archive::valueFromObject(claim); v && v->isDictionary()) setSourceTimeZone(*v);
}

void TMDaemonCore::resetTimeZoneObject(const platform::runtime::Id &request) {
    if (auto v = platform::archive::valueFromObject(request); v && v->isDictionary()) resetTimeZone(*v);
}

}  // namespace sys
