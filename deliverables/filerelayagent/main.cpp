// filerelayagent: moves message attachments for entitled local clients,
// with optional encryption and progress messages (messaging/transfer).
// Started by the launcher at a client's first request; it ends 10 s after
// its last transfer.

#include <csignal>

#include "messaging/transfer/file_relay_agent.h"
#include "platform/dispatch/runloop.h"
#include "platform/launch/check_in.h"
#include "platform/launch/daemon_frame.h"
#include "platform/launch/event_stream.h"
#include "platform/relay/messaging_log.h"

int main(int argc, char **argv) {
    // It takes no words: --help shows so, anything else is bad use.
    if (auto status = platform::launch::DaemonFrame("filerelayagent").refuseArguments(argc, argv)) return *status;
    std::signal(SIGPIPE, SIG_IGN);
    const auto log = platform::relay::IMLogHandleForCategory("Transfer");
    log.notice("filerelayagent woke up");
    platform::launch::setEventStreamHandler(platform::launch::kNotificationEventStream,
                                            platform::dispatch::Queue::main(), [](const platform::Value &) {});
    platform::Error error;
    auto listener = platform::launch::ServiceListener::create(messaging::kFileRelayServiceName,
                                                              platform::dispatch::Queue::main(), &error);
    if (!listener) {
        log.error("filerelayagent: Could not create server with name %s", messaging::kFileRelayServiceName);
        return -1;
    }
    auto agent = messaging::FileRelayAgent::create({});
    agent->serve(listener->listener());
    platform::dispatch::RunLoop::main().run();
    return 0;
}
