// A host showing the stopwatch's digital face, driven by its arguments in
// order, as a user and a clock would:
//   tap:<text>      taps the button showing the text
//   clock:<seconds> moves the platform clock on (for every process)
//   dump:<file>     writes the screen's dump to the file
// It exits 0 when every step was done, 1 at the first that failed.

#include <sys/time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "apps/clock/stopwatch/digital_face.h"
#include "platform/clock/clock.h"
#include "platform/ui/ui.h"

using namespace platform::ui;
using namespace platform::runtime::literals;

namespace {

bool moveClock(double seconds) {
    struct timeval now;
    if (platform::clock::getTimeOfDay(&now) != 0) return false;
    double t = double(now.tv_sec) + now.tv_usec / 1e6 + seconds;
    struct timeval later;
    later.tv_sec = static_cast<time_t>(std::floor(t));
    later.tv_usec = static_cast<suseconds_t>((t - std::floor(t)) * 1e6);
    return platform::clock::setTimeOfDay(&later) == 0;
}

}  // namespace

int main(int argc, char **argv) {
    setMainBundlePath(LAPTIMERAPP_RESOURCES_DIR);
    UIApplication::launch("", "");
    auto face = make<apps::LapTimerAppDigitalViewController>(apps::LapTimerAppDigitalViewController::runtimeClass(),
                                                            "init"_sel);
    auto window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    window->setRootViewController(face);
    window->makeKeyAndVisible();
    input::settle();
    for (int i = 1; i < argc; ++i) {
        std::string step = argv[i];
        size_t colon = step.find(':');
        std::string verb = step.substr(0, colon), what = colon == std::string::npos ? "" : step.substr(colon + 1);
        bool done = false;
        if (verb == "tap") {
            done = input::tapText(what);
        } else if (verb == "clock") {
            done = moveClock(std::atof(what.c_str()));
        } else if (verb == "dump") {
            input::settle();
            std::ofstream out(what);
            out << dumpScreen();
            done = bool(out);
        }
        input::settle();
        if (!done) {
            std::fprintf(stderr, "stopwatch_host: %s failed\n", step.c_str());
            return 1;
        }
    }
    return 0;
}
