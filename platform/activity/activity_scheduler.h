#pragma once
// The scheduler itself (what corvel-activityd runs): serves kServiceName,
// keeps the activities of every daemon in kStoreFile, and runs each when
// due. Activities are known by their owner (the daemon's executable) and
// identifier, so two daemons never share one.

#include <memory>

#include "platform/activity/activity.h"

namespace platform::activity {

inline constexpr const char *kStoreFile = "/var/db/corvel-activityd/activities.plist";
inline constexpr const char *kLaunchStoreFile = "/var/db/corvel-activityd/launches.plist";

class ActivityScheduler {
  public:
    // Null, with error, when the service cannot be served.
    static std::unique_ptr<ActivityScheduler> create(Error *error = nullptr);
    ~ActivityScheduler();
    void cancel();

    struct State;
    explicit ActivityScheduler(std::shared_ptr<State> state);

  private:
    std::shared_ptr<State> s_;
};

}  // namespace platform::activity
