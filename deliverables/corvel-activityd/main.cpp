// corvel-activityd: the background-activity scheduler. It keeps every
// daemon's activities and their criteria, and tells each daemon when one
// is due, starting it through its launch event when it is away.

#include "platform/activity/activity_scheduler.h"
#include "platform/dispatch/runloop.h"
#include "platform/dispatch/stop_signals.h"
#include "platform/log/log.h"

int main() {
    platform::dispatch::handleStopSignals([](int) { platform::dispatch::RunLoop::main().stop(); });
    platform::Error error;
    auto scheduler = platform::activity::ActivityScheduler::create(&error);
    if (!scheduler) {
        platform::log::Handle("com.ovrin.corvel-activityd", "Main").error("cannot serve: %@", error);
        return 1;
    }
    platform::dispatch::RunLoop::main().run();
    scheduler->cancel();
    return 0;
}
