// corvel-vigorlited: the health daemon's stand-in (heartrate/peer). It
// serves the heart-rate sensor plug-in's link, asks each plug-in that
// registers for streaming heart rate, prints every reading it gets, and
// answers its control service (vigorlite_peer.h). It also runs the activity
// coaching service (platform/health/coaching.h) between the coach's side
// (`corvel-healthctl coach`) and the alert providers. The launcher starts it
// at the first connection to either.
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

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "heartrate/peer/vigorlite_peer.h"
#include "heartrate/plugin/link/hl_protocols.h"
#include "platform/base/parse_number.h"
#include "platform/health/coaching.h"
#include "platform/health/daemon_plugin.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/launch/daemon_frame.h"

namespace {

const char *ppcName(uint8_t state) {
    switch (state) {
        case heartrate::kAEHLPpcStateOn: return "on the wrist";
        case heartrate::kAEHLPpcStateOff: return "off the wrist";
        default: return "presence unknown";
    }
}

// The control's client: one request to the running daemon, its answer printed.
// Without a selector it asks for the reports.
int client(const platform::launch::DaemonFrame::Arguments &words, bool command) {
    using platform::Value;
    Value request = Value::dictionary();
    if (!command) {
        request.set("op", Value("reports"));
    } else {
        Value::Array arguments;
        for (size_t i = 1; i < words.size(); ++i) {
            const std::string &a = words[i];
            if (a == "YES" || a == "NO") {
                arguments.push_back(Value(a == "YES"));
                continue;
            }
            const auto v = platform::parseReal(a);
            if (!v) {
                std::fprintf(stderr, "corvel-vigorlited: %s is neither a number nor YES or NO\n", a.c_str());
                return 2;
            }
            arguments.push_back(Value(*v));
        }
        request.set("op", Value("command"));
        request.set("selector", Value(words[0]));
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
    launch::DaemonFrame frame("corvel-vigorlited");
    frame.setExitAtOnceWhenStopped();
    frame.addVerb("send", "SELECTOR [ARGUMENT ...]", 1, SIZE_MAX, [](const auto &a) { return client(a, true); });
    frame.addVerb("reports", "", 0, 0, [](const auto &a) { return client(a, false); });
    heartrate::VigorlitePeer::Options options;
    frame.setOptions("[--no-streaming]", [&options](const auto &words) {
        for (const auto &w : words) {
            if (w != "--no-streaming") return false;
            options.enableStreamingOnRegistration = false;
        }
        return true;
    });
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
    return frame.serve(argc, argv, [&options](launch::DaemonFrame &daemon, Error *error) {
        auto link = launch::ServiceListener::create(heartrate::kVigorliteServiceName, nullptr, error);
        auto control = link ? launch::ServiceListener::create(heartrate::kControlService, nullptr, error) : nullptr;
        if (!link || !control) return false;
        auto coachingQueue = dispatch::Queue::createSerial("com.ovrin.vigorlited.coaching");
        auto coach = std::make_shared<platform::health::CoachingService>(coachingQueue);
        // The extension plug-ins (VitalsBundle): the sedentary timer they make
        // fires on the coaching service's sedentary requests, and their
        // coaching alert notifier hands stand reminders back to it.
        auto healthDaemon = platform::health::VKHealthDaemon::create();
        std::weak_ptr<platform::health::CoachingService> weakCoach = coach;
        healthDaemon->_setSedentarySink([weakCoach](const auto &request) {
            if (auto c = weakCoach.lock()) c->forwardSedentaryAlert(request);
        });
        auto plugins = std::make_shared<std::vector<std::shared_ptr<platform::health::VKDaemonExtensionPlugin>>>(
            platform::health::loadHealthDaemonPlugins(platform::health::kHealthDaemonPluginsFolder, healthDaemon));
        healthDaemon->_becomeReady();
        std::weak_ptr<platform::health::VKHealthDaemon> weakDaemon = healthDaemon;
        coach->setSedentaryTimer([weakDaemon](const auto &request) {
            auto d = weakDaemon.lock();
            auto timers = d ? d->_sedentaryTimers() : std::vector<std::shared_ptr<platform::health::FLSedentaryTimer>>{};
            for (const auto &t : timers) request ? t->_fire(*request) : t->_fireHide();
            return !timers.empty();
        });
        if (!daemon.serveRequests(platform::health::kCoachingServiceName, coachingQueue,
                                  [coach](const auto &peer, const Value &m) { coach->handle(peer, m); }, error))
            return false;
        auto peer = heartrate::VigorlitePeer::create(link->listener(), options);
        heartrate::serveVigorlitePeerControl(peer, control->listener());
        daemon.log().notice("serving %s", heartrate::kVigorliteServiceName);
        daemon.atStop([link, control, peer, plugins, healthDaemon] {
            peer->cancel();
            control->cancel();
        });
        return true;
    });
}
