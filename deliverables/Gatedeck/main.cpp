// Gatedeck: the pre-unlock screen, run as the system app when the device
// must be unlocked before its start can finish. Its resources (the strings
// table) are the folder Gatedeck.resources beside the executable.

#include <unistd.h>

#include <climits>
#include <string>

#include "platform/shell/system_app.h"
#include "platform/ui/graphics.h"
#include "system/services/gatedeck/gda_shell.h"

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
    platform::ui::setMainBundlePath(executableFolder() + "/Gatedeck.resources");
    sys::GDARegisterClasses();
    return platform::shell::FDSystemAppMain(argc, argv, "GDAApplication", "GDAAppDelegate");
}
