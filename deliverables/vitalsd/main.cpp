// vitalsd: the health daemon object in its directory (the container's, a
// custom one on an internal install, or the demo data's), on the main run
// loop until the launcher stops it or, with demo data, a significant time
// change ends it.

#include <csignal>

#include "system/services/vitalsd/vitalsd.h"

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    return sys::vitalsdMain();
}
