// CallsApp: the phone app. Its resources are the bundle it runs in
// (Info.plist beside the program), or, run from the build's bin folder,
// bundles/CallsApp.bundle beside that folder. It reports its state to the
// shell, which hands it the URLs opened for it; with
// CORVEL_UI_CONTROL_SERVICE set, its screen is driven from outside.

#include <unistd.h>

#include <string>

#include "apps/phone/app/phone_app.h"
#include "platform/paths/paths.h"
#include "platform/shell/app_states.h"
#include "platform/shell/system_app.h"
#include "platform/shell/ui_control.h"

int main(int argc, char **argv) {
    const std::string folder = platform::paths::executableFolder();
    platform::ui::setMainBundlePath(access((folder + "/Info.plist").c_str(), R_OK) == 0
                                        ? folder
                                        : folder + "/../bundles/CallsApp.bundle");
    apps::registerCallsAppClasses();
    platform::shell::forwardOpenedURLsToApplication();
    platform::shell::reportApplicationState(platform::shell::kApplicationStateForeground);
    auto control = platform::shell::serveUIControlFromEnvironment();
    const std::string app = apps::TPHApplication::runtimeClass()->name();
    return platform::ui::UIApplicationMain(argc, argv, app, app);
}
