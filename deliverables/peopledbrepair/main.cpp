// peopledbrepair: repairs the contacts database and links recently added
// people, started by the launcher at a message to "com.ovrin.peopledbrepair"
// (from a peer holding "com.ovrin.peopledbrepair.request"); it ends once
// 10 s pass without another.

#include <csignal>

#include "platform/launch/daemon_frame.h"
#include "system/services/peopledbrepair/people_db_repair.h"

int main(int argc, char **argv) {
    // It takes no words: --help shows so, anything else is bad use.
    if (auto status = platform::launch::DaemonFrame("peopledbrepair").refuseArguments(argc, argv)) return *status;
    std::signal(SIGPIPE, SIG_IGN);
    return sys::peopleDBRepairMain();
}
