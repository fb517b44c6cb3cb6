// chatstoreagent: serves the messages database to the messaging stack's
// entitled peers (messaging/store). Started by the launcher at a peer's
// first connection; before the first unlock since boot it waits for it and
// exits, to be started again with the protected store open.

#include <csignal>

#include "messaging/store/chat_store_agent.h"
#include "platform/dispatch/runloop.h"
#include "platform/launch/check_in.h"
#include "platform/launch/daemon_frame.h"
#include "platform/relay/messaging_log.h"

int main(int argc, char **argv) {
    // It takes no words: --help shows so, anything else is bad use.
    if (auto status = platform::launch::DaemonFrame("chatstoreagent").refuseArguments(argc, argv)) return *status;
    std::signal(SIGPIPE, SIG_IGN);
    // The service is the one the launch description names.
    const auto &handedOver = platform::launch::checkIn().sockets;
    const std::string service =
        handedOver.size() == 1 ? handedOver.begin()->first : std::string(messaging::kChatStoreAgentServiceName);

    auto agent = messaging::ChatStoreAgent::create({});
    agent->start();
    platform::Error error;
    auto listener = platform::launch::ServiceListener::create(service, platform::dispatch::Queue::main(), &error);
    if (!listener) {
        platform::relay::IMLogHandleForCategory("Database").error("Cannot serve %s: %@", service, error);
        return 1;
    }
    agent->serve(listener->listener());
    platform::dispatch::RunLoop::main().run();
    return 0;
}
