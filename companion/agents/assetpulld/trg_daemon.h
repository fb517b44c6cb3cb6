#pragma once
// assetpulld: app icons the wrist does not hold itself. Local clients ask
// over "com.ovrin.tiko.tikoassetpull" for the icon of an app in one icon
// variant; the answer comes from the resource cache of the current pairing,
// or from the phone over the relay, and is then cached.
//
// The service's one operation, as a dictionary:
//   {"op": kTRGGetIconOperation, "bundleID": s, "iconVariant": n, "timeout": seconds}
// answered with {"icon": data}, or {} when there is none. Every call gets
// exactly one reply.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "companion/agents/assetpulld/trg_resource_request.h"
#include "platform/cachedelete/cache_delete.h"
#include "platform/dispatch/operation_queue.h"
#include "platform/ipc/connection.h"
#include "platform/launch/check_in.h"
#include "platform/pairing/paired_device_registry.h"
#include "platform/relay/rly_service.h"

namespace companion {

inline constexpr const char *kTRGRelayServiceName = "com.ovrin.private.fusel.assetpull";
inline constexpr const char *kTRGServiceName = "com.ovrin.tiko.tikoassetpull";
// Clients hold it as true.
inline constexpr const char *kTRGEntitlement = "com.ovrin.tiko.tikoassetpull";
inline constexpr const char *kTRGCacheDeleteName = "com.ovrin.mobile.cache_delete_tiko_asset_pull";
inline constexpr const char *kTRGGetIconOperation = "nbxGetIconForBundleID:iconVariant:withTimeout:";
inline constexpr const char *kTRGBundleIDKey = "bundleID";
inline constexpr const char *kTRGIconVariantKey = "iconVariant";
inline constexpr const char *kTRGTimeoutKey = "timeout";
inline constexpr const char *kTRGIconKey = "icon";

// A client's icon request as the service reads it; nothing for another
// operation or a malformed one (answered with an empty reply).
struct TRGIconQuery {
    std::string bundleID;
    int32_t variant = 0;
    double timeout = 0;
};
std::optional<TRGIconQuery> TRGIconQueryFromMessage(const platform::Value &message);

// One accepted client.
class TikoAssetPullTikoAgent {
  public:
    explicit TikoAssetPullTikoAgent(const std::shared_ptr<platform::ipc::Connection> &connection)
        : connection_(connection) {}
    std::shared_ptr<platform::ipc::Connection> connection() const { return connection_.lock(); }

  private:
    std::weak_ptr<platform::ipc::Connection> connection_;
};

class TRGDaemon : public TRGResourceRequestProtocol,
                  public platform::relay::RLYServiceDelegate,
                  public std::enable_shared_from_this<TRGDaemon> {
  public:
    using Reply = std::function<void(const std::optional<platform::Bytes> &icon)>;

    // Null, with error, when the relay service or the IPC service cannot be had.
    static std::shared_ptr<TRGDaemon> create(platform::Error *error = nullptr);
    ~TRGDaemon() override;

    void nbxGetIconForBundleIDIconVariantWithTimeoutReply(const std::string &bundleID, int32_t variant, double timeout,
                                                          Reply reply);
    void handleResourceResponse(const std::shared_ptr<platform::relay::RLYProtobuf> &envelope);
    void purgeCache();

    // The phone's requests and full-sync responses; run on the main queue and only queue work.
    void handleResourceRequest(const std::shared_ptr<platform::relay::RLYProtobuf> &envelope);
    void handleFullSyncRequest(const std::shared_ptr<platform::relay::RLYProtobuf> &envelope);
    void handleFullSyncResponse(const std::shared_ptr<platform::relay::RLYProtobuf> &envelope);
    using SendCompletion = std::function<void(bool success, const std::optional<platform::Error> &error)>;
    std::optional<std::string> sendProtobufResponseTypePriorityRlyRequestCompletionHandlerWithTimeout(
        const platform::protobuf::Message &message, uint16_t type, int64_t priority,
        const std::shared_ptr<platform::relay::RLYProtobuf> &rlyRequest, SendCompletion completionHandler,
        double timeout);
    void sendFullSyncResponseForProtobufCompletionHandler(const TRGPBFullSyncResponse &response,
                                                         const std::shared_ptr<platform::relay::RLYProtobuf> &protobuf,
                                                         SendCompletion completionHandler);
    // The first of the relay's devices that is the default paired device.
    std::shared_ptr<platform::relay::RLYDevice> defaultPairedDevice() const;

    std::optional<std::string> sendProtobufRequestTypePriorityExpectsResponseRequestHandlerErrorHandlerWithTimeout(
        const platform::protobuf::Message &message, uint16_t type, int64_t priority, bool expectsResponse,
        RequestHandler requestHandler, ErrorHandler errorHandler, double timeout) override;

    void serviceAccountIdentifierDidSendWithSuccessError(const Service &service, const Account &account,
                                                         const std::string &identifier, bool success,
                                                         const std::optional<platform::Error> &error) override;

    const TRGResourceRequestDictionary &requestDictionary() const { return requestDictionary_; }

    struct Private {};
    explicit TRGDaemon(Private);

  private:
    bool init(platform::Error *error);
    bool listenerShouldAcceptNewConnection(const std::shared_ptr<platform::ipc::Connection> &connection);
    void handleClientMessage(const std::shared_ptr<platform::ipc::Connection> &connection, const platform::Value &message);
    std::string pairingStorePath() const;

    std::shared_ptr<platform::relay::RLYService> rlyService_;
    std::mutex clientsMutex_;
    std::vector<TikoAssetPullTikoAgent> nbxClients_;
    std::shared_ptr<platform::launch::ServiceListener> nbxListener_;
    TRGResourceRequestDictionary requestDictionary_;
    std::shared_ptr<platform::cachedelete::Registration> cacheDelete_;
    std::shared_ptr<platform::pairing::TRPairedDeviceRegistry> registry_;
    // The serving work, at most 5 operations at once.
    // Serving work, five at once; those waiting hold no worker thread.
    std::shared_ptr<platform::dispatch::OperationQueue> operationQueue_;
};

}  // namespace companion
