#include "telephony/cellhelpers/root_helper_routines.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "platform/devicefacts/device_facts.h"
#include "platform/dispatch/group.h"
#include "platform/dispatch/queue.h"
#include "platform/log/log.h"
#include "platform/log/system_log_store.h"
#include "platform/paths/folder_walk.h"
#include "platform/paths/paths.h"
#include "platform/urlload/cellular_interfaces.h"
#include "telephony/cellhelpers/file_system_manager.h"
#include "telephony/cellhelpers/helper_server_utils.h"
#include "telephony/cellhelpers/wireless_migration.h"

namespace telephony {

namespace mig = platform::mig;
namespace cellular = platform::urlload::cellular;
using mig::Message;

namespace {

constexpr size_t kStringSize = 1024;

platform::dispatch::Group &backgroundWork() {
    static auto *g = new platform::dispatch::Group;
    return *g;
}

// MIG's check of a simple request of the exact size.
bool isSimpleOfSize(const Message &request, size_t size) { return !request.isComplex() && request.size() == size; }

Message code(const Message &request, KernReturn c) { return mig::makeErrorReply(request, c); }

std::string interfaceName(int32_t number) { return "pdp_ip" + std::to_string(number); }

KernReturn configureCellularInterface(int32_t number, uint32_t local, uint32_t destination, uint32_t mtu, bool up) {
    // Only the simulated cellular interfaces, and only sane values.
    if (number < 0 || number >= platform::urlload::kCellularInterfaceCount) return mig::kKernFailure;
    const std::string name = interfaceName(number);
    if (up) {
        if (mtu < platform::urlload::kCellularMinMTU || mtu > platform::urlload::kCellularMaxMTU)
            return mig::kKernFailure;
        if (cellular::attachIPv4(name) != 0) return mig::kKernFailure;
        if (cellular::addAlias(name, local, destination, 0xffffffffu) != 0) {
            // Leave nothing half done: the protocol goes with the address.
            cellular::detachIPv4(name);
            return mig::kKernFailure;
        }
        if (cellular::setMTU(name, mtu) == 0) return mig::kKernSuccess;
        if (cellular::deleteAddress(name, local) == 0) cellular::detachIPv4(name);
        return mig::kKernFailure;
    }
    auto addresses = cellular::listAddresses();
    if (!addresses) return mig::kKernFailure;
    for (const auto &a : *addresses)
        if (a.interface.compare(0, 16, name, 0, 16) == 0 && a.interface.size() == name.size())
            if (cellular::deleteAddress(name, a.local) != 0) return mig::kKernFailure;
    return cellular::detachIPv4(name) == 0 ? mig::kKernSuccess : mig::kKernFailure;
}

Message RootHelperConfigureCellularInterface(const Message &request) {
    if (!isSimpleOfSize(request, 52)) return code(request, mig::kMigBadArguments);
    return code(request, configureCellularInterface(request.i32(32), request.u32(36), request.u32(40), request.u32(44),
                                                    request.u32(48) != 0));
}

Message RootHelperWriteConsole(const Message &request) {
    if (!isSimpleOfSize(request, 1060)) return code(request, mig::kMigBadArguments);
    const uint32_t length = request.u32(1056);
    // The array holds 1024 bytes; a longer count would read past it.
    if (length > kStringSize) return code(request, mig::kKernFailure);
    CellHelperServer *server = CellHelperServerForPort(request.u32(12));
    if (!server) return code(request, mig::kKernFailure);
    size_t written = 0;
    KernReturn r = CellHelperServerWriteConsole(server, request.bytes.data() + 32, length, &written);
    if (r != mig::kKernSuccess) return code(request, r);
    Message reply = mig::makeReply(request, 40, mig::kKernSuccess);
    reply.setU32(36, static_cast<uint32_t>(written));
    return reply;
}

Message RootHelperMigrateWirelessFiles(const Message &request) {
    if (!isSimpleOfSize(request, 24)) return code(request, mig::kMigBadArguments);
    return code(request, MigrateWirelessFiles() ? mig::kKernSuccess : mig::kKernFailure);
}

Message RootHelperRepairWirelessPermissions(const Message &request) {
    if (!isSimpleOfSize(request, 24)) return code(request, mig::kMigBadArguments);
    RepairWirelessPermissions();
    return code(request, mig::kKernSuccess);
}

// The routines of the table that do nothing, by their size and reply.
mig::Routine noOperation(size_t size, bool withValue) {
    return [size, withValue](const Message &request) {
        if (!isSimpleOfSize(request, size)) return code(request, mig::kMigBadArguments);
        if (!withValue) return code(request, mig::kKernSuccess);
        Message reply = mig::makeReply(request, 40, mig::kKernSuccess);
        reply.setU32(36, 0);
        return reply;
    };
}

Message RootHelperSaveSystemLog(const Message &request) {
    if (!isSimpleOfSize(request, 1056)) return code(request, mig::kMigBadArguments);
    // The request is gone once answered: the work keeps its own copy.
    std::string path = request.string(32, kStringSize);
    backgroundWork().async(platform::dispatch::Queue::global(), [path] { RootHelperSaveSystemLogNow(path); });
    return code(request, mig::kKernSuccess);
}

Message RootHelperClearBasebandCrashDirectory(const Message &request) {
    if (!isSimpleOfSize(request, 24)) return code(request, mig::kMigBadArguments);
    backgroundWork().async(platform::dispatch::Queue::global(), [] { RootHelperClearBasebandCrashDirectoryNow(); });
    return code(request, mig::kKernSuccess);
}

Message notSupported(const Message &request) {
    if (!isSimpleOfSize(request, 40)) return code(request, mig::kMigBadArguments);
    return code(request, mig::kKernFailure);
}

}  // namespace

// Opened where the check looked: the folder is opened first and its place
// read from the descriptor, so nothing swapped in between redirects it.
int RootHelperOpenCaptureFile(const std::string &file) {
    const std::string home = _GetWirelessUserDirectory();
    if (home.empty() || file.empty()) return -1;
    char resolvedHome[PATH_MAX];
    if (!::realpath(home.c_str(), resolvedHome)) return -1;
    size_t slash = file.find_last_of('/');
    if (slash == std::string::npos) return -1;
    const std::string folder = slash == 0 ? "/" : file.substr(0, slash);
    const std::string name = file.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return -1;
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    // Where the folder that was opened is, now: a swap after the check
    // changes nothing, the file is made in this folder.
    char opened[PATH_MAX];
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(dir)).c_str(), opened, sizeof opened - 1);
    if (n <= 0) {
        ::close(dir);
        return -1;
    }
    opened[n] = 0;
    const std::string inside = std::string(opened) + "/";
    const std::string prefix = std::string(resolvedHome) + "/";
    if (inside.compare(0, prefix.size(), prefix) != 0) {
        ::close(dir);
        return -1;
    }
    int fd = platform::paths::openFileBelow(dir, name, O_WRONLY | O_CREAT, 0600);
    ::close(dir);
    if (fd < 0) return -1;
    // Emptied only once known to be this folder's own file: a second name
    // of a file kept elsewhere would empty that file and give it away.
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return -1;
    }
    ::fchown(fd, _GetWirelessUserUID(), _GetWirelessUserGID());
    ::fchmod(fd, 0600);
    return fd;
}

