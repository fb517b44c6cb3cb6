// Gatedeck: the pre-unlock screen, run as the system app when the device
// must be unlocked before its start can finish. Its resources (the strings
// table) are the folder Gatedeck.resources beside the executable.

#include <string>

#include "platform/paths/paths.h"
#include "platform/shell/system_app.h"
#include "platform/ui/graphics.h"
#include "system/services/gatedeck/gda_shell.h"

int main(int argc, char **argv) {
    platform::ui::setMainBundlePath(platform::paths::executableFolder() + "/Gatedeck.resources");
    sys::GDARegisterClasses();
    return platform::shell::FDSystemAppMain(argc, argv, "GDAApplication", "GDAAppDelegate");
}
