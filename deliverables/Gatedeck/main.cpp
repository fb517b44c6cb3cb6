// Gatedeck: the pre-unlock screen, run as the system app when the device
// must be unlocked before its start can finish. Its resources (the strings
// table) are the bundle it runs in (Info.plist beside the program), or, run
// from the build's bin folder, bundles/Gatedeck.bundle beside that folder.

#include <unistd.h>

#include <string>

#include "platform/paths/paths.h"
#include "platform/shell/system_app.h"
#include "platform/ui/graphics.h"
#include "system/services/gatedeck/gda_shell.h"

int main(int argc, char **argv) {
    const std::string folder = platform::paths::executableFolder();
    platform::ui::setMainBundlePath(access((folder + "/Info.plist").c_str(), R_OK) == 0
                                        ? folder
                                        : folder + "/../bundles/Gatedeck.bundle");
    sys::GDARegisterClasses();
    return platform::shell::FDSystemAppMain(argc, argv, "GDAApplication", "GDAAppDelegate");
}
