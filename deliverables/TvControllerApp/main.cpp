// TvControllerApp: the remote for media players on the local network. The
// application class is its own delegate. With CORVEL_UI_CONTROL_SERVICE
// set, its screen is driven from outside.

#include <string>

#include "media/TvControllerApp/trmt_application.h"
#include "platform/shell/ui_control.h"

int main(int argc, char **argv) {
    auto control = platform::shell::serveUIControlFromEnvironment();
    const std::string app = media::TRMTApplication::runtimeClass()->name();
    return platform::ui::UIApplicationMain(argc, argv, app, app);
}
