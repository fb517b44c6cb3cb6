// corvel-vigorlited: the health daemon's stand-in (heartrate/peer). It
// serves the heart-rate sensor plug-in's link, asks each plug-in that
// registers for streaming heart rate, prints every reading it gets, and
// answers its control service (vigorlite_peer.h). The launcher starts it at
// the plug-in's first connection.
//
//   corvel-vigorlited [--no-streaming]
//   corvel-vigorlited send SELECTOR [ARGUMENT …]
//   corvel-vigorlited reports
//
// --no-streaming: do not ask registering plug-ins for heart rate. SIGTERM
// or SIGINT stops it. It prints the readings, guided-breathing summaries,
// committed tachograms and heart-rate alerts it gets. `send` hands any
// AEHLPlugin command to the running daemon's plug-ins through its control
// (numbers as they are, booleans as YES/NO), and `reports` prints what the
// daemon kept; both need the control entitlement, which this program holds.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "heartrate/peer/vigorlite_peer.h"
#include "heartrate/plugin/link/hl_protocols.h"
#include "platform/dispatch/runloop.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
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

// The control's client: one request to the running daemon, its answer printed.
int client(int argc, char **argv) {
    using platform::Value;
    const std::string verb = argv[1];
    Value request = Value::dictionary();
    if (verb == "reports") {
        request.set("op", Value("reports"));
    } else {
        if (argc < 3) {
            std::fprintf(stderr, "usage: corvel-vigorlited send SELECTOR [ARGUMENT ...]\n");
            return 2;
        }
        Value::Array arguments;
        for (int i = 3; i < argc; ++i) {
            const std::string a = argv[i];
            if (a == "YES" || a == "NO") {
                arguments.push_back(Value(a == "YES"));
                continue;
            }
            char *end = nullptr;
            const double v = std::strtod(a.c_str(), &end);
            if (a.empty() || *end) {
                std::fprintf(stderr, "corvel-vigorlited: %s is neither a number nor YES or NO\n", a.c_str());
                return 2;
            }
            arguments.push_back(Value(v));
        }
        request.set("op", Value("command"));
        request.set("selector", Value(argv[2]));
        request.set("arguments", Value(std::move(arguments)));
    }
    auto connection = platform::ipc::Connection::createForService(heartrate::kControlService, nullptr);
    if (!connection) return 1;
    connection->setEventHandler([](const Value &) {});
    connection->activate();
    const Value reply = connection->sendWithReplySync(request, std::chrono::seconds(10));
    connection->cancel();
    if (platform::ipc::isErrorEvent(reply) || !reply.get("ok") || !reply.get("ok")->boolValue()) {
        std::fprintf(stderr, "corvel-vigorlited: %s\n", reply.description().c_str());
        return 1;
    }
    std::printf("%s\n", reply.description().c_str());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    using namespace platform;
    log::Handle log("com.ovrin.corvel-vigorlited", "main");
    if (argc >= 2 && (std::string(argv[1]) == "send" || std::string(argv[1]) == "reports")) return client(argc, argv);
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
    options.onSummary = [](const heartrate::VigorliteSummary &s) {
        std::printf("guided-breathing summary %.0f bpm, confidence %.2f%s\n", s.summary.heartRate.heartRate,
                    s.summary.heartRate.confidence, s.summary.heartRate.confidenceFlag ? " (high)" : "");
        std::fflush(stdout);
    };
    options.onTachogram = [](const heartrate::VigorliteTachogram &t) {
        size_t gaps = 0;
        for (const auto &b : t.beats) gaps += b.gap;
        std::printf("%s tachogram %s: %zu beats, %zu gaps, %.1f s, median %.0f bpm, sdnn %.1f ms\n",
                    t.forBreathe ? "breathing" : "background", t.uuid.c_str(), t.beats.size() - gaps, gaps,
                    t.duration, t.medianHeartRate, t.sdnn);
        std::fflush(stdout);
    };
    options.onAlert = [](const heartrate::VigorliteAlert &a) {
        std::printf("heart-rate alert at %u bpm across %zu readings\n", a.threshold, a.rtpTimestamps.size());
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
