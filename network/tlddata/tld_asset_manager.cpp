/*
 * Keeps a local copy of the data file in step with the asset catalog. Start-up and two
 * notifications lead to the same check, which queries the catalog, picks assets in one pass and
 * then purges, downloads and copies according to that choice. The state carried between checks is
 * the version last known to be in the copy; it starts at 0 and rises only when the copy is found
 * or made to hold that version. Failures are logged and end the step, leaving the work to a later
 * check.
 */
#include "network/tlddata/tld_asset_manager.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/containers/containers.h"
#include "platform/dispatch/queue.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"
#include "platform/paths/paths.h"

namespace network {

using platform::assets::ASAsset;

namespace {

// The handle is allocated once and never freed, so callbacks on other threads can still log while
// the process is exiting.
const platform::log::Handle &logger() {
    static const auto *h = new platform::log::Handle("com.ovrin.webcached", "tld");
    return *h;
}

const void *thread() { return reinterpret_cast<const void *>(pthread_self()); }

// A missing or non-numeric attribute counts as 0. An asset without a compatibility version is
// therefore skipped, since 0 is not the schema version 1, and one without a content version never
// beats the starting versions.
int32_t versionOf(const ASAsset &asset, const char *key) {
    const platform::Value *v = asset.attributes().get(key);
    return v && v->isNumber() ? static_cast<int32_t>(v->intValue(0)) : 0;
}

// The whole file, read without following a link; none with errno.
std::optional<std::string> readWhole(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> out;
    // The empty branch leaves the errno of fstat untouched for the caller.
    if (::fstat(fd, &st) != 0) {
    } else if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kTLDMaxDataFileBytes) {
        // These cases involve no failed system call, so errno is set by hand: EFBIG for a regular
        // file over the limit, EINVAL for a folder or other kind.
        errno = S_ISREG(st.st_mode) ? EFBIG : EINVAL;
    } else {
        std::string data(static_cast<size_t>(st.st_size), '\0');
        size_t got = 0;
        // A read may deliver less than was asked or be interrupted by a signal, so it goes on
        // until the size seen by fstat is reached. End of file before that point leaves the loop
        // early.
        while (got < data.size()) {
            const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        // All or nothing: a file that shrank after fstat yields no data, so a truncated list is
        // never copied.
        if (got == data.size()) out = std::move(data);
        else if (errno == 0) errno = EIO;
    }
    // close() may overwrite errno, which the caller puts in its log line.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return out;
}

}  // namespace

// Concurrent first callers wait in call_once until the manager exists and its registrations were
// attempted. The first check itself runs on the global queue, so the caller does not wait for the
// catalog.
std::shared_ptr<TLDFetchAssetManager> startTLDAssetManagement() {
    static std::once_flag once;
    static std::shared_ptr<TLDFetchAssetManager> *manager = nullptr;
    std::call_once(once, [] {
        // The shared_ptr lives on the heap and is never deleted, so the manager lasts as long as
        // the process. It must be owned by a shared_ptr before registerForNotifications, which
        // calls shared_from_this().
        manager = new std::shared_ptr<TLDFetchAssetManager>(std::make_shared<TLDFetchAssetManager>());
        (*manager)->registerForNotifications();
        auto m = *manager;
        platform::dispatch::Queue::global()->async([m] { m->handleAssetChangeNotification(); });
    });
    return *manager;
}

void TLDFetchAssetManager::registerForNotifications() {
    logger().notice("%s: <%p>", "registerForNotifications", thread());
    registerForNotification0NotificationName(0, std::string(kTLDAssetType) + ".new-asset-installed");
    registerForNotification0NotificationName(1, std::string(kTLDAssetType) + ".cached-metadata-updated");
}

// The callback holds only a weak reference, so a registration does not keep the manager alive; a
// notice that comes after it is gone is logged and otherwise ignored. The which argument only
// selects the name shown in the log.
void TLDFetchAssetManager::registerForNotification0NotificationName(int which, const std::string &name) {
    std::weak_ptr<TLDFetchAssetManager> weak = shared_from_this();
    const char *kind = which == 0 ? "newAssetInstalledNotification" : "cachedAssetUpdatedNotification";
    int token = 0;
    const uint32_t status = platform::notify::registerDispatch(
        name, &token, platform::dispatch::Queue::global(), [weak, kind](int) {
            logger().notice("%s: <%p>:: %s", "registerForNotification0:NotificationName:", thread(), kind);
            if (auto self = weak.lock()) self->handleAssetChangeNotification();
        });
    // A failed registration is not fatal: the other notice and the check at start still work.
    if (status != platform::notify::kStatusOK)
        logger().error("%s: cannot register for %s (%u)", "registerForNotification0:NotificationName:", name, status);
}

void TLDFetchAssetManager::handleAssetChangeNotification() { findBestAssetFrom(getAssetQueryResults(true)); }

AssetList TLDFetchAssetManager::getAssetQueryResults(bool localOnly) {
    platform::assets::ASAssetQuery query(kTLDAssetType);
    query.setQueriesLocalAssetInformationOnly(localOnly);
    platform::Error error;
    auto results = query.runQueryAndReturnError(&error);
    if (!results) {
        // A failed local query is repeated once without the limit. The repeat passes false, so the
        // recursion cannot go deeper.
        if (localOnly) return getAssetQueryResults(false);
        if (error.code() == 21) logger().notice("%s: No asset information yet", "getAssetQueryResults:");
        else logger().error("%s: Error updating asset metadata: %@", "getAssetQueryResults:", error);
        return std::nullopt;
    }
    // An empty list is turned into none, so findBestAssetFrom returns at once and callers have a
    // single case for nothing to do.
    if (results->empty()) {
        logger().notice("%s: Empty results for asset update query", "getAssetQueryResults:");
        return std::nullopt;
    }
    return results;
}

// Starting from the version already copied means that an installed asset must be strictly newer to
// be chosen. With 5 recorded, a list of 5 and 7, both installed, selects 7 and purges nothing,
// because 5 was never chosen in this pass. With 0 recorded, the same list selects 5, then 7, and
// puts the index of 5 on the purge list.
TLDAssetChoice chooseTLDAssets(const std::vector<std::shared_ptr<ASAsset>> &assets, uint32_t installedAssetVersion) {
    const char *method = "findBestAssetFrom:";
    TLDAssetChoice choice;
    choice.installedVersion = installedAssetVersion;
    for (size_t i = 0; i < assets.size(); ++i) {
        const ASAsset &asset = *assets[i];
        const int32_t version = versionOf(asset, platform::assets::ASAttributeContentVersion);
        const int32_t compatibility = versionOf(asset, platform::assets::ASAttributeCompatibilityVersion);
        const int64_t state = asset.state();
        logger().notice(
            "%s: Asset (state %ld  Version %ld),  Current version %ld,  best installed version %ld,  best not "
            "installed version %ld",
            method, state, int64_t(version), int64_t(installedAssetVersion), choice.installedVersion,
            choice.downloadVersion);
        if (compatibility != kMetadataCurrentSchemaVersion) continue;
        if (state == platform::assets::ASAssetStateInstalled) {
            if (version <= choice.installedVersion) continue;
            // An installed asset at least as new makes the pending download pointless. For 6 not
            // installed followed by 7 installed, the download of 6 is dropped; followed by 5
            // installed, it stays.
            if (version >= choice.downloadVersion) {
                choice.download.reset();
                choice.downloadVersion = 0;
            }
            choice.installedVersion = version;
            if (choice.installed) choice.purged.push_back(*choice.installed);
            choice.installed = i;
        } else if (version > choice.downloadVersion && version > choice.installedVersion) {
            // A candidate must beat both the best download and the best installed version so far,
            // which keeps the download newer than the installed choice wherever it stands in the
            // list.
            choice.download = i;
            choice.downloadVersion = version;
        }
    }
    return choice;
}

std::optional<uint32_t> dafsaVersionOf(std::string_view header) {
    if (header.size() < 4) return std::nullopt;
    // The cast to uint8_t comes first because char may be signed: a byte of 0xff would otherwise
    // widen to 0xffffffff and spoil the higher bytes.
    const auto byte = [&](size_t i) { return uint32_t(static_cast<uint8_t>(header[i])); };
    // The bytes 05 01 00 00 give 5 + 1 * 256 = 261.
    return byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
}

// Carries out the choice in a fixed order: purges, download request, then the copy. The recorded
// version is read once for the choice, and only the copy step changes it.
void TLDFetchAssetManager::findBestAssetFrom(const AssetList &assets) {
    if (!assets) return;
    const char *method = "findBestAssetFrom:";
    const TLDAssetChoice choice = chooseTLDAssets(*assets, _installedAssetVersion);
    for (const size_t index : choice.purged) {
        const int32_t passed = versionOf(*(*assets)[index], platform::assets::ASAttributeContentVersion);
        logger().notice("%s: Purging asset version %@", method, int64_t(passed));
        (*assets)[index]->purge([method, passed](const std::optional<platform::Error> &error) {
            if (error) logger().error("%s: Failed to purge the asset with version %@", method, int64_t(passed));
            else logger().notice("%s: Asset version %@ purged", method, int64_t(passed));
        });
    }
    if (choice.download) {
        logger().notice("%s: Download best not installed asset ver %lu", method, uint64_t(choice.downloadVersion));
        downloadAsset((*assets)[*choice.download]);
    }
    if (choice.installed) {
        logger().notice("%s: Read installed asset ver %lu", method, uint64_t(choice.installedVersion));
        moveInstalledAssetWithVersion((*assets)[*choice.installed], static_cast<uint32_t>(choice.installedVersion));
    }
}

void TLDFetchAssetManager::downloadAsset(const std::shared_ptr<ASAsset> &asset) {
    const char *method = "downloadAsset:";
    const uint64_t version = static_cast<uint32_t>(versionOf(*asset, platform::assets::ASAttributeContentVersion));
    // The handler is set before the download begins, so that early progress is not missed.
    // Completion is tested before the error, and anything else is logged as plain status.
    asset->setProgressHandler([method, version](const platform::Value &status, const std::optional<platform::Error> &error) {
        const platform::Value *operation = status.get(platform::assets::ASStateOperation);
        if (operation && operation->stringValue() == platform::assets::ASOperationCompleted)
            logger().notice("%s: Asset download completed. Asset Version downloaded is %lu", method, version);
        else if (error)
            logger().error("%s: Asset download failed - error %@", method, *error);
        else
            logger().notice("%s: Asset download status %@", method, operation ? *operation : platform::Value());
    });
    logger().notice("%s: Asset download requested", method);
    asset->beginDownloadWithOptions(platform::Value::dictionary());
}

// Compares the version in the present copy with the wanted one and rewrites the file only if they
// differ or the copy is absent or unreadable. Each early return after a failure leaves
// _installedAssetVersion alone, so the asset is chosen again next time.
void TLDFetchAssetManager::moveInstalledAssetWithVersion(const std::shared_ptr<ASAsset> &asset, uint32_t version) {
    const char *method = "moveInstalledAsset:withVersion:";
    // The version counts as installed only once the copy holds it: a copy
    // that could not be made is tried again at the next check.
    auto location = getSystemDafsaFileLocation();
    // The copy's version: its first 4 bytes, little-endian.
    if (location) {
        const int fd = ::open(location->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            char head[4] = {};
            const ssize_t n = ::read(fd, head, sizeof head);
            ::close(fd);
            // A failed read returns -1, which as a size_t would be a huge length; such a result
            // and an empty file both count as having no version.
            const auto old = n > 0 ? dafsaVersionOf(std::string_view(head, static_cast<size_t>(n))) : std::nullopt;
            if (!old) {
                logger().error("Error reading the TLD Asset version");
            } else {
                if (*old == version) {
                    // After a restart the recorded version is 0 although the copy may be current.
                    // Recording it here avoids a rewrite and lets later checks pass the asset
                    // over.
                    _installedAssetVersion = version;
                    return;
                }
                logger().notice("TLD versions different. Old: [%u] New: [%d]  ", *old, int32_t(version));
            }
        }
    }
    if (!location) return;
    platform::Error error;
    const auto folder = asset->getLocalFileUrl(&error);
    logger().notice("%s: Read Asset at %@", method, folder.value_or("(null)"));
    if (!folder) return;
    const auto data = readWhole(*folder + "/" + kTLDAssetDataFileName);
    if (!data) {
        logger().error("Reading from a file at location %@ failed. Error is %@ [%ld]", *location,
                       std::string(std::strerror(errno)), int64_t(errno));
        return;
    }
    // Cuts the file name off, so ".../Library/dafsaData.bin" gives ".../Library". Only this last
    // folder is created; the container itself must exist.
    const std::string library = location->substr(0, location->rfind('/'));
    errno = 0;
    // An existing folder is the normal case, so EEXIST does not count as a failure.
    if ((::mkdir(library.c_str(), 0755) != 0 && errno != EEXIST) || !platform::paths::writeFileWhole(*location, *data)) {
        logger().error("Writing to file at location %@ failed. Error is %@ [%ld]", *location,
                       std::string(std::strerror(errno)), int64_t(errno));
        return;
    }
    _installedAssetVersion = version;
}

std::optional<std::string> TLDFetchAssetManager::getSystemDafsaFileLocation() {
    auto folder = systemGroupContainerURLWithGroupIdentifier(kTLDGroupIdentifier);
    if (!folder) {
        logger().error("Unable to get the system container for webcached");
        return std::nullopt;
    }
    // Trailing slashes are dropped before joining: "/c/" gives "/c/Library/dafsaData.bin" with no
    // doubled slash.
    std::string path = *folder;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path + "/" + kTLDInstalledCopy;
}

std::optional<std::string> TLDFetchAssetManager::systemGroupContainerURLWithGroupIdentifier(const std::string &group) {
    auto path = platform::containers::systemGroupContainerPathForIdentifier(group);
    if (!path) logger().error("Error getting the system group container for Group ID %@ ", group);
    return path;
}

}  // namespace network
