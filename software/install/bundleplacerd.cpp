#include "software/install/bundleplacerd.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/archive/error_object.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/ipc/lifecycle.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/users/users.h"
#include "software/install/bp_file_manager.h"
#include "software/install/bp_global_configuration.h"
#include "software/install/bp_log.h"
#include "platform/archive/value_objects.h"
#include "software/install/bp_bandkit_app_snapshot.h"
#include "software/install/bp_safe_harbor.h"
#include "software/install/bp_system_app_migrator.h"
#include "software/install/bp_process_utilities.h"

namespace software {

using platform::runtime::Id;
using platform::runtime::QFString;
using platform::runtime::Requirement;
using Str = bundleplacerd::Str;
using ErrorReply = bundleplacerd::ErrorReply;
using URLErrorReply = bundleplacerd::URLErrorReply;

PLATFORM_RUNTIME_PROTOCOL(kBundleplacerdProtocolName) {
    using platform::proxy::typesOf;
    p.instanceMethod("migrateMobileContentWithCompletion:", Requirement::Required, typesOf<void(ErrorReply)>());
    p.instanceMethod("migrateSystemAppDataWithCompletion:", Requirement::Required, typesOf<void(ErrorReply)>());
    p.instanceMethod("wipeStagingRootWithCompletion:", Requirement::Required, typesOf<void(ErrorReply)>());
    p.instanceMethod("stageItemAtURL:completion:", Requirement::Required, typesOf<void(Str, URLErrorReply)>());
    p.instanceMethod("createSafeHarborWithIdentifier:containerType:andMigrateDataFrom:completion:",
                     Requirement::Required, typesOf<void(Str, int64_t, Str, ErrorReply)>());
    p.instanceMethod("createAppSnapshotWithBundleID:snapshotToURL:onlyV1AppIfPresent:placeholderOnly:completion:",
                     Requirement::Required, typesOf<void(Str, Str, bool, bool, URLErrorReply)>());
}

PLATFORM_RUNTIME_REGISTER(bundleplacerd) {
    c.method<&bundleplacerd::migrateMobileContentWithCompletion>("migrateMobileContentWithCompletion:");
    c.method<&bundleplacerd::migrateSystemAppDataWithCompletion>("migrateSystemAppDataWithCompletion:");
    c.method<&bundleplacerd::wipeStagingRootWithCompletion>("wipeStagingRootWithCompletion:");
    c.method<&bundleplacerd::stageItemAtURLCompletion>("stageItemAtURL:completion:");
    c.method<&bundleplacerd::createSafeHarborWithIdentifierContainerTypeAndMigrateDataFromCompletion>(
        "createSafeHarborWithIdentifier:containerType:andMigrateDataFrom:completion:");
    c.method<&bundleplacerd::createAppSnapshotWithBundleIDSnapshotToURLOnlyV1AppIfPresentPlaceholderOnlyCompletion>(
        "createAppSnapshotWithBundleID:snapshotToURL:onlyV1AppIfPresent:placeholderOnly:completion:");
}

namespace {

constexpr uint32_t kInstallerUID = 33;

Id errorObject(const std::optional<Error> &error) {
    return error ? Id(std::make_shared<platform::archive::QFError>(*error)) : Id();
}

std::string errText(int e) { return std::strerror(e); }

std::string trimmed(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// What an exception inside one of the three guarded operations becomes.
Error exceptionError(const std::exception &e) {
    if (BPGlobalConfiguration::sharedInstance().isInternalImageType()) BPCrashOnException(e);
    return BP_LOGGED_ERROR(4, nullptr, nullptr, "Got exception: %@ : %@", std::string(e.what()), std::string());
}

// The call that takes 32-bit group ids, where the system has two.
#ifdef SYS_setgroups32
constexpr long kSetGroupsCall = SYS_setgroups32;
#else
constexpr long kSetGroupsCall = SYS_setgroups;
#endif

struct ThreadParams {
    std::function<void()> block;
    uint32_t uid = 0;
};

void *thread_function(void *argument) {
    auto *params = static_cast<ThreadParams *>(argument);
    // The raw calls change this thread alone; glibc's wrappers would switch every thread.
    // The saved ids stay, so the platform's threads it starts can take the process's back.
    const uid_t uid = platform::users::hostUID(params->uid);
    const gid_t gid = platform::users::hostGID(params->uid);
    // The user's group alone: the superuser's other groups would stay with
    // the thread and open to the user what only they may reach.
    const gid_t groups[] = {gid};
    if ((::geteuid() == 0 && ::syscall(kSetGroupsCall, 1, groups) != 0) ||
        ::syscall(SYS_setresgid, gid, gid, static_cast<gid_t>(-1)) != 0 ||
        ::syscall(SYS_setresuid, uid, uid, static_cast<uid_t>(-1)) != 0) {
        BPLog(kBPLogError, "thread_function", "pthread_setugid_np failed (%s)", errText(errno));
        return reinterpret_cast<void *>(1);
    }
    params->block();
    return nullptr;
}

}  // namespace

std::shared_ptr<platform::proxy::Interface> bundleplacerdInterface() {
    static const auto interface = platform::proxy::Interface::createWithProtocolName(kBundleplacerdProtocolName);
    return interface;
}

uint32_t getCurrentMobileUserId() {
    static uint32_t id = 0;
    static std::once_flag once;
    std::call_once(once, [] {
        if (auto account = platform::users::accountNamed(platform::users::kMobileUserName)) id = account->uid;
        else BP_LOG_ERROR("Failed to get mobile uid. This is bad");
    });
    return id;
}

std::optional<Error> bundleplacerd::_asUserRunSyncBlock(uint32_t uid, const std::function<void()> &block) {
    ThreadParams params{block, uid};
    pthread_t thread;
    if (const int e = ::pthread_create(&thread, nullptr, thread_function, &params))
        return BP_LOGGED_ERROR(108, nullptr, nullptr, "pthread_create for user: %u failed: %s", uid, errText(e));
    void *exitValue = nullptr;
    if (const int e = ::pthread_join(thread, &exitValue))
        return BP_LOGGED_ERROR(108, nullptr, nullptr, "pthread_join for user: %u failed: %s", uid, errText(e));
    if (exitValue) return BP_LOGGED_ERROR(108, nullptr, nullptr, "Running block as user: %u failed", uid);
    return std::nullopt;
}

uint64_t bundleplacerd::_changeOwnerToAtURL(uint32_t uid, const std::string &path) {
    const uid_t hostUID = platform::users::hostUID(uid);
    const gid_t hostGID = platform::users::hostGID(uid);
    uint64_t failures = 0;
    const bool opened = BPFileManager::walkTree(path, [&](const BPTraversalEntry &entry) {
        if (entry.kind == BPTraversalEntry::Kind::DirectoryPost) return;
        if (entry.kind == BPTraversalEntry::Kind::Error) {
            BP_LOG_ERROR("FTS returned error for %s : %s", entry.path, errText(entry.error));
            ++failures;
            return;
        }
        if (::fchownat(entry.fd, "", hostUID, hostGID, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
            BP_LOG_ERROR("Failed to lchown %s : %s", entry.path, errText(errno));
            ++failures;
        }
    });
    if (!opened) {
        BP_LOG_ERROR("fts_open failed for %@ : %s", path, errText(errno));
        return 1;
    }
    return failures;
}

bool bundleplacerd::_moveAndUpdateOwnershipFromURLToURLWithError(const std::string &from, const std::string &to,
                                                                 Error *error) {
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return true;
    BP_LOG_NOTICE("Probably the first upgrade to the new home directory structure. Moving %@ to %@", from, to);
    // Nothing to move is no failure, and leaves no owner to change.
    if (::lstat(from.c_str(), &st) != 0 && errno == ENOENT) return true;
    Error moveError;
    if (!BPFileManager::defaultManager().moveItemIfExistsAtURLToURLError(from, to, &moveError)) {
        platform::setError(error, BP_LOGGED_ERROR(4, &moveError, nullptr,
                                                  "Failed to move data directory into appwrightd's home directory"));
        return false;
    }
    const uint64_t failures = _changeOwnerToAtURL(kInstallerUID, to);
    if (failures) {
        platform::setError(error, BP_LOGGED_ERROR(109, nullptr, nullptr, "%llu errors changing ownership for appwrightd at %@",
                                                  static_cast<unsigned long long>(failures), to));
        return false;
    }
    return true;
}

void bundleplacerd::_writeMigrationFileToDiskAtURL(const std::string &path) {
    const std::string build = platform::devicefacts::stringAnswer("BuildVersion").value_or("Unknown");
    const std::time_t now = std::time(nullptr);
    char when[64] = {};
    std::tm tm {};
    ::gmtime_r(&now, &tm);
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S +0000", &tm);
    const Value::Dictionary marker{{"BPHMigrationVersionNumber", Value(build)}, {"BPHMigrationTime", Value(std::string(when))}};
    Error error;
    // A folder that cannot be made fails the write, which only logs it.
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    if (BP_writeToURL(marker, path, platform::plist::Format::Xml, true, &error))
        BP_LOG_NOTICE("Migration successfully completed. Writing file at %@", path);
    else
        BP_LOG_ERROR("Failed to write migration file at %@ : %@", path, std::string());
}

std::optional<Error> bundleplacerd::migrateMobileContent() {
    try {
        auto &config = BPGlobalConfiguration::sharedInstance();
        auto &fm = BPFileManager::defaultManager();
        std::optional<Error> current;
        Error stepError;
        bool ok = _moveAndUpdateOwnershipFromURLToURLWithError(config.oldDataDirectoryPath(), config.dataDirectoryPath(),
                                                               &stepError);
        bool finished = false;
        Error listError;
        const std::string oldLogs = config.oldLoggingPath();
        auto items = fm.urlsForItemsInDirectoryAtURLIgnoringSymlinksError(oldLogs, true, &listError);
        if (items) {
            const std::string logDirectory = config.logDirectory();
            for (const BPFileURL &item : *items) {
                Error moveError;
                const std::string name = std::filesystem::path(item.path).filename().string();
                const bool moved = _moveAndUpdateOwnershipFromURLToURLWithError(item.path, logDirectory + "/" + name,
                                                                                &moveError);
                if (!moved) current = moveError;
                ok = ok && moved;
            }
            if (ok) {
                fm.removeItemAtURLError(oldLogs, nullptr);
                finished = true;
            }
        } else if (listError.domain() == platform::kPOSIXErrorDomain && listError.code() == ENOENT) {
            if (ok) {
                fm.removeItemAtURLError(oldLogs, nullptr);
                finished = true;
            }
            current = listError;
        } else {
            current = BP_LOGGED_ERROR(109, &listError, nullptr, "Failed to get items for deletion: %@ : %@", oldLogs,
                                      listError);
        }
        fm.removeItemAtURLError(config.oldArchiveDirectory(), nullptr);
        if (finished) _writeMigrationFileToDiskAtURL(config.roleUserMigrationMarkerFilePath());
        return current;
    } catch (const std::exception &e) {
        return exceptionError(e);
    }
}

std::optional<Error> bundleplacerd::migrateSystemAppData() {
    std::optional<Error> closureError;
    auto run = _asUserRunSyncBlock(getCurrentMobileUserId(), [&] {
        Error underlying;
        auto migrator = std::make_unique<BPSystemAppDataContainerMigrator>();
        if (migrator->performMigrationWithError(&underlying)) return;
        closureError = BP_LOGGED_ERROR(109, &underlying, nullptr,
                                       "Failed to migrate data from old system app containers into container manager: %@",
                                       underlying);
    });
    return closureError ? closureError : run;
}

std::optional<Error> bundleplacerd::wipeStagingRoot() {
    try {
        const std::string root = BPGlobalConfiguration::sharedInstance().stagingRoot();
        Error error;
        if (BPFileManager::defaultManager().removeItemAtURLError(root, &error)) return std::nullopt;
        BP_LOG_ERROR("Failed to remove staging directory at %@ : %@", root, error);
        return error;
    } catch (const std::exception &e) {
        return exceptionError(e);
    }
}

std::vector<std::string> bundleplacerd::stagingSourceDirectories() {
    auto &config = BPGlobalConfiguration::sharedInstance();
    const Value setting = platform::prefs::copyValue(kBPInstallationPreferences, kBPStagingSourcesKey);
    std::vector<std::string> dirs;
    if (const auto *a = setting.asArray()) {
        for (const Value &v : *a)
            if (const auto *s = v.asString(); s && !s->empty() && s->front() == '/')
                dirs.push_back(trimmed(platform::paths::resolve(*s)));
        return dirs;
    }
    return {trimmed(config.appwrightdPath()), config.mobilePath() + "Media/PublicStaging"};
}

namespace {

// The item may be staged: it lies, links resolved, inside one of the source
// directories, and is not itself a link.
bool stageable(const std::string &item) {
    struct stat st {};
    if (::lstat(item.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return false;
    for (const std::string &dir : bundleplacerd::stagingSourceDirectories()) {
        if (trimmed(item) == dir) continue;
        auto real = BPFileManager::defaultManager().realPathForURLIfChildOfURL(&item, &dir);
        if (real && *real == trimmed(item)) return true;
    }
    return false;
}

// The item's own folder, opened, is still the one stageable() checked: its
// path names no link, and the item in it is none. A link swapped into the
// path after the check would otherwise move whatever it leads to.
bool stillWhereChecked(int from, const std::filesystem::path &p) {
    char real[PATH_MAX];
    const std::string self = "/proc/self/fd/" + std::to_string(from);
    const ssize_t n = ::readlink(self.c_str(), real, sizeof real);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof real || std::string(real, static_cast<size_t>(n)) != p.parent_path().string())
        return false;
    struct stat st {};
    return ::fstatat(from, p.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode);
}

// Moves the item into the folder through descriptors: its own folder opened
// as it is named, the item's last component never followed.
bool moveIntoByDescriptor(const std::string &item, const std::string &folder, const std::string &destination,
                          Error *error) {
    const std::filesystem::path p(trimmed(item));
    const std::string name = p.filename().string();
    const int from = ::open(p.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int to = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int e = 0;
    if (from < 0 || to < 0) e = errno;
    else if (!stillWhereChecked(from, p)) e = ENOENT;
    else if (::renameat(from, name.c_str(), to, name.c_str()) != 0) e = errno;
    if (from >= 0) ::close(from);
    if (to >= 0) ::close(to);
    if (e == 0) return true;
    if (e == EXDEV) return BPFileManager::defaultManager().moveItemAtURLToURLError(item, destination, error);
    platform::setError(error, BP_POSIX_ERROR(e, "rename of %@ to %@ failed: %s", item, destination, errText(e)));
    return false;
}

}  // namespace

std::optional<Error> bundleplacerd::stageItem(const std::string *path, std::string *staged) {
    try {
        if (!path) return BP_LOGGED_ERROR(104, nullptr, nullptr, "Input Path cannot be nil");
        auto &fm = BPFileManager::defaultManager();
        const std::string stagingRoot = BPGlobalConfiguration::sharedInstance().stagingRoot();
        std::optional<std::string> temporary;
        std::optional<Error> error;
        auto run = _asUserRunSyncBlock(kInstallerUID, [&] {
            Error made;
            temporary = fm.createTemporaryDirectoryInDirectoryURLError(stagingRoot, &made);
            if (!temporary)
                error = BP_LOGGED_ERROR(105, &made, nullptr, "Failed to create temporary staging dir: %@", made);
        });
        if (!error && run) error = run;
        std::string destination;
        if (!error) {
            Error exists;
            if (!fm.itemExistsAtURLError(*path, &exists)) {
                const Value::Dictionary details{{BPLegacyErrorStringKey, Value("PackageInspectionFailed")}};
                error = BP_LOGGED_ERROR(3, &exists, &details, "Could not access item to be installed at %s", *path);
            } else if (!stageable(*path)) {
                const Value::Dictionary details{{BPLegacyErrorStringKey, Value("PackageInspectionFailed")}};
                error = BP_LOGGED_ERROR(3, nullptr, &details, "Could not access item to be installed at %s", *path);
            }
        }
        if (!error) {
            destination = *temporary + "/" + std::filesystem::path(trimmed(*path)).filename().string();
            Error moveError;
            if (!moveIntoByDescriptor(*path, *temporary, destination, &moveError))
                error = BP_LOGGED_ERROR(107, &moveError, nullptr, "Failed to move %@ to %@ : %@", *path, destination,
                                        moveError);
        }
        if (!error) {
            Error ownership;
            if (!fm.standardizeOwnershipAtURLToUIDGIDValidateSymlinksRemoveACLsError(
                    destination, platform::users::hostUID(kInstallerUID), platform::users::hostGID(kInstallerUID),
                    false, true, &ownership))
                error = BP_LOGGED_ERROR(107, &ownership, nullptr, "Failed to change owner of %@: %@", destination,
                                        ownership);
        }
        if (error && temporary) {
            Error removal;
            if (!fm.removeItemAtURLError(*temporary, &removal))
                BP_LOG_ERROR("Failed to delete temp staging directory at %@ : %@", *temporary, removal);
        }
        if (!error && staged) *staged = destination;
        return error;
    } catch (const std::exception &e) {
        return exceptionError(e);
    }
}

void bundleplacerd::migrateMobileContentWithCompletion(ErrorReply completion) {
    const auto error = migrateMobileContent();
    if (completion) completion(errorObject(error));
}

void bundleplacerd::migrateSystemAppDataWithCompletion(ErrorReply completion) {
    const auto error = migrateSystemAppData();
    if (completion) completion(errorObject(error));
}

void bundleplacerd::wipeStagingRootWithCompletion(ErrorReply completion) {
    const auto error = wipeStagingRoot();
    if (completion) completion(errorObject(error));
}

void bundleplacerd::stageItemAtURLCompletion(Str url, URLErrorReply completion) {
    std::string staged;
    const std::string path = url ? url->string() : std::string();
    const auto error = stageItem(url ? &path : nullptr, &staged);
    if (!completion) return;
    if (error) completion(Id(), errorObject(error));
    else completion(std::make_shared<QFString>(staged), Id());
}

void bundleplacerd::createSafeHarborWithIdentifierContainerTypeAndMigrateDataFromCompletion(Str identifier, int64_t type,
                                                                                            Str harbor,
                                                                                            ErrorReply completion) {
    std::optional<Error> closureError;
    const std::string id = identifier ? identifier->string() : std::string();
    const std::string from = harbor ? harbor->string() : std::string();
    auto run = _asUserRunSyncBlock(getCurrentMobileUserId(), [&] {
        Error error;
        if (BPSafeHarborManager::defaultManager().fromBPH_createSafeHarborWithIdentifierContainerTypeAndMigrateDataFromWithError(
                id, type, from, &error))
            return;
        closureError = error;
        BP_LOG_ERROR("Register Safe Harbor failed: %@", error);
    });
    if (completion) completion(errorObject(closureError ? closureError : run));
}

void bundleplacerd::createAppSnapshotWithBundleIDSnapshotToURLOnlyV1AppIfPresentPlaceholderOnlyCompletion(
    Str bundleID, Str url, bool onlyV1, bool placeholderOnly, URLErrorReply completion) {
    BP_LOG_NOTICE("Snapshot requested for %@ to %@. V1: %d, placeholder: %d", bundleID ? bundleID->string() : std::string("(null)"),
                  url ? url->string() : std::string("(null)"), onlyV1 ? 1 : 0, placeholderOnly ? 1 : 0);
    std::optional<Error> closureError;
    const std::string id = bundleID ? bundleID->string() : std::string();
    const std::string dest = url ? url->string() : std::string();
    std::optional<Value::Dictionary> result;
    auto run = _asUserRunSyncBlock(getCurrentMobileUserId(), [&] {
        BPBandkitAppSnapshot snapshot(id, dest, onlyV1, placeholderOnly);
        Error error;
        if (snapshot.createSnapshotWithError(&error)) result = snapshot.resultDict();
        else closureError = error;
    });
    if (!completion) return;
    if (result && !closureError && !run) completion(platform::archive::objectFromValue(Value(*result)), Id());
    else completion(Id(), errorObject(closureError ? closureError : run));
}

bool bundleplacerdDelegate::listenerShouldAcceptNewConnection(
    const std::shared_ptr<platform::proxy::Listener> &, const std::shared_ptr<platform::proxy::Connection> &connection) {
    // Only a boolean true grants the helper's work.
    const Value value = connection->entitlement(kBundleplacerdEntitlement);
    if (!value.isBool() || !value.boolValue()) {
        BP_LOG_ERROR("connection attempt from pid %d missing entitlement: %@", static_cast<int>(connection->peer().pid()),
                     std::string(kBundleplacerdEntitlement));
        return false;
    }
    connection->setExportedInterface(bundleplacerdInterface());
    auto object = std::make_shared<bundleplacerd>();
    object->nbxConnection = connection;
    connection->setExportedObject(object);
    // Each connection keeps the process from its idle exit until it ends.
    auto transaction = std::make_shared<platform::ipc::Transaction>();
    connection->setInterruptionHandler([] {});
    connection->setInvalidationHandler([transaction] {});
    return true;
}

}  // namespace software
