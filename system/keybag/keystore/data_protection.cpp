#include "system/keybag/keystore/data_protection.h"

#include <fcntl.h>
#include <fts.h>
#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/devreg/devreg.h"
#include "platform/keystore/file_protection.h"
#include "platform/paths/paths.h"
#include "platform/users/users.h"
#include "platform/volume/volume.h"

namespace sys {
namespace {

namespace fp = platform::keystore;

#define ROW(path, flags, mode, owner, group, cls) {path, sizeof(path), flags, mode, owner, group, cls}

// The first kOKSBootstrapRows rows are the bootstrap's; the rest exist to
// be skipped.
const oks_table_row kTable[kOKSTableRows] = {
    ROW("/keybags", 1, 0700, "root", "wheel", 4),
    ROW("/logs", 1, 0755, "root", "wheel", 4),
    ROW("/logs/BurnIn", 5, 0755, "root", "wheel", 4),
    ROW("/log", 1, 0755, "root", "wheel", 4),
    ROW("/tmp", 1, 01777, "root", "wheel", 4),
    ROW("/Keychains", 1, 0755, "_securityd", "wheel", 4),
    ROW("/preferences", 1, 0755, "root", "wheel", 4),
    ROW("/vm", 1, 0755, "root", "wheel", 4),
    ROW("/run", 1, 0775, "root", "daemon", 4),
    ROW("/db", 1, 0755, "root", "wheel", 4),
    ROW("/wireless", 5, 0755, "_wireless", "_wireless", 4),
    ROW("/Managed Preferences", 1, 0755, "root", "wheel", 4),
    ROW("/Managed Preferences/mobile", 1, 0755, "mobile", "mobile", 4),
    ROW("/networkd", 1, 0755, "_networkd", "_networkd", 4),
    ROW("/root", 1, 0755, "root", "wheel", 4),
    ROW("/root/Library", 0, 0755, "root", "wheel", 0),
    ROW("/root/Library/Logs", 1, 0755, "root", "wheel", 4),
    ROW("/root/Library/Preferences", 1, 0755, "root", "wheel", 4),
    ROW("/root/Library/Caches", 5, 0700, "root", "wheel", 4),
    // The platform's own services: launch, update, analytics, clock, activities.
    ROW("/db/launch", 1, 0755, "root", "wheel", 4),
    ROW("/db/update", 1, 0755, "root", "wheel", 4),
    ROW("/logs/update", 1, 0755, "root", "wheel", 4),
    ROW("/db/analytics", 1, 0755, "root", "wheel", 4),
    ROW("/db/clock", 1, 0755, "root", "wheel", 4),
    ROW("/db/activity", 1, 0755, "root", "wheel", 4),
    ROW("/root/Library/HostPairing", 1, 0700, "root", "wheel", 4),
    ROW("/logs/support", 1, 0700, "root", "wheel", 4),
    ROW("/mobile", 0, 0711, "mobile", "mobile", 0),
    ROW("/mobile/Applications", 2, 0755, "mobile", "mobile", 0),
    ROW("/mobile/Containers", 2, 0755, "mobile", "mobile", 0),
    ROW("/containers", 2, 0755, "root", "wheel", 0),
    ROW("/mobile/Library", 0, 0711, "mobile", "mobile", 0),
    ROW("/mobile/Library/Logs", 1, 0755, "mobile", "mobile", 4),
    ROW("/mobile/Library/OTALogging/TaskBlobs", 1, 0755, "mobile", "mobile", 4),
    ROW("/mobile/Library/Passes", 1, 0755, "mobile", "mobile", 4),
    ROW("/mobile/Library/Preferences", 1, 0755, "mobile", "mobile", 4),
    ROW("/mobile/Library/Voicemail", 5, 0755, "mobile", "mobile", 4),
    ROW("/mobile/Library/CallHistoryDB", 5, 0755, "mobile", "mobile", 4),
    ROW("/mobile/Library/Carrier Bundles", 5, 0755, "mobile", "mobile", 4),
    ROW("/mobile/Library/Assets", 1, 0755, "root", "mobile", 4),
    ROW("/mobile/Library/Assistant", 1, 0755, "mobile", "mobile", 4),
    ROW("/mobile/Library/SyncedPreferences", 1, 0755, "mobile", "mobile", 4),
    ROW("/mobile/Library/ZareziraRirude", 1, 0755, "mobile", "mobile", 4),
    ROW("/mobile/Library/Caches", 1, 0700, "mobile", "mobile", 4),
    ROW("/mobile/Library/AddressBook", 1, 0700, "mobile", "mobile", 4),
    ROW("/mobile/Library/Keyboard", 1, 0700, "mobile", "mobile", 4),
    ROW("/mobile/Library/ConfigurationProfiles", 1, 0755, "mobile", "mobile", 4),
    ROW("/mobile/Library/UserConfigurationProfiles", 1, 0755, "mobile", "mobile", 4),
    ROW("/mobile/Library/SMS", 1, 0700, "mobile", "mobile", 4),
    ROW("/mobile/Library/Calendar", 1, 0700, "mobile", "mobile", 4),
    ROW("/mobile/Library/Cookies", 1, 0700, "mobile", "mobile", 4),
    ROW("/mobile/Library/Accounts", 1, 0700, "mobile", "mobile", 4),
    ROW("/mobile/Library/Mail", 1, 0700, "mobile", "mobile", 4),
    // Per-service state of the wrist device's own services and apps.
    ROW("/mobile/Library/Heartrate", 1, 0755, "mobile", "mobile", 4),
    ROW("/mobile/Library/Accessories", 1, 0755, "mobile", "mobile", 4),
    ROW("/mobile/Library/Companion", 1, 0755, "mobile", "mobile", 4),
    ROW("/mobile/Library/Relay", 1, 0755, "mobile", "mobile", 4),
    ROW("/mobile/Library/Clock", 1, 0755, "mobile", "mobile", 4),
    ROW("/mobile/Library/Notifications", 1, 0755, "mobile", "mobile", 4),
    ROW("/mobile/Library/Workouts", 1, 0755, "mobile", "mobile", 4),
    ROW("/mobile/Library/Weather", 1, 0755, "mobile", "mobile", 4),
    ROW("/mobile/Library/Maps", 1, 0755, "mobile", "mobile", 4),
    ROW("/mobile/Library/Messages", 1, 0755, "mobile", "mobile", 4),
    ROW("/mobile/Library/Reminders", 1, 0755, "mobile", "mobile", 4),
    ROW("/mobile/Library/Activity", 1, 0755, "mobile", "mobile", 4),
    ROW("/mobile/Library/Photos", 1, 0755, "mobile", "mobile", 4),
    ROW("/mobile/Library/Health", 1, 0755, "mobile", "mobile", 4),
    ROW("/mobile/Library/Logs/Crashes", 5, 0755, "mobile", "mobile", 4),
    ROW("/mobile/Library/Installation", 5, 0755, "mobile", "mobile", 4),
    ROW("/mobile/Library/Voice", 5, 0755, "mobile", "mobile", 4),
    ROW("/mobile/Library/MediaStore", 5, 0755, "mobile", "mobile", 4),
    // One media service's folder, twice: classed, then as a whole tree.
    ROW("/mobile/Library/Media", 1, 0755, "mobile", "mobile", 4),
    ROW("/mobile/Library/Media", 5, 0755, "mobile", "mobile", 4),
    ROW("/mobile/Media", 0, 0750, "mobile", "mobile", 0),
    ROW("/mobile/Media/Downloads", 5, 0755, "mobile", "mobile", 4),
    // Skipped: their services keep their own classes.
    ROW("/mobile/Library/Fonts", 0xA, 0755, "mobile", "mobile", 0),
    ROW("/mobile/Library/WebClips", 0xA, 0755, "mobile", "mobile", 0),
    ROW("/backup", 0xA, 0755, "root", "wheel", 0),
    ROW("/mobile/Library/Backup", 0xA, 0755, "mobile", "mobile", 0),
    ROW("/appwrightd", 0xA, 0755, "root", "wheel", 0),
    ROW("/mobile/Library/ISP", 0xA, 0755, "mobile", "mobile", 0),
    ROW("/db/devreg", 0xA, 0700, "root", "wheel", 0),
    ROW("/mobile/Library/DeviceRegistry", 0xA, 0755, "mobile", "mobile", 0),
    ROW("/db/wirelessaccessories", 0xA, 0755, "root", "wheel", 0),
    ROW("/mobile/Library/WirelessAccessories", 0xA, 0755, "mobile", "mobile", 0),
    ROW("/db/brightness", 0xA, 0755, "root", "wheel", 0),
    ROW("/mobile/Library/Display", 0xA, 0755, "mobile", "mobile", 0),
    ROW("/mobile/Library/ControlPanels", 0xA, 0755, "mobile", "mobile", 0),
    ROW("/mobile/Library/ControlCentre", 0xA, 0755, "mobile", "mobile", 0),
    ROW("/db/companionbackup", 0xA, 0755, "root", "wheel", 0),
    ROW("/mobile/Library/CompanionBackup", 0xA, 0755, "mobile", "mobile", 0),
    ROW("/db/preferencesync", 0xA, 0755, "root", "wheel", 0),
    ROW("/mobile/Library/PreferenceSync", 0xA, 0755, "mobile", "mobile", 0),
    ROW("/db/facedata", 0xA, 0700, "root", "wheel", 0),
    ROW("/mobile/Library/FaceData", 0xA, 0700, "mobile", "mobile", 0),
};

#undef ROW

// Where the white-list setup's lines go: its log file while it runs.
FILE *gLog = nullptr;
FILE *logStream() { return gLog ? gLog : stdout; }

std::string realPath(const char *path) {
    char buffer[PATH_MAX];
    return ::realpath(path, buffer) ? std::string(buffer) : std::string();
}

bool inside(const std::string &path, const std::string &boundary) {
    if (boundary.empty() || boundary == "/") return true;
    return path == boundary ||
           (path.size() > boundary.size() && path.compare(0, boundary.size(), boundary) == 0 && path[boundary.size()] == '/');
}

// set_path_class within a boundary: the item opened (links followed) must
// lie inside it.
int setClassWithin(const std::string &path, int from, int to, int flags, const std::string &boundary) {
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return errno;
    const std::string handle = "/proc/self/fd/" + std::to_string(fd);
    // Without a boundary every item is inside: its name is not read back.
    if (!boundary.empty() && boundary != "/") {
        char target[PATH_MAX];
        const ssize_t n = ::readlink(handle.c_str(), target, sizeof target - 1);
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            return e;
        }
        target[n] = 0;
        if (!inside(target, boundary)) {
            ::close(fd);
            std::fprintf(stderr, "failed (%s) to update class for %s\n", std::strerror(EXDEV), path.c_str());
            return EXDEV;
        }
    }
    int current = 0;
    int e = fp::getProtectionClassOfPath(handle, &current);
    if (e) {
        ::close(fd);
        return e;
    }
    if (current == to || (from != -1 && from != current)) {
        ::close(fd);
        return 0;
    }
    if (flags & kOKSVerbose) {
        if (from == -1)
            std::fprintf(stdout, "%s set %i\n", path.c_str(), to);
        else
            std::fprintf(stdout, "%s update %i -> %i\n", path.c_str(), from, to);
    }
    e = fp::setProtectionClassOfPath(handle, to);
    ::close(fd);
    if (e) std::fprintf(stderr, "failed (%s) to update class for %s\n", std::strerror(e), path.c_str());
    return e;
}

// Opens a one-byte marker read-write, class D, mode 0644; -1 on failure.
int openMarker(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return -1;
    fp::setProtectionClass(fd, 4);
    return fd;
}

char firstByte(int fd) {
    char c = 0;
    return ::pread(fd, &c, 1, 0) == 1 ? c : 0;
}

// A row matches a directory relative to the volume when the lengths agree
// and the letters do, whatever their case.
bool rowMatches(const oks_table_row &row, const std::string &relative) {
    return relative.size() + 1 == row.pathSize && ::strncasecmp(relative.c_str(), row.path, relative.size()) == 0;
}

std::string relativeTo(const std::string &path, const std::string &volume) {
    if (path.size() < volume.size()) return "";
    std::string r = path.substr(volume.size());
    if (!r.empty() && r.front() != '/') r.insert(r.begin(), '/');
    return r;
}

bool makeDirectories(const std::string &path, mode_t mode) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !makeDirectories(path.substr(0, slash), mode)) return false;
    return ::mkdir(path.c_str(), mode) == 0 || errno == EEXIST;
}

}  // namespace

