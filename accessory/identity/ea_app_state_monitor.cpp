#include "accessory/identity/ea_app_state_monitor.h"

#include <strings.h>

#include <future>
#include <thread>

#include "accessory/session/logging.h"
#include "platform/dispatch/queue.h"
#include "platform/shell/app_states.h"

namespace accessory {
namespace {

std::mutex &lookupMutex() {
    static std::mutex m;
    return m;
}
ACPApplicationStateMonitor::Lookup &installed() {
    static ACPApplicationStateMonitor::Lookup lookup;
    return lookup;
}

ACPApplicationInfo fromShell(const std::optional<platform::shell::ApplicationInfo> &info) {
    if (!info) return {};
    return {info->state, info->pid, info->bundleID};
}

// Runs the look-up and waits for its answer, at most kLookupTimeout; a late
// answer is dropped.
ACPApplicationInfo bounded(const std::function<void(std::function<void(ACPApplicationInfo)>)> &ask) {
    auto promise = std::make_shared<std::promise<ACPApplicationInfo>>();
    auto once = std::make_shared<std::once_flag>();
    auto answer = promise->get_future();
    ask([promise, once](ACPApplicationInfo info) { std::call_once(*once, [&] { promise->set_value(std::move(info)); }); });
    if (answer.wait_for(ACPApplicationStateMonitor::kLookupTimeout) != std::future_status::ready) return {};
    return answer.get();
}

}  // namespace

struct ACPApplicationStateMonitor::State : std::enable_shared_from_this<State> {
    // For look-ups only: its answers never wait behind a change handler.
    std::shared_ptr<platform::shell::ApplicationStateMonitor> lookups = platform::shell::ApplicationStateMonitor::create();
    std::shared_ptr<platform::shell::ApplicationStateMonitor> appStateMonitor;
    std::shared_ptr<platform::shell::DisplayLayoutMonitor> sharedDisplayLayoutMonitor =
        platform::shell::DisplayLayoutMonitor::sharedMonitorForDisplayType(platform::shell::DisplayLayoutMonitor::kMainDisplay);
    std::shared_ptr<platform::dispatch::Queue> foregroundBundleIDsQueue =
        platform::dispatch::Queue::createSerial("com.ovrin.acp.appStateMonitorQueue");
    // On foregroundBundleIDsQueue.
    std::set<std::string> foregroundAppBundleIDsMutable;
    bool observingFDSLayoutMonitor = false;
    uint64_t layoutToken = 0;
    bool stopped = false;

    mutable std::mutex delegateMutex;
    ACPApplicationStateMonitorDelegate *delegate = nullptr;

    void changed(const ACPApplicationInfo &info) {
        bool report = false;
        foregroundBundleIDsQueue->sync([&] {
            if (stopped) return;
            report = true;
            if (info.applicationState == kACPApplicationStateForeground ||
                info.applicationState == kACPApplicationStateForegroundObscured)
                foregroundAppBundleIDsMutable.insert(info.bundleID);
            else
                foregroundAppBundleIDsMutable.erase(info.bundleID);
        });
        if (!report) return;
        std::lock_guard lock(delegateMutex);
        if (delegate) delegate->applicationStateChanged(info);
    }

