// LapTimerApp: the stopwatch app. Its resources (strings table, artwork)
// are the folder LapTimerApp.resources beside the executable.

#include <string>

#include "apps/clock/stopwatch/app_delegate.h"
#include "platform/paths/paths.h"

int main(int argc, char **argv) {
    platform::ui::setMainBundlePath(platform::paths::executableFolder() + "/LapTimerApp.resources");
    const std::string app = apps::LapTimerAppAppDelegate::runtimeClass()->name();
    return platform::ui::UIApplicationMain(argc, argv, app, app);
}
