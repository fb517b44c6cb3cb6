#include "platform/paths/paths.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

namespace platform::paths {
namespace {

std::string withoutTrailingSlash(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

}  // namespace

std::string root() {
    const char *r = std::getenv("CORVEL_ROOT");
    if (r && *r) return withoutTrailingSlash(r);
    const char *tmp = std::getenv("TMPDIR");
    std::string base = tmp && *tmp ? withoutTrailingSlash(tmp) : std::string("/tmp");
    return base + "/corvel-" + std::to_string(getuid());
}

std::string runtimeDir() {
    const char *r = std::getenv("CORVEL_RUNTIME_DIR");
    if (r && *r) return withoutTrailingSlash(r);
    return root() + "/run";
}

std::string resolve(std::string_view devicePath) {
    if (devicePath.empty() || devicePath.front() != '/') return std::string(devicePath);
    std::string r = root();
    if (devicePath.substr(0, r.size()) == r &&
        (devicePath.size() == r.size() || devicePath[r.size()] == '/'))
        return std::string(devicePath);
    return r + withoutPrivatePrefix(devicePath);
}

std::string withoutPrivatePrefix(std::string_view devicePath) {
    // The device's short names are links to these.
    for (std::string_view linked : {"/private/var", "/private/etc", "/private/tmp"}) {
        if (devicePath.substr(0, linked.size()) == linked &&
            (devicePath.size() == linked.size() || devicePath[linked.size()] == '/'))
            return std::string(devicePath.substr(8));
    }
    return std::string(devicePath);
}

bool makeDirectories(const std::string &path, mode_t mode) {
    if (path.empty()) return false;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !makeDirectories(path.substr(0, slash), mode)) return false;
    if (mkdir(path.c_str(), mode) == 0 || errno == EEXIST) return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    return false;
}

}  // namespace platform::paths
