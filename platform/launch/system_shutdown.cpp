/*
 * Keeps the shutdown state as the mere existence of one file, so separate processes can read it
 * without asking the launcher.
 */
#include "platform/launch/system_shutdown.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/paths/paths.h"

namespace platform::launch {

namespace {

std::string markPath() { return paths::runtimeDir() + "/launch.shutting-down"; }

}  // namespace

bool systemIsShuttingDown() { return ::access(markPath().c_str(), F_OK) == 0; }

void setSystemShuttingDown(bool shuttingDown) {
    const std::string path = markPath();
    if (!shuttingDown) {
        ::unlink(path.c_str());
        return;
    }
    paths::makeDirectories(paths::runtimeDir());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    // Without O_EXCL an existing mark opens as well, so marking twice changes nothing.
    if (fd >= 0) ::close(fd);
}

}  // namespace platform::launch
