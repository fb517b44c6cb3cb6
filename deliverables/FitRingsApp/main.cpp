// FitRingsApp: the activity app. Its resources (strings tables, images) are
// the folder FitRingsApp.resources beside the executable.

#include <unistd.h>

#include <climits>
#include <string>

#include "apps/activity/UI/GettingStarted/getting_started.h"
#include "apps/activity/UI/app_delegate.h"
#include "apps/activity/UI/registration.h"
#include "platform/shell/ui_control.h"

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
    platform::ui::setMainBundlePath(executableFolder() + "/FitRingsApp.resources");
    apps::registerFitRingsClasses();
    apps::registerGettingStartedClasses();
    // Tests drive the screen from outside when they name a control service.
    auto control = platform::shell::serveUIControlFromEnvironment();
    return platform::ui::UIApplicationMain(argc, argv, apps::FLFitRingsApplication::runtimeClass()->name(),
                                           apps::FLFitRingsAppDelegate::runtimeClass()->name());
}
