/*
 * Caches one answer from the paired-device source and derives the pairing-dependent values from
 * it. The getters for pairing state first run a lazy check-in, which does work only while the
 * checked-in flag is clear. A pair or unpair notification hops to the work queue and forces a
 * fresh check-in there, replacing the device, its identifier and its store together. Folder paths
 * are built on first use and remembered, and the folder is created at that moment. No lock guards
 * this state, so callers have to stay on the one queue.
 */
#include "companion/prefmirror/tps_device_registry.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "companion/prefmirror/tps_settings.h"
#include "platform/keystore/file_protection.h"
#include "platform/keystore/keystore.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"

namespace companion {

namespace pairing = platform::pairing;

namespace {

// The handle is allocated once and never freed, so logging still works while other statics are
// being destroyed at exit.
const platform::log::Handle &rlog() {
    static const auto *h = new platform::log::Handle("com.ovrin.tikoprefsync", "registry");
    return *h;
}

// The folder's place under the data root, standardized, ending in "/".
std::string asFolder(const std::string &devicePath) {
    std::string path = TPSStandardizedPath(platform::paths::resolve(devicePath));
    // An empty result stays empty, since adding a slash would turn it into the file-system root.
    if (path.empty()) return path;
    if (path.back() != '/') path += "/";
    return path;
}

}  // namespace

std::shared_ptr<TPSDeviceRegistry> TPSDeviceRegistry::create(DeviceSource source) {
    if (!source) source = [] { return pairing::TRPairedDeviceRegistry::sharedInstance()->getActivePairedDevice(); };
    // The constructor is private, so make_shared cannot reach it. Ownership by shared_ptr is
    // required because weak_from_this and shared_from_this are used below.
    return std::shared_ptr<TPSDeviceRegistry>(new TPSDeviceRegistry(std::move(source)));
}

TPSDeviceRegistry::~TPSDeviceRegistry() {
    // The center holds the callbacks independently of this object, so the tokens are handed back
    // here.
    for (auto token : observers_) platform::notify::Center::defaultCenter().removeObserver(token);
}

void TPSDeviceRegistry::startMonitoringPairingEventsWithQueue(std::shared_ptr<platform::dispatch::Queue> queue) {
    queue_ = std::move(queue);
    // A weak reference lets the registry be destroyed while the callbacks are still registered; a
    // strong one would keep it alive and the destructor would never remove them.
    std::weak_ptr<TPSDeviceRegistry> weak = weak_from_this();
    for (const char *name : {pairing::TRPairedDeviceRegistryDeviceDidPairNotification,
                             pairing::TRPairedDeviceRegistryDeviceDidUnpairNotification}) {
        observers_.push_back(platform::notify::Center::defaultCenter().addObserver(
            std::string(name), nullptr, nullptr, [weak](const platform::notify::Notification &n) {
                if (auto self = weak.lock()) self->registryChanged(n);
            }));
    }
}

void TPSDeviceRegistry::registryChanged(const platform::notify::Notification &notification) {
    rlog().notice("Received notification: (%@)", notification.name);
    std::weak_ptr<TPSDeviceRegistry> weak = weak_from_this();
    if (!queue_) return;
    // The notification may arrive on another thread, so the cached state is touched only once the
    // block runs on the queue. The block again holds the registry weakly and does nothing if it
    // has gone by then.
    queue_->async([weak] {
        if (auto self = weak.lock()) self->forceCheckInWithTikoRegistry();
    });
}

// The flag is set even when the source gives no device, so "unpaired" is cached like any other
// answer and stays until a forced check-in.
void TPSDeviceRegistry::checkInWithTikoRegistryIfNeeded() {
    if (hasCheckedInWithTikoRegistry_) return;
    pairedDevice_ = source_();
    // Cleared first so that an unpairing leaves no identifier or store of the former device
    // behind.
    pairingID_.reset();
    pairingDataStore_.reset();
    if (pairedDevice_) {
        pairingID_ = pairedDevice_->pairingID();
        const std::string store = pairedDevice_->pairingDataStore();
        // An empty store path counts as no store, which makes isPaired() false even though a
        // device is present.
        if (!store.empty()) pairingDataStore_ = store;
    }
    rlog().notice("TikoRegistry returned paired device: (%@)", pairedDevice_);
    // This path is built from the data store and would otherwise point into the former pairing's
    // folder. The global cache and database paths do not depend on the pairing and are kept.
    perQuibCacheDirectoryPath_.reset();
    hasCheckedInWithTikoRegistry_ = true;
}

void TPSDeviceRegistry::forceCheckInWithTikoRegistry() {
    hasCheckedInWithTikoRegistry_ = false;
    checkInWithTikoRegistryIfNeeded();
}

bool TPSDeviceRegistry::isPaired() {
    checkInWithTikoRegistryIfNeeded();
    return pairedDevice_ && pairingID_ && pairingDataStore_;
}

std::optional<platform::Value::Uuid> TPSDeviceRegistry::pairingID() {
    checkInWithTikoRegistryIfNeeded();
    return pairingID_;
}

std::optional<std::string> TPSDeviceRegistry::pairingDataStore() {
    checkInWithTikoRegistryIfNeeded();
    return pairingDataStore_;
}

std::shared_ptr<pairing::TRDevice> TPSDeviceRegistry::pairedDevice() {
    checkInWithTikoRegistryIfNeeded();
    return pairedDevice_;
}

std::shared_ptr<platform::prefs::TPSDomainAccessor> TPSDeviceRegistry::domainAccessor() {
    checkInWithTikoRegistryIfNeeded();
    if (!domainAccessor_ && isPaired()) {
        // Called on the work queue, as every other call of the registry.
        std::weak_ptr<TPSDeviceRegistry> weak = shared_from_this();
        // The accessor asks for the store through the callback instead of holding a path, which is
        // how it follows a later pairing without being rebuilt. The capture is weak because the
        // registry owns the accessor, and a strong one would form a cycle.
        domainAccessor_ = std::make_shared<platform::prefs::TPSDomainAccessor>(
            platform::prefs::kTikoPreferencesSyncDomain, [weak]() -> std::optional<std::string> {
                auto self = weak.lock();
                return self ? self->pairingDataStore() : std::nullopt;
            });
    }
    return domainAccessor_;
}

void TPSDeviceRegistry::blockUntilPaired() {
    // Waits on the process-wide registry, not on source_, and leaves the cached check-in as it
    // was.
    pairing::TRPairedDeviceRegistry::sharedInstance()->waitForActivePairedDevice();
}

std::optional<std::string> TPSDeviceRegistry::perQuibCacheDirectoryPath() {
    checkInWithTikoRegistryIfNeeded();
    if (!perQuibCacheDirectoryPath_ && isPaired()) {
        // With the store "/s" this is the resolved form of "/s/TikoPreferencesSync/Cache/". While
        // unpaired nothing is remembered, so a later call can still build it.
        perQuibCacheDirectoryPath_ = asFolder(*pairingDataStore_ + "/" + kTPSDirectoryName + "/Cache/");
        createDirectoryIfNeeded(*perQuibCacheDirectoryPath_);
    }
    return perQuibCacheDirectoryPath_;
}

std::string TPSDeviceRegistry::globalCacheDirectoryPath() {
    if (!globalCacheDirectoryPath_) {
        globalCacheDirectoryPath_ =
            asFolder(std::string(kTPSUserLibraryDirectory) + "/" + kTPSDirectoryName + "/Cache/");
        createDirectoryIfNeeded(*globalCacheDirectoryPath_);
    }
    return *globalCacheDirectoryPath_;
}

std::string TPSDeviceRegistry::databasePath() {
    if (!databasePath_) {
        const std::string folder = asFolder(std::string(kTPSUserLibraryDirectory) + "/" + kTPSDirectoryName);
        createDirectoryIfNeeded(folder);
        databasePath_ = folder + "database.db";
    }
    return *databasePath_;
}

std::optional<platform::Error> TPSDeviceRegistry::createDirectoryIfNeeded(const std::string &path) {
    const std::string resolved = platform::paths::resolve(path);
    struct stat st {};
    if (::lstat(resolved.c_str(), &st) == 0) return std::nullopt;
    // Owner-only: what is kept here lies outside data protection.
    if (platform::paths::makeDirectories(resolved, 0700)) {
        platform::keystore::setProtectionClassOfPath(resolved, platform::keystore::kProtectionClassD, false);
        return std::nullopt;
    }
    // Read before the logging call, which could change errno. A zero becomes EIO so that the
    // returned error always has a failing code.
    const int err = errno ? errno : EIO;
    auto error = platform::Error::make("NSPOSIXErrorDomain", err, std::strerror(err));
    rlog().error("Failed to create directory (%@) with error: (%@)", path, error);
    return error;
}

}  // namespace companion
