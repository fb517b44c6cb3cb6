#include "software/migration/plugins/AttestUpgradeMover/attest_upgrade_mover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/paths/paths.h"
#include "system/keybag/keystore/data_protection.h"

namespace software {

namespace {

// The item opened without following a final link; -1 when it is missing,
// a link, or not of the kind asked.
int openPlain(const std::string &path, bool directory) {
    const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string descriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

bool AttestUpgradeMover::performMigration() {
    const std::string directory = platform::paths::resolve(kAttestationDirectory);
    const std::string path = directory + kAttestationFileName;
    int status = 0;
    // The class changes go through the descriptor's path, so they act on the
    // very file and folder checked here.
    const int file = openPlain(path, false);
    if (file < 0) return true;
    status = sys::aks_migrate_path(descriptorPath(file).c_str(), 0x10, 3, 4);
    if (status == 0) {
        const int folder = openPlain(directory, true);
        status = folder < 0 ? -1 : sys::aks_migrate_path(descriptorPath(folder).c_str(), 0x4, 0, 4);
        if (folder >= 0) ::close(folder);
    }
    // Opened again for update through the checked descriptor: never a link,
    // never another file put in its place since.
    const int update = ::open(descriptorPath(file).c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    ::close(file);
    if (update >= 0) {
        uint8_t version[4];
        ssize_t n;
        do n = ::pread(update, version, sizeof version, 0);
        while (n < 0 && errno == EINTR);
        if (n <= 0) {
            status = -1;
        } else if (n == 4 && version[0] == 0 && version[1] == 0 && version[2] == 0 && version[3] == 2) {
            const uint8_t one[4] = {0, 0, 0, 1};
            if (::pwrite(update, one, sizeof one, 0) != 4) status = -1;
        }
        ::close(update);
    }
    return status == 0;
}

PLATFORM_RUNTIME_REGISTER(AttestUpgradeMover) {}

}  // namespace software
