// TicketFolderApp: the passes app. Its resources are the bundle it runs in
// (Info.plist beside the program), or, run from the build's bin folder,
// bundles/TicketFolderApp.bundle beside that folder. It reports its state to
// the shell, which hands it the URLs opened for it. With
// CORVEL_UI_CONTROL_SERVICE set, its screen is driven from outside.

#include <unistd.h>

#include <string>

#include "notifications/passes/app/ttk_app_delegate.h"
#include "platform/paths/paths.h"
#include "platform/shell/app_states.h"
#include "platform/shell/system_app.h"
#include "platform/shell/ui_control.h"

int main(int argc, char **argv) {
    const std::string folder = platform::paths::executableFolder();
    platform::ui::setMainBundlePath(access((folder + "/Info.plist").c_str(), R_OK) == 0
                                        ? folder
                                        : folder + "/../bundles/TicketFolderApp.bundle");
    auto control = platform::shell::serveUIControlFromEnvironment();
    notifications::registerTicketFolderAppClasses();
    platform::shell::forwardOpenedURLsToApplication();
    // Without a shell (run alone) the app runs all the same.
    platform::shell::reportApplicationState(platform::shell::kApplicationStateForeground);
    return platform::ui::UIApplicationMain(argc, argv, platform::ui::KUICApplication::runtimeClass()->name(),
                                           notifications::TTKAppDelegate::runtimeClass()->name());
}
