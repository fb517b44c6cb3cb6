/*
 * Answers requests to clear away staged updates and the NVRAM variables an update leaves. A
 * request travels from the listener to a peer's handler, is matched against the command table, and
 * reaches a handler that runs the clean-up and sends back its result or error. Apart from that,
 * the boot check compares a stored boot hash with the current one and, on a new boot, saves the
 * last update's results from NVRAM to a file. That has to come before the NVRAM clean-up, which
 * deletes some of the same variables.
 */
#include "software/update/cleaner_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/appregistry/demoted_restore.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/devicefacts/os_variant.h"
#include "platform/dispatch/group.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/error_event.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/telephony/postponement_ticket.h"
#include "platform/users/users.h"
#include "platform/value/plist.h"
#include "software/update/last_update_result.h"
#include "software/update/nvram_store.h"
#include "software/update/osrefreshd_service.h"
#include "software/update/partition.h"
#include "software/update/program_runner.h"
#include "software/update/update_checkpoints.h"

namespace software::update {

namespace fs = std::filesystem;
namespace ipc = platform::ipc;
namespace paths = platform::paths;
using platform::Value;

namespace {

// For failures with no error number of their own; the text is passed on as finished, with no
// format arguments.
Error cleanupError(int64_t code, std::string text) {
    return make_update_error_text(kUpdateErrorDomain, code, nullptr, nullptr, nullptr, std::move(text));
}

// Keeps the error number as the code. Callers save errno first, since building the message or
// closing a descriptor may change it.
template <class... A>
Error posixError(int code, std::string_view fmt, const A &...args) {
    return make_update_error(platform::kPOSIXErrorDomain, code, nullptr, nullptr, nullptr, fmt, args...);
}

// Two lowercase digits for a byte, high half first: 0xA7 gives "a7". Used to show a hash that
// arrives as data in the log.
std::string hex(const platform::Bytes &b) {
    static const char *digits = "0123456789abcdef";
    std::string out;
    for (uint8_t c : b) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Without waiting: a pipe put in /tmp where the boot hash goes is refused, not
// opened until someone writes into it.
std::optional<platform::Bytes> readWhole(const std::string &hostPath) {
    // The last path component may not be a link, and the type is checked on the open descriptor
    // rather than the path, so the file checked is the file read.
    const int fd = ::open(hostPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    platform::Bytes out;
    uint8_t buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.insert(out.end(), buffer, buffer + n);
        // Tested after the append, so the result can pass the limit by part of a block: with full
        // reads, 16 blocks make exactly 65536 and go on, and the 17th ends the loop at 69632.
        if (out.size() > 65536) break;  // a boot hash is a few dozen bytes
    }
    ::close(fd);
    return out;
}

// Removes a file or a folder with its contents; links are removed, never
// followed. 0, or the error number.
int removeTree(const std::string &hostPath) {
    // A path that doesn't exist gives 0, as remove_all doesn't count that as an error.
    std::error_code ec;
    fs::remove_all(hostPath, ec);
    return ec ? ec.value() : 0;
}

// The boot-permission hook: nothing to write on this system.
bool bootPermissionHook() { return true; }

}  // namespace

// Requests are handled on shared workers that may still run as the process
// exits, so the tables they read are never destroyed.
const std::vector<std::string> &cleaner_nvram_variables() {
    static const auto &names = *new std::vector<std::string>{
        "ota-uuid",           "ota-result",           "ota-failure-reason",       "ota-breadcrumbs",
        "ota-submission-url", "ota-os-version",       "ota-context",              "ota-original-os-version",
        "ota-install-tonight", "ota-brain-version",   "ota-forced-reset-uptime",  "stavel-nvram-sequence",
        "stavel-nvram-session", "stavel-nvram-shadow-path", "OTA-pre-conversion", "OTA-post-conversion",
        "ota-conv-panic-indicator", "ota-retry-enabled",
    };
    return names;
}

// Names looked up directly under the update partition's mount, whether files or folders. Each is
// joined to the mount with a slash and removed with its contents, so an empty entry would name the
// mount itself.
const std::vector<std::string> &cleaner_staging_items() {
    static const auto &names = *new std::vector<std::string>{
        "Info.plist",       "bootlogo.img", "apticket.der", "DeviceTree.img", "iBoot.img",
        "kernelcache",      "private",      "ramdisk.dmg",  "sep-firmware.img", "sep-firmware2.img",
        "updating.png",     "var",          "mobile",
    };
    return names;
}

// The first two are also in cleaner_nvram_variables(), so after a CleanupNVRAM the file written
// from this list is where they can still be found.
const std::vector<std::string> &last_update_result_variables() {
    static const auto &names = *new std::vector<std::string>{"ota-result", "ota-failure-reason", "ota-step-names",
                                                             "ota-step-results", "ota-step-domains"};
    return names;
}

// Variables that are unset or not UTF-8 are left out. With none left an empty dictionary is still
// written, replacing an earlier file; false means that the write failed.
bool write_last_update_result() {
    Value::Dictionary result;
    for (const auto &name : last_update_result_variables()) {
        auto text = nvram_copy_string(name);
        if (!text) continue;
        // Bytes that are no text cannot go into the file, and would keep the
        // other results out of it.
        if (!is_utf8(platform::Bytes(text->begin(), text->end()))) {
            log_update_message(true, "NVRAM variable %@ is not UTF-8; not recorded\n", name);
            continue;
        }
        result[name] = Value(*text);
    }
    const std::string path = paths::resolve(kLastUpdateResultPath);
    paths::makeDirectories(fs::path(path).parent_path().string());
    return platform::plist::writeFileAtomically(path, Value(std::move(result)), platform::plist::Format::Xml);
}

// Moves the stored hash to a second file and removes the first, so a later call finds no stored
// hash and falls back to the moved copy. With neither file there is nothing to compare, and no
// results are written.
void check_boot_instance() {
    const Value current = platform::devicefacts::copyAnswer("BootManifestHash");
    platform::Bytes now;
    // The answer may be data or a string; a string is compared by its bytes. Any other type is
    // treated like a missing hash.
    if (const auto *d = current.asData()) now = *d;
    else if (const auto *s = current.asString()) now.assign(s->begin(), s->end());
    if (current.isNull() || (!current.isData() && !current.isString())) {
        log_update_message(true, "Current boot hash is NULL, mysteriously.\n");
    } else {
        const std::string stored = paths::resolve(kBootUuidFile);
        const std::string taken = paths::resolve(kTakenBootUuidFile);
        std::optional<platform::Bytes> old = readWhole(stored);
        if (old) {
            paths::makeDirectories(fs::path(taken).parent_path().string());
            // /tmp is anyone's: a pipe there is refused rather than waited on.
            int fd = ::open(taken.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
            struct stat st {};
            if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
                ::close(fd);
                fd = -1;
                // No call need have failed when the file is merely of the wrong type, and close
                // may change errno, so the message below is given a reason of its own.
                errno = EINVAL;
            }
            if (fd < 0) {
                log_update_message(true, "Failed to open %s: %s\n", kTakenBootUuidFile, std::strerror(errno));
            } else {
                if (::write(fd, old->data(), old->size()) != ssize_t(old->size()))
                    log_update_message(true, "Failed to write to %s: %s\n", kTakenBootUuidFile, std::strerror(errno));
                ::close(fd);
            }
            ::unlink(stored.c_str());
        } else {
            old = readWhole(taken);
        }
        if (!old) {
            log_update_message(true, "Boot hash file doesn't exist in %@ or in %@. Not first boot.\n", kBootUuidFile,
                               kTakenBootUuidFile);
        } else {
            // std::equal is given no end for the second range, so the count is held to the shorter
            // hash; a longer stored one would otherwise be read past the end of the current one.
            const size_t n = std::min(old->size(), now.size());
            const bool same = std::equal(old->begin(), old->begin() + long(n), now.begin());
            const std::string oldText(old->begin(), old->end());
            const std::string nowText = current.isString() ? current.stringValue() : hex(now);
            if (same) {
                log_update_message(true,
                                   "Old boot hash and new boot hash are the same (%@ == %@). This is the same boot "
                                   "instance.\n",
                                   oldText, nowText);
            } else {
                log_update_message(true,
                                   "Old boot hash and new boot hash are different (%@ != %@). This is a new boot "
                                   "instance.\n",
                                   oldText, nowText);
                bootPermissionHook();
                if (!write_last_update_result())
                    log_update_message(true, "Failed to write failure ota nvram variables to %@\n",
                                       kLastUpdateResultPath);
            }
        }
    }
    // Done whatever the hash comparison found, even when the current hash was missing.
    if (!nvram_store().copy("auto-boot-x86-once").isNull() && bootPermissionHook())
        nvram_delete_variable("auto-boot-x86-once");
}

// To be called before partition work starts: CleanerService::start() doesn't do it, and the
// clean-up's partition calls rely on these hooks for logging and for finding programs under the
// data root.
void install_cleaner_partition_hooks() {
    set_partition_logging_function([](const std::string &message) { log_update_message(true, "%s\n", message); });
    // Programs the library names are the data root's own, never the host's.
    set_partition_execution_function([](const std::vector<std::string> &argv, const PartitionExecutionOutput &output) {
        std::vector<std::string> resolved = argv;
        // Only the program's path is moved under the data root; its arguments go through as given.
        if (!resolved.empty()) resolved[0] = paths::resolve(resolved[0]);
        return run_program(resolved, output);
    });
    // The text comes with a length, and the precision in the format stops printing there, so it
    // needs no terminating zero.
    set_partition_execution_logging_function(
        [](const char *text, size_t length) { std::fprintf(stderr, "%.*s\n", int(length), text); });
    unmount_all_partitions_when_resizing(false);
}

// Succeeds at once when there is no baseband or the device can't say whether there is one.
// Otherwise both a failed connection and a nonzero domain in the result are failures.
bool release_postponement_ticket(std::optional<Error> *error) {
    if (!platform::devicefacts::boolAnswer("HasBaseband").value_or(false)) return true;
    auto connection = platform::telephony::_CTServerConnectionCreate("osrefreshcleaner", nullptr);
    if (!connection) {
        *error = cleanupError(kUpdateErrorInternal, "Failed to create CT server connection");
        return false;
    }
    const auto result = platform::telephony::_CTServerConnectionReleasePostponementTicketLock(connection);
    if (result.domain != 0) {
        *error = make_update_error(kUpdateErrorDomain, kUpdateErrorInternal, nullptr, nullptr, nullptr,
                                   "Failed to release postponement ticket lock: %ld.%ld", long(result.domain),
                                   long(result.error));
        return false;
    }
    return true;
}

// False stops the caller's clean-up. A record that can't be read or parsed sets *error yet returns
// true, so cleanup_prepare_path goes on and still reports success. The record is deleted only
// after the restores have finished without a recorded error, so a failure or a timeout leaves it
// for another run.
bool restore_demoted_apps(std::optional<Error> *error, std::chrono::milliseconds bound) {
    const std::string path = paths::resolve(kDemotionRecordPath);
    Value::Dictionary record;
    struct stat st;
    // Asked first to tell a missing record from an unreadable one: a missing one leaves the
    // dictionary empty and ends below without an error.
    if (::lstat(path.c_str(), &st) == 0) {
        auto bytes = readWhole(path);
        if (!bytes || !S_ISREG(st.st_mode)) {
            *error = cleanupError(kUpdateErrorCleanup, "failed to read demotion record");
            return true;
        }
        auto parsed = platform::plist::parse(*bytes);
        if (!parsed || !parsed->asDictionary()) {
            *error = cleanupError(kUpdateErrorCleanup, "failed to deserialize demotion record");
            return true;
        }
        record = *parsed->asDictionary();
    } else if (errno != ENOENT) {
        *error = cleanupError(kUpdateErrorCleanup, "failed to read demotion record");
        return true;
    }
    if (record.empty()) return true;

    // Only a boolean true leaves the setting alone; a missing entry or one of another type counts
    // as off, and the stored preference is removed.
    auto autoUpdates = record.find("MelistoStoreAutoUpdatesEnabled");
    if (autoUpdates == record.end() || !autoUpdates->second.isBool() || !autoUpdates->second.boolValue()) {
        platform::prefs::removeValue(kMediaStoreDomain, "AutoUpdatesEnabled");
        platform::prefs::synchronize(kMediaStoreDomain);
        // Used when the mobile account can't be looked up.
        uint32_t uid = 501, gid = 501;
        if (auto mobile = platform::users::accountNamed("mobile")) {
            uid = mobile->uid;
            gid = mobile->gid;
        }
        const std::string prefsFile = platform::prefs::pathForDomain(kMediaStoreDomain);
        // The mobile user's folder: a pipe put there is refused, not waited on.
        int fd = ::open(prefsFile.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat st {};
        if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
            ::close(fd);
            fd = -1;
            errno = EINVAL;
        }
        // No file: there was nothing to hand over.
        if (fd < 0 && errno != ENOENT) {
            *error = make_update_error(kUpdateErrorDomain, kUpdateErrorCleanup, nullptr, nullptr, nullptr,
                                       "failed to chown(2) melistostored prefs file: %s", std::strerror(errno));
            return false;
        }
        if (fd >= 0) {
            // Changed through the descriptor checked above, so the path can't be pointed at
            // another file in between.
            const bool ok = ::fchown(fd, platform::users::hostUID(uid), platform::users::hostGID(gid)) == 0;
            // Saved before close, which may overwrite it.
            const int e = errno;
            ::close(fd);
            if (!ok) {
                *error = make_update_error(kUpdateErrorDomain, kUpdateErrorCleanup, nullptr, nullptr, nullptr,
                                           "failed to chown(2) melistostored prefs file: %s", std::strerror(e));
                return false;
            }
        }
    }

    // An entry is restored only if it lists these seven steps in this order. Six steps, or the
    // same seven with two swapped, mean it is skipped.
    static const auto &kSteps = *new std::vector<std::string>{
        "ConstructedTemporaryContainer", "MovedLibrary", "MovedDocuments", "UninstalledApplication",
        "InstalledPlaceholder", "RestoredLibrary", "RestoredDocuments"};
    // Completions may arrive on different threads; this serial queue is what guards the shared
    // failure.
    auto queue = platform::dispatch::Queue::createSerial("com.ovrin.DiroziDurevivoDerazi.ApplicationRestore");
    // Shared with the completions: a restore may finish after the wait gave up.
    auto group = std::make_shared<platform::dispatch::Group>();
    // One slot for the whole run: when several restores fail, the one recorded last is reported.
    auto failure = std::make_shared<std::optional<Error>>();
    for (const auto &[bundleID, steps] : record) {
        const auto *list = steps.asArray();
        // The auto-updates setting lives in the same dictionary as the bundle identifiers; its
        // boolean is no array, so it is passed over here.
        if (!list || list->size() != kSteps.size()) continue;
        bool all = true;
        for (size_t i = 0; i < kSteps.size(); ++i)
            if (!(*list)[i].isString() || (*list)[i].stringValue() != kSteps[i]) all = false;
        if (!all) continue;
        // Entered before the restore is asked for, so that the wait below can't find the group
        // empty while one is still to come.
        group->enter();
        const std::string id = bundleID;
        platform::appregistry::restoreDemotedApplication(
            id, Value(), [queue, group, failure, id](const std::optional<Error> &restoreError) {
                queue->sync([&] {
                    if (restoreError)
                        *failure = make_update_error(kUpdateErrorDomain, kUpdateErrorCleanup, nullptr, nullptr,
                                                     nullptr, "failed to enqueue restore of application '%@': %@",
                                                     id, restoreError->localizedDescription());
                });
                // Left only after the failure is stored, so once the wait succeeds no result is
                // still on its way.
                group->leave();
            });
    }
    // Giving up doesn't stop the restores; their completions still hold the queue, group and
    // failure slot, which therefore outlive this call.
    if (!group->wait(bound)) {
        *error = cleanupError(kUpdateErrorCleanup, "timed out waiting for demoted applications to be restored");
        return false;
    }
    std::optional<Error> recorded;
    queue->sync([&] { recorded = *failure; });
    if (recorded) {
        *error = *recorded;
        return false;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        *error = cleanupError(kUpdateErrorCleanup, "failed to remove demotion record");
        return false;
    }
    return true;
}

// Spares at most one staged update and goes further the less there is to keep. A pending update
// ends the work once the others are removed. A suspended one also has the postponement ticket
// released. With neither, Update.plist, the update partition, the downloads, the demotion record
// and the update snapshots are dealt with too.
bool cleanup_prepare_path(bool purge, std::optional<Error> *error) {
    // Must come before Update.plist is read: with that file gone no update path is found, nothing
    // is spared, and the full clean-up follows.
    if (purge) {
        log_update_message(true, "Purging any suspended/pended update...\n");
        for (const char *p : {kUpdatePlistPath, kPreflightPlistPath, kBrainPathPlistPath, kLastUpdateResultPath})
            ::unlink(paths::resolve(p).c_str());
    }
    log_update_message(true, "Cleaning up unused prepared updates\n");
    auto updatePlist = platform::plist::readFile(paths::resolve(kUpdatePlistPath));
    std::optional<std::string> updatePath;
    bool suspended = false;
    if (updatePlist && updatePlist->asDictionary()) {
        // "update-path" wins when it is a string; the suspended path is looked at only without it,
        // and only then can the update count as suspended.
        const Value *path = updatePlist->get("update-path");
        if (!path || !path->isString()) {
            path = updatePlist->get("suspended-update-path");
            suspended = path && path->isString();
        }
        // A longer path is treated as if none were recorded, so it spares nothing.
        if (path && path->isString() && path->stringValue().size() <= 1023) updatePath = path->stringValue();
    }
    std::string spared;  // the spared update's resolved host path
    bool pending = false;
    if (updatePath) {
        char resolved[PATH_MAX];
        // Resolved, like the staging folder below, so that the two spell a folder the same way and
        // can be compared as strings. An update that is already gone is no error; the clean-up
        // goes on with nothing to spare.
        if (!::realpath(paths::resolve(*updatePath).c_str(), resolved)) {
            const int e = errno;
            if (e == ENOENT) {
                log_update_message(true, "Update at %s has already been cleaned up\n", *updatePath);
            } else {
                *error = posixError(e, "Could not realpath(3) path %s: %s", *updatePath, std::strerror(e));
                return false;
            }
        } else if (suspended) {
            log_update_message(true, "Suspended update at %s\n", *updatePath);
            spared = resolved;
        } else {
            const std::string command = nvram_copy_string("boot-command").value_or("");
            log_update_message(true, "boot-command: '%@'\n", command);
            // A recorded path alone doesn't make an update pending. With another boot command, or
            // none, it is removed with the rest.
            if (command == "upgrade") {
                log_update_message(true, "Pending update at %s\n", *updatePath);
                spared = resolved;
                pending = true;
            }
        }
    }

    char stagingReal[PATH_MAX];
    // The staging folder has to exist: a missing one fails the command here, before anything
    // staged is removed.
    if (!::realpath(paths::resolve(kUpdateStagingDirectory).c_str(), stagingReal)) {
        const int e = errno;
        *error = posixError(e, "Could not realpath(3) path %s: %s", kUpdateStagingDirectory, std::strerror(e));
        return false;
    }
    std::vector<fs::path> staged;
    {
        std::error_code ec;
        fs::recursive_directory_iterator it(stagingReal, fs::directory_options::none, ec);
        if (ec) {
            *error = posixError(ec.value(), "Could not fts_open(3) path %s: %s", kUpdateStagingDirectory,
                                ec.message());
            return false;
        }
        for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (ec) break;
            // Links are ruled out first, since is_directory would follow one. Matching folders are
            // still walked into, so one staged inside another is listed as well.
            if (it->is_symlink(ec) || !it->is_directory(ec)) continue;
            if (it->path().filename().string().rfind(kStagedUpdatePrefix, 0) == 0) staged.push_back(it->path());
        }
    }
    // Contents before the folders that hold them.
    std::stable_sort(staged.begin(), staged.end(), [](const fs::path &a, const fs::path &b) {
        // Depth is the number of path components: /a/b/c has four with the root and is removed
        // before /a/b, which has three.
        return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
    });
    const std::string stagingHost = stagingReal;
    // Gives the path to show in messages instead of the host's. With a staging folder of /x/stage,
    // 8 characters, /x/stage/foo is cut at 9 and "foo" is put after the constant. The min keeps
    // substr in range for a path no longer than the folder's.
    auto devicePath = [&](const fs::path &host) {
        const std::string h = host.string();
        return std::string(kUpdateStagingDirectory) + h.substr(std::min(h.size(), stagingHost.size() + 1));
    };
    for (const auto &dir : staged) {
        if (!spared.empty() && dir.string() == spared) continue;
        std::error_code ec;
        // Checked again because the folder may have gone since the walk; symlink_status looks at
        // the entry itself and not at a link's target.
        if (!fs::exists(fs::symlink_status(dir, ec))) continue;
        log_update_message(true, "Removing update at %s\n", devicePath(dir));
        if (const int e = removeTree(dir.string()); e != 0) {
            *error = posixError(e, "Could not removefile(3) path %s: %s", devicePath(dir), std::strerror(e));
            return false;
        }
    }
    // Returns before the ticket is released and the partition touched, so both stay as they are
    // for the pending update.
    if (pending) return true;
    if (!release_postponement_ticket(error)) return false;
    // A suspended update keeps Update.plist, which holds the path the next run needs in order to
    // spare it again.
    if (!spared.empty()) return true;

