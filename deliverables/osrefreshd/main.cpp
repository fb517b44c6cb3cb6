// osrefreshd: the update machinery's privileged helper on
// "com.ovrin.mobile.osrefreshd". Started on demand by the launcher; ends
// once it has been idle, no command holding it.

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/launch/check_in.h"
#include "platform/launch/daemon_frame.h"
#include "platform/log/log.h"
#include "software/update/osrefreshd_service.h"
#include "software/update/restore_log.h"

int main(int argc, char **argv) {
    platform::launch::DaemonFrame frame("osrefreshd");
    frame.setLogHandle(software::update::kUpdateLogSubsystem, "Info");
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        platform::log::syslog(platform::log::kPriorityInfo, "osrefreshd[%d] starting", int(::getpid()));
        software::update::installRestoreLog(software::update::kOsRefreshRestoreLogPath);
        if (std::atexit([] { software::update::closeRestoreLogFile(); }) != 0)
            software::update::log_update_message(true, "Could not register aexit: %s\n", std::strerror(errno));
        auto service = software::update::OsRefreshService::start(error);
        if (!service) return false;
        daemon.atStop([service] { service->cancel(); });
        platform::launch::exitWhenIdle(std::chrono::seconds(20));
        return true;
    });
}
