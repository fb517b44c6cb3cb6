// callmetricsd: the reporting daemon of real-time communication metrics,
// started on demand by the launcher at the first connection and gone once
// its last session has ended and it has been idle.

#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "diagnostics/reporting/connectivity_helper.h"
#include "diagnostics/reporting/reporting_utilities.h"
#include "diagnostics/reporting/reportingd_agent.h"
#include "platform/dispatch/runloop.h"
#include "platform/dispatch/stop_signals.h"
#include "platform/launch/check_in.h"
#include "platform/launch/daemon_frame.h"
#include "platform/proxy/listener.h"
#include "platform/rtcreporting/rtcreporting.h"
#include "platform/sandbox/sandbox.h"

using namespace diagnostics;

int main(int argc, char **argv) {
    // It takes no words: --help shows so, anything else is bad use.
    if (auto status = platform::launch::DaemonFrame("callmetricsd").refuseArguments(argc, argv)) return *status;
    platform::dispatch::handleStopSignals([](int) { platform::dispatch::RunLoop::main().stop(); });
    reportingLog().notice("startLogging: Daemon starts logging...");

    std::string sandboxError;
    if (platform::sandbox::sandboxInit(platform::rtcreporting::kRTCReportingServiceName, &sandboxError) != 0) {
        reportingLog().error("main: sandbox_init() fails: %s\n", sandboxError);
        return -1;
    }
    ReportingSessionConnectivityHelper::cleanupStorageRootFolder();

    platform::Error error;
    auto source = platform::launch::ServiceListener::create(platform::rtcreporting::kRTCReportingServiceName, nullptr, &error);
    if (!source) {
        reportingLog().error("main: cannot listen on %s: %@", std::string(platform::rtcreporting::kRTCReportingServiceName),
                             error);
        return 1;
    }
    auto listener = platform::proxy::Listener::createWithIpcListener(source->listener());
    auto agent = std::make_shared<ReportingdAgent>();
    listener->setDelegate(agent);
    listener->resume();
    reportingLog().notice("main: Listener resumes with sandbox, start loop.");
    // The agent's transaction keeps the daemon while any session lives.
    platform::launch::exitWhenIdle(std::chrono::seconds(20));
    platform::dispatch::RunLoop::main().run();
    listener->invalidate();
    return 0;
}
