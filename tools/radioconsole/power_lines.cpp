#include "tools/radioconsole/power_lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/paths/paths.h"

namespace tools {
namespace {

int gResetFd = -1;
int gWakeFd = -1;

int openLine(const char *node) {
    mkdir(platform::paths::resolve("/dev").c_str(), 0755);
    return open(platform::paths::resolve(node).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

}  // namespace

bool hold_reset_line() {
    if (gResetFd < 0) gResetFd = openLine("/dev/btreset");
    return gResetFd >= 0;
}

void release_reset_line() {
    if (gResetFd >= 0) close(gResetFd);
    gResetFd = -1;
}

void release_wake_line() {
    if (gWakeFd >= 0) close(gWakeFd);
    gWakeFd = -1;
}

}  // namespace tools
