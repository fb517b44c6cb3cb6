#pragma once
// ControlManager: the second-generation service's command handler. A
// client's dictionary carries its command under "messageAction"; every reply
// holds "Result". Asset types and identifiers become paths here, so both are
// checked first: an identifier is 40 lowercase hexadecimal digits, a type lies
// under "com.ovrin.FetchAsset." with no "/" and no "..".
//
// What a download client sends that could steer the daemon is checked too:
// an asset's URL must be HTTPS under the type's configured server, without
// "..", and a client's streaming extractor only says that one is wanted: its
// destination (the staging folder) and digests (the stored catalog's) are
// the daemon's. Listing every download, cancelling them, and the coverage
// dump need the configuration entitlement.

#include <memory>
#include <set>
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
    // Empties "/var/FetchAsset/AssetsV2/staging" but for what is named like
    // a task; once the running tasks are known, but for theirs.
    void cleanUpStagingDir();
    void cleanUpStagingDirKeeping(const std::set<std::string> *descriptors);
    static bool isTaskDescriptor(const std::string &name);

    // For the download manager: each ends the job with its result.
    // Writes the catalog (device path) on the metadata queue.
    void writeDictionaryToFileToWith(Value catalog, const std::string &destination, const std::string &descriptor);
    // Moves the staged folder (device path) to N/ID".asset" on the asset queue.
    void moveFileIntoRepoForTypeForAssetCleanUpWith(const std::string &item, const std::string &normalizedType,
                                                    const std::string &assetId, const std::string &cleanUp,
                                                    const std::string &descriptor);

    // The asset's URL from the request's base and relative path, when it
    // lies under the type's server; none otherwise.
    static std::optional<URL> assetURLForRequest(const std::string &assetType, const std::string *base,
                                                 const std::string *relative);
    // "startingRange" and "lengthOfRange": none when absent (either one),
    // false when they are not two decimal numbers that make a range.
    static bool rangeForRequest(const Value &message, std::optional<std::pair<int64_t, int64_t>> *range);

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
    void checkAndInitiateDownloadForUsing(const Value &message, const std::string &clientName,
                                          const std::shared_ptr<platform::ipc::Connection> &connection);
    void cancelDownloadUsing(const Value &message, const std::shared_ptr<platform::ipc::Connection> &connection);
    void listDownloads(const Value &message, const std::shared_ptr<platform::ipc::Connection> &connection);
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
