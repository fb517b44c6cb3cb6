#pragma once
// ControlManager: the second-generation service's command handler. A
// client's dictionary carries its command under "messageAction"; every reply
// holds "Result". Asset types and identifiers become paths here, so both are
// checked first: an identifier is 40 lowercase hexadecimal digits, a type lies
// under "com.ovrin.FetchAsset." with no "/" and no "..".
//
// Served so far: the query (1), asset removal (5), the type's read
// extension (7), an asset's state (8), the signed-response server and
// audience settings (9, 10), the coverage dump (12) and a type's catalog
// server (13). The downloads (2 to 4, 6) answer 4 until they are built.

#include <memory>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "software/assets/v2/download_manager.h"

namespace software {

class ControlManager : public std::enable_shared_from_this<ControlManager> {
  public:
    static std::shared_ptr<ControlManager> initWithDownloadManager(std::shared_ptr<DownloadManager> manager);

    // Installs the connection's event handler on queue and activates it.
    void handleClientConnectionOn(const std::shared_ptr<platform::ipc::Connection> &connection,
                                  const std::shared_ptr<platform::dispatch::Queue> &queue);
    // True when it has replied with an entitlement failure.
    bool checkEntitlementAndRespondIfErrorUsingForWith(const std::shared_ptr<platform::ipc::Connection> &connection,
                                                       const Value &message, const std::string *assetType,
                                                       uint64_t command);
    // Empties "/var/FetchAsset/AssetsV2/staging".
    void cleanUpStagingDir();

    // The type's folder under "/var/FetchAsset/AssetsV2" (a device path), or
    // empty when the type cannot name one.
    static std::string typeDirectory(const std::string &assetType);
    static bool isAssetIdentifier(const std::string &assetId);

    std::shared_ptr<DownloadManager> downloadManager() const { return _downloadManager.lock(); }
    const std::shared_ptr<platform::dispatch::Queue> &metaDataQueue() const { return _metaDataQueue; }
    const std::shared_ptr<platform::dispatch::Queue> &assetQueue() const { return _assetQueue; }

  private:
    ControlManager() = default;
    void dispatch(const std::shared_ptr<platform::ipc::Connection> &connection, const Value &message);
    void removeAssetDirUsing(const Value &message, const std::shared_ptr<platform::ipc::Connection> &connection);
    void getStateOfAssetIncoming(const Value &message, const std::shared_ptr<platform::ipc::Connection> &connection);
    void setPreferenceValueAndPreferenceUsingAnd(const std::string &key, const Value *value,
                                                 const std::shared_ptr<platform::ipc::Connection> &connection,
                                                 const Value &message);

    std::weak_ptr<DownloadManager> _downloadManager;
    std::shared_ptr<platform::dispatch::Queue> _metaDataQueue;
    std::shared_ptr<platform::dispatch::Queue> _assetQueue;
};

}  // namespace software
