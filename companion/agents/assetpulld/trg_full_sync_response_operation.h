#pragma once
// Serving the phone: one icon of a wrist app (message type 0), the icons of
// every built-in app in a list of variants (a full sync, type 2), and the
// phone's full-sync response stored in the resource cache.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "companion/agents/assetpulld/RPC/proto/trg_pb_messages.h"
#include "platform/relay/rly_types.h"
#include "platform/value/error.h"

namespace companion {

class TRGDaemon;

// An app whose tags hold "hidden" and not "showInDockSettings" stays out of
// a full sync; tags that are no array count as none.
bool TRGShowsInFullSync(const platform::Value *tags);

class TRGFullSyncResponseOperation {
  public:
    using Completion = std::function<void(bool success, const std::optional<platform::Error> &error)>;
    TRGFullSyncResponseOperation(std::shared_ptr<platform::relay::RLYProtobuf> protobuf, Completion completionHandler,
                                 std::weak_ptr<TRGDaemon> daemon);
    void main();
    // The built-in apps that show, in the workspace's order.
    static std::vector<std::string> localFirstPartyBundleIDs();
    // The response for the variants: icons are added while the encoded
    // message stays within what the relay carries; the rest are logged.
    using IconSource = std::function<std::optional<platform::Bytes>(const std::string &bundleID, int32_t variant)>;
    static std::shared_ptr<TRGPBFullSyncResponse> responseForBundleIDsVariants(const std::vector<std::string> &ids,
                                                                             const std::vector<int32_t> &variants,
                                                                             size_t sizeLimit,
                                                                             const IconSource &iconSource);

  private:
    std::shared_ptr<platform::relay::RLYProtobuf> protobuf_;
    Completion completionHandler_;
    std::weak_ptr<TRGDaemon> daemon_;
};

// The icon data of a wrist app in one variant, or nothing.
std::optional<platform::Bytes> TRGIconForBundleIDVariant(const std::string &bundleID, int32_t variant);

}  // namespace companion
