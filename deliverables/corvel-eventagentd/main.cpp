// corvel-eventagentd: the event agent. It loads the launch-event provider
// bundles of /System/Library/LaunchEventPlugins (platform/launch/event_agent.h),
// gives each the provider launch events the launch descriptions ask for, and
// starts or wakes the programs its providers fire for; programs hear their
// events on "com.ovrin.corvel-eventagentd" (platform/launch/provider_events.h).
// Its wake-aware timers follow the registry's sleep.

#include "platform/devreg/power.h"
#include "platform/launch/daemon_frame.h"
#include "platform/launch/event_agent.h"
#include "platform/launch/launch_description.h"
#include "platform/launch/provider_events.h"
#include "platform/paths/paths.h"

int main(int argc, char **argv) {
    platform::launch::DaemonFrame frame("corvel-eventagentd");
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        namespace launch = platform::launch;
        auto follower = std::shared_ptr<platform::devreg::TimerSleepFollower>(platform::devreg::TimerSleepFollower::create());
        if (!follower) daemon.log().error("The registry cannot be reached: timers do not follow its sleep");
        auto agent = launch::EventAgent::create(platform::paths::resolve(launch::kLaunchDescriptionFolder),
                                                platform::paths::resolve(launch::kEventPluginsFolder));
        if (!agent) return false;
        auto queue = platform::dispatch::Queue::createSerial("com.ovrin.corvel-eventagentd.service");
        if (!daemon.serveRequests(launch::kEventAgentService, queue,
                                  [agent](const std::shared_ptr<platform::ipc::Connection> &peer,
                                          const platform::Value &message) { agent->handle(peer, message); },
                                  error))
            return false;
        daemon.atStop([agent, follower] {});
        std::string streams;
        for (const auto &s : agent->servedStreams()) streams += (streams.empty() ? "" : ", ") + s;
        daemon.log().notice("Serving %s with %zu provider bundles: %s", launch::kEventAgentService,
                            agent->loadedBundles().size(), streams);
        return true;
    });
}
