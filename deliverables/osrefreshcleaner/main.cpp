// osrefreshcleaner: the update staging's clean-up on
// "com.ovrin.DiroziDurevivoDerazi.osrefreshcleaner". Started on demand by
// the launcher; at each start it records the last update's result when the
// device booted a new system; ends once idle.

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/launch/check_in.h"
#include "platform/launch/daemon_frame.h"
#include "platform/log/log.h"
#include "software/update/cleaner_service.h"
#include "software/update/restore_log.h"

int main(int argc, char **argv) {
    namespace update = software::update;
    platform::launch::DaemonFrame frame("osrefreshcleaner");
    frame.setLogHandle(update::kUpdateLogSubsystem, "Info");
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        platform::log::syslog(platform::log::kPriorityInfo, "osrefreshcleaner[%d] starting", int(::getpid()));
        update::installRestoreLog(update::kCleanerRestoreLogPath);
        if (std::atexit([] { update::closeRestoreLogFile(); }) != 0)
            update::log_update_message(true, "Could not register aexit: %s\n", std::strerror(errno));
        update::check_boot_instance();
        update::install_cleaner_partition_hooks();
        auto service = update::CleanerService::start(error);
        if (!service) return false;
        daemon.atStop([service] { service->cancel(); });
        platform::launch::exitWhenIdle(std::chrono::seconds(20));
        return true;
    });
}
