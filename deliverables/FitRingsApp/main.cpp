// FitRingsApp: the activity app. Its resources (strings tables, images) are
// the folder FitRingsApp.resources beside the executable.

#include <string>

#include "apps/activity/UI/GettingStarted/getting_started.h"
#include "apps/activity/UI/app_delegate.h"
#include "apps/activity/UI/registration.h"
#include "platform/paths/paths.h"
#include "platform/shell/ui_control.h"

int main(int argc, char **argv) {
    platform::ui::setMainBundlePath(platform::paths::executableFolder() + "/FitRingsApp.resources");
    apps::registerFitRingsClasses();
    apps::registerGettingStartedClasses();
    // Tests drive the screen from outside when they name a control service.
    auto control = platform::shell::serveUIControlFromEnvironment();
    return platform::ui::UIApplicationMain(argc, argv, apps::FLFitRingsApplication::runtimeClass()->name(),
                                           apps::FLFitRingsAppDelegate::runtimeClass()->name());
}
