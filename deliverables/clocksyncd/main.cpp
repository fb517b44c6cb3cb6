// clocksyncd: the time daemon. It keeps the system clock from the claims of
// its time sources, serves "com.ovrin.clocksyncd.nbx" and follows sleep and
// wake. Started by the launcher at its first connection, or when the
// registry's power management unit appears (so it runs once the registry
// does), and again by its background activity.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/devreg/launch_events.h"
#include "platform/dispatch/runloop.h"
#include "platform/dispatch/stop_signals.h"
#include "platform/ipc/lifecycle.h"
#include "platform/launch/daemon_frame.h"
#include "platform/prefs/prefs.h"
#include "platform/time/time_framework.h"
#include "platform/timezone/timezone.h"
#include "system/time/common/diagnostics.h"
#include "system/time/daemon/daemon_service.h"

namespace {

using platform::Value;
using namespace sys;

// The launch event the background activity posts to start the daemon.
constexpr const char *kActivityLaunchEvent = "com.ovrin.clocksyncd.activity";

std::mutex coreMutex;
std::shared_ptr<TMDaemonCore> theCore;
// The power registration lasts as long as the process: the registry drops
// it when the process's connection goes. Releasing it on the way out would
// wait on a registry that may have stopped before us.
TMPowerMonitor *thePowerMonitor = nullptr;

// Ends the run loop once the clock-setting run in flight has ended (or
// after a few seconds).
void stopWhenSettled(std::shared_ptr<TMDaemonCore> core, std::chrono::steady_clock::time_point deadline) {
    if (core->retrySystemTimeCount() <= 0 || std::chrono::steady_clock::now() >= deadline) {
        platform::dispatch::RunLoop::main().stop();
        return;
    }
    core->queue()->after(std::chrono::milliseconds(50), [core, deadline] { stopWhenSettled(core, deadline); });
}

}  // namespace

int main(int argc, char **argv) {
    // It takes no words: --help shows so, anything else is bad use.
    if (auto status = platform::launch::DaemonFrame("clocksyncd").refuseArguments(argc, argv)) return *status;
    namespace dispatch = platform::dispatch;
    // Asked to stop: one chance to set the time, then out once that run has
    // ended.
    dispatch::handleStopSignals([](int) {
        platform::ipc::announceTerminationImminent();
        std::shared_ptr<TMDaemonCore> core;
        {
            std::lock_guard lock(coreMutex);
            core = theCore;
        }
        if (!core) std::_Exit(0);
        core->queue()->async([core] {
            core->handleShutdown();
            stopWhenSettled(core, std::chrono::steady_clock::now() + std::chrono::seconds(3));
        });
    });

    // 1. Settings.
    auto prefs = TMPreferences::initWithDefaults();

    // 2. Logging.
    TMDataLog().notice("cmd,build,version,%s,git,%s", kTMBuildVersion, "");
    TMDataLog().notice("cmd,process,pid,%d", static_cast<int>(::getpid()));
    for (const auto &[key, value] : platform::prefs::copyAll(kTMPreferencesDomain))
        TMDataLog().notice("cmd,default,d,\"%s\",k,\"%s\",v,\"%@\"", kTMPreferencesDomain, key, value);
    TMDataLog().notice("cmd,start");

    // The process's local time is the system zone under the data root.
    platform::timezone::useSystemTimeZone();

    // 3. The clock.
    auto clock = TMMonotonicClock::initWithSyncInterval(prefs->RTCMachSyncInterval());
    TMWriteRecord(1, {{"pid", Value(static_cast<int64_t>(::getpid()))}, {"mach", Value(clock->machTime())}});

    // 5. Launch events that start the daemon need a handler; it does nothing.
    platform::devreg::setEventStreamHandler("com.ovrin.devreg.matching", dispatch::Queue::main(), [](const Value &) {});

    // 7, 8. Rules: the framework's, then each plug-in's.
    platform::Error error;
    if (!platform::time::installShippedResources(&error))
        TMTextLog().error("cannot lay out the time framework: %@", error);
    Value systemRules = TMLoadRules(platform::time::pathForResource(platform::time::kSystemTimeRulesResource, "plist"));
    Value timeZoneRules = TMLoadRules(platform::time::pathForResource(platform::time::kTimeZoneRulesResource, "plist"));
    TMMergePluginRules(platform::time::timeSourcesPath(), systemRules, timeZoneRules);

    // 9. The core.
    TMDaemonCore::Options options;
    options.environment = TMDaemonEnvironment::platformEnvironment(kActivityLaunchEvent);
    options.zoneMap = TMLoadRules(platform::time::pathForResource(platform::time::kZoneMapResource, "plist"));
    auto core = TMDaemonCore::initWithSystemRulesTimeZoneRulesMonotonicClockPreferences(systemRules, timeZoneRules,
                                                                                          clock, prefs, options);
    {
        std::lock_guard lock(coreMutex);
        theCore = core;
    }

    // 4. Power messages, delivered on the main queue.
    if (prefs->shouldCorrectOnWake() || prefs->shouldFetchOnWake())
        thePowerMonitor = TMPowerMonitor::create(core).release();

    // 6, 10. The listener, resumed only once the plug-ins are in.
    auto server = TMDaemonServer::create(core, &error);
    if (!server) {
        TMTextLog().error("cannot serve %s: %@", kTMServiceName, error);
        return 1;
    }
    server->onListenerInvalid = [] { std::exit(0); };

    // 11. Plug-ins.
    TMLoadPlugins(platform::time::timeSourcesPath(), clock, core);

    // 12, 13.
    TMTextLog().notice("Done loading plugins, starting NBX listener");
    server->resume();

    dispatch::RunLoop::main().run();
    server->onListenerInvalid = nullptr;
    server->cancel();
    return 0;
}
