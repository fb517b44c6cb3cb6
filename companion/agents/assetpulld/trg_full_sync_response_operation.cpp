/*
 * Answers the phone's request for a full sync. The operation picks the system applications that
 * may be shown, renders each in the requested variants, and packs the icons into one response
 * until the relay's payload limit is reached. The daemon then sends that response and takes over
 * the completion handler. The renderer for a single app is also used by the daemon for single icon
 * requests.
 */
#include "companion/agents/assetpulld/trg_full_sync_response_operation.h"

#include <algorithm>

#include "companion/agents/assetpulld/trg_daemon.h"
#include "companion/agents/assetpulld/trg_logging.h"
#include "platform/appregistry/app_registry.h"
#include "platform/bundle/bundle.h"
#include "platform/paths/paths.h"
#include "platform/relay/relay_constants.h"
#include "platform/resources/icon_renderer.h"

namespace companion {

using platform::Bytes;
using platform::Value;

namespace {

// Gives nothing when the record has no folder or the bundle cannot be opened; the caller then
// treats the app as having no tags.
std::optional<Value> infoDictionary(const platform::appregistry::ApplicationRecord &record) {
    if (record.bundleFolder.empty()) return std::nullopt;
    auto b = platform::bundle::Bundle::bundleWithPathUncached(platform::paths::resolve(record.bundleFolder));
    if (!b) return std::nullopt;
    return b->infoDictionary();
}

// What one more icon adds to the encoded response: its key, length and body.
size_t encodedShare(const TRGPBIcon &icon) {
    // The cast selects the encoded message; data() on the icon type itself would give just the
    // image bytes, without the identifier and variant. The icon is encoded here purely to measure
    // it.
    const size_t body = static_cast<const platform::protobuf::Message &>(icon).data().size();
    size_t lengthBytes = 1;
    // The length is a protobuf varint with seven bits to a byte. A body of 127 needs one length
    // byte and a share of 129 in total; a body of 200 needs two and a share of 203.
    for (size_t n = body; n >= 0x80; n >>= 7) ++lengthBytes;
    return 1 + lengthBytes + body;
}

}  // namespace

// An app is shown unless it is tagged "hidden", and "showInDockSettings" overrides that:
// ["hidden"] is left out, while ["hidden", "showInDockSettings"] stays in. Missing tags, or tags
// that are not an array, also mean shown.
bool TRGShowsInFullSync(const Value *tags) {
    if (!tags || !tags->asArray()) return true;
    bool hidden = false, dock = false;
    for (const auto &t : *tags->asArray()) {
        if (!t.asString()) continue;
        hidden = hidden || *t.asString() == "hidden";
        dock = dock || *t.asString() == "showInDockSettings";
    }
    return !hidden || dock;
}

// Renders from the app installed on this device. The result is empty if the app is not registered
// or has no folder.
std::optional<Bytes> TRGIconForBundleIDVariant(const std::string &bundleID, int32_t variant) {
    auto record = platform::appregistry::applicationForBundleID(bundleID);
    if (!record || record->bundleFolder.empty()) return std::nullopt;
    return platform::resources::renderIcon(platform::paths::resolve(record->bundleFolder), variant);
}

TRGFullSyncResponseOperation::TRGFullSyncResponseOperation(std::shared_ptr<platform::relay::RLYProtobuf> protobuf,
                                                           Completion completionHandler, std::weak_ptr<TRGDaemon> daemon)
    : protobuf_(std::move(protobuf)), completionHandler_(std::move(completionHandler)), daemon_(std::move(daemon)) {}

std::vector<std::string> TRGFullSyncResponseOperation::localFirstPartyBundleIDs() {
    std::vector<std::string> ids;
    for (const auto &record : platform::appregistry::enumerateBundlesOfType(platform::appregistry::kBundleTypeInstalled)) {
        // The built-in apps are the system's own.
        if (!record.isApplication() || record.bundleType != platform::appregistry::kBundleTypeSystem) continue;
        trg_log().info("Found application %s", record.bundleID);
        auto info = infoDictionary(record);
        // Points into info, which must therefore stay alive until the tags have been tested.
        const Value *tags = info ? info->get("HDAppTags") : nullptr;
        trg_log().info("info %@", tags ? *tags : Value());
        if (!TRGShowsInFullSync(tags)) continue;
        ids.push_back(record.bundleID);
    }
    trg_log().info("localFirstPartyBundleIDs = %ld %@", long(ids.size()), Value([&] {
                       Value::Array a;
                       for (const auto &id : ids) a.emplace_back(id);
                       return a;
                   }()));
    return ids;
}

// Fills the response in the order of ids, then variants, so a full response holds the earliest
// icons. The icon source is a parameter, which keeps the packing independent of the renderer.
std::shared_ptr<TRGPBFullSyncResponse> TRGFullSyncResponseOperation::responseForBundleIDsVariants(
    const std::vector<std::string> &ids, const std::vector<int32_t> &variants, size_t sizeLimit,
    const IconSource &iconSource) {
    auto response = std::make_shared<TRGPBFullSyncResponse>();
    size_t size = 0, leftOut = 0;
    bool full = false;
    for (const auto &id : ids) {
        trg_log().info("---- retrieving icons for %s", id);
        for (size_t i = 0; i < variants.size(); ++i) {
            // The loops keep running only to count what is left out, and nothing more is rendered.
            // The count covers combinations that might have had no icon.
            if (full) {
                ++leftOut;
                continue;
            }
            auto data = iconSource(id, variants[i]);
            // A missing variant does not end the app's turn; its other variants are still tried.
            if (!data) {
                trg_log().error("Could NOT retrieve variant[%ld]=%d for %s", long(i), variants[i], id);
                continue;
            }
            auto icon = std::make_shared<TRGPBIcon>();
            icon->setBundleID(id);
            icon->setIconVariant(variants[i]);
            icon->setData(std::move(*data));
            const size_t share = encodedShare(*icon);
            // An exact fit is accepted: with 900 used and a limit of 1000, a share of 100 goes in
            // and 101 does not. The first icon that does not fit closes the response, even if a
            // smaller one later would have fitted.
            if (size + share > sizeLimit) {
                // One message carries the whole sync: past the relay's limit nothing would go.
                full = true;
                ++leftOut;
                trg_log().error("full sync response full at %ld icons; leaving out %s variant %d and what follows",
                                long(response->iconsCount()), id, variants[i]);
                continue;
            }
            size += share;
            trg_log().info("retrieved variant[%ld]=%d for %s, data.length = %ld", long(i), variants[i], id,
                           long(icon->data().size()));
            response->addIcons(std::move(icon));
        }
    }
    if (leftOut) trg_log().error("full sync response left out %ld icons", long(leftOut));
    return response;
}

void TRGFullSyncResponseOperation::main() {
    auto request = protobuf_ ? platform::protobuf::Message::createWithData<TRGPBFullSyncRequest>(protobuf_->data())
                             : nullptr;
    // An unreadable request counts as one with no variants. The response is then empty but is
    // still sent, so the phone gets an answer.
    const std::vector<int32_t> variants = request ? request->iconVariants() : std::vector<int32_t>{};
    const auto ids = localFirstPartyBundleIDs();
    trg_log().notice("received request for full sync for %ld first party bundles %ld icon variants", long(ids.size()),
                     long(variants.size()));
    auto response = responseForBundleIDsVariants(ids, variants, platform::relay::kRLYMaxPayloadSize,
                                                 TRGIconForBundleIDVariant);
    trg_log().notice("icons retrieved, sending response");
    // Locked only after the rendering, so a long sync does not keep the daemon alive.
    auto daemon = daemon_.lock();
    if (!daemon) {
        // Without a daemon nothing can be sent, so the failure is reported here, with no error
        // attached. On the other path the daemon's send method calls the handler, so it runs once
        // either way.
        if (completionHandler_) completionHandler_(false, std::nullopt);
        return;
    }
    daemon->sendFullSyncResponseForProtobufCompletionHandler(*response, protobuf_, completionHandler_);
}

}  // namespace companion
