#pragma once
// The usage plug-in's entry: the analytics daemon calls
// ADEventModuleInitializer with its module handle once; the first call makes
// the process's one event listener, which owns the app-state listener and
// pushes every thermal level to the telemetry distribution.

#include <memory>

#include "diagnostics/usage/app_state_listener.h"
#include "platform/analytics/event_modules.h"
#include "platform/dispatch/queue.h"

namespace diagnostics {

inline constexpr const char *kThermalLevelsDistribution = "com.ovrin.homedeck.thermalLevels";

class ADEventListener {
  public:
    // The host's queue is not kept.
    explicit ADEventListener(const std::shared_ptr<platform::dispatch::Queue> &queue);
    ADEventListener(const ADEventListener &) = delete;
    ADEventListener &operator=(const ADEventListener &) = delete;

    void registerForThermalNotification();
    const std::shared_ptr<ADApplicationStateChangeEventListener> &appStateChangeEventListener() const {
        return _appStateChangeEventListener;
    }

  private:
    std::shared_ptr<ADApplicationStateChangeEventListener> _appStateChangeEventListener;
};

// The process's listener once the module has been initialised; null before.
ADEventListener *ADEventListenerOfProcess();

}  // namespace diagnostics

extern "C" {
void ADEventModuleInitializer(platform::analytics::EventModule *module);
bool shouldRecordSessionEvents();
}