const oks_table_row *oks_table() { return kTable; }

int set_path_class(const char *path, int from, int to, int flags) {
    if (!path) return EINVAL;
    return setClassWithin(path, from, to, flags, "");
}

int iterate_path(const char *path, const oks_dir_callback &onDirectory, const oks_file_callback &onFile) {
    if (!path) return EINVAL;
    char *roots[] = {const_cast<char *>(path), nullptr};
    FTS *fts = ::fts_open(roots, FTS_PHYSICAL | FTS_NOCHDIR | FTS_XDEV, nullptr);
    if (!fts) return errno;
    int result = 0;
    errno = 0;
    while (FTSENT *e = ::fts_read(fts)) {
        if (e->fts_level == FTS_ROOTLEVEL &&
            (e->fts_info == FTS_NS || e->fts_info == FTS_ERR || e->fts_info == FTS_DNR))
            result = e->fts_errno;
        if (e->fts_info == FTS_D) {
            if (onDirectory && !onDirectory(e->fts_path)) ::fts_set(fts, e, FTS_SKIP);
        } else if (e->fts_info == FTS_F) {
            if (onFile) onFile(e->fts_path);
        }
        errno = 0;
    }
    if (errno && !result) result = errno;
    ::fts_close(fts);
    return result;
}

int has_data_protection(const char *path) {
    struct stat st;
    const std::string real = path ? realPath(path) : std::string();
    if (!path || real.empty() || ::stat(real.c_str(), &st) != 0) {
        std::fprintf(stderr, "mount point (%s) does not support Data Protection", path ? path : "(null)");
        return 0;
    }
    auto volume = platform::volume::volumeOfPath(real);
    if (!volume || !volume->dataProtection) {
        std::fprintf(stderr, "mount point (%s) does not support Data Protection", path);
        return 0;
    }
    return 1;
}

