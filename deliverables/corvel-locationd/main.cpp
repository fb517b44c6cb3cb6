// corvel-locationd: the location daemon as a simulated service. It serves
// the registration service "com.ovrin.geofixd.registration", on which the
// event agent's location provider registers as the agent that launches
// the managed location clients, and posts "com.ovrin.geofixd.started" and
// "com.ovrin.geofixd.registration" once it serves. What would make it wake a client (a region, a visit) is the
// control's word:
//
//   corvel-locationd                  serves
//   corvel-locationd wake <client>    asks the agents to launch or wake the client
//   corvel-locationd autopause        sends the agents an autopause status
//   corvel-locationd status           prints the registered agents and watchdogs

#include <cstdio>

#include "platform/ipc/peer_set.h"
#include "platform/launch/daemon_frame.h"
#include "platform/location/geofix_registration.h"
#include "platform/notify/named.h"

namespace location = platform::location;
using platform::Value;

namespace {

int control(const Value &request, const char *what) {
    Value answer = platform::ipc::requestOnce("corvel-locationd", location::kGeofixRegistrationService, request);
    if (answer.isNull()) return 1;
    if (const Value *refused = answer.get("error")) {
        std::fprintf(stderr, "corvel-locationd: %s\n", refused->stringValue().c_str());
        return 1;
    }
    const Value *agents = answer.get("agents");
    const Value *watchdogs = answer.get("watchdogs");
    std::printf("%s agents=%lld", what, agents ? static_cast<long long>(agents->intValue()) : 0LL);
    if (watchdogs) std::printf(" watchdogs=%lld", static_cast<long long>(watchdogs->intValue()));
    std::printf("\n");
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    platform::launch::DaemonFrame frame("corvel-locationd");
    frame.addVerb("wake", "<client>", 1, 1, [](const auto &args) {
        return control(Value::Dictionary{{"request", Value("wake")}, {"client", Value(args[0])}}, "woke");
    });
    frame.addVerb("autopause", "", 0, 0,
                  [](const auto &) { return control(Value::Dictionary{{"request", Value("autopause")}}, "told"); });
    frame.addVerb("status", "", 0, 0,
                  [](const auto &) { return control(Value::Dictionary{{"request", Value("status")}}, "registered"); });
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        auto listener = daemon.listen(location::kGeofixRegistrationService, "com.ovrin.corvel-locationd.service", error);
        if (!listener) return false;
        auto server = location::GeofixRegistrationServer::createWithListener(listener->listener(), nullptr);
        if (!server) return false;
        daemon.atStop([server] { server->cancel(); });
        platform::notify::post(location::kGeofixStartedNotification);
        platform::notify::post(location::kGeofixRegistrationNotification);
        daemon.log().notice("Serving %s", location::kGeofixRegistrationService);
        return true;
    });
}
