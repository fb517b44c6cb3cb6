// corvel-analyticsd: the analytics daemon. It loads the event modules of its
// module folder (and of each --modules FOLDER given), calls their
// initialisers, and keeps their counters, distributions and events flowing
// into the aggregation store until SIGTERM or SIGINT, when what is gathered
// is written.

#include <string>
#include <vector>

#include "platform/analytics/analytics.h"
#include "platform/analytics/event_modules.h"
#include "platform/launch/daemon_frame.h"
#include "platform/paths/paths.h"

int main(int argc, char **argv) {
    using namespace platform;
    launch::DaemonFrame frame("corvel-analyticsd");
    std::vector<std::string> folders{paths::resolve(analytics::kEventModuleFolder)};
    frame.setOptions("[--modules FOLDER]...", [&folders](const auto &words) {
        for (size_t i = 0; i < words.size(); i += 2) {
            if (words[i] != "--modules" || i + 1 >= words.size()) return false;
            folders.push_back(words[i + 1]);
        }
        return true;
    });
    return frame.serve(argc, argv, [&folders](launch::DaemonFrame &daemon, Error *) {
        auto modules = analytics::loadEventModules(folders);
        daemon.log().notice("hosting %u event modules", static_cast<unsigned>(modules.size()));
        daemon.atStop([modules] { analytics::flush(); });
        return true;
    });
}