int oks_bootstrap_fs(const char *volume, int flags) {
    if (!volume) return EINVAL;
    const std::string real = realPath(volume);
    if (real.empty()) return -1;
    if (has_data_protection(real.c_str()) == 0) return 0;
    const std::string marker = real + "/root/.bootstrapped";
    if (flags & kOKSVerbose) std::fprintf(logStream(), "checking path: %s\n", marker.c_str());
    if (::access(marker.c_str(), R_OK) == 0 && !(flags & kOKSForce)) {
        if (flags & kOKSVerbose) std::fprintf(logStream(), "%s has already been bootstrapped\n", real.c_str());
        return 0;
    }
    int result = 0;
    for (size_t i = 0; i < kOKSBootstrapRows; ++i) {
        const oks_table_row &row = kTable[i];
        const std::string full = real + row.path;
        struct stat st;
        if (::lstat(full.c_str(), &st) != 0) {
            if (!makeDirectories(full, row.mode)) {
                std::fprintf(stderr, "failed to create: %s (%s)\n", full.c_str(), std::strerror(errno));
                continue;
            }
            if (std::strcmp(row.path, "/tmp") == 0 && ::chmod(full.c_str(), row.mode) != 0)
                std::fprintf(stderr, "failed to change permissions on: %s (%s)\n", full.c_str(), std::strerror(errno));
            // The device's own accounts, not the host's.
            const auto pw = platform::users::accountNamed(row.owner);
            const auto gr = pw ? platform::users::groupNamed(row.group) : std::nullopt;
            if (!pw || !gr) {
                std::fprintf(stderr, "failed to get uid or gid for user '%s' or group '%s' (%s)\n", row.owner,
                             row.group, std::strerror(ENOENT));
            } else if (::chown(full.c_str(), platform::users::hostUID(pw->uid), platform::users::hostGID(gr->gid)) != 0) {
                std::fprintf(stderr, "failed to change ownership on: %s (%s)\n", full.c_str(), std::strerror(errno));
            }
        }
        if (::stat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            std::fprintf(logStream(), "failed %s is not a directory\n", full.c_str());
            continue;
        }
        if ((row.flags & kOKSRowWhiteListed) && setClassWithin(full, -1, row.protectionClass, flags, real) != 0)
            result = -1;
    }
    if (result == -1) return result;
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        std::fprintf(stderr, "Could not create file: %s (%s)\n", marker.c_str(), std::strerror(errno));
    else
        ::close(fd);
    return 0;
}

