/*
 * Places device paths under a data root taken from the environment, and holds the file operations
 * that go with it. A path given to resolve first loses its "/private" prefix, then has
 * "/var/mobile" swapped for the home named in the redirect file, and last gets the root put before
 * it. The redirect is kept in one process-wide cache behind a mutex; the root itself is read anew
 * at each call. Both whole-file writers go through replaceWhole, so a reader of the target sees
 * the old content or the new, never a part.
 */
#include "platform/paths/paths.h"
#include "platform/paths/canonical.h"
#include "platform/base/sibling_temporary.h"

#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>

namespace platform::paths {
namespace {

std::string withoutTrailingSlash(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// Compares whole components: "/var/mobile2" is not under "/var/mobile", because the character
// after the prefix is "2" and not a slash. The folder must come without a trailing slash.
bool isUnder(std::string_view path, std::string_view folder) {
    return path.substr(0, folder.size()) == folder && (path.size() == folder.size() || path[folder.size()] == '/');
}

// The redirect file's content, read again only when the file changes.
struct RedirectCache {
    std::mutex mutex;
    std::string file;
    dev_t device = 0;
    ino_t inode = 0;
    struct timespec modified {};
    // No real file has this size, so the first lookup cannot match.
    off_t size = -1;
    std::string home;
};

// A hit needs the same name, device, inode, size and modification time. An empty result is cached
// too, so a refused home is not read again until the file changes. A missing file returns early
// and leaves the cache as it was.
std::string readRedirect(const std::string &file) {
    // Paths are resolved from any thread, also while the process exits.
    static auto &cache = *new RedirectCache;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    std::lock_guard lock(cache.mutex);
    if (cache.file == file && cache.device == st.st_dev && cache.inode == st.st_ino && cache.size == st.st_size &&
        cache.modified.tv_sec == st.st_mtim.tv_sec && cache.modified.tv_nsec == st.st_mtim.tv_nsec)
        return cache.home;
    std::string home;
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        char buffer[1024];
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        ::close(fd);
        if (n > 0) home.assign(buffer, static_cast<size_t>(n));
    }
    while (!home.empty() && (home.back() == '\n' || home.back() == '/')) home.pop_back();
    // Only a home on the data volume, never the user directory itself.
    const std::string plain = withoutPrivatePrefix(home);
    // The tests run on the stripped form, but the home is kept as written, since
    // resolveUnredirected strips it later. "/private/var/Users/a" passes; "/var/mobile/x" and
    // "/var/../etc" are cleared.
    if (!isUnder(plain, "/var") || isUnder(plain, "/var/mobile") || plain.find("/..") != std::string::npos) home.clear();
    // These values come from the stat made before the read. If the file was replaced in between,
    // they belong to the old one, so the next call finds a mismatch and reads again.
    cache.file = file;
    cache.device = st.st_dev;
    cache.inode = st.st_ino;
    cache.size = st.st_size;
    cache.modified = st.st_mtim;
    cache.home = home;
    return home;
}

}  // namespace

// An empty variable counts as unset. With TMPDIR "/tmp/" and user 501 the default is
// "/tmp/corvel-501".
std::string root() {
    const char *r = std::getenv("CORVEL_ROOT");
    if (r && *r) return withoutTrailingSlash(r);
    const char *tmp = std::getenv("TMPDIR");
    std::string base = tmp && *tmp ? withoutTrailingSlash(tmp) : std::string("/tmp");
    return base + "/corvel-" + std::to_string(getuid());
}

// Must trim the variable just as root() does, or the two would disagree. The folder is compared as
// given, so it has to come without a trailing slash.
bool rootIs(std::string_view folder) {
    const char *r = std::getenv("CORVEL_ROOT");
    if (!r || !*r) return root() == folder;
    std::string_view given(r);
    while (given.size() > 1 && given.back() == '/') given.remove_suffix(1);
    return given == folder;
}

std::string runtimeDir() {
    const char *r = std::getenv("CORVEL_RUNTIME_DIR");
    if (r && *r) return withoutTrailingSlash(r);
    return root() + "/run";
}

std::string resolveUnredirected(std::string_view devicePath) {
    if (devicePath.empty() || devicePath.front() != '/') return std::string(devicePath);
    std::string r = root();
    // Tested before the prefix is stripped, so a path below a root that itself begins with
    // "/private/var" is still recognised. With root "/data", "/data/etc/x" stays, while
    // "/database" becomes "/data/database".
    if (devicePath.substr(0, r.size()) == r &&
        (devicePath.size() == r.size() || devicePath[r.size()] == '/'))
        return std::string(devicePath);
    return r + withoutPrivatePrefix(devicePath);
}

std::string userDirectoryRedirect() { return readRedirect(root() + kUserDirectoryRedirectFile); }

std::string resolve(std::string_view devicePath) {
    if (!devicePath.empty() && devicePath.front() == '/') {
        const std::string plain = withoutPrivatePrefix(devicePath);
        if (isUnder(plain, "/var/mobile")) {
            const std::string home = userDirectoryRedirect();
            // 11 is the length of "/var/mobile", so the rest is empty or starts with a slash. With
            // home "/var/Users/a", "/private/var/mobile/Media" becomes "/var/Users/a/Media" below
            // the root. The unredirected mapping is used so that the home is not looked up again.
            if (!home.empty()) return resolveUnredirected(home + plain.substr(11));
        }
    }
    return resolveUnredirected(devicePath);
}

std::string withoutPrivatePrefix(std::string_view devicePath) {
    // The device's short names are links to these.
    for (std::string_view linked : {"/private/var", "/private/etc", "/private/tmp"}) {
        // The next character must end the component: "/private/variable" stays as it is. The 8
        // characters cut off are "/private".
        if (devicePath.substr(0, linked.size()) == linked &&
            (devicePath.size() == linked.size() || devicePath[linked.size()] == '/'))
            return std::string(devicePath.substr(8));
    }
    return std::string(devicePath);
}

namespace {
std::optional<std::string> realPath(const std::string &path) {
    char *r = ::realpath(path.c_str(), nullptr);
    if (r == nullptr) return std::nullopt;
    std::string out(r);
    std::free(r);
    return out;
}
}  // namespace

// The base must already be canonical, as its own components are not checked. Below it one lstat
// per component replaces a full realpath; whatever the quick walk cannot vouch for goes to
// realPath.
std::optional<std::string> canonical(const std::string &path, std::string_view canonicalBase) {
    while (canonicalBase.size() > 1 && canonicalBase.back() == '/') canonicalBase.remove_suffix(1);
    if (canonicalBase.empty() || canonicalBase == "/" || path.size() <= canonicalBase.size() + 1 ||
        !path.starts_with(canonicalBase) || path[canonicalBase.size()] != '/')
        return realPath(path);
    // Below the base: the path is canonical as written if no component is
    // empty, "." or "..", and none is a link.
    size_t start = canonicalBase.size() + 1;
    // The equal case matters for a trailing slash: in "/r/a/" below "/r", start reaches 5, the
    // path's size, and the empty last name sends it to realPath.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string_view name(path.data() + start, end - start);
        if (name.empty() || name == "." || name == "..") return realPath(path);
        struct stat st;
        if (::lstat(path.substr(0, end).c_str(), &st) != 0) return std::nullopt;
        if (S_ISLNK(st.st_mode)) return realPath(path);
        if (end < path.size() && !S_ISDIR(st.st_mode)) return std::nullopt;
        start = end + 1;
    }
    return path;
}

