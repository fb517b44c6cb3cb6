#pragma once
// MAAsset: the client side of the second service. An asset object is a
// snapshot of one query-result record; its operations (download, cancel,
// purge, state refresh, local location, progress callbacks) are messages on
// one process-wide connection, answered through callbacks with the service's
// result codes or local ones: 3, 4, 5 and 16 for transport errors; 6, 7 and
// 15 for assets the system image requires, which no message is sent for.
// The synchronous messages (the read extension and the state) wait at most
// kMASyncReplyTimeout, then count as a transport error.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/archivecopier/sz_extractor_object.h"
#include "software/assets/as_support.h"
#include "software/assets/connection_manager.h"

namespace software {

inline constexpr std::chrono::seconds kMASyncReplyTimeout{30};

class MAAsset : public std::enable_shared_from_this<MAAsset> {
  public:
    using ResultCallback = std::function<void(int64_t result)>;
    // (two leading numbers, digest, length of the data range, unarchived size)
    using ExtractorMaker = std::function<std::shared_ptr<platform::archivecopier::QFSZExtractor>(
        int64_t, int64_t, const std::string &, int64_t, int64_t)>;

    static std::shared_ptr<MAAsset> initWithAttributes(const Value &record);
    // Answers 16 when the service cannot be reached.
    static void startCatalogDownloadThen(const std::string &assetType, ResultCallback callback);

    void startDownload(ResultCallback callback);
    void startDownloadWithExtractorCompletion(const ExtractorMaker &maker, ResultCallback callback);
    void commonAssetDownloadThen(std::shared_ptr<platform::archivecopier::QFSZExtractor> extractor,
                                 ResultCallback callback);
    std::shared_ptr<platform::archivecopier::QFSZExtractor> createExtractor() const;
    void purge(ResultCallback callback);
    void cancelDownload(ResultCallback callback);
    bool refreshState();
    void attachProgressCallBack(MAProgressHandler::Callback callback);
    // "/var/FetchAsset/AssetsV2" (or the system image's folder for state 5)
    // + N/ID".asset"/"AssetData", a device path; empty without type or id.
    std::string getLocalUrl();
    URL getLocalFileUrl();
    const Value *assetProperty(std::string_view key) const { return _attributes.get(key); }
    static std::string hashToString(const Bytes &data);
    void logAsset();

    const Value &attributes() const { return _attributes; }
    const std::string &assetType() const { return _assetType; }
    const std::string &assetId() const { return _assetId; }
    int64_t state() const { return _state; }
    std::string taskDescriptor() const { return joinWithDot(normalizeAssetType(_assetType), _assetId); }

  private:
    MAAsset() = default;
    Value _attributes;
    std::string _assetType;
    std::string _assetId;
    int64_t _state = 0;
};

// Process-wide client state, for tests: whether a progress handler is
// registered for the descriptor, the types whose extension was consumed,
// and a fresh start (a new connection, an empty registry and table).
bool _MAHasProgressHandler(const std::string &descriptor);
std::set<std::string> _MAConsumedExtensionTypes();
void _MAResetClientForTesting();
// What the client's connection hands its event handler (for fuzzers).
void _MAHandleClientEvent(const Value &event);

}  // namespace software
