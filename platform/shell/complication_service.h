#pragma once
// Shell services for daemons: the complication service (whether an app's
// complication is on the current clock face; corvel-shelld keeps the answer
// in the shell's defaults, so it outlasts a restart, and its control sets it
// with `corvel-shelld complication <bundle ID> on|off`) and the
// power-efficient timer (a one-shot fire interval with a leeway, named by a
// service identifier, on the dispatch clock, so a test clock moves it).
//
// Shell service requests: "complicationActive" {"bundleID"} → {"result",
// "active"} from anyone; "setComplicationActive" {"bundleID", "active"} →
// {"result"} with the shell's control entitlement.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer.h"
#include "platform/value/error.h"

namespace platform::shell {

// In the shell's defaults (shell_services.h): the bundle IDs whose
// complication is on the face.
inline constexpr const char *kActiveComplicationsKey = "ActiveComplications";

class WHLSComplicationService {
  public:
    using Completion = std::function<void(bool active)>;
    // Asks the shell; the completion runs on a queue of the service's own,
    // at most once, and not at all when the shell does not answer (the
    // caller bounds its wait).
    static void isComplicationActiveForBundleIdentifier(const std::string &bundleID, Completion completion);
    // The control's side.
    static bool setComplicationActive(const std::string &bundleID, bool active, Error *error = nullptr);
    // Tests answer in place of the shell (null restores it).
    using Query = std::function<void(const std::string &bundleID, Completion completion)>;
    static void _setQueryForTesting(Query query);
};

class WHLSPowerEfficientTimer {
  public:
    // Fires once, fireInterval after schedule(), up to leeway late, on queue.
    static std::shared_ptr<WHLSPowerEfficientTimer> create(double fireInterval, double leewayInterval,
                                                           std::string serviceIdentifier,
                                                           std::shared_ptr<dispatch::Queue> queue,
                                                           dispatch::Block handler);
    void schedule();
    // Once cancel() has returned on the timer's queue, the handler never runs.
    void cancel();
    double fireInterval() const { return fireInterval_; }
    double leewayInterval() const { return leewayInterval_; }
    const std::string &serviceIdentifier() const { return serviceIdentifier_; }
    // Seconds since the reference date when scheduled, else nothing.
    std::optional<double> fireDate() const { return fireDate_; }

  private:
    double fireInterval_ = 0, leewayInterval_ = 0;
    std::string serviceIdentifier_;
    std::shared_ptr<dispatch::TimerSource> source_;
    std::optional<double> fireDate_;
};

}  // namespace platform::shell
