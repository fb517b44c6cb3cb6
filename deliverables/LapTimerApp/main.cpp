// LapTimerApp: the stopwatch app. Its resources (strings table, artwork)
// are the folder LapTimerApp.resources beside the executable.

#include <unistd.h>

#include <climits>
#include <string>

#include "apps/clock/stopwatch/app_delegate.h"

namespace {

std::string executableFolder() {
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return ".";
    std::string path(buffer, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/'));
}

}  // namespace

int main(int argc, char **argv) {
    platform::ui::setMainBundlePath(executableFolder() + "/LapTimerApp.resources");
    const std::string app = apps::LapTimerAppAppDelegate::runtimeClass()->name();
    return platform::ui::UIApplicationMain(argc, argv, app, app);
}
