// textroutingagent: answers the messaging daemon's route, expire and
// watchdog questions from the messages database (messaging/routing).
// Started by the launcher at a client's first message; it ends 30 s after
// its last reply.

#include <csignal>

#include "messaging/routing/routing_preferences.h"
#include "messaging/routing/textrouting_service.h"
#include "platform/dispatch/runloop.h"
#include "platform/launch/check_in.h"
#include "platform/launch/daemon_frame.h"

int main(int argc, char **argv) {
    // It takes no words: --help shows so, anything else is bad use.
    if (auto status = platform::launch::DaemonFrame("textroutingagent").refuseArguments(argc, argv)) return *status;
    std::signal(SIGPIPE, SIG_IGN);
    // The service is the one the launch description names.
    const auto &handedOver = platform::launch::checkIn().sockets;
    const std::string service =
        handedOver.size() == 1 ? handedOver.begin()->first : std::string(messaging::kTextRoutingServiceName);
    platform::Error error;
    auto listener = platform::launch::ServiceListener::create(service, platform::dispatch::Queue::main(), &error);
    if (!listener) {
        messaging::message_services_log().error("Cannot serve %s: %@", service, error);
        return -1;
    }
    auto agent = messaging::TextRoutingService::create({});
    agent->serve(listener->listener());
    platform::dispatch::RunLoop::main().run();
    return 0;
}
