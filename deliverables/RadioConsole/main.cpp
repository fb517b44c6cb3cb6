// RadioConsole: configures and drives the Bluetooth controller. With
// CORVEL_TEST_CLOCK=1 it runs on the test clock: the chip's settling pauses
// pass without waiting (for a simulated controller).
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/dispatch/clock.h"
#include "tools/radioconsole/radioconsole.h"

int main(int argc, char **argv) {
    std::unique_ptr<platform::dispatch::TestClock> clock;
    if (const char *v = std::getenv("CORVEL_TEST_CLOCK"); v && std::strcmp(v, "1") == 0)
        clock = platform::dispatch::TestClock::install();
    return tools::radioconsole_main(argc, argv);
}
