#pragma once
// A persistent timer: it fires at a date on the wall clock, on a run loop,
// for a named service, and may fire early by at most a proportion of its
// interval (the system batches such timers; here it fires on its date).
// Under the test clock it runs on the test clock.

#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/runloop.h"

namespace platform::dispatch {

class PersistentTimer {
  public:
    // Fires once, interval seconds from now.
    PersistentTimer(double interval, std::string serviceIdentifier, std::function<void()> handler);
    ~PersistentTimer();
    PersistentTimer(const PersistentTimer &) = delete;
    PersistentTimer &operator=(const PersistentTimer &) = delete;

    void setMinimumEarlyFireProportion(double proportion) { earlyFire_ = proportion; }
    double minimumEarlyFireProportion() const { return earlyFire_; }
    const std::string &serviceIdentifier() const { return service_; }
    // The wall-clock date it fires at.
    Date fireDate() const { return fireDate_; }
    void scheduleInRunLoop(RunLoop &loop);
    void invalidate();
    bool isValid() const { return valid_; }

  private:
    double interval_;
    std::string service_;
    std::function<void()> handler_;
    double earlyFire_ = 1;
    Date fireDate_;
    bool valid_ = true;
    std::shared_ptr<RunLoopTimer> timer_;
};

}  // namespace platform::dispatch
