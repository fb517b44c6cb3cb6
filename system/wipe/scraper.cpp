#include "system/wipe/scraper.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/archivecopier/bom_copier.h"
#include "platform/keystore/file_protection.h"
#include "platform/paths/paths.h"
#include "platform/users/users.h"
#include "platform/volume/storage.h"
#include "system/wipe/oblit.h"

namespace sys {

struct FSScraper {
    uint32_t tag = kFSScraperTag;
    platform::Bytes archiveBytes;
    archive *writer = nullptr;
    archive *disk = nullptr;
    bool finalized = false;
    uint32_t regularFileBytes = 0, regularFiles = 0, directories = 0, symlinks = 0;
};

namespace {

constexpr DefaultPathRow kDefaultPaths[kDefaultPathCount] = {
    {"/private/var/mobile", 0711, "mobile", "mobile"},
    {"/private/var", 0755, "root", "wheel"},
    {"/private/var/cores", 01777, "root", "wheel"},
    {"/private/var/Keychains", 0755, "_securityd", "wheel"},
    {"/private/var/Managed Preferences", 0755, "root", "wheel"},
    {"/private/var/Managed Preferences/mobile", 0755, "mobile", "mobile"},
    {"/private/var/Devlinq", 0755, "root", "wheel"},
    {"/private/var/Devlinq/ProvisioningProfiles", 0755, "mobile", "mobile"},
    {"/private/var/db", 0755, "root", "wheel"},
    {"/private/var/db/lsd", 0755, "mobile", "mobile"},
    {"/private/var/db/timezone", 0755, "root", "wheel"},
    {"/private/var/db/datadetectors", 0711, "_datadetectors", "_datadetectors"},
    {"/private/var/ea", 0755, "root", "wheel"},
    {"/private/var/empty", 0755, "root", "sys"},
    {"/private/var/folders", 0755, "root", "wheel"},
    {"/private/var/log", 0755, "root", "wheel"},
    {"/private/var/log/asl", 0755, "root", "wheel"},
    {"/private/var/log/ppp", 0755, "root", "wheel"},
    {"/private/var/log/sa", 0755, "root", "wheel"},
    {"/private/var/logs", 0755, "root", "wheel"},
    {"/private/var/logs/Baseband", 0755, "root", "wheel"},
    {"/private/var/logs/avhostd", 0755, "mobile", "mobile"},
    {"/private/var/mobile/Applications", 0755, "mobile", "mobile"},
    {"/private/var/mobile/Library", 0711, "mobile", "mobile"},
    {"/private/var/mobile/Library/AddressBook", 0700, "mobile", "mobile"},
    {"/private/var/mobile/Library/Application Support", 0755, "mobile", "mobile"},
    {"/private/var/mobile/Library/Caches", 0700, "mobile", "mobile"},
    {"/private/var/mobile/Library/ConfigurationProfiles", 0755, "mobile", "mobile"},
    {"/private/var/mobile/Library/Cookies", 0700, "mobile", "mobile"},
    {"/private/var/mobile/Library/Keyboard", 0700, "mobile", "mobile"},
    {"/private/var/mobile/Library/Logs", 0755, "mobile", "mobile"},
    {"/private/var/mobile/Library/Logs/CrashReporter", 0755, "mobile", "mobile"},
    {"/private/var/mobile/Library/Logs/CrashReporter/DiagnosticLogs", 0755, "mobile", "mobile"},
    {"/private/var/mobile/Library/Preferences", 0755, "root", "wheel"},
    {"/private/var/mobile/Library/Browsel", 0700, "mobile", "mobile"},
    {"/private/var/mobile/Library/WebClips", 0700, "mobile", "mobile"},
    {"/private/var/mobile/Library/WebKit", 0700, "mobile", "mobile"},
    {"/private/var/mobile/Media", 0750, "mobile", "mobile"},
    {"/private/var/mobile/Media/DCIM", 0750, "mobile", "mobile"},
    {"/private/var/mobile/Media/Photos", 0750, "mobile", "mobile"},
    {"/private/var/mobile/Media/Melisto_Control", 0755, "mobile", "mobile"},
    {"/private/var/mobile/Media/Melisto_Control/Melisto", 0755, "mobile", "mobile"},
    {"/private/var/msgs", 0755, "root", "wheel"},
    {"/private/var/preferences", 0755, "root", "wheel"},
    {"/private/var/preferences/Logging", 0755, "root", "wheel"},
    {"/private/var/preferences/Logging/Events", 0755, "root", "wheel"},
    {"/private/var/preferences/Logging/Processes", 0755, "root", "wheel"},
    {"/private/var/preferences/Logging/Subsystems", 0755, "root", "wheel"},
    {"/private/var/root", 0755, "root", "wheel"},
    {"/private/var/root/Library", 0755, "root", "wheel"},
    {"/private/var/root/Library/Preferences", 0755, "root", "wheel"},
    {"/private/var/run", 0775, "root", "daemon"},
    {"/private/var/spool", 0755, "root", "wheel"},
    {"/private/var/spool/mqueue", 0750, "root", "wheel"},
    {"/private/var/staged_system_apps", 0755, "mobile", "mobile"},
    {"/private/var/tmp", 01777, "root", "wheel"},
    {"/private/var/vm", 0755, "root", "wheel"},
    {"/private/var/wireless", 0755, "_wireless", "_wireless"},
    {"/private/var/wireless/Library", 0755, "_wireless", "_wireless"},
    {"/private/var/wireless/Library/Preferences", 0755, "_wireless", "_wireless"},
    {"/private/var/appwrightd", 0755, "_appwrightd", "_appwrightd"},
};

const char *kMarevFiles[2] = {"/private/var/dispfb_bics_daemon/bic", "/private/var/dispfb_bics_daemon/history"};

bool valid(FSScraperRef s) { return s && s->tag == kFSScraperTag; }

std::string host(const char *device) { return platform::paths::resolve(device); }

// The entry's name: the caller's path relative to the data root.
std::string entryName(const std::string &device) {
    std::string plain = platform::paths::withoutPrivatePrefix(device);
    while (!plain.empty() && plain.front() == '/') plain.erase(plain.begin());
    return plain;
}

la_ssize_t writeCallback(archive *, void *client, const void *buffer, size_t length) {
    auto *s = static_cast<FSScraperRef>(client);
    if (!valid(s)) return -1;
    const auto *b = static_cast<const uint8_t *>(buffer);
    s->archiveBytes.insert(s->archiveBytes.end(), b, b + length);
    return static_cast<la_ssize_t>(length);
}
int openCallback(archive *, void *) {
    std::fprintf(stderr, "DEBUG: %s called\n", "_ArchiveOpenCallback");
    return 0;
}
int closeCallback(archive *, void *) {
    std::fprintf(stderr, "DEBUG: %s called\n", "_ArchiveCloseCallback");
    return 0;
}

// Whether a folder on the way to the entry's place under the data root is
// a link: the restore refuses such an entry and stops there.
bool linkOnTheWay(const std::string &name) {
    std::string at = host("/");
    for (size_t start = 0;;) {
        const size_t slash = name.find('/', start);
        if (slash == std::string::npos) return false;
        at += "/" + name.substr(start, slash - start);
        struct stat st {};
        if (::lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
        start = slash + 1;
    }
}

// Makes a new file at a device path below the mobile user's home, whose
// folders that user may change: no link is followed on the way or at the
// end, and a file already there is not taken. A descriptor, or -1.
int createInMobileHome(const char *device) {
    const std::string home = "/var/mobile/";
    const std::string plain = platform::paths::withoutPrivatePrefix(device);
    if (plain.rfind(home, 0) != 0) return -1;
    int dir = ::open(host("/private/var/mobile").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (size_t start = home.size(); dir >= 0;) {
        const size_t slash = plain.find('/', start);
        const std::string part = plain.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        const int next = slash == std::string::npos
                             ? ::openat(dir, part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)
                             : ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(dir);
        if (slash == std::string::npos) return next;
        dir = next;
        start = slash + 1;
    }
    return -1;
}

bool exists(const char *device) {
    struct stat st {};
    return ::lstat(host(device).c_str(), &st) == 0;
}

// Makes the folder and its parents with the mode: 0 or an errno value.
int mkpath(const std::string &hostPath, mode_t mode) {
    std::error_code ec;
    std::filesystem::path p(hostPath);
    std::vector<std::filesystem::path> missing;
    for (auto q = p; !q.empty() && !std::filesystem::exists(q, ec); q = q.parent_path()) {
        missing.push_back(q);
        if (q == q.root_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) return errno;
    return 0;
}

void chownPath(const char *fn, const std::string &hostPath, const char *user, const char *group) {
    uid_t uid = 0;
    gid_t gid = 0;
    if (int e = lookup_user_and_group(user, group, &uid, &gid); e != 0) {
        oblit_log(fn, "failed to get uid or gid for user '%s' or group '%s' (%s)\n", std::string(user),
                  std::string(group), std::string(std::strerror(e)));
        return;
    }
    oblit_log(fn, "setting uid:%d, gid:%d", static_cast<int>(uid), static_cast<int>(gid));
    if (::lchown(hostPath.c_str(), platform::users::hostUID(uid), platform::users::hostGID(gid)) != 0)
        oblit_log(fn, "failed to change ownership on: %s (%s)\n", hostPath, std::string(std::strerror(errno)));
}

void setPathClass(const char *device) {
    const char *fn = "_set_path_class";
    const std::string path = host(device);
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        oblit_log(fn, "failed (%s) to open path %s\n", std::string(std::strerror(errno)), std::string(device));
        return;
    }
    if (platform::keystore::setProtectionClass(fd, 4) == 0)
        oblit_log(fn, "Set %s to protection class:%d\n", std::string(device), 4);
    else
        oblit_log(fn, "failed (%s) to update class for %s\n", std::string(std::strerror(errno)), std::string(device));
    ::close(fd);
}

}  // namespace

const DefaultPathRow *FSScraperDefaultPaths() { return kDefaultPaths; }

int lookup_user_and_group(const char *user, const char *group, uid_t *uid, gid_t *gid) {
    auto a = user ? platform::users::accountNamed(user) : std::nullopt;
    if (!a) return ENOENT;
    auto g = group ? platform::users::groupNamed(group) : std::nullopt;
    if (!g) return ENOENT;
    *uid = a->uid;
    *gid = g->gid;
    return 0;
}

FSScraperRef FSScraperCreate() {
    const char *fn = "FSScraperCreate";
    auto *s = new FSScraper;
    s->writer = archive_write_new();
    if (!s->writer) {
        oblit_log(fn, "Could not write_mem archive.");
        FSScraperRelease(s);
        return nullptr;
    }
    if (int r = archive_write_set_format_cpio(s->writer); r != ARCHIVE_OK) {
        oblit_log(fn, "Could not set archive type CPIO: %d.", r);
        FSScraperRelease(s);
        return nullptr;
    }
    if (int r = archive_write_add_filter_bzip2(s->writer); r != ARCHIVE_OK) {
        oblit_log(fn, "Could not set archive compression to bzip2: %d.", r);
        FSScraperRelease(s);
        return nullptr;
    }
    archive_write_set_bytes_in_last_block(s->writer, 1);
    if (archive_write_open(s->writer, s, openCallback, writeCallback, closeCallback) != ARCHIVE_OK) {
        oblit_log(fn, "Could not set backing memory buffer.");
        FSScraperRelease(s);
        return nullptr;
    }
    s->disk = archive_read_disk_new();
    if (!s->disk) {
        oblit_log(fn, "Could not create archive structure.");
        FSScraperRelease(s);
        return nullptr;
    }
    if (archive_read_disk_set_symlink_physical(s->disk) != ARCHIVE_OK) {
        oblit_log(fn, "Could not set no-follow symlink mode.");
        FSScraperRelease(s);
        return nullptr;
    }
    return s;
}

FSScraperRef FSScraperCreateWithArchive(const platform::Bytes &bytes) {
    auto *s = new FSScraper;
    s->archiveBytes = bytes;
    s->finalized = true;
    return s;
}

int FSScraperAddPath(FSScraperRef s, const char *path, const char *source) {
    const char *fn = "FSScraperAddPath";
    if (!valid(s) || !path || path[0] != '/' || !s->writer || s->finalized) return -1;
    const std::string p = host(path);
    char real[PATH_MAX];
    if (!::realpath(p.c_str(), real)) {
        const int e = errno;
        if (oblit_state().pathMissOkay) {
            oblit_log(fn, "Path %s doesn't exist, skipping as path miss is okay: %d.", std::string(path), e);
            return 0;
        }
        oblit_log(fn, "Path %s doesn't exist: %d.", std::string(path), e);
        return -1;
    }
    // Refused here, so that the entries after it can still be put back.
    if (linkOnTheWay(entryName(path))) {
        oblit_log(fn, "Path %s lies beyond a link, which a restore cannot put back.", std::string(path));
        return -1;
    }
    archive_entry *entry = archive_entry_new();
    if (!entry) {
        oblit_log(fn, "Couldn't create archive entry.");
        return -1;
    }
    struct EntryGuard {
        archive_entry *e;
        ~EntryGuard() { archive_entry_free(e); }
    } guard{entry};
    archive_entry_copy_sourcepath(entry, p.c_str());
    if (int r = archive_read_disk_entry_from_file(s->disk, entry, -1, nullptr); r != ARCHIVE_OK) {
        oblit_log(fn, "Couldn't read archive entry %s from disk: %d.", std::string(path), r);
        return -1;
    }
    archive_entry_set_pathname(entry, entryName(path).c_str());
    std::string contents = p;
    if (source) {
        const std::string src = host(source);
        struct stat ss {}, ps {};
        if (::lstat(src.c_str(), &ss) != 0) {
            oblit_log(fn, "lstat(2) on '%s' failed: %d", std::string(source), errno);
            return -1;
        }
        if (S_ISREG(ss.st_mode)) oblit_log(fn, "Processing reg file at %s", std::string(source));
        if (::stat(p.c_str(), &ps) != 0) {
            oblit_log(fn, "stat(2) on '%s' failed: %d", std::string(path), errno);
            return -1;
        }
        if (!S_ISREG(ss.st_mode) || !S_ISREG(ps.st_mode)) {
            oblit_log(fn, "'%s' isn't a regular file", std::string(!S_ISREG(ss.st_mode) ? source : path));
            return -1;
        }
        archive_entry_set_size(entry, ss.st_size);
        contents = src;
    }
    if (int r = archive_write_header(s->writer, entry); r != ARCHIVE_OK) {
        oblit_log(fn, "Couldn't write archive entry for path %s: %d.", std::string(path), r);
        return -1;
    }
    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFREG) {
        const la_int64_t size = archive_entry_size(entry);
        int fd = ::open(contents.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            oblit_log(fn, "Couldn't open(2) path %s for reading: %d.", std::string(path), errno);
            return -1;
        }
        std::vector<char> buffer;
        try {
            buffer.resize(static_cast<size_t>(size));
        } catch (...) {
            ::close(fd);
            oblit_log(fn, "Couldn't allocate buffer of  %ld bytes for file %s.", static_cast<long>(size), std::string(path));
            return -1;
        }
        const ssize_t got = size > 0 ? ::read(fd, buffer.data(), buffer.size()) : 0;
        ::close(fd);
        if (got != size) {
            oblit_log(fn, "Couldn't read  %ld bytes for file %s, got %ld .", static_cast<long>(size), std::string(path),
                      static_cast<long>(got));
            return -1;
        }
        const la_ssize_t wrote = archive_write_data(s->writer, buffer.data(), buffer.size());
        if (wrote != static_cast<la_ssize_t>(buffer.size())) {
            oblit_log(fn, "Couldn't write archive data for path %s: %ld:", std::string(path), static_cast<long>(wrote));
            return -1;
        }
        s->regularFileBytes += static_cast<uint32_t>(size);
        ++s->regularFiles;
        oblit_log(fn, "Added regular file with size:%d and total file count:%d", static_cast<int>(size),
                  static_cast<int>(s->regularFiles));
    } else if (type == AE_IFDIR) {
        ++s->directories;
    } else if (type == AE_IFLNK) {
        ++s->symlinks;
    }
    oblit_log(fn, "Added path %s", std::string(path));
    return 0;
}

int FSScraperFinalizeCapture(FSScraperRef s) {
    if (!valid(s) || !s->writer) return -1;
    const int r = archive_write_close(s->writer);
    s->finalized = true;
    if (r != ARCHIVE_OK) {
        oblit_log("FSScraperFinalizeCapture", "Failed closing archive: %d.", r);
        return -1;
    }
    return 0;
}

int FSScraperRestore(FSScraperRef s, const char *destination) {
    const char *fn = "FSScraperRestore";
    if (!valid(s) || !destination || s->archiveBytes.empty()) return -1;
    namespace ac = platform::archivecopier;
    ac::BOMCopierRef copier = ac::BOMCopierNew();
    platform::Value options(platform::Value::Dictionary{{"inputStream", platform::Value(s->archiveBytes)},
                                                        {"compressCPIO", platform::Value(true)},
                                                        {"extractCPIO", platform::Value(true)}});
    const int r = ac::BOMCopierCopyWithOptions(copier, nullptr, host(destination).c_str(), options);
    ac::BOMCopierFree(copier);
    if (r != 0) {
        oblit_log(fn, "Could not copy with options: %d.\n", r);
        return -1;
    }
    return 0;
}

int FSScraperRelease(FSScraperRef s) {
    if (!valid(s)) return -1;
    if (s->writer) archive_write_free(s->writer);
    if (s->disk) archive_read_free(s->disk);
    s->writer = nullptr;
    s->disk = nullptr;
    s->tag = 0;
    platform::Bytes().swap(s->archiveBytes);
    delete s;
    return 0;
}

FSScraperCounts FSScraperGetCounts(FSScraperRef s) {
    if (!valid(s)) return {};
    return FSScraperCounts{s->regularFileBytes, s->regularFiles, s->directories, s->symlinks, s->archiveBytes.size()};
}

platform::Bytes FSScraperCopyArchive(FSScraperRef s) { return valid(s) ? s->archiveBytes : platform::Bytes{}; }

int FSScraperAddDefaultPaths(FSScraperRef s) {
    for (const auto &row : kDefaultPaths) {
        // The rows are folders: anything else in a folder's place (a link a
        // user left there, say) is not carried over into the fresh volume.
        struct stat st {};
        if (::lstat(host(row.path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            oblit_log("FSScraperAddDefaultPaths", "Default path %s is not a folder, leaving it out", std::string(row.path));
            continue;
        }
        FSScraperAddPath(s, row.path, nullptr);
    }
    FSScraperAddPath(s, kGlobalPreferencesFile, kGlobalPreferencesTemplate);
    return 0;
}

int FSScraperAddMarevPaths(FSScraperRef s) {
    FSScraperAddPath(s, kMarevDirectory, nullptr);
    for (const char *f : kMarevFiles) FSScraperAddPath(s, f, f);
    return 0;
}

int FSScraperCreateMobilePath() {
    const char *fn = "FSScraperCreateMobilePath";
    int error = 22;
    if (exists("/private/var/mobile")) {
        oblit_log(fn, "mobilepath already exits");
    } else {
        oblit_log(fn, "Creating path: %s", std::string("/private/var/mobile"));
        const std::string p = host("/private/var/mobile");
        if (mkpath(p, 0711) != 0) {
            oblit_log(fn, "mkpath for mobilepath failed");
        } else {
            error = 0;
            if (::lchown(p.c_str(), platform::users::hostUID(501), platform::users::hostGID(501)) == 0)
                oblit_log(fn, "mobile path set with 501/501");
            else
                oblit_log(fn, "failed to change permissions on: %s (%s)\n", p, std::string(std::strerror(errno)));
        }
    }
    oblit_log(fn, "Done Setup of mobilepath, error %d", error);
    return error;
}

int FSScraperCreateDefaultPaths() {
    const char *fn = "FSScraperCreateDefaultPaths";
    oblit_log(fn, "Creating %d Default paths\n", static_cast<int>(kDefaultPathCount));
    for (size_t i = 0; i < kDefaultPathCount; ++i) {
        const DefaultPathRow &row = kDefaultPaths[i];
        const std::string p = host(row.path);
        if (exists(row.path)) {
            oblit_log(fn, "Path: %s already exits, skipping", std::string(row.path));
            continue;
        }
        oblit_log(fn, "Creating path: %s", std::string(row.path));
        if (mkpath(p, row.mode) != 0) {
            oblit_log(fn, "failed to create: %s (%s)\n", std::string(row.path), std::string(std::strerror(errno)));
            continue;
        }
        // The umask may have cut the mode; the sticky ones are set outright.
        if ((row.mode & 01000) && ::chmod(p.c_str(), row.mode) != 0)
            oblit_log(fn, "failed to change permissions on: %s (%s)\n", std::string(row.path),
                      std::string(std::strerror(errno)));
        chownPath(fn, p, row.owner, row.group);
    }
    oblit_log(fn, "Copying global pref file");
    {
        std::error_code ec;
        std::filesystem::copy_file(host(kGlobalPreferencesTemplate), host(kGlobalPreferencesFile),
                                   std::filesystem::copy_options::skip_existing, ec);
    }
    oblit_log(fn, "Copying global pref file - done");
    for (const auto &e : platform::volume::copyFSTab()) {
        if (e.mountPoint.size() <= 13 || e.mountPoint.rfind("/private/var/", 0) != 0) continue;
        oblit_log(fn, "Adding FSENT path %s\n", e.mountPoint);
        const std::string p = host(e.mountPoint.c_str());
        mkpath(p, 0755);
        (void)!::lchown(p.c_str(), 0, 0);
    }
    oblit_log(fn, "Done Setup of data partition");
    return 0;
}

int FSScraperCreateMarevDirPath() {
    const char *fn = "FSScraperCreateMarevDirPath";
    int error = 22;
    if (exists(kMarevDirectory)) {
        oblit_log(fn, "marevPathDir exits");
    } else {
        oblit_log(fn, "Creating path: %s", std::string(kMarevDirectory));
        const std::string p = host(kMarevDirectory);
        if (mkpath(p, 0755) != 0) {
            oblit_log(fn, "mkpath for marevPathDir failed");
        } else {
            error = 0;
            if (::lchown(p.c_str(), platform::users::hostUID(0), platform::users::hostGID(0)) == 0)
                oblit_log(fn, "marevPathDir with 0/0");
            else
                oblit_log(fn, "failed to change permissions on: %s (%s)\n", p, std::string(std::strerror(errno)));
            setPathClass(kMarevDirectory);
        }
    }
    oblit_log(fn, "Done Setup of mobilepath, error %d", error);
    return error;
}

void FSScraperFixupRestoredMarevPaths() {
    oblit_log("FSScraperFixupRestoredMarevPaths", "Setting Class D on Restored Marev Paths");
    setPathClass(kMarevDirectory);
    for (const char *f : kMarevFiles) setPathClass(f);
}

int FSScraperCheckRestoreMarkers() {
    const char *fn = "FSScraperCheckRestoreMarkers";
    oblit_log(fn, "Checking %d RestoreMarker\n", 2);
    int mask = 0;
    for (int bit = 0; bit < 2; ++bit)
        if (exists(kRestoreMarkers[bit])) {
            mask |= 1 << bit;
            oblit_log(fn, "Found path: %s, retval %d", std::string(kRestoreMarkers[bit]), mask);
        }
    oblit_log(fn, "FSScraperCheckRestoreMarkers returns:%d", mask);
    return mask;
}

int FSScraperCreateRestoreMarkers(int mask) {
    const char *fn = "FSScraperCreateRestoreMarkers";
    oblit_log(fn, "Creating %d RestoreMarker paths\n", 2);
    for (int bit = 0; bit < 2; ++bit) {
        const char *marker = kRestoreMarkers[bit];
        if (!(mask & (1 << bit))) {
            oblit_log(fn, "Skipping path: %s", std::string(marker));
            continue;
        }
        oblit_log(fn, "Creating path: %s", std::string(marker));
        const std::string p = host(marker);
        int fd = createInMobileHome(marker);
        if (fd < 0) {
            oblit_log(fn, "Creating path: %s  failed, may be already exists", std::string(marker));
            continue;
        }
        oblit_log(fn, "Created and now changing ownership for: %s", std::string(marker));
        // The file just made is the one given away, whatever the path names by now.
        uid_t uid = 0;
        gid_t gid = 0;
        if (int e = lookup_user_and_group("mobile", "mobile", &uid, &gid); e != 0) {
            oblit_log(fn, "failed to get uid or gid for user '%s' or group '%s' (%s)\n", std::string("mobile"),
                      std::string("mobile"), std::string(std::strerror(e)));
        } else {
            oblit_log(fn, "setting uid:%d, gid:%d", static_cast<int>(uid), static_cast<int>(gid));
            if (::fchown(fd, platform::users::hostUID(uid), platform::users::hostGID(gid)) != 0)
                oblit_log(fn, "failed to change ownership on: %s (%s)\n", p, std::string(std::strerror(errno)));
        }
        ::close(fd);
    }
    return 0;
}

}  // namespace sys