// Recurses up to the nearest path that exists, then makes folders on the way back down.
bool makeDirectories(const std::string &path, mode_t mode) {
    if (path.empty()) return false;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !makeDirectories(path.substr(0, slash), mode)) return false;
    // EEXIST is accepted because another process may have made the folder since the first stat,
    // and because for "a/b/" the recursion has just made "a/b". The second stat rejects a file of
    // that name.
    if (mkdir(path.c_str(), mode) == 0 || errno == EEXIST) return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    return false;
}

bool writeAll(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 counts as failure, otherwise the loop could go on forever.
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

namespace {

// A fresh file of a unique name beside the path, filled, synced, then
// renamed over it: nothing planted under a fixed temporary name, a link or
// a hard link, is ever written through.
template <class Fill>
bool replaceWhole(const std::string &path, mode_t mode, Fill fill) {
    // What a writer killed in the middle left beside the file goes first.
    platform::removeAbandonedSiblingTemporaries(path);
    std::string tmp;
    const int fd = platform::createSiblingTemporary(path, &tmp);
    if (fd < 0) return false;
    // fchmod sets the exact mode, whatever the umask. The sync must precede the rename, or a crash
    // could leave the name on a file whose data never reached the disk.
    const bool written = ::fchmod(fd, mode) == 0 && fill(fd) && ::fsync(fd) == 0;
    ::close(fd);
    if (written && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
    ::unlink(tmp.c_str());
    return false;
}

}  // namespace

bool writeFileWhole(const std::string &path, std::string_view text, mode_t mode) {
    return replaceWhole(path, mode, [&](int fd) { return writeAll(fd, text); });
}

bool copyFileWhole(const std::string &from, const std::string &to, mode_t mode) {
    // Opened before replaceWhole starts, so a source that cannot be opened leaves the target and
    // its folder untouched.
    const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return false;
    const bool copied = replaceWhole(to, mode, [&](int fd) {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(in, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            // Only a clean end of file succeeds. A read error returns false, which drops the
            // temporary file rather than putting a partial copy in place.
            if (n <= 0) return n == 0;
            if (!writeAll(fd, std::string_view(buffer, static_cast<size_t>(n)))) return false;
        }
    });
    ::close(in);
    return copied;
}

std::optional<std::string> readFileWhole(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close may overwrite errno, which the caller reads to learn why the read failed.
            const int saved = errno;
            ::close(fd);
            errno = saved;
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

std::string executableFolder() {
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return ".";
    std::string path(buffer, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/'));
}

std::optional<std::string> setAsideUnreadable(const std::string &path, std::initializer_list<const char *> companions) {
    // Companions count as well because rename silently replaces its target: with suffix "-wal", an
    // existing "db.unreadable-wal" rules out "db.unreadable" even if that name is free.
    const auto taken = [&](const std::string &name) {
        if (::access(name.c_str(), F_OK) == 0) return true;
        for (const char *suffix : companions)
            if (::access((name + suffix).c_str(), F_OK) == 0) return true;
        return false;
    };
    std::string aside = path + ".unreadable";
    for (int n = 2; taken(aside); ++n) aside = path + ".unreadable." + std::to_string(n);
    // The main file goes first; if it cannot be moved, no companion has been touched.
    if (std::rename(path.c_str(), aside.c_str()) != 0) return std::nullopt;
    for (const char *suffix : companions) {
        const std::string from = path + suffix;
        if (::access(from.c_str(), F_OK) == 0) std::rename(from.c_str(), (aside + suffix).c_str());
    }
    return aside;
}

}  // namespace platform::paths

