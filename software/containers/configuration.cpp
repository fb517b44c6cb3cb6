/*
 * Ties container classes to the user ids they accept, and turns a class, a user and a live or
 * transient choice into a directory. HSMGlobalConfiguration serves bundle and system classes from
 * system-wide roots and hands the rest to an HSMPerUserConfiguration, which it builds on first
 * request and keeps by user id. An accessor that fails to create its folder logs the failure and
 * still returns the path, so a returned path is no proof that the folder exists. Several accessors
 * call others with a recursive lock held, and the global lock is taken before a per-user one.
 */
#include "software/containers/configuration.h"

#include <climits>
#include <cstdlib>

#include "platform/containers/containers.h"
#include "platform/paths/paths.h"
#include "platform/users/users.h"
#include "software/containers/file_manager.h"

namespace software {

namespace {

// Indexed by class number, so the order matters: entry 2 is Data/Application and entry 13 is
// Shared/SystemGroup.
const char *const kClassDirectories[] = {
    "Undefined",         "Bundle/Application", "Data/Application",   "Bundle/AddonIndexPlugin",
    "Data/AddonIndexPlugin", "Bundle/VPNPlugin", "Data/VPNPlugin",  "Shared/AppGroup",
    "Bundle/Framework",  "Data/NBXService",    "Data/InternalDaemon", "Data/TempDir",
    "Data/System",       "Shared/SystemGroup", "MAX",
};

std::string withSlash(std::string p) {
    if (p.empty() || p.back() != '/') p += '/';
    return p;
}

std::string join(const std::string &a, const std::string &b) { return appendingPathComponent(a, b); }

// Inside a user's home.
constexpr const char *kUserBaseFolder = "Containers";
constexpr const char *kTransientFolder = "Library/Caches/com.ovrin.homesilod/Temp";

std::mutex gSharedMutex;
HSMGlobalConfiguration *gShared = nullptr;

}  // namespace

const char *containerClassDirectory(uint64_t c) { return c <= 14 ? kClassDirectories[c] : kClassDirectories[14]; }
bool isValidContainerClass(uint64_t c) { return c >= kHSMClassMin && c <= kHSMClassMax; }
// The mask has one bit per class, counted from class 1: 0x95 is binary 10010101, with bits 0, 2, 4
// and 7 set, so classes 1, 3, 5 and 8 pass. The range test must come first, because class 0 would
// wrap the shift count.
bool isBundleClass(uint64_t c) { return c >= 1 && c <= 9 && ((0x95u >> (c - 1)) & 1); }
bool isSystemClass(uint64_t c) { return c == 12 || c == 13; }
// The same scheme counted from class 2: bits 0, 2, 4, 5, 7, 8 and 9 give classes 2, 4, 6, 7, 9, 10
// and 11. Together with the bundle and system tests this splits classes 1 to 13 without overlap.
// The list in forEachPerUserContainerClass has to match this mask.
bool isPerUserClass(uint64_t c) { return c >= 2 && c <= 11 && ((0x3b5u >> (c - 2)) & 1); }

// Bundle and system classes take one fixed id each, 33 and 499. A per-user class accepts whatever
// id is given without looking up an account; class 0 and classes above 13 accept none.
bool userIdIsValidForClass(uint32_t userId, uint64_t c) {
    if (isBundleClass(c)) return userId == kHSMBundleUserId;
    if (isSystemClass(c)) return userId == kHSMSystemUserId;
    return isPerUserClass(c);
}

void forEachPerUserContainerClass(const std::function<void(uint64_t)> &block) {
    for (uint64_t c : {2, 4, 6, 7, 9, 10, 11}) block(c);
}

// --- per user ---------------------------------------------------------------

HSMPerUserConfiguration::HSMPerUserConfiguration(uint32_t userId) : userId_(userId) {
    // An unknown uid leaves home_ empty, which the path methods test before they build anything.
    auto account = platform::users::accountWithUID(userId);
    if (!account) {
        HSMLog(3, "initWithUserId", "Failed to getpwuid for uid: %u", userId);
        return;
    }
    const std::string home = platform::users::homePath(*account);
    platform::paths::makeDirectories(home, 0755);
    char real[PATH_MAX + 1] = {};
    // Links in the home's own path are resolved once here, as ensure later refuses to follow links
    // beneath it. realpath needs an existing path, hence the directory is made first; if it still
    // fails, the unresolved path is kept.
    home_ = ::realpath(home.c_str(), real) ? std::string(real) : home;
}

// The home and what is in it are the user's: a link planted there is not
// followed, so nothing outside the home is made or handed to the user.
std::string HSMPerUserConfiguration::ensure(const std::string &relative, const char *failure) {
    const std::string path = join(home_, relative);
    Error error;
    if (!HSMFileManager::defaultManager().createDirectoryBeneathURLWithIntermediateDirectoriesModeOwnerError(
            home_, relative, 0755, userId_, &error))
        HSMLog(3, "HSMPerUserConfiguration", failure, path, error.description());
    return path;
}

// Looks at the home itself, not at the Containers folder in it, and creates nothing.
bool HSMPerUserConfiguration::existsUserBaseDirectory() {
    return !home_.empty() && HSMFileManager::defaultManager().itemExistsAtURL(home_);
}
std::string HSMPerUserConfiguration::oldLoggingPath() const {
    return home_.empty() ? "" : join(home_, "Library/Logs/HomeSiloManager");
}
std::string HSMPerUserConfiguration::libraryDirectory() {
    std::lock_guard lock(monitor_);
    return home_.empty() ? "" : ensure("Library/HomeSiloManager", "Failed to create user library dir at \"%@\": %@");
}
std::string HSMPerUserConfiguration::userBaseDirectory() {
    std::lock_guard lock(monitor_);
    return home_.empty() ? "" : ensure(kUserBaseFolder, "Failed to create user base dir at \"%@\": %@");
}
std::string HSMPerUserConfiguration::transientDirectory() {
    std::lock_guard lock(monitor_);
    return home_.empty() ? ""
                         : ensure(kTransientFolder, "Failed to create transient dir at \"%@\": %@");
}
std::string HSMPerUserConfiguration::stagingDirectory() {
    std::lock_guard lock(monitor_);
    return home_.empty() ? ""
                         : ensure("Library/Caches/com.ovrin.homesilod/Staging",
                                  "Failed to create staging dir at \"%@\": %@");
}
// This path and the two built on it are only computed; no folder is made and no lock is taken.
std::string HSMPerUserConfiguration::systemContainerBackupBaseDirectory() const {
    return home_.empty() ? "" : join(home_, "Library/Backup/SystemContainers");
}
std::string HSMPerUserConfiguration::systemContainerBackupDirectory() const {
    return home_.empty() ? "" : join(systemContainerBackupBaseDirectory(), "Data");
}
std::string HSMPerUserConfiguration::systemGroupContainerBackupDirectory() const {
    return home_.empty() ? "" : join(systemContainerBackupBaseDirectory(), "Shared");
}

std::optional<std::string> HSMPerUserConfiguration::containerDirectoryURLForContentClassTransient(uint64_t c,
                                                                                                 bool transient) {
    std::lock_guard lock(monitor_);
    if (!isPerUserClass(c)) {
        HSMLog(3, "containerDirectoryURLForContentClass", "Invalid class for a per user container directory: %llu", c);
        return std::nullopt;
    }
    if (home_.empty()) return std::nullopt;
    // This call also creates the base folder. Class 2 ends up in Containers/Data/Application in
    // the home, or in Library/Caches/com.ovrin.homesilod/Temp/Data/Application when transient.
    const std::string base = transient ? transientDirectory() : userBaseDirectory();
    const std::string dir = join(base, containerClassDirectory(c));
    // Names the same folder as dir, but relative to home_, as the creating call wants. Both must
    // come from the same constants, or the folder made would not be the one returned.
    const std::string relative = join(transient ? kTransientFolder : kUserBaseFolder, containerClassDirectory(c));
    Error error;
    if (!HSMFileManager::defaultManager().createDirectoryBeneathURLWithIntermediateDirectoriesModeOwnerError(
            home_, relative, 0755, userId_, &error))
        HSMLog(3, "containerDirectoryURLForContentClass", "Failed to create container dir at \"%@\": %@", dir,
               error.description());
    return dir;
}

// --- global -------------------------------------------------------------------

HSMGlobalConfiguration::HSMGlobalConfiguration()
    : home_(withSlash(platform::paths::resolve("/private/var/root/"))),
      appwrightdHome_(withSlash(platform::paths::resolve("/private/var/appwrightd/"))) {
    // If this lookup fails the id stays 0, and getPerUserConfigurationForCurrentMobileUser then
    // answers for user 0.
    auto mobile = platform::users::accountNamed(platform::users::kMobileUserName);
    if (mobile) {
        currentMobileUserId_ = mobile->uid;
        HSMLog(3, "init", "Current mobile user ID is %u", currentMobileUserId_);
    } else {
        HSMLog(3, "init", "Failed to get mobile uid. This is bad");
    }
}

// Built on first use under gSharedMutex, so two threads cannot each make one. A reference kept
// across a reset stays valid but still shows the old paths.
HSMGlobalConfiguration &HSMGlobalConfiguration::sharedInstance() {
    std::lock_guard lock(gSharedMutex);
    if (!gShared) gShared = new HSMGlobalConfiguration;
    return *gShared;
}

void HSMGlobalConfiguration::resetSharedInstanceForTesting() {
    std::lock_guard lock(gSharedMutex);
    // The old instance is kept: callers may still hold references to it.
    // Kept where the leak checker sees it: an optimiser may drop a list
    // nothing reads.
    [[gnu::used]] static auto *retired = new std::vector<HSMGlobalConfiguration *>;
    if (gShared) retired->push_back(gShared);
    gShared = nullptr;
}

std::shared_ptr<HSMPerUserConfiguration> HSMGlobalConfiguration::getPerUserConfigurationForUserId(uint32_t userId) {
    std::lock_guard lock(monitor_);
    // A new id gets an empty slot that is filled at once. The account is looked up only then, so a
    // configuration made for an unknown user keeps its empty home as long as this instance lives.
    auto &slot = perUser_[userId];
    if (!slot) slot = std::make_shared<HSMPerUserConfiguration>(userId);
    return slot;
}

std::shared_ptr<HSMPerUserConfiguration> HSMGlobalConfiguration::getPerUserConfigurationForCurrentMobileUser() {
    return getPerUserConfigurationForUserId(currentMobileUserId_);
}

std::string HSMGlobalConfiguration::ensure(const std::string &path, const char *failure, int protectionClass) {
    Error error;
    if (!HSMFileManager::defaultManager().createDirectoryAtURLWithIntermediateDirectoriesModeOwnerClassError(
            path, true, 0755, 0, protectionClass, &error))
        HSMLog(3, "HSMGlobalConfiguration", failure, path, error.description());
    return path;
}

std::string HSMGlobalConfiguration::sharedContainersDirectory() {
    std::lock_guard lock(monitor_);
    return ensure(platform::paths::resolve("/private/var/containers"),
                  "Failed to create shared container dir at \"%@\": %@");
}
std::string HSMGlobalConfiguration::cachesDirectory() {
    std::lock_guard lock(monitor_);
    return ensure(join(home_, "Library/Caches/com.ovrin.homesilod"), "Failed to create cache dir at \"%@\": %@", 4);
}
std::string HSMGlobalConfiguration::libraryDirectory() {
    std::lock_guard lock(monitor_);
    return ensure(join(home_, "Library/HomeSiloManager"), "Failed to create library dir at \"%@\": %@", 4);
}
// Needs no lock of its own: home_ does not change after construction.
std::string HSMGlobalConfiguration::logDirectory() {
    return ensure(join(home_, "Library/Logs/HomeSiloManager"), "Failed to create log directory at \"%@\": %@", 4);
}
std::string HSMGlobalConfiguration::stagingDirectory() {
    std::lock_guard lock(monitor_);
    // cachesDirectory locks monitor_ again on the same thread, which works only because the mutex
    // is recursive. The call also remakes the parent before its child. The accessors below that
    // nest in this way rely on both.
    return ensure(join(cachesDirectory(), "Staging"), "Failed to create staging dir at \"%@\": %@");
}
std::string HSMGlobalConfiguration::deathrowDirectory() {
    std::lock_guard lock(monitor_);
    return ensure(join(cachesDirectory(), "Dead"), "Failed to create deathrow dir at \"%@\": %@");
}
std::string HSMGlobalConfiguration::replaceDirectory() {
    std::lock_guard lock(monitor_);
    return ensure(join(libraryDirectory(), "Replace"), "Failed to create replace dir at \"%@\": %@");
}
std::string HSMGlobalConfiguration::pendingUpdatesDirectory() {
    std::lock_guard lock(monitor_);
    return ensure(join(libraryDirectory(), "PendingUpdates"), "Failed to create updates dir at \"%@\": %@");
}
std::string HSMGlobalConfiguration::bundleDirectory() {
    std::lock_guard lock(monitor_);
    return ensure(join(sharedContainersDirectory(), "Bundle"), "Failed to create bundle dir at \"%@\": %@");
}
std::string HSMGlobalConfiguration::transientDirectory() {
    std::lock_guard lock(monitor_);
    return ensure(join(cachesDirectory(), "Temp"), "Failed to create transient dir at \"%@\": %@");
}
std::string HSMGlobalConfiguration::transientBundleDirectory() {
    std::lock_guard lock(monitor_);
    std::string dir = appwrightdHome_;
    // The home has to exist before the loop, which makes one level at a time with intermediate
    // creation turned off.
    platform::paths::makeDirectories(appwrightdHome_, 0755);
    // Separate steps let owner 33 be named for Library, Caches and com.ovrin.homesilod alike.
    for (const char *part : {"Library", "Caches", "com.ovrin.homesilod"}) {
        dir = join(dir, part);
        Error error;
        if (!HSMFileManager::defaultManager().createDirectoryAtURLWithIntermediateDirectoriesModeOwnerError(
                dir, false, 0755, kHSMBundleUserId, &error))
            HSMLOG(3, "Failed to create transient bundle dir at \"%@\": %@", dir, error.description());
    }
    return dir;
}

std::optional<std::string> HSMGlobalConfiguration::globalContainerBaseURLWithContentClassTransient(uint64_t c,
                                                                                                   bool transient) {
    // Live containers of both kinds share one root, so class 1 gives Bundle/Application under
    // /private/var/containers. Transient ones part: bundle classes go under the appwrightd home,
    // system classes under Temp in root's caches. The class folder itself is left to the caller to
    // create.
    if (isBundleClass(c))
        return join(transient ? transientBundleDirectory() : sharedContainersDirectory(), containerClassDirectory(c));
    if (isSystemClass(c))
        return join(transient ? transientDirectory() : sharedContainersDirectory(), containerClassDirectory(c));
    return std::nullopt;
}

std::optional<std::string> HSMGlobalConfiguration::containerDirectoryURLForUserContentClassTransient(
    uint32_t userId, uint64_t c, bool transient) {
    std::lock_guard lock(monitor_);
    // userId plays no part for these classes. The same test decides whether root holds a value, so
    // it can be dereferenced without a check.
    if (isBundleClass(c) || isSystemClass(c)) {
        auto root = globalContainerBaseURLWithContentClassTransient(c, transient);
        Error error;
        if (!HSMFileManager::defaultManager().createDirectoryAtURLWithIntermediateDirectoriesModeOwnerError(
                *root, true, 0755, isBundleClass(c) ? kHSMBundleUserId : 0, &error))
            HSMLOG(3, "Failed to create container dir at \"%@\": %@", *root, error.description());
        return root;
    }
    // The global lock is still held when the per-user lock is taken. HSMPerUserConfiguration must
    // therefore not call into this class with its own lock held, or two threads could deadlock.
    return getPerUserConfigurationForUserId(userId)->containerDirectoryURLForContentClassTransient(c, transient);
}

std::optional<std::string> HSMGlobalConfiguration::stagingDirectoryURLForUser(uint32_t userId) {
    // Ids up to 500 share the system staging folder; 501 is the first to get one in its own home.
    if (userId <= 500) return stagingDirectory();
    std::string dir = getPerUserConfigurationForUserId(userId)->stagingDirectory();
    // An empty path means the user has no known home, and is turned into no value here.
    if (dir.empty()) return std::nullopt;
    return dir;
}

const std::vector<std::string> &HSMGlobalConfiguration::appUserDataItemNames() const {
    return platform::containers::appUserDataItemNames();
}

bool HSMGlobalConfiguration::migrationFileExistsWithName(const std::string &name) {
    // Asking also creates the library folder, since libraryDirectory makes it at each call; the
    // named file is only looked for.
    return HSMFileManager::defaultManager().itemExistsAtURL(join(libraryDirectory(), name));
}

}  // namespace software
