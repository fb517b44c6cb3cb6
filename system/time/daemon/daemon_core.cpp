/*
 * Builds the daemon's core from its cached state, wires its parts together and lets plug-ins call
 * in. The factory fills in the queue, environment, preferences and clock, then runs start(), which
 * reads the cache first and makes the time manager, the filter and the zone manager from its
 * entries. The observer and the NTP source follow, and only then is a claim saved from the old
 * cache put in. Work that has to wait goes on the queue in blocks that hold the core weakly, so a
 * pending block does not keep it alive.
 */
#include "system/time/daemon/daemon_core.h"

#include <algorithm>
#include <chrono>

#include "platform/archive/value_objects.h"
#include "platform/ipc/lifecycle.h"
#include "platform/prefs/prefs.h"
#include "system/time/common/command_vocabulary.h"
#include "system/time/common/diagnostics.h"
#include "system/time/common/time_utilities.h"

namespace sys {

using platform::Value;

// The claim selectors lead to the Object wrappers, since a runtime caller hands over an object
// while setSourceTime() and its siblings take a Value.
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

// start() needs shared_from_this(), which works only once a shared_ptr owns the object, so setup
// happens here after make_shared and not in the constructor. Preferences and clock must not be
// null, as the core uses them without a check.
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
    TMTextLog().debug("Cache directory is: %@", cacheDir());
    TMTextLog().debug("Temp path is: %@", tempPath());
    TMTextLog().notice("PMU presence: %d", TMCommonHasKernelMonotonicClock() ? 1 : 0);

    // Stays null unless loadCache() sees signs of an RTC reset; then it carries the old cache's
    // modification time as a claim.
    Value filesystemClaim;
    const Value cache = loadCache(&filesystemClaim);
    auto entry = [&](const char *key) {
        const Value *v = cache.get(key);
        return v ? *v : Value();
    };
    systemTimeSet_ = entry("TMSystemTimeSet").boolValue();
    timeZoneConfirmed_ = entry("TMTimeZoneConfirmed").boolValue();
    // Taken before setFirstRun(false) below, so the later test still sees how this start began.
    const bool first = firstRun();
    auto weak = weakSelf();
    if (first) {
        auto center = localCenter_;
        auto clock = clock_;
        // Posted from the queue because the observer for this message is registered further down;
        // a direct post would go out before it exists.
        queue_->async([weak, center, clock] {
            auto self = weak.lock();
            if (!self) return;
            center->post(kTMInternalMessageNotification, self,
                         Value(Value::Dictionary{{"TMCommand", Value("TMPowerOn")},
                                                 {"TMRtcTime", Value(clock->coarseMonotonicTime())}}));
        });
    }
    // A lost cache, or an entry dropped for its wrong type, counts like a first run here, and
    // confirmation starts over.
    if (first || !cache.get("TMTimeZoneConfirmed")) {
        timeZoneConfirmed_ = true;
        setTimeZoneConfirmed(false);
    }
    setFirstRun(false);
    configureKeepAlive();
    lastSystemTime_ = entry("TMLastSystemTime");

    systemTimeManager_ = std::make_shared<TMTieredTimeManager>(entry("TMSystemSource"), clock_);
    systemTimeManager_->setRules(systemRules.isDictionary() ? systemRules : Value::dictionary());
    // The key is what timeProvider() matches against the provider name in the preferences.
    addTimeProviderForKey(systemTimeManager_, "Tiered");

    const Value archive = entry("TMTimeSynthesizer");
    setupSynthesizerWithData(archive.asData());
    // Has to follow the setup call, as timeSynthesizer_ is null until then.
    timeSynthesizer_->inflateHistoricalDataBy(prefs_->RTCWakeUncertainty());
    addTimeProviderForKey(timeSynthesizer_, "Filtered");

    timeZoneManager_ = std::make_shared<TimeZoneManager>(entry("TMTimeZoneSources"), clock_);
    timeZoneManager_->setPrefs(prefs_);
    timeZoneManager_->setRules(timeZoneRules.isDictionary() ? timeZoneRules : Value::dictionary());
    timeZoneManager_->setNetworkTimeMap(std::make_shared<TMNetworkTimeMap>(zoneMap_));
    timeZoneManager_->setDelegate(std::static_pointer_cast<TMDaemonCore>(shared_from_this()));

    // entry() returns a copy and asArray() a pointer, so the copy needs a name to live through the
    // loop.
    const Value cachedHistory = entry("TMCommandHistory");
    if (const Value::Array *history = cachedHistory.asArray()) {
        // Cut to the setting: the file may hold more than it allows now.
        for (const Value &command : *history)
            if (command.isDictionary()) commandHistory_.push_back(command);
        // A negative setting counts as 0 and empties the history. With 12 entries and a setting of
        // 10, the first two are erased and the last ten stay.
        const int64_t size = std::max<int64_t>(prefs_->commandHistorySizeKey(), 0);
        if (static_cast<int64_t>(commandHistory_.size()) > size)
            commandHistory_.erase(commandHistory_.begin(), commandHistory_.end() - size);
    }

    internalObserver_ = localCenter_->addObserver(
        std::string(kTMInternalMessageNotification), nullptr, nullptr,
        [weak](const platform::notify::Notification &n) {
            if (auto self = weak.lock()) self->handleInternalMessage(n);
        },
        this);

    requiresActiveTimeZone_ = timeZoneManager_->requiresActiveSource();
    ntpSource_ = TMBackgroundNtpSource::create(prefs_, entry("TMLastNtpFetchAttempt").realValue(), clock_,
                                               {queue_, environment_, localCenter_});
    updateNTPSchedulingInterval();

    // After the NTP source exists: the claim reaches the reference time's
    // check, which tells the source when time is wanted.
    if (!filesystemClaim.isNull()) {
        TMTextLog().notice("Injecting filesystem timestamp: %@", filesystemClaim);
        setSourceTime(filesystemClaim);
    }


    // Held until the check three seconds later has run. The block ends it outside the test for
    // self, so the pair balances even if the core is gone by then.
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
    // Matches the owner pointer given to addObserver() in start().
    if (localCenter_) localCenter_->removeObservers(this);
    if (keepAliveTransaction_) platform::ipc::endTransaction();
    keepAliveTransaction_ = false;
}

// Null plug-ins are dropped here, so the fetch loop can use each entry without a check.
void TMDaemonCore::addPlugin(const platform::runtime::Id &plugin) {
    if (plugin) plugins_.push_back(plugin);
}

void TMDaemonCore::handleShutdown() {
    if (!testedSystemTime_) testAndApplySystemTime();
}

// The pointer is borrowed from the map and can be null, so callers must check it and not keep it.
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
    // A duplicate key is only logged; the new provider still replaces the old one.
    if (timeProviders_.count(key)) TMTextLog().error("Re-adding provider for key %@", key);
    timeProviders_[key] = std::move(provider);
}

void TMDaemonCore::setAccurateThresholds(bool accurate) { prefs_->setAccurateThresholds(accurate); }

void TMDaemonCore::post(const std::string &name) { environment_.postSystemNotification(name); }

// The source name is not used: each plug-in that implements fetch is asked, and the others are
// skipped.
void TMDaemonCore::sourceManagerShouldFetch(TMSourceManager &, const std::string &) {
    for (const auto &plugin : plugins_)
        if (platform::runtime::respondsToSelector(plugin, platform::runtime::selector("fetch")))
            platform::runtime::send<void()>(plugin, platform::runtime::selector("fetch"));
}

// An object that does not convert to a dictionary is ignored without a log entry; the two wrappers
// below do the same.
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
