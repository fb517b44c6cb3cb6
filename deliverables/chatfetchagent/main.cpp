// chatfetchagent: loads the messaging stack's URL requests on the wrist
// (platform/remoteurl/remote_url_format.h), started by the launcher at a
// client's first message and ended by it once idle.

#include <csignal>
#include <cstdlib>

#include "messaging/chatfetch/chat_fetch_agent.h"
#include "platform/dispatch/runloop.h"
#include "platform/dispatch/stop_signals.h"
#include "platform/launch/check_in.h"
#include "platform/launch/daemon_frame.h"
#include "platform/relay/messaging_log.h"
#include "platform/remoteurl/remote_url_format.h"
#include "platform/urlload/system_network.h"

int main(int argc, char **argv) {
    // It takes no words: --help shows so, anything else is bad use.
    if (auto status = platform::launch::DaemonFrame("chatfetchagent").refuseArguments(argc, argv)) return *status;
    const platform::log::Handle log = platform::relay::IMLogHandleForCategory("chatfetchagent");
    platform::dispatch::handleStopSignals(
        [log](int) {
            platform::dispatch::Queue::main()->async([log] {
                log.notice("Quit - goodbye!");
                std::exit(0);
            });
        },
        // SIGINT too: a Ctrl-C of the launcher's terminal reaches its whole group.
        std::vector<int>{SIGQUIT, SIGTERM, SIGHUP, SIGINT});
    std::signal(SIGPIPE, SIG_IGN);
    platform::urlload::followSystemNetwork();

    // A queue of its own, not the main one: the threads that read a request
    // and its body run the agent's work themselves.
    auto agent = messaging::IMChatFetchAgent::create(platform::dispatch::Queue::createSerial("chatfetchagent"));
    platform::Error error;
    auto listener = platform::launch::ServiceListener::create(platform::remoteurl::kIMRemoteURLAgentServiceName,
                                                              platform::dispatch::Queue::main(), &error);
    if (!listener) {
        log.error("chatfetchagent: Could not create server with name %s: %@",
                  platform::remoteurl::kIMRemoteURLAgentServiceName, error);
        return -1;
    }
    listener->setEventHandler([agent](const platform::ipc::ListenerEvent &event) {
        if (event.peer) agent->acceptConnection(event.peer);
    });
    listener->activate();
    platform::launch::exitWhenIdle(std::chrono::seconds(30));
    log.notice("Serving %s", platform::remoteurl::kIMRemoteURLAgentServiceName);
    platform::dispatch::RunLoop::main().run();
    return 0;
}
