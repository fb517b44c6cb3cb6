// avhostd: the media server host. Takes no arguments; runs until SIGTERM.

#include "media/avhostd/host.h"
#include "platform/launch/daemon_frame.h"

int main(int argc, char **argv) {
    // It takes no words: --help shows so, anything else is bad use.
    if (auto status = platform::launch::DaemonFrame("avhostd").refuseArguments(argc, argv)) return *status;
    return media::avhostdMain();
}