int oks_whitelist_traverse(const char *volume, int flags) {
    const std::string real = volume ? realPath(volume) : std::string();
    for (size_t i = 0; i < kOKSTableRows; ++i) {
        const oks_table_row &row = kTable[i];
        const std::string full = (real.empty() ? std::string(volume ? volume : "") : real) + row.path;
        if ((row.flags & kOKSRowSkipped) || !(row.flags & kOKSRowWholeTree)) {
            std::fprintf(logStream(), "SKIPPED: %s\n", full.c_str());
            continue;
        }
        std::fprintf(logStream(), "Traversing hierarchy: %s\n", full.c_str());
        if (real.empty()) continue;
        iterate_path(full.c_str(),
                     [&](const char *dir) {
                         setClassWithin(dir, -1, 4, flags, real);
                         return true;
                     },
                     nullptr);
    }
    return 0;
}

int oks_setupwhitelist_fs(const char *volume, int flags) {
    if (!volume) return EINVAL;
    int result = 0;
    const std::string tmp = std::string(volume) + "/tmp";
    const std::string real = realPath(volume);
    if (int e = setClassWithin(tmp, -1, 4, 0, real)) {
        std::fprintf(stderr, "Unable to set %s to class D!", tmp.c_str());
        result = e;
    }
    FILE *log = std::fopen(platform::paths::resolve(kOKSSetupLog).c_str(), "w+");
    gLog = log;
    struct CloseLog {
        FILE *log;
        ~CloseLog() {
            gLog = nullptr;
            if (log) std::fclose(log);
        }
    } closeLog{log};
    // The marker's folder is one the bootstrap makes: a volume without it
    // would never be set up.
    const std::string root = std::string(volume) + "/root";
    if (::access(root.c_str(), F_OK) != 0) makeDirectories(root, 0755);
    const int marker = openMarker(std::string(volume) + "/root/.oks_whitelist");
    if (marker < 0) return result;
    struct CloseMarker {
        int fd;
        ~CloseMarker() { ::close(fd); }
    } closeMarker{marker};
    if (!(flags & kOKSForce) && firstByte(marker) == kOKSWhiteListVersion) return 0;
    std::fprintf(logStream(), "%s has different whitelist needed=%c\n", volume, kOKSWhiteListVersion);
    oks_bootstrap_fs(volume, flags | kOKSVerbose | kOKSForce);
    oks_whitelist_traverse(volume, flags | kOKSVerbose | kOKSForce);
    std::fprintf(logStream(), "%s has been whitelisted with version:%c\n", volume, kOKSWhiteListVersion);
    const char version = kOKSWhiteListVersion;
    if (::pwrite(marker, &version, 1, 0) != 1) {
        const int e = errno;
        std::fprintf(logStream(), "failed to read version file (%s)\n", std::strerror(e));
        return e;
    }
    return 0;
}

