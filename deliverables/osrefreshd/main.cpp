// osrefreshd: the update machinery's privileged helper on
// "com.ovrin.mobile.osrefreshd". Started on demand by the launcher; ends
// once it has been idle, no command holding it.

#include <unistd.h>

#include <chrono>

#include "platform/launch/check_in.h"
#include "platform/launch/daemon_frame.h"
#include "platform/log/log.h"
#include "software/update/osrefreshd_service.h"

int main(int argc, char **argv) {
    platform::launch::DaemonFrame frame("osrefreshd");
    frame.setLogHandle(software::update::kUpdateLogSubsystem, "Info");
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        platform::log::syslog(platform::log::kPriorityInfo, "osrefreshd[%d] starting", int(::getpid()));
        auto service = software::update::OsRefreshService::start(error);
        if (!service) return false;
        daemon.atStop([service] { service->cancel(); });
        platform::launch::exitWhenIdle(std::chrono::seconds(20));
        return true;
    });
}
