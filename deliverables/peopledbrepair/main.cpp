// peopledbrepair: repairs the contacts database and links recently added
// people, started by the launcher at a message to "com.ovrin.peopledbrepair"
// (from a peer holding "com.ovrin.peopledbrepair.request"); it ends once
// 10 s pass without another.

#include <csignal>

#include "system/services/peopledbrepair/people_db_repair.h"

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    return sys::peopleDBRepairMain();
}