int oks_migrate_fs(const char *volume, int flags) {
    if (!volume) return EINVAL;
    const std::string real = realPath(volume);
    if (real.empty()) return -1;
    if (!(flags & kOKSForce) && has_data_protection(real.c_str()) == 0) return 0;
    const int marker = openMarker(real + "/root/.oks_migrate");
    if (marker < 0) return 0;
    if (!(flags & kOKSForce) && firstByte(marker) == '1') {
        ::close(marker);
        return 0;
    }
    const int walk = kOKSVerbose;
    int result = iterate_path(
        real.c_str(),
        [&](const char *dir) {
            const std::string relative = relativeTo(dir, real);
            for (size_t i = 0; i < kOKSTableRows; ++i) {
                const oks_table_row &row = kTable[i];
                if (!rowMatches(row, relative)) continue;
                if (row.flags & kOKSRowWhiteListed) {
                    std::fprintf(stdout, "WHITE LISTED: %s\n", dir);
                    return false;
                }
                if (row.flags & kOKSRowSkipped) {
                    std::fprintf(stdout, "SKIPPED: %s\n", dir);
                    return false;
                }
            }
            setClassWithin(dir, 4, 0, walk, real);
            return true;
        },
        [&](const char *file) { setClassWithin(file, 4, 3, flags | walk, real); });
    if (result == 0) {
        const char done = '1';
        result = ::pwrite(marker, &done, 1, 0) == 1 ? 0 : errno;
        if (result == 0 && (flags & kOKSVerbose)) std::fprintf(stdout, "Skipping migration of Applications\n");
    }
    ::close(marker);
    return result;
}

