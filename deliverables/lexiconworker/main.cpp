// lexiconworker: the dictionary framework's shared preferences for sandboxed
// callers, started on demand by the launcher at a client's first connection.

#include "platform/dispatch/queue.h"
#include "platform/launch/daemon_frame.h"
#include "platform/log/log.h"
#include "system/services/lexiconworker/lexiconworker.h"

int main(int argc, char **argv) {
    platform::launch::DaemonFrame frame("lexiconworker");
    frame.setLogHandle("com.ovrin.lexiconworker", "main");
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        platform::log::syslog(platform::log::kPriorityNotice, "lexiconworker main!!!");
        return daemon.serveRequests(sys::kLexiconworkerServiceName,
                                    platform::dispatch::Queue::createSerial("com.ovrin.lexiconworker.peers"),
                                    sys::lexiconworker_peer_event_handler, error);
    });
}
