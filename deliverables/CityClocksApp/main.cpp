// CityClocksApp: the world clock. Its resources (strings table, world map
// and sun icons) are the folder CityClocksApp.resources beside the program.
// It reports its state to the shell, which hands it the URLs opened for it;
// with CORVEL_UI_CONTROL_SERVICE set, its screen is driven from outside.

#include <unistd.h>

#include <climits>
#include <string>

#include "apps/clock/worldclock/app_delegate.h"
#include "platform/shell/app_states.h"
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
    platform::ui::setMainBundlePath(executableFolder() + "/CityClocksApp.resources");
    // Opened URLs run on the main queue, after the launch.
    platform::shell::setOpenURLHandler([](const std::string &url, const std::string &source) {
        platform::dispatch::Queue::main()->async([url, source] {
            auto app = platform::ui::UIApplication::sharedApplication();
            auto parsed = platform::ui::QFURL::URLWithString(url);
            if (app && parsed) app->_openURLFromSystem(parsed, source);
        });
    });
    // Without a shell (run alone) the app runs all the same.
    platform::shell::reportApplicationState(platform::shell::kApplicationStateForeground);
    auto control = platform::shell::serveUIControlFromEnvironment();
    return platform::ui::UIApplicationMain(argc, argv, platform::ui::KUICApplication::runtimeClass()->name(),
                                           apps::CityClocksAppAppDelegate::runtimeClass()->name());
}
