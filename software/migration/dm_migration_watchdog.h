#pragma once
// The run's stack-snapshot timer: a first snapshot 5 × (E + 60) seconds
// after the loop starts (E the total estimate), then one every 120 seconds
// until the loop ends, each naming the plug-in that runs.

#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch/timer.h"

namespace software {

class DMMigrationWatchdog {
  public:
    static std::shared_ptr<DMMigrationWatchdog> initWithEstimatedMigrationTime(double seconds);
    void resume();
    void cancel();
    void setCurrentMigrationPluginDescription(std::string description);
    std::string currentMigrationPluginDescription();

    explicit DMMigrationWatchdog(double seconds);

  private:
    void fire();
    std::mutex mutex_;
    std::string current_;
    std::shared_ptr<platform::dispatch::TimerSource> timer_;
};

}  // namespace software
