/*
 * Stores the salt in the keychain and installs or removes the model folder. An archive is
 * hard-linked into a locked temporary folder on the caller's thread, unpacked on a global queue,
 * and swapped into the library on the completion queue. Archives and removals draw numbers from
 * one counter under modelMutex_, and these decide whether a finished archive may still replace the
 * model. The temporary folder is removed on each path once the unpacking has been queued.
 */
#include "messaging/mirror/xk_tiko_messages_daemon.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "messaging/mirror/mirror_log.h"
#include "messaging/mirror/xk_tiko_cryptographer.h"
#include "platform/archivecopier/archive_copier.h"
#include "platform/keychain/keychain.h"
#include "platform/paths/paths.h"

namespace messaging {

namespace fs = std::filesystem;
namespace kc = platform::keychain;
using platform::Bytes;
using platform::Error;
using platform::Value;

namespace {

// Where incoming archives are linked and unpacked, beside the library so
// the unpacked folder moves into place by a rename.
constexpr const char *kTemporaryFolder = "/var/mobile/tmp";

constexpr const char *kUnpackFolderPrefix = "Quillory.";
// mkdtemp replaces the six X in place, so a folder's name keeps this length. The sweep below
// recognises folders by that length and the prefix, so the two constants must change together.
constexpr const char *kUnpackFolderPattern = "Quillory.XXXXXX";

std::string errnoText(int error) { return std::strerror(error); }

// An unpacking folder stays locked while its archive is unpacked and swapped
// in: one that no process locks is what a daemon killed meanwhile left (up
// to a whole unpacked model), removed before the next archive is unpacked.
void removeAbandonedUnpackFolders(const std::string &base) {
    // Paths are collected first, so that nothing is deleted from the directory while it is being
    // iterated. A base that cannot be read yields no entries.
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(base, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() == std::strlen(kUnpackFolderPattern) && name.rfind(kUnpackFolderPrefix, 0) == 0)
            found.push_back(entry.path());
    }
    for (const auto &path : found) {
        platform::FileDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // flock belongs to the open file, not to the process, so a folder this very daemon is
        // still unpacking into refuses the lock too and is left alone. LOCK_NB makes that a skip
        // instead of a wait.
        if (!folder || ::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) continue;
        fs::remove_all(path, ec);
        if (ec)
            chatmirrord_log().error("Cannot remove the abandoned unpacking folder %s: %s", path.string(), ec.message());
        else
            chatmirrord_log().notice("Removed the abandoned unpacking folder %s", path.string());
    }
}

// Uses lstat, so a symbolic link to a directory does not count as one.
bool isRealDirectory(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// The first call decides for the whole process: a null daemon is kept as well, and later calls do
// not try the relay again. The pointer is on the heap and never freed, so no destructor runs at
// exit.
std::shared_ptr<XKTikoMessagesDaemon> XKTikoMessagesDaemon::sharedDaemon() {
    static std::shared_ptr<XKTikoMessagesDaemon> *shared = [] {
        Error error;
        auto daemon = create({}, &error);
        if (!daemon) chatmirrord_log().error("Cannot open the relay services: %@", error);
        return new std::shared_ptr<XKTikoMessagesDaemon>(std::move(daemon));
    }();
    return *shared;
}

std::shared_ptr<XKTikoMessagesDaemon> XKTikoMessagesDaemon::create(Options options, Error *error) {
    auto daemon = std::shared_ptr<XKTikoMessagesDaemon>(new XKTikoMessagesDaemon());
    if (!options.completionQueue) options.completionQueue = platform::dispatch::Queue::main();
    // The options are in place before the relay opens, because an incoming resource reads
    // completionQueue.
    daemon->options_ = std::move(options);
    if (!daemon->options_.withoutRelay) {
        daemon->service_ = XKTikoRLYService::createWithDelegate(daemon, error);
        if (!daemon->service_) return nullptr;
    }
    return daemon;
}

std::string XKTikoMessagesDaemon::quilloryFolder() {
    return platform::paths::resolve(std::string(kTikoUserLibraryFolder) + "/" + kQuilloryFolderName);
}

void XKTikoMessagesDaemon::didReceiveDeviceSalt(const Bytes &salt) {
    // The keychain takes the value only in what is written, never in a query.
    const Value::Dictionary query = TikoDeviceSaltAttributes();
    Value::Dictionary attributes = query;
    attributes.erase(kc::kClass);
    attributes[kc::kValueData] = salt;

    // Update comes first and add only when no item exists, so a repeated salt replaces the old
    // one. Any other failure is logged without trying to add.
    const kc::Status updated = kc::update(query, attributes);
    if (updated == kc::kStatusItemNotFound) {
        Value::Dictionary item = query;
        item[kc::kValueData] = salt;
        const kc::Status added = kc::add(item);
        if (added == kc::kStatusSuccess)
            chatmirrord_log().notice("Successfully saved deviceSalt");
        else
            chatmirrord_log().error("Failed to write deviceSalt to keychain. OSStatus errorCode %d", added);
    } else if (updated == kc::kStatusSuccess) {
        chatmirrord_log().notice("Successfully updated deviceSalt");
    } else {
        chatmirrord_log().error("Failed to update deviceSalt in keychain. OSStatus errorCode %d", updated);
    }
}

void XKTikoMessagesDaemon::didReceiveQuilloryDataAtURL(const std::string &path) {
    const std::string base = platform::paths::resolve(kTemporaryFolder);
    std::string folder;
    auto lock = std::make_shared<platform::FileDescriptor>();
    if (platform::paths::makeDirectories(base, 0700)) {
        // The sweep runs before mkdtemp, so the new folder, not locked yet, is not among those it
        // looks at.
        removeAbandonedUnpackFolders(base);
        std::string pattern = base + "/" + kUnpackFolderPattern;
        if (::mkdtemp(pattern.data())) {
            folder = pattern;
            lock->reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (*lock) ::flock(lock->get(), LOCK_EX);
        }
    }
    // Reached when the base or the folder could not be made. Returning here, before a number is
    // drawn, leaves the order of the other archives untouched.
    if (folder.empty()) {
        chatmirrord_log().error("Failed to hardlink to incoming file: %s", errnoText(errno));
        return;
    }
    uint64_t order = 0;
    {
        std::lock_guard lock(modelMutex_);
        // The number is drawn on receipt, not when unpacking ends, so it reflects the order of
        // arrival.
        order = ++received_;
    }
    const std::string linked = folder + "/" + fs::path(path).filename().string();
    // A hard link keeps the archive's data reachable even if the incoming path is unlinked before
    // the queued block runs. Failure does not return: the queued blocks still run, and the last
    // one removes the folder.
    if (::link(path.c_str(), linked.c_str()) != 0)
        chatmirrord_log().error("Failed to hardlink to incoming file: %s", errnoText(errno));

    // The archive is the phone's: unpacked within the copier's rules (no
    // links, nothing outside the folder) and a bound on its size.
    std::weak_ptr<XKTikoMessagesDaemon> weak = weak_from_this();
    auto completion = options_.completionQueue;
    // The lock goes with the last copy of these blocks, once the folder is removed.
    platform::dispatch::Queue::global()->async([weak, completion, folder, linked, lock, order] {
        platform::archivecopier::Options options;
        options.format = platform::archivecopier::Format::kZip;
        options.copyResources = false;
        options.maxUnpackedBytes = kQuilloryMaxUnpackedBytes;
        Error error;
        const bool unpacked = platform::archivecopier::copy(linked, folder, options, {}, &error);
        completion->async([weak, folder, unpacked, lock, order] {
            if (auto self = weak.lock())
                self->swapInModel(folder, unpacked, order);
            else {
                // With the daemon gone nobody else would remove the folder.
                std::error_code ec;
                fs::remove_all(folder, ec);
            }
        });
    });
}

void XKTikoMessagesDaemon::swapInModel(const std::string &temporaryFolder, bool unpacked, uint64_t order) {
    std::error_code ec;
    // Held through the renames, so a removal or another swap cannot come between moving the old
    // model away and the new one in.
    std::lock_guard guard(modelMutex_);
    // If archives 1 and 2 arrive and 2 finishes first, applied_ is 2 and archive 1 is dropped,
    // since 1 < 2.
    if (order < applied_) {
        fs::remove_all(temporaryFolder, ec);
        chatmirrord_log().notice("Quillory model dropped - a later one or its removal came since");
        return;
    }
    // applied_ stays as it was, so an earlier archive that is still unpacking may yet be
    // installed.
    if (!unpacked) {
        chatmirrord_log().error("Error while attempting to unzip up Quillory data");
        fs::remove_all(temporaryFolder, ec);
        return;
    }
    const std::string incoming = temporaryFolder + "/" + kQuilloryFolderName;
    const std::string model = quilloryFolder();
    const std::string backup = fs::path(model).parent_path().string() + "/" + kQuilloryBackupName;

    std::string failure;
    if (!isRealDirectory(incoming)) {
        failure = "the archive holds no Quillory folder";
    } else if (!platform::paths::makeDirectories(fs::path(model).parent_path().string())) {
        failure = "the library folder cannot be made";
    } else {
        // A backup left by an interrupted swap has to go first, because rename does not replace a
        // directory that has content.
        fs::remove_all(backup, ec);
        const bool hadModel = fs::exists(fs::symlink_status(model));
        if (hadModel && ::rename(model.c_str(), backup.c_str()) != 0) {
            failure = errnoText(errno);
        } else if (::rename(incoming.c_str(), model.c_str()) != 0) {
            failure = errnoText(errno);
            // The new model did not move in, so the old one is put back under its name.
            if (hadModel) ::rename(backup.c_str(), model.c_str());
        } else {
            fs::remove_all(backup, ec);
            // Set only after the new model is in place; a failed swap does not shut out other
            // archives.
            applied_ = order;
        }
    }
    // The linked archive and whatever else was unpacked go either way.
    fs::remove_all(temporaryFolder, ec);
    if (failure.empty())
        chatmirrord_log().notice("Quillory model updated");
    else
        chatmirrord_log().error("Quillory model swap failed - %s", failure);
}

void XKTikoMessagesDaemon::removeDynamicDictionaries() {
    std::lock_guard guard(modelMutex_);
    // A removal takes a number and counts as applied at once, even when there is no model to
    // delete. With archive 2 still unpacking, the removal becomes 3 and the archive is later
    // dropped, since 2 < 3.
    applied_ = ++received_;
    const std::string model = quilloryFolder();
    if (!fs::exists(fs::symlink_status(model))) {
        chatmirrord_log().notice("No Quillory data; nothing to remove.");
        return;
    }
    std::error_code ec;
    fs::remove_all(model, ec);
    if (ec)
        chatmirrord_log().error("Failed to remove Quillory data: %s", ec.message());
    else
        chatmirrord_log().notice("Removed Quillory data");
}

}  // namespace messaging
