// corvel-vigorlited: the health daemon's stand-in (heartrate/peer). It
// serves the heart-rate sensor plug-in's link, asks each plug-in that
// registers for streaming heart rate, prints every reading it gets, and
// answers its control service (vigorlite_peer.h). The launcher starts it at
// the plug-in's first connection.
//
//   corvel-vigorlited [--no-streaming]
//
// --no-streaming: do not ask registering plug-ins for heart rate. SIGTERM
// or SIGINT stops it.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "heartrate/peer/vigorlite_peer.h"
#include "heartrate/plugin/link/hl_protocols.h"
#include "platform/dispatch/runloop.h"
#include "platform/dispatch/stop_signals.h"
#include "platform/launch/check_in.h"
#include "platform/log/log.h"

namespace {

const char *ppcName(uint8_t state) {
    switch (state) {
        case heartrate::kAEHLPpcStateOn: return "on the wrist";
        case heartrate::kAEHLPpcStateOff: return "off the wrist";
        default: return "presence unknown";
    }
}

}  // namespace

int main(int argc, char **argv) {
    using namespace platform;
    log::Handle log("com.ovrin.corvel-vigorlited", "main");
    dispatch::handleStopSignals([](int) { dispatch::RunLoop::main().stop(); });
    signal(SIGPIPE, SIG_IGN);

    heartrate::VigorlitePeer::Options options;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--no-streaming") {
            options.enableStreamingOnRegistration = false;
        } else {
            log.error("usage: corvel-vigorlited [--no-streaming]");
            return 2;
        }
    }
    options.onHeartRate = [](const heartrate::AEHLHeartRate &r) {
        std::printf("heart rate %.0f bpm, confidence %.2f%s, kind %u, %s\n", r.heartRate, r.confidence,
                    r.confidenceFlag ? " (high)" : "", r.kind, ppcName(r.ppcState));
        std::fflush(stdout);
    };

    Error error;
    auto link = launch::ServiceListener::create(heartrate::kVigorliteServiceName, nullptr, &error);
    auto control = link ? launch::ServiceListener::create(heartrate::kControlService, nullptr, &error) : nullptr;
    if (!link || !control) {
        log.error("Cannot listen: %@", error);
        return 1;
    }
    auto peer = heartrate::VigorlitePeer::create(link->listener(), options);
    heartrate::serveVigorlitePeerControl(peer, control->listener());
    log.notice("serving %s", heartrate::kVigorliteServiceName);
    dispatch::RunLoop::main().run();
    peer->cancel();
    control->cancel();
    log.notice("Stopped");
    std::_Exit(0);
}
