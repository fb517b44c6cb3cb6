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
#include "software/update/cleaner_client.h"
#include "software/update/event_recorder.h"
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
        // The clean-up service clears what a finished update left and the
        // staging nobody wants (a suspended or pending update is spared).
        auto described = [](const std::optional<platform::Error> &e) {
            return e ? e->description() : std::string("(null)");
        };
        // The update that ended before this boot is reported before its NVRAM
        // is cleared; what is left of earlier reports goes out with it.
        auto recorder = software::update::UMEventRecorder::recorder();
        recorder->recordPostUpdateEvent("updateFinished");
        std::optional<platform::Error> cleanup;
        if (!software::update::cleaner_request("CleanupNVRAM", {}, &cleanup))
            software::update::log_update_message(true, "Could not clean up NVRAM: %@\n", described(cleanup));
        recorder->submitEventsInBackground(true);
        cleanup.reset();
        if (!software::update::cleaner_request("CleanupPreparePath", {{"ShouldPurge", platform::Value(false)}}, &cleanup))
            software::update::log_update_message(true, "Could not clean up prepare path: %@\n", described(cleanup));
        auto service = software::update::OsRefreshService::start(error);
        if (!service) return false;
        daemon.atStop([service] { service->cancel(); });
        platform::launch::exitWhenIdle(std::chrono::seconds(20));
        return true;
    });
}
