#pragma once
// What settingmirrord knows of the current pairing (the paired phone, its
// pairing identifier and data store) and where its own files live. Pairing
// changes are heard from the paired-device registry and handled on the
// server's work queue, where every other call is made too.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/notify/center.h"
#include "platform/pairing/paired_device_registry.h"
#include "platform/prefs/sync_manager.h"
#include "platform/value/error.h"

namespace companion {

inline constexpr const char *kTPSDirectoryName = "TikoPreferencesSync";
inline constexpr const char *kTPSUserLibraryDirectory = "/var/mobile/Library";

class TPSDeviceRegistry : public std::enable_shared_from_this<TPSDeviceRegistry> {
  public:
    // Where the active paired device comes from; the process's paired-device
    // registry unless a test gives another.
    using DeviceSource = std::function<std::shared_ptr<platform::pairing::TRDevice>()>;

    static std::shared_ptr<TPSDeviceRegistry> create(DeviceSource source = {});
    ~TPSDeviceRegistry();

    void startMonitoringPairingEventsWithQueue(std::shared_ptr<platform::dispatch::Queue> queue);
    void checkInWithTikoRegistryIfNeeded();
    void forceCheckInWithTikoRegistry();

    bool isPaired();
    std::optional<platform::Value::Uuid> pairingID();
    std::optional<std::string> pairingDataStore();
    std::shared_ptr<platform::pairing::TRDevice> pairedDevice();
    void blockUntilPaired();
    // The daemon's own domain in the current pairing's store; none until
    // the device is paired, then kept, following later pairings.
    std::shared_ptr<platform::prefs::TPSDomainAccessor> domainAccessor();

    // Paths under the data root, folders ending in "/".
    std::optional<std::string> perQuibCacheDirectoryPath();
    std::string globalCacheDirectoryPath();
    std::string databasePath();

    // Nothing when the folder is there or was made; the error otherwise.
    static std::optional<platform::Error> createDirectoryIfNeeded(const std::string &path);

  private:
    explicit TPSDeviceRegistry(DeviceSource source) : source_(std::move(source)) {}
    void registryChanged(const platform::notify::Notification &notification);

    DeviceSource source_;
    std::shared_ptr<platform::dispatch::Queue> queue_;
    std::vector<platform::notify::Center::Token> observers_;
    bool hasCheckedInWithTikoRegistry_ = false;
    std::shared_ptr<platform::pairing::TRDevice> pairedDevice_;
    std::optional<platform::Value::Uuid> pairingID_;
    std::optional<std::string> pairingDataStore_;
    std::shared_ptr<platform::prefs::TPSDomainAccessor> domainAccessor_;
    std::optional<std::string> perQuibCacheDirectoryPath_, globalCacheDirectoryPath_, databasePath_;
};

}  // namespace companion