    if (::unlink(paths::resolve(kUpdatePlistPath).c_str()) == 0)
        log_update_message(true, "Deleted Update.plist because no suspended (or pending) update was found\n");
    const std::string mnt2 = paths::resolve(kUpdatePartitionMount);
    // A failure on one of these is logged and the loop goes on, unlike a failure on the staged
    // updates or the downloads, which ends the command.
    for (const auto &item : cleaner_staging_items()) {
        const std::string path = mnt2 + "/" + item;
        const std::string shown = std::string(kUpdatePartitionMount) + "/" + item;
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(path, ec))) continue;
        if (const int e = removeTree(path); e != 0 && e != ENOENT)
            log_update_message(true, "Error %d (%s) deleting %s\n", e, std::strerror(e), shown);
        else log_update_message(true, "Deleted %s\n", shown);
    }
    // The order matters: the update partition is deleted first, so that its space is free when the
    // data partition is enlarged.
    delete_update_partition(kUpdatePartitionMount);
    maximize_data_partition("/private/var");

    {
        const std::string downloads = paths::resolve(kUpdateDownloadsPath);
        const int e = removeTree(downloads);
        if (e != 0 && e != ENOENT) {
            *error = posixError(e, "Could not removefile(3) downloaded updates at %s: %s", kUpdateDownloadsPath,
                                std::strerror(e));
            return false;
        }
    }
    // A failed restore ends the command here, with the snapshots untouched but the steps above
    // already done.
    if (!restore_demoted_apps(error)) return false;

    // If the live system can't be mounted, the snapshots are left and the command still succeeds.
    if (mount_ovfs_system_readwrite_with_revert(kLiveSystemMount, nullptr) == 0) {
        enumerate_ovfs_snapshots(kLiveSystemMount, [](int, const char *name) {
            // Snapshots without the update prefix are left alone. A failed deletion gives the same
            // return value as a successful one and is only logged.
            if (std::strncmp(name, kUpdateSnapshotPrefix, std::strlen(kUpdateSnapshotPrefix)) != 0) return true;
            const int r = delete_ovfs_snapshot(kLiveSystemMount, name);
            if (r == 0) log_update_message(true, "Successfully deleted snapshot %s\n", name);
            else log_update_message(true, "Unable to delete snapshot %s: %s\n", name, std::strerror(r));
            return true;
        });
        if (partition_unmount(kLiveSystemMount) != 0)
            posixError(EBUSY, "Could not unmount live system volume");  // logged; the command still succeeds
    }
    return true;
}