int aks_migrate_path(const char *path, int flags, int from, int to) {
    if (!path) return -1;
    const std::string real = realPath(path);
    if (real.empty()) return -1;
    if (!(flags & 0x1C)) flags |= 0x18;
    iterate_path(
        real.c_str(),
        [&](const char *dir) {
            if (flags & 0x4)
                setClassWithin(dir, from, to, flags, real);
            else if (flags & 0x8)
                setClassWithin(dir, -1, 0, flags, real);
            return true;
        },
        [&](const char *file) {
            if (from != 0 && (flags & 0x10)) setClassWithin(file, from, to ? to : 3, flags, real);
        });
    return 0;
}

// --- listings ---

namespace {

int classOfFile(const char *path) {
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    int c = -1;
    if (fp::getProtectionClass(fd, &c) != 0) c = -1;
    ::close(fd);
    return c;
}

int classOfPath(const char *path) {
    int c = -1;
    return fp::getProtectionClassOfPath(path, &c, false) == 0 ? c : -1;
}

}  // namespace

void oks_list_table(const char *volume) {
    for (size_t i = 0; i < kOKSTableRows; ++i) {
        const oks_table_row &row = kTable[i];
        const std::string full = std::string(volume ? volume : "") + row.path;
        struct stat st;
        if (::stat(full.c_str(), &st) != 0) {
            std::fprintf(stdout, "stat failed: %s\n", full.c_str());
            continue;
        }
        const int cls = S_ISDIR(st.st_mode) ? classOfPath(full.c_str()) : classOfFile(full.c_str());
        std::fprintf(stdout, "%s: mode=%o, u/g=%i:%i class=%i%s\n", full.c_str(), st.st_mode & 07777,
                     static_cast<int>(st.st_uid), static_cast<int>(st.st_gid), cls,
                     (row.flags & kOKSRowWhiteListed) ? "" : " (skip)");
    }
}

void oks_list_whitelist() {
    for (size_t i = 0; i < kOKSTableRows; ++i)
        if (kTable[i].flags & kOKSRowWhiteListed) std::fprintf(stdout, "%s\n", kTable[i].path);
}

