// catalogfetchd: fetches, verifies and keeps downloadable asset catalogs and
// assets, and serves them over "com.ovrin.catalogfetchd".

#include <cstdlib>

#include "platform/analytics/analytics.h"
#include "platform/dispatch/runloop.h"
#include "platform/dispatch/stop_signals.h"
#include "platform/launch/daemon_frame.h"
#include "software/assets/daemon.h"
#include "software/assets/settings.h"

int main(int argc, char **argv) {
    // It takes no words: --help shows so, anything else is bad use.
    if (auto status = platform::launch::DaemonFrame("catalogfetchd").refuseArguments(argc, argv)) return *status;
    platform::dispatch::handleStopSignals([](int) { platform::dispatch::RunLoop::main().stop(); });
    software::ASSettings::current();  // writes the defaults on a fresh root
    platform::Error error;
    auto daemon = software::ASDaemon::start(&error);
    if (!daemon) {
        software::_FetchAssetLog(software::kASLogError, "main", "cannot serve: %@", error);
        return 1;
    }
    platform::dispatch::RunLoop::main().run();
    daemon->stop();
    platform::analytics::flush();
    // Downloads and queues may still hold work: end here, as the launcher asked.
    std::_Exit(0);
}
