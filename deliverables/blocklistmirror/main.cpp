// blocklistmirror: keeps the block list of blocked senders and callers in
// step between its local copy and the cloud key-value store, and serves it
// to the communications-filter clients. Started by the service launcher at
// a client's first request or when the cloud copy changed elsewhere.

#include <csignal>
#include <cstdlib>

#include "companion/agents/blocklistmirror/blocklist_mirror_peer.h"
#include "companion/agents/blocklistmirror/cmf_block_list_store.h"
#include "platform/commfilter/cmf_item.h"
#include "platform/dispatch/runloop.h"
#include "platform/dispatch/stop_signals.h"
#include "platform/launch/check_in.h"
#include "platform/launch/daemon_frame.h"
#include "platform/launch/event_stream.h"

using namespace platform;
using namespace companion;

int main(int argc, char **argv) {
    // It takes no words: --help shows so, anything else is bad use.
    if (auto status = platform::launch::DaemonFrame("blocklistmirror").refuseArguments(argc, argv)) return *status;
    std::signal(SIGPIPE, SIG_IGN);
    // Before the store starts threads, so that they all leave the stop
    // signals to the frame's waiter. SIGINT too: a Ctrl-C of the launcher's
    // terminal reaches its whole group.
    dispatch::handleStopSignals([](int signal) {
        if (signal == SIGTERM) blocklist_log().info("BlocklistMirror getting killed");
        std::_Exit(0);
    }, {SIGTERM, SIGINT});
    auto &store = CommunicationsFilterBlockListStore::sharedInstance();
    launch::setEventStreamHandler(launch::kNotificationEventStream, dispatch::Queue::main(), [&store](const Value &event) {
        blocklist_log().info("BlocklistMirror nbx_set_event_stream_handler: waking up");
        const Value *name = event.isDictionary() ? event.get("Notification") : nullptr;
        if (name && name->isString() && *name->asString() == "com.ovrin.blocklistmirror.storedidchangeexternally") {
            blocklist_log().info("BlocklistMirror store changed externally");
            store._storeDidChangeExternally();
        }
    });
    Error error;
    auto listener = launch::ServiceListener::create(commfilter::kCMFAgentServiceName, dispatch::Queue::main(), &error);
    if (!listener) {
        blocklist_log().error("Cannot listen on %s: %@", commfilter::kCMFAgentServiceName, error);
        return 1;
    }
    listener->setEventHandler([](const ipc::ListenerEvent &event) {
        if (!event.peer) return;
        std::weak_ptr<ipc::Connection> weak = event.peer;
        event.peer->setEventHandler([weak](const Value &message) {
            if (auto c = weak.lock()) BlocklistMirror_peer_event_handler(c, message);
        });
        event.peer->activate();
    });
    listener->activate();
    dispatch::RunLoop::main().run();
    return 0;
}
