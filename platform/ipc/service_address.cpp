/*
 * Turns a service name into a Unix socket address inside the runtime folder.
 * ServiceAddress::prepare checks the name, picks a file name that fits, opens the folder and fills
 * the address, going through the folder's descriptor when the plain path is too long. PassingName
 * builds a temporary address by the same fallback.
 */
#include "platform/ipc/service_address.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/base/format.h"
#include "platform/ipc/error_event.h"
#include "platform/paths/paths.h"

namespace platform::ipc {
namespace {

constexpr size_t kMaxNameLength = 200;
constexpr size_t kSunPathMax = sizeof(sockaddr_un::sun_path) - 1;  // 107: room for the NUL

// Bytes are taken as unsigned so that the result does not depend on whether char is signed.
uint64_t fnv1a(std::string_view s) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

}  // namespace

bool isValidServiceName(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameLength || name.front() == '.') return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-' || c == '@';
        if (!ok) return false;
    }
    return true;
}

std::string serviceSocketName(std::string_view name, const std::string &runtimeDir) {
    // A 20-byte folder leaves 86 bytes for the name (20 + 1 + 86 = 107); a name of 87 is hashed.
    // The result depends on the folder too, so both ends must use the same one.
    if (runtimeDir.size() + 1 + name.size() <= kSunPathMax) return std::string(name);
    return format("svc-%016llx", static_cast<unsigned long long>(fnv1a(name)));
}

std::string serviceSocketPath(std::string_view name) {
    std::string dir = paths::runtimeDir();
    return dir + "/" + serviceSocketName(name, dir);
}

namespace detail {

ServiceAddress::~ServiceAddress() {
    if (dirFd_ >= 0) ::close(dirFd_);
}

bool ServiceAddress::prepare(std::string_view name, bool createFolder, Error *error) {
    if (!isValidServiceName(name)) {
        setError(error, Error::make(kErrorDomain, kErrorInvalidServiceName,
                                    format("invalid service name \"%s\"", name)));
        return false;
    }
    std::string dir = paths::runtimeDir();
    if (createFolder && !paths::makeDirectories(dir, 0700)) {
        // Saved first, as the calls that build the error may change errno.
        int e = errno;
        Error err = Error::make(kErrorDomain, kErrorSocket,
                                format("cannot create the runtime folder %s", dir));
        err.userInfo()["errno"] = Value(e);
        setError(error, std::move(err));
        return false;
    }
    fileName_ = serviceSocketName(name, dir);
    path_ = dir + "/" + fileName_;
    dirFd_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd_ < 0) {
        int e = errno;
        Error err = Error::make(kErrorDomain, kErrorSocket, format("cannot open %s", dir));
        err.userInfo()["errno"] = Value(e);
        setError(error, std::move(err));
        return false;
    }
    std::string sunPath = path_;
    // Only a folder path over 86 bytes gets here, so the file name is the 20-byte hashed form and
    // the result fits. This path resolves only in this process and while dirFd_ stays open; path_
    // keeps the real location.
    if (sunPath.size() > kSunPathMax) sunPath = format("/proc/self/fd/%d/%s", dirFd_, fileName_);
    addr_.sun_family = AF_UNIX;
    std::memcpy(addr_.sun_path, sunPath.c_str(), sunPath.size() + 1);
    len_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + sunPath.size() + 1);
    return true;
}

PassingName::PassingName(const std::string &folder, int folderFd) {
    static std::atomic<unsigned> made{0};
    // The pid keeps processes apart and the counter keeps calls within one apart. The caller must
    // keep folderFd open while a descriptor-based address is in use.
    file = format(".binding-%d-%u", static_cast<int>(::getpid()), made.fetch_add(1));
    std::string at = folder + "/" + file;
    if (at.size() >= sizeof addr.sun_path) at = format("/proc/self/fd/%d/%s", folderFd, file);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, at.c_str(), at.size() + 1);
}

}  // namespace detail
}  // namespace platform::ipc
