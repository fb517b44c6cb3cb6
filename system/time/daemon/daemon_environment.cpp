#include "system/time/daemon/daemon_environment.h"

#include <memory>

#include "platform/activity/activity.h"
#include "platform/devreg/power.h"
#include "platform/notify/distributed.h"
#include "platform/usernotice/user_notice.h"
#include "system/time/common/diagnostics.h"

namespace sys {

TMDaemonEnvironment TMDaemonEnvironment::platformEnvironment(const std::string &activityLaunchEvent) {
    TMDaemonEnvironment env;
    env.postSystemNotification = [](const std::string &name) {
        platform::Error error;
        if (!platform::notify::DistributedCenter::defaultCenter().post(name, {}, &error))
            TMTextLog().error("Could not post %s: %@", name, error);
    };
    env.takePowerAssertion = [](const std::string &type, const std::string &name, double timeout,
                                const std::string &action) -> std::optional<uint32_t> {
        platform::devreg::IOPMAssertionID id = 0;
        if (platform::devreg::IOPMAssertionCreateWithDescription(type, name, {}, {}, {}, timeout, action, &id) !=
            platform::devreg::kIOReturnSuccess)
            return std::nullopt;
        return id;
    };
    env.releasePowerAssertion = [](uint32_t id) { platform::devreg::IOPMAssertionRelease(id); };
    env.displayNotice = [](const std::string &title, const std::string &message) {
        platform::usernotice::display({title, message, "OK"});
    };
    env.scheduleActivity = [activityLaunchEvent](const std::string &identifier, int64_t delay, int64_t grace,
                                                 std::function<void(bool, uint64_t)> handler) {
        namespace activity = platform::activity;
        platform::Value criteria(platform::Value::Dictionary{
            {activity::kCriteriaDelay, platform::Value(delay)},
            {activity::kCriteriaGracePeriod, platform::Value(grace)},
            {activity::kCriteriaRepeating, platform::Value(false)},
            {activity::kCriteriaPriority, platform::Value(activity::kPriorityUtility)},
        });
        activity::RegisterOptions options;
        options.launchEvent = activityLaunchEvent;
        activity::registerActivity(
            identifier, criteria,
            [handler](const std::shared_ptr<activity::Activity> &a) {
                if (a->state() == activity::State::kCheckIn) return;
                handler(a->state() == activity::State::kRun, static_cast<uint64_t>(a->state()));
            },
            options);
    };
    env.unregisterActivity = [](const std::string &identifier) { platform::activity::unregisterActivity(identifier); };
    return env;
}

TMDaemonEnvironment TMDaemonEnvironment::quietEnvironment() {
    TMDaemonEnvironment env;
    env.postSystemNotification = [](const std::string &) {};
    env.takePowerAssertion = [](const std::string &, const std::string &, double,
                                const std::string &) -> std::optional<uint32_t> { return 1; };
    env.releasePowerAssertion = [](uint32_t) {};
    env.displayNotice = [](const std::string &title, const std::string &message) {
        TMTextLog().notice("notice \"%s\": %s", title, message);
    };
    env.scheduleActivity = [](const std::string &, int64_t, int64_t, std::function<void(bool, uint64_t)>) {};
    env.unregisterActivity = [](const std::string &) {};
    return env;
}

}  // namespace sys
