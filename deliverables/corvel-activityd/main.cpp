// corvel-activityd: the background-activity scheduler. It keeps every
// daemon's activities and their criteria, and tells each daemon when one
// is due, starting it through its launch event when it is away.

#include "platform/activity/activity_scheduler.h"
#include "platform/launch/daemon_frame.h"

int main(int argc, char **argv) {
    platform::launch::DaemonFrame frame("corvel-activityd");
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        std::shared_ptr<platform::activity::ActivityScheduler> scheduler =
            platform::activity::ActivityScheduler::create(error);
        if (!scheduler) return false;
        daemon.atStop([scheduler] { scheduler->cancel(); });
        return true;
    });
}
