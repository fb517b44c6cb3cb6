/*
 * Moves old files into the wireless home, then fixes owners and one mode there, and last deletes
 * unused files; a separate repair checks a fixed table of paths. The migration takes its work from
 * small functions that return lists and hands each item to FileSystemManager after
 * insideHomeWithoutLinks has accepted the folder. The repair works on descriptors instead:
 * openWithoutLinks walks down from the home, and the item is inspected and changed through the
 * descriptor it returns. Both log what they skip because of a link.
 */
#include "telephony/cellhelpers/wireless_migration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "telephony/cellhelpers/file_system_manager.h"
#include "telephony/cellhelpers/helper_server_utils.h"

namespace telephony {

namespace {

const platform::log::Handle &defaultLog() {
    static const platform::log::Handle h("com.ovrin.telvane.helpers", "default");
    return h;
}

// The suffix is appended as it is and must bring its own leading slash. With an empty home the
// result would be a path from the device's root, such as /Library/Preferences/, so callers check
// for an empty home before they act on these paths.
std::string W(const char *suffix) { return _GetWirelessUserDirectory() + suffix; }
std::string M(const char *suffix) { return _GetMobileUserDirectory() + suffix; }
std::string device(const char *path) { return platform::paths::resolve(path); }

// Opens the path below base one component at a time, never through a link
// (O_PATH); the last component may itself be a link, which the caller
// finds with fstat. -1 when a component is missing, or is a link to pass.
int openWithoutLinks(const std::string &base, const std::string &relative) {
    // O_PATH needs no read permission on the item and still serves for fstat and openat. Together
    // with O_NOFOLLOW it opens a link as the link itself instead of failing.
    int fd = ::open(base.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t start = 0;
    while (start < relative.size()) {
        size_t slash = relative.find('/', start);
        // For /Library/Logs the components are an empty one before the first slash, then Library,
        // then Logs. The empty one is skipped, and an empty relative path returns the descriptor
        // of base itself.
        std::string component = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        start = slash == std::string::npos ? relative.size() : slash + 1;
        if (component.empty()) continue;
        struct stat st;
        // This is what stops a link in the middle: the round before opened the link itself, which
        // is not a directory.
        if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
            ::close(fd);
            return -1;
        }
        // Looked up from the descriptor in hand, so renaming or replacing a folder already passed
        // cannot divert the walk. The parent's descriptor is closed whether or not this succeeds,
        // leaving one open at a time.
        int next = ::openat(fd, component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        if (next < 0) return -1;
        fd = next;
    }
    // The caller owns this descriptor and has to close it.
    return fd;
}

// Whether no folder on the way from the home to path (path itself among
// them) is a link: a move into the home must land in the home.
bool insideHomeWithoutLinks(const std::string &home, const std::string &path) {
    if (path.compare(0, home.size(), home) != 0) return false;
    // Trailing slashes must go, because lstat on a name that ends in one looks through a link to
    // the folder behind it.
    std::string relative = path.substr(home.size());
    while (!relative.empty() && relative.back() == '/') relative.pop_back();
    // Starts at 1 to pass the leading slash. For /Library/Logs it tests home/Library, then finds
    // no further slash and tests home/Library/Logs as the last round.
    for (size_t slash = relative.find('/', 1); ; slash = relative.find('/', slash + 1)) {
        const std::string prefix = home + relative.substr(0, slash);
        struct stat st;
        // A prefix that does not exist passes, since a destination folder may still have to be
        // made.
        if (::lstat(prefix.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return false;
        if (slash == std::string::npos) return true;
    }
}

// Reports the links at or below path and changes nothing. It keeps its own stack instead of
// recursing, so depth is not limited by the call stack, and it does not enter a link, so a loop of
// links cannot trap it.
void logLinksBelow(const std::string &path) {
    FileSystemManager fs;
    std::vector<std::string> pending{path};
    while (!pending.empty()) {
        std::string p = pending.back();
        pending.pop_back();
        if (fs.isSymbolicLink(p)) {
            platform::log::syslog(platform::log::kPriorityError, "Skipping symbolic link at path: %s", p);
            continue;
        }
        struct stat st;
        // Plain files have nothing below them, and a missing path ends here without a message.
        if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        std::vector<std::string> entries;
        if (fs.listDirectory(p, entries, true) == 0)
            pending.insert(pending.end(), entries.begin(), entries.end());
    }
}

}  // namespace

// Each source keeps its last name inside the destination: /Library/Logs/Baseband/ becomes
// Library/Logs/Baseband in the wireless home.
std::vector<WirelessMove> WirelessMigrationMoves() {
    return {
        {device("/Library/Logs/CrashReporter/Baseband/"), W("/Library/Logs/CrashReporter/")},
        {device("/Library/Logs/Baseband/"), W("/Library/Logs/")},
        {device("/Library/Logs/SondrixTraceScratch/"), W("/Library/Logs/")},
        {device("/Library/Logs/SondrixTrace/"), W("/Library/Logs/")},
        {device("/Library/Preferences/CorrantCustomFlags.plist"), W("/Library/Preferences/")},
        {device("/Library/Preferences/csidata"), W("/Library/Preferences/")},
        {device("/Library/Logs/log-bb-live-stats.txt"), W("/Library/Logs/")},
        {device("/var/mobile/Library/CallHistory/"), W("/Library/")},
        {device("/Library/Logs/RAZudiz"), W("/Library/Logs/")},
    };
}

// Handled after the moves, so these folders are treated with the moved files already in them.
std::vector<std::string> WirelessMigrationOwnerFixes() {
    return {W("/Library/CallHistory/"), W("/Library/Preferences/")};
}

std::string WirelessMigrationModeFix() { return W("/Library/CallHistory/"); }

// The paths lie in two homes, so whoever uses the list has to find out which home a path belongs
// to before checking it for links.
std::vector<std::string> WirelessMigrationDeletions() {
    return {M("/Library/Preferences/com.ovrin.telvane.plist"),
            M("/Library/Preferences/com.ovrin.videoconference_override.plist"), W("/Library/Default.bundle"),
            W("/Library/Default.plist"), W("/Library/Default.pri")};
}

// Built once, even with several threads calling, and not freed, so the reference stays valid until
// the process ends. The empty suffix stands for the home itself, and a folder comes before the
// entries inside it.
const std::vector<WirelessRepairEntry> &WirelessRepairTable() {
    static std::once_flag once;
    static std::vector<WirelessRepairEntry> *table;
    std::call_once(once, [] {
        table = new std::vector<WirelessRepairEntry>{
            {"", 0755},
            {"/Library", 0755},
            {"/Library/Preferences", 0755},
            {"/Library/CallHistory", 0755},
            {"/Library/Logs", 0755},
            {"/Library/Logs/Baseband", 0755},
            {"/Library/Logs/SondrixTraceScratch", 0755},
            {"/Library/Logs/CrashReporter", 0755},
            {"/Library/Logs/CrashReporter/Baseband", 0755},
            {"/spool", 0700},
            {"/spool/MobileOriginated", 0700},
            {"/spool/MobileTerminated", 0700},
            {"/Library/Preferences/CorrantCustomFlags.plist", 0644},
            {"/Library/Preferences/csidata", 0644},
            {"/Library/Preferences/com.ovrin.telvane.plist", 0644},
        };
    });
    return *table;
}

// False means there is no wireless home and nothing was touched. Skipped items do not change the
// result: true says that the steps were gone through, not that each item was moved or deleted.
bool MigrateWirelessFiles() {
    if (_GetWirelessUserDirectory().empty()) return false;
    const uid_t U = _GetWirelessUserUID();
    const gid_t G = _GetWirelessUserGID();
    FileSystemManager fs;
    const std::vector<WirelessMove> moves = WirelessMigrationMoves();
    defaultLog().notice("Migrating %zu files to move", moves.size());
    const std::string home = _GetWirelessUserDirectory();
    for (const WirelessMove &m : moves) {
        // Checked again for each move, just before it is made, because a refused destination must
        // not stop the others.
        if (!insideHomeWithoutLinks(home, m.destination)) {
            platform::log::syslog(platform::log::kPriorityError, "Skipping symbolic link at path: %s", m.destination);
            continue;
        }
        fs.moveItemWithOwner(m.source, m.destination, U, G);
    }
    const auto ownerFixes = WirelessMigrationOwnerFixes();
    defaultLog().notice("Migrating %zu files to fix ownership", ownerFixes.size());
    for (const std::string &path : ownerFixes) {
        logLinksBelow(path);
        if (insideHomeWithoutLinks(home, path))
            fs.setOwner(path, U, G, true);
        else
            platform::log::syslog(platform::log::kPriorityError, "Skipping symbolic link at path: %s", path);
    }
    defaultLog().notice("Migrating %zu files to fix ownership", size_t{1});
    if (insideHomeWithoutLinks(home, WirelessMigrationModeFix())) fs.setPermissions(WirelessMigrationModeFix(), 0755, false);
    const auto deletions = WirelessMigrationDeletions();
    defaultLog().notice("Migrating %zu files to delete", deletions.size());
    const std::string mobileHome = _GetMobileUserDirectory();
    for (const std::string &path : deletions) {
        // Removed only in the folder named, not in one a link leads to.
        const std::string parent = path.substr(0, path.find_last_of('/'));
        // A path that does not begin with the wireless home is taken to lie in the mobile one.
        const std::string &base = path.compare(0, home.size(), home) == 0 ? home : mobileHome;
        // An empty mobile home must be refused, since its paths would then start at the device's
        // root. The wireless home was found not to be empty at the top.
        if (base.empty() || !insideHomeWithoutLinks(base, parent)) {
            platform::log::syslog(platform::log::kPriorityError, "Skipping symbolic link at path: %s", parent);
            continue;
        }
        fs.removeItem(path);
    }
    return true;
}

// Brings each table entry to its listed mode and to the wireless account's ownership. An entry
// that cannot be opened or is not fit to change is passed over, and the loop goes on with the
// next.
void RepairWirelessPermissions() {
    const std::string home = _GetWirelessUserDirectory();
    if (home.empty()) return;
    const uid_t U = _GetWirelessUserUID();
    const gid_t G = _GetWirelessUserGID();
    for (const WirelessRepairEntry &entry : WirelessRepairTable()) {
        const std::string path = home + entry.suffix;
        int fd = openWithoutLinks(home, entry.suffix);
        if (fd < 0) {
            // Missing, or reached only through a link.
            struct stat st;
            // Tells the two cases apart: if the full path still leads to something, a link was in
            // the way and is logged; if not, the item is missing and nothing is said.
            if (::lstat(path.c_str(), &st) == 0)
                platform::log::syslog(platform::log::kPriorityError, "Skipping symbolic link at path: %s", path);
            continue;
        }
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            ::close(fd);
            continue;
        }
        // A link as the last component was opened as itself, so it shows up here and not as a
        // failed open.
        if (S_ISLNK(st.st_mode)) {
            platform::log::syslog(platform::log::kPriorityError, "Skipping symbolic link at path: %s", path);
            ::close(fd);
            continue;
        }
        // A file with another name elsewhere is not the account's alone to be given.
        if (!S_ISDIR(st.st_mode) && st.st_nlink != 1) {
            // A directory is exempt from the count because its subfolders add to it; for a file, 1
            // means that this is its sole name.
            platform::log::syslog(platform::log::kPriorityError, "Skipping a file with other names at path: %s", path);
            ::close(fd);
            continue;
        }
        const mode_t mode = st.st_mode & 07777;
        // Leaving here without a message is what keeps a second run quiet.
        if (st.st_uid == U && st.st_gid == G && mode == entry.mode) {
            ::close(fd);
            continue;
        }
        // Logged before the change, so the message holds the old values. The mode is then set
        // through /proc/self/fd because fchmod does not accept an O_PATH descriptor.
        platform::log::syslog(platform::log::kPriorityError,
                              "Fixing incorrect permissions on path: %s. Current uid: %u, gid: %u, mode: %o",
                              path, static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid),
                              static_cast<unsigned>(mode));
        // Through the descriptor: the very item checked, never a link's target.
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        ::chmod(self.c_str(), entry.mode);
        ::fchownat(fd, "", U, G, AT_EMPTY_PATH);
        ::close(fd);
    }
}

}  // namespace telephony
