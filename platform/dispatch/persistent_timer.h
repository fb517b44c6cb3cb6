#pragma once
// A persistent timer: a wake-aware one-shot for a named service. It fires
// at a date on the wall clock, on a run loop or a queue, and may fire early
// by at most a proportion of its interval (the system batches such timers;
// here it fires on its date). Under the test clock it runs on the test
// clock.
//
// Its time counts through system sleep. One that comes due while the
// system sleeps wakes it (through the wake request the power layer
// installs, system_sleep.h) and fires; one with system waking disabled
// waits for the next wake and fires then.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/runloop.h"

namespace platform::dispatch {

class TimerSource;

class PersistentTimer {
  public:
    // Fires once, interval seconds from now (a negative interval is 0).
    PersistentTimer(double interval, std::string serviceIdentifier, std::function<void()> handler);
    ~PersistentTimer();
    PersistentTimer(const PersistentTimer &) = delete;
    PersistentTimer &operator=(const PersistentTimer &) = delete;

    void setMinimumEarlyFireProportion(double proportion) { earlyFire_ = proportion; }
    double minimumEarlyFireProportion() const { return earlyFire_; }
    // Set before scheduling: a fire due in sleep waits for the wake.
    void setDisableSystemWaking(bool disable) { disableSystemWaking_ = disable; }
    bool disableSystemWaking() const { return disableSystemWaking_; }
    const std::string &serviceIdentifier() const { return service_; }
    double timeInterval() const { return interval_; }
    // The wall-clock date it fires at.
    Date fireDate() const { return fireDate_; }
    // Either, once; the handler runs on that loop or queue.
    void scheduleInRunLoop(RunLoop &loop);
    void scheduleInQueue(std::shared_ptr<Queue> queue);
    // Once it returns on the timer's loop or queue, the handler never runs.
    void invalidate();
    bool isValid() const;

    // When the system last woke from sleep; none since the host started.
    static std::optional<Date> lastSystemWakeDate();

    struct State;

  private:
    double interval_;
    std::string service_;
    double earlyFire_ = 1;
    bool disableSystemWaking_ = false;
    Date fireDate_;
    std::shared_ptr<State> state_;
    std::shared_ptr<RunLoopTimer> timer_;
    std::shared_ptr<TimerSource> source_;
};

}  // namespace platform::dispatch
