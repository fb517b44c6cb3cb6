// A client of the preference-sync manager for the tests: mirrors one key of
// a domain, says so on standard output and returns from main at once, as a
// short-lived program (a migrator's runner) does.

#include <cstdio>

#include "platform/prefs/sync_manager.h"

int main(int argc, char **argv) {
    if (argc != 3) return 2;
    platform::prefs::TPSManager().synchronizeUserDefaultsDomainKeys(argv[1], {argv[2]});
    std::printf("sent\n");
    std::fflush(stdout);
    return 0;
}