bool TelephonyUtilIsTracingAllowed() {
    return platform::devicefacts::boolAnswer(kTracingAllowedFact).value_or(false);
}

void RootHelperSaveSystemLogNow(const std::string &path) {
    if (!TelephonyUtilIsTracingAllowed()) return;
    const std::string file = platform::paths::resolve(path) + ".log";
    long total = 0;
    int fd = RootHelperOpenCaptureFile(file);
    if (fd >= 0) {
        for (const auto &entry : platform::log::querySystemLogStore()) {
            const std::time_t t = std::chrono::system_clock::to_time_t(entry.time);
            struct tm local {};
            char stamp[128];
            if (!::localtime_r(&t, &local) || std::strftime(stamp, sizeof stamp, "%a %m/%d %H:%M:%S", &local) == 0)
                stamp[0] = 0;
            std::string line = platform::format("%s (%s:%s): %s\n", stamp, entry.sender, std::to_string(entry.pid),
                                                entry.message);
            ssize_t w = ::write(fd, line.data(), line.size());
            if (w > 0) total += w;
        }
        ::close(fd);
    }
    if (total > 0)
        platform::log::syslog(platform::log::kPriorityNotice, "Syslog written out during Q00T state reporting (%ld bytes)",
                              total);
    else
        platform::log::syslog(platform::log::kPriorityNotice, "Could not save syslog during Q00T state reporting");
}

void RootHelperClearBasebandCrashDirectoryNow() {
    FileSystemManager fs;
    const std::string path = platform::paths::resolve(kBasebandCrashDirectory);
    if (fs.isSymbolicLink(path)) return;
    // The folders on the way are the wireless account's: one swapped for a
    // link would have another "Baseband" removed. Each is entered from the
    // home without following a link, and the folder is removed from the
    // one reached.
    const std::string home = _GetWirelessUserDirectory();
    if (home.empty() || path.compare(0, home.size() + 1, home + "/") != 0) return;
    int dir = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    const std::string relative = path.substr(home.size() + 1);
    const size_t slash = relative.rfind('/');
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    const int folder = platform::paths::openFolderPathBelow(dir, platform::paths::folderNames(relative.substr(0, start)));
    const int why = errno;
    ::close(dir);
    if (folder < 0) {
        if (why == ELOOP || why == ENOTDIR)
            platform::log::syslog(platform::log::kPriorityError, "Skipping symbolic link at path: %s", path);
        return;
    }
    fs.removeItem("/proc/self/fd/" + std::to_string(folder) + "/" + relative.substr(start));
    ::close(folder);
}

void RootHelperWaitForBackgroundWork() { backgroundWork().wait(); }

mig::Subsystem RootHelperSessionTable() {
    mig::Subsystem s;
    s.start = kRootHelperFirstRoutine;
    s.routines = {
        RootHelperConfigureCellularInterface,
        RootHelperWriteConsole,
        RootHelperMigrateWirelessFiles,
        RootHelperRepairWirelessPermissions,
        noOperation(44, true),
        noOperation(1060, false),
        noOperation(36, false),
        RootHelperSaveSystemLog,
        noOperation(1056, false),
        RootHelperClearBasebandCrashDirectory,
        notSupported,
    };
    return s;
}

}  // namespace telephony
