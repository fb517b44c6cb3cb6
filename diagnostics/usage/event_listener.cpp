/*
 * Starts the plug-in once per process: the module initializer builds the single ADEventListener,
 * whose constructor creates the app-state listener and registers for thermal notifications. The
 * pointer is stored only after construction, so ADEventListenerOfProcess gives null or a complete
 * listener.
 */
#include "diagnostics/usage/event_listener.h"

#include <atomic>
#include <mutex>

#include "platform/analytics/analytics.h"
#include "platform/devreg/thermal.h"
#include "platform/notify/named.h"

namespace diagnostics {

namespace {
// Made once and never released: it lives as long as the host.
std::atomic<ADEventListener *> gListener{nullptr};
}  // namespace

ADEventListener::ADEventListener(const std::shared_ptr<platform::dispatch::Queue> &) {
    _appStateChangeEventListener = ADApplicationStateChangeEventListener::create();
    registerForThermalNotification();
}

void ADEventListener::registerForThermalNotification() {
    // The flag is shared by every ADEventListener, so further calls register nothing and one
    // notification pushes at most one value.
    static std::once_flag once;
    std::call_once(once, [] {
        int token = -1;
        platform::notify::registerDispatch(platform::devreg::kThermalLevelNotification, &token,
                                           platform::dispatch::Queue::global(), [](int) {
                                               // The level is read when the notification arrives;
                                               // without a reading nothing is pushed.
                                               if (auto level = platform::devreg::thermalLevel())
                                                   platform::analytics::pushValueForDistributionKey(
                                                       kThermalLevelsDistribution, static_cast<double>(*level));
                                           });
    });
}

ADEventListener *ADEventListenerOfProcess() { return gListener.load(); }

}  // namespace diagnostics

extern "C" void ADEventModuleInitializer(platform::analytics::EventModule *module) {
    static std::once_flag once;
    // Later calls return without using their module.
    std::call_once(once, [module] {
        diagnostics::gListener = new diagnostics::ADEventListener(platform::analytics::eventModuleQueue(module));
    });
}

extern "C" bool shouldRecordSessionEvents() { return false; }