// Tries each variable even after one fails, then syncs, and returns the first error met. The
// checkpoints are cleaned only when the deletions and the sync all succeeded.
bool cleanup_nvram(std::optional<Error> *error) {
    // Asked before the loop below deletes ota-uuid; afterwards the tool would not be run.
    if (platform::osvariant::hasInternalContent("com.ovrin.dirozidurevivoderazi") &&
        !nvram_store().copy("ota-uuid").isNull()) {
        // Only the tool at its fixed place under the data root, a plain file.
        const std::string tool = paths::resolve(kBootArgsToolPath);
        // lstat doesn't follow links, so a link in the tool's place is not run.
        struct stat st;
        if (::lstat(tool.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            run_program({tool}, [](const char *chunk, size_t) { log_update_message(true, "%s\n", chunk); });
    }
    NvramStore &store = nvram_store();
    if (!store.present()) {
        *error = Error(kKernelReturnErrorDomain, int64_t(platform::devreg::kIOReturnNotFound));
        return false;
    }
    std::optional<Error> first;
    for (const auto &name : cleaner_nvram_variables()) {
        const IOReturn r = nvram_delete_variable(name);
        if (r != platform::devreg::kIOReturnSuccess && !first) {
            // Reached for the first failure only; later ones are neither logged nor returned.
            log_update_message(true, "clearing NVRAM variable failed\n");
            first = Error(kKernelReturnErrorDomain, int64_t(r));
        }
    }
    // Runs even after a failed deletion, so the variables that were deleted are still synced.
    const IOReturn sync = nvram_sync(platform::devreg::kIONVRAMSyncNowPropertyKey);
    if (sync != platform::devreg::kIOReturnSuccess && !first) {
        log_update_message(true, "NVRAM sync failed\n");
        first = Error(kKernelReturnErrorDomain, int64_t(sync));
    }
    if (first) {
        *error = first;
        return false;
    }
    platform::Error checkpointError;
    if (!UMEventCheckpoint::sharedInstance().cleanupCheckpointsNvram(&checkpointError)) {
        *error = checkpointError;
        return false;
    }
    return true;
}

namespace {

void handle_cleanup_prepare_path(const std::shared_ptr<Connection> &connection, const Value &request,
                                 const Value &parameters) {
    // A missing flag, or one that is not a boolean, means no purge.
    const Value *purge = parameters.get("ShouldPurge");
    std::optional<Error> error;
    if (cleanup_prepare_path(purge && purge->isBool() && purge->boolValue(), &error)) {
        send_update_results(connection, &request, nullptr);
        return;
    }
    // Gives the reply an error even if the clean-up failed without setting one. An error set along
    // with a true result is not sent.
    const Error failure = error.value_or(Error(kUpdateErrorDomain, kUpdateErrorCleanup));
    send_update_error(connection, &request, &failure, true);
}

void handle_cleanup_nvram(const std::shared_ptr<Connection> &connection, const Value &request, const Value &) {
    std::optional<Error> error;
    if (cleanup_nvram(&error)) {
        send_update_results(connection, &request, nullptr);
        return;
    }
    const Error failure = error.value_or(Error(kUpdateErrorDomain, kUpdateErrorCleanup));
    send_update_error(connection, &request, &failure, true);
}

}  // namespace

// A row holds a command's name, its handler and the entitlement that goes with it. start() passes
// the table with its size, so a new command needs just a row here.
const std::vector<UpdateCommand> &cleaner_commands() {
    static const auto &table = *new std::vector<UpdateCommand>{
        {"CleanupPreparePath", handle_cleanup_prepare_path, kOsRefreshHelpersEntitlement},
        {"CleanupNVRAM", handle_cleanup_nvram, kOsRefreshHelpersEntitlement},
    };
    return table;
}

// Returns null, with *error left to the listener's creation, when the service can't be registered.
// Without a callback, a listener error ends the process through _Exit, which runs no destructors
// or exit handlers while workers may still be busy.
std::shared_ptr<CleanerService> CleanerService::start(Error *error, std::function<void()> onListenerError) {
    auto service = std::make_shared<CleanerService>();
    service->listener_ = platform::launch::ServiceListener::create(kCleanerServiceName, nullptr, error);
    if (!service->listener_) return nullptr;
    if (!onListenerError) onListenerError = [] { std::_Exit(0); };
    service->listener_->setEventHandler([onListenerError](const ipc::ListenerEvent &event) {
        if (!event.peer) {
            // An invalid connection ends quietly, without the callback, which by default would
            // exit the process.
            if (event.error == ipc::kErrorConnectionInvalid) return;
            log_update_message(true, "NBX error: %s\n", ipc::errorDescription(event.error));
            onListenerError();
            return;
        }
        const std::shared_ptr<Connection> peer = event.peer;
        // Moves the peer's requests to the shared queue, so a clean-up lasting minutes doesn't
        // hold up the listener.
        peer->setTargetQueue(platform::dispatch::Queue::global());
        // The peer keeps its handler, so a strong pointer in it would keep the peer alive for
        // ever. The handler takes one only while it deals with a message.
        std::weak_ptr<Connection> weak = peer;
        peer->setEventHandler([weak](const Value &message) {
            auto strong = weak.lock();
            if (!strong) return;
            if (ipc::isErrorEvent(message)) {
                if (!(message == ipc::kErrorConnectionInterrupted))
                    log_update_message(true, "NBX error: %s\n", ipc::errorDescription(message));
                return;
            }
            // Anything but a dictionary is dropped without a reply.
            if (!message.isDictionary()) return;
            const auto &table = cleaner_commands();
            dispatch_update_command(strong, message, table.data(), table.size());
        });
        // Activated after its queue and handler are set, so that the first message already finds
        // them; the listener below follows the same order.
        peer->activate();
    });
    service->listener_->activate();
    return service;
}

// Does nothing without a listener. Peers already accepted are not cancelled here, as the service
// keeps no list of them.
void CleanerService::cancel() {
    if (listener_) listener_->cancel();
}

}  // namespace software::update
