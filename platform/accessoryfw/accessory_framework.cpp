/*
 * Names the app-protocol session sockets and prepares the folder they lie in, which must be in
 * place before a socket can be made at a path from here.
 */
#include "platform/accessoryfw/accessory_framework.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/format.h"
#include "platform/paths/paths.h"

namespace platform::accessoryfw {

std::string AppProtocolPipeDirectory() { return paths::runtimeDir() + "/accessory-sessions"; }

bool PrepareAppProtocolPipeDirectory() {
    const std::string dir = AppProtocolPipeDirectory();
    if (!paths::makeDirectories(dir, 0700)) return false;
    struct stat st {};
    // lstat does not follow a link, so a symbolic link in the folder's place is refused even when
    // it leads to a folder.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return false;
    return true;
}

std::string AppToAppSocketPath(uint32_t connectionID, uint16_t sessionID) {
    return platform::format("%s/ea-%u-%u", AppProtocolPipeDirectory(), connectionID, static_cast<unsigned>(sessionID));
}

}  // namespace platform::accessoryfw