    // Caller is on foregroundBundleIDsQueue.
    void stopLayoutLocked() {
        if (!observingFDSLayoutMonitor) return;
        observingFDSLayoutMonitor = false;
        if (sharedDisplayLayoutMonitor) sharedDisplayLayoutMonitor->removeObserver(layoutToken);
    }
};

void ACPApplicationStateMonitor::setLookup(Lookup lookup) {
    std::lock_guard lock(lookupMutex());
    installed() = std::move(lookup);
}

ACPApplicationStateMonitor::ACPApplicationStateMonitor() : s_(std::make_shared<State>()) {}

ACPApplicationStateMonitor::~ACPApplicationStateMonitor() {
    stopObserving();
    s_->lookups->invalidate();
}

void ACPApplicationStateMonitor::startObserving() {
    auto s = s_;
    std::weak_ptr<State> weak = s;
    bool start = false;
    s->foregroundBundleIDsQueue->sync([&] {
        if (s->stopped || s->appStateMonitor) return;
        s->appStateMonitor = platform::shell::ApplicationStateMonitor::create();
        s->observingFDSLayoutMonitor = s->sharedDisplayLayoutMonitor != nullptr;
        start = true;
    });
    if (!start) return;
    s->appStateMonitor->setHandler([weak](const platform::shell::ApplicationInfo &info) {
        if (auto self = weak.lock()) self->changed(fromShell(info));
    });
    if (!s->sharedDisplayLayoutMonitor) return;
    const uint64_t token = s->sharedDisplayLayoutMonitor->addObserver([weak](const std::vector<std::string> &elements) {
        auto self = weak.lock();
        if (!self) return;
        self->foregroundBundleIDsQueue->async([self, elements] {
            // Only the first layout seeds the set; state changes do the rest.
            if (!self->observingFDSLayoutMonitor) return;
            for (const auto &id : elements) {
                Acp2CoreLog(platform::log::Level::Default,
                            "First time, use layoutMonitor to add bundleID %@ to foreground app list", id);
                self->foregroundAppBundleIDsMutable.insert(id);
            }
            self->stopLayoutLocked();
        });
    });
    s->foregroundBundleIDsQueue->sync([&] {
        s->layoutToken = token;
        // Stopped, or seeded already, before the token was known.
        if (!s->observingFDSLayoutMonitor || s->stopped) s->sharedDisplayLayoutMonitor->removeObserver(token);
    });
}

void ACPApplicationStateMonitor::stopObserving() {
    auto s = s_;
    std::shared_ptr<platform::shell::ApplicationStateMonitor> monitor;
    s->foregroundBundleIDsQueue->sync([&] {
        s->stopped = true;
        monitor = s->appStateMonitor;
        s->foregroundAppBundleIDsMutable.clear();
        s->stopLayoutLocked();
    });
    if (monitor) monitor->invalidate();
}

std::set<std::string> ACPApplicationStateMonitor::foregroundAppBundleIDs() const {
    std::set<std::string> copy;
    s_->foregroundBundleIDsQueue->sync([&] { copy = s_->foregroundAppBundleIDsMutable; });
    return copy;
}

bool ACPApplicationStateMonitor::isInForeground(const std::string &bundleID) const {
    for (const auto &id : foregroundAppBundleIDs())
        if (strcasecmp(id.c_str(), bundleID.c_str()) == 0) return true;
    return false;
}

ACPApplicationStateMonitorDelegate *ACPApplicationStateMonitor::delegate() const {
    std::lock_guard lock(s_->delegateMutex);
    return s_->delegate;
}

void ACPApplicationStateMonitor::setDelegate(ACPApplicationStateMonitorDelegate *delegate) {
    std::lock_guard lock(s_->delegateMutex);
    s_->delegate = delegate;
}

void ACPApplicationStateMonitor::layoutMonitorDidUpdateDisplayLayoutWithContext(const std::vector<std::string> &elements) {
    auto s = s_;
    s->foregroundBundleIDsQueue->sync([&] {
        if (!s->observingFDSLayoutMonitor) return;
        for (const auto &id : elements) s->foregroundAppBundleIDsMutable.insert(id);
        s->stopLayoutLocked();
    });
}

ACPApplicationInfo ACPApplicationStateMonitor::applicationInfoForBundleIDSync(const std::string &bundleID) const {
    if (bundleID.empty()) return {};
    Lookup lookup;
    {
        std::lock_guard lock(lookupMutex());
        lookup = installed();
    }
    if (lookup) {
        // A look-up that hangs must not hold the caller's locks for good.
        return bounded([lookup = std::move(lookup), bundleID](std::function<void(ACPApplicationInfo)> done) {
            std::thread([lookup, bundleID, done] {
                ACPApplicationInfo info = lookup(bundleID);
                if (info.bundleID.empty() && info.applicationState != kACPApplicationStateUnknown) info.bundleID = bundleID;
                done(info);
            }).detach();
        });
    }
    auto lookups = s_->lookups;
    return bounded([lookups, bundleID](std::function<void(ACPApplicationInfo)> done) {
        lookups->applicationInfoForBundleID(bundleID, [done](auto info) { done(fromShell(info)); });
    });
}

ACPApplicationInfo ACPApplicationStateMonitor::applicationInfoForPIDSync(int32_t pid) const {
    if (pid <= 0) return {};
    auto lookups = s_->lookups;
    return bounded([lookups, pid](std::function<void(ACPApplicationInfo)> done) {
        lookups->applicationInfoForPID(pid, [done](auto info) { done(fromShell(info)); });
    });
}

}  // namespace accessory