void oks_list_classes(const char *path, int protectionClass) {
    iterate_path(
        path,
        [&](const char *dir) {
            const int c = classOfPath(dir);
            if (protectionClass == -1 || c == protectionClass) std::fprintf(stdout, " dir: %s %i\n", dir, c);
            return true;
        },
        [&](const char *file) {
            const int c = classOfFile(file);
            if (protectionClass == -1 || c == protectionClass) std::fprintf(stdout, "file: %s %i\n", file, c);
        });
}

int oks_class_statistics(const char *path, int flags) {
    struct Stats {
        unsigned files = 0, hardlinks = 0, compressed = 0;
        long long total = 0, min = 0, max = 0;
        unsigned histogram[64] = {};
    } stats[7];
    int r = iterate_path(path, nullptr, [&](const char *file) {
        const int c = classOfFile(file);
        struct stat st;
        if (c < 1 || c > 6 || ::lstat(file, &st) != 0) return;
        Stats &s = stats[c];
        const long long size = st.st_size;
        if (s.files == 0 || size < s.min) s.min = size;
        if (size > s.max) s.max = size;
        ++s.files;
        if (st.st_nlink > 1) ++s.hardlinks;
        s.total += size;
        int bucket = 0;
        for (unsigned long long v = static_cast<unsigned long long>(size); v > 1; v >>= 1) ++bucket;
        ++s.histogram[std::min(bucket, 63)];
    });
    struct statvfs vfs {};
    ::statvfs(path ? path : "/", &vfs);
    const bool verbose = flags & kOKSVerbose;
    if (verbose)
        std::fprintf(stdout, "Free Blocks:%lld blocks of size:%d\n", static_cast<long long>(vfs.f_bavail),
                     static_cast<int>(vfs.f_bsize));
    else
        std::fprintf(stdout, "%lld,%d\n", static_cast<long long>(vfs.f_bavail), static_cast<int>(vfs.f_bsize));
    static const char *kNames[] = {"CLASS NONE", "CLASS A", "CLASS B", "CLASS C", "CLASS D"};
    for (int c = 1; c <= 4; ++c) {
        const Stats &s = stats[c];
        if (verbose) {
            std::fprintf(stdout,
                         "%s:\n\tNum files:\t%u,\n\tNum hardlinks:\t%u,\n\tNum compressed:\t%u,\n\tTotal Size:\t%lld,\n"
                         "\tMin File Size:\t%lld,\n\tMax File Size:\t%lld,\n",
                         kNames[c], s.files, s.hardlinks, s.compressed, s.total, s.min, s.max);
            std::fprintf(stdout, "\tSize Distribution:");
        } else {
            std::fprintf(stdout, "%i,%u,%u,%u,%lld,%lld,%lld,", c, s.files, s.hardlinks, s.compressed, s.total, s.min,
                         s.max);
        }
        for (int b = 0; b < 64; ++b) std::fprintf(stdout, b ? ",%u" : "%u", s.histogram[b]);
        std::fprintf(stdout, "\n");
    }
    return r;
}

std::string oks_boot_arguments() {
    namespace dr = platform::devreg;
    dr::io_registry_entry_t options = dr::IORegistryEntryFromPath(dr::kIOMasterPortDefault, dr::kIODeviceTreeOptionsPath);
    if (!options) return {};
    platform::Value v = dr::IORegistryEntryCreateCFProperty(options, "boot-args");
    dr::IOObjectRelease(options);
    if (const std::string *s = v.asString()) return *s;
    if (const platform::Bytes *d = v.asData()) return std::string(d->begin(), d->end());
    return {};
}

bool oks_boot_arguments_contain(const char *word) {
    return word && oks_boot_arguments().find(word) != std::string::npos;
}

int oks_default_class() { return oks_boot_arguments_contain("oks_default_class") ? 0 : -1; }

}  // namespace sys
