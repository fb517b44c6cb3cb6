// PairingGuide: the app the wrist device runs until it is set up. Its
// resources (Info.plist, strings, the pairing-code movies) are the folder
// PairingGuide.resources beside the executable, or CORVEL_PAIRINGGUIDE_BUNDLE.

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "companion/setup/app/application.h"
#include "companion/setup/finish/kw_passcode_creation_manager.h"
#include "companion/setup/language/kw_bring_devices_near_view_controller.h"
#include "companion/setup/language/kw_placeholder_view_controller.h"
#include "companion/setup/language/welko_language_controller.h"
#include "companion/setup/language/welko_locale_controller.h"
#include "companion/setup/logs/kw_radix_reporter_controller.h"
#include "companion/setup/screens/kw_alternate_path_view_controller.h"
#include "companion/setup/screens/kw_launch_trestlo_view_controller.h"
#include "companion/setup/screens/kw_magnet_view_controller.h"
#include "companion/setup/tour/kw_guided_tour.h"
#include "companion/setup/views/battery_warning_view_controller.h"
#include "platform/bundle/bundle.h"
#include "platform/dispatch/queue.h"
#include "platform/locale/locale_preferences.h"
#include "platform/shell/ui_control.h"
#include "platform/ui/ui.h"

namespace pairingguide {

using namespace platform;
using namespace platform::ui;
using namespace platform::runtime::literals;
using platform::runtime::Id;

std::string executableFolder() {
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return ".";
    std::string path(buffer, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/'));
}

}  // namespace pairingguide

int main(int argc, char **argv) {
    const char *bundle = std::getenv("CORVEL_PAIRINGGUIDE_BUNDLE");
    platform::ui::setMainBundlePath(bundle && *bundle ? std::string(bundle) : pairingguide::executableFolder() + "/PairingGuide.resources");
    // Its strings are in the device's languages, so that a restart after a
    // change of language comes up in the new one.
    platform::bundle::setPreferredLanguages(platform::locale::preferredLanguages());
    // The classes the flow finds by name.
    for (platform::runtime::Class *cls :
         {companion::Application::runtimeClass(), companion::KWLaunchTrestloViewController::runtimeClass(),
          companion::KWWhereIsTrestloViewController::runtimeClass(), companion::KWMagnetViewController::runtimeClass(),
          companion::KWPinPathViewController::runtimeClass(), companion::KWManualPathViewController::runtimeClass(),
          companion::KWBatteryLevelWarningViewController::runtimeClass(),
          companion::KWBringDevicesNearViewController::runtimeClass()})
        (void)cls;
    companion::KWRegisterPlaceholderClasses();
    companion::KWRegisterFinishClasses();
    companion::KWRegisterGuidedTourClasses();
    companion::KWRegisterLanguageClasses();
    companion::KWRegisterLocaleClasses();
    companion::KWRegisterLogReporterClasses();
    // Tests press its buttons and tap its screen through this (CORVEL_UI_CONTROL_SERVICE).
    auto control = platform::shell::serveUIControlFromEnvironment();
    return platform::ui::UIApplicationMain(argc, argv, "KUICApplication", "Application");
}
