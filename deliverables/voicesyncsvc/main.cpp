// voicesyncsvc: the process the voice assistant's command and sync plug-ins
// run in. The assistant daemon names a bundle path and a class with every
// request on "com.ovrin.assistant.service"; the launcher starts the process
// at the first request or at its launch event, and it runs until it is
// stopped or a stuck plug-in ends it (status 1).
//
// Settings (domain "com.ovrin.voicesyncsvc", seconds): "StuckPluginTimeout"
// (567) and "HelperReplyTimeout" (10).

#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "assistant/services/host/plugin_loading.h"
#include "assistant/services/host/service_daemon.h"
#include "platform/analytics/analytics.h"
#include "platform/assistant/provider_service.h"
#include "platform/bundle/plugin_directory.h"
#include "platform/dispatch/runloop.h"
#include "platform/dispatch/stop_signals.h"
#include "platform/kdebug/kdebug.h"
#include "platform/launch/check_in.h"
#include "platform/launch/daemon_frame.h"
#include "platform/log/log.h"

namespace {

const platform::log::Handle &mainLog() {
    static const platform::log::Handle log("com.ovrin.assistant", "Service");
    return log;
}

constexpr uint32_t kTraceLaunched = 0x2B100570;
// The kernel's memory-status command that keeps an inactive process at an
// elevated priority; there is no such control on Linux, so it is recorded.
constexpr int kMemoryStatusElevatedInactiveOn = 14;

}  // namespace

int main(int argc, char **argv) {
    // It takes no words: --help shows so, anything else is bad use.
    if (auto status = platform::launch::DaemonFrame("voicesyncsvc").refuseArguments(argc, argv)) return *status;
    platform::dispatch::handleStopSignals([](int) { platform::dispatch::RunLoop::main().stop(); });
    platform::kdebug::kdebug_trace(kTraceLaunched, 0, 0, 0, 0);
    platform::assistant::VFAnalytics::logEventWithTypeContext(4101, platform::Value());
    mainLog().info("memorystatus_control(%d) for pid %d: not on this system", kMemoryStatusElevatedInactiveOn,
                   static_cast<int>(getpid()));
    mainLog().notice("%s ++++ voicesyncsvc launched", "main");

    // Code loads only from the plug-in folder.
    platform::bundle::setAllowedDirectories({assistant::allowedPluginPath()});

    platform::Error error;
    auto source = platform::launch::ServiceListener::create(platform::assistant::kAssistantServiceServiceName,
                                                            nullptr, &error);
    if (!source) {
        mainLog().error("Cannot listen on %s: %@", std::string(platform::assistant::kAssistantServiceServiceName),
                        error);
        return 1;
    }
    assistant::ASServiceDaemon::Options options = assistant::ASServiceDaemon::optionsFromSettings();
    options.ipcListener = source->listener();
    auto daemon = assistant::ASServiceDaemon::create(options, &error);
    if (!daemon) {
        mainLog().error("Cannot serve: %@", error);
        return 1;
    }
    daemon->resume();
    mainLog().notice("%s Serving %s", "main", std::string(platform::assistant::kAssistantServiceServiceName));
    platform::dispatch::RunLoop::main().run();
    mainLog().notice("Stopped");
    // Plug-in code may still run on its queues: end without tearing down
    // what it could be using.
    platform::analytics::flush();
    std::_Exit(0);
}
