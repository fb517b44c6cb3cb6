#include "accessory/identity/ea_app_state_monitor.h"

#include <future>
#include <thread>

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

}  // namespace

void ACPApplicationStateMonitor::setLookup(Lookup lookup) {
    std::lock_guard lock(lookupMutex());
    installed() = std::move(lookup);
}

ACPApplicationInfo ACPApplicationStateMonitor::applicationInfoForBundleIDSync(const std::string &bundleID) const {
    Lookup lookup;
    {
        std::lock_guard lock(lookupMutex());
        lookup = installed();
    }
    if (!lookup || bundleID.empty()) return {};
    // A look-up that hangs must not hold the caller's locks for good: it
    // runs on its own thread and a late answer is dropped.
    auto promise = std::make_shared<std::promise<ACPApplicationInfo>>();
    auto answer = promise->get_future();
    std::thread([promise, lookup = std::move(lookup), bundleID] { promise->set_value(lookup(bundleID)); }).detach();
    if (answer.wait_for(kLookupTimeout) != std::future_status::ready) return {};
    return answer.get();
}

}  // namespace accessory
