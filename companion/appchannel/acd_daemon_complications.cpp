// The daemon core's complication user info: stored like any received user
// info and marked as the app's current one.

#include "companion/appchannel/acd_daemon.h"
#include "platform/appconnect/ac_paths.h"
#include "platform/log/log.h"

namespace companion {

using platform::Error;
namespace ac = platform::appconnect;

namespace {
const platform::log::Handle &cplog() {
    static const auto *h = new platform::log::Handle("com.ovrin.appchanneld", "complications");
    return *h;
}
std::string orNull(const std::optional<std::string> &s) { return s.value_or("(null)"); }
// The current-complication file holds one identifier.
constexpr size_t kMaxIdentifierFile = 256;
}  // namespace

std::optional<std::string> AppChannelDaemon::complicationUserInfoPathInDataContainerPairingID(
    const std::optional<std::string> &container, const std::optional<std::string> &pairingID) {
    const auto inbox = ac::ACTransferredUserInfoInboxURLInContainer(container, pairingID);
    if (!inbox) return std::nullopt;
    auto data = ac::ACReadDataAtURL(*inbox + ac::ACComplicationUserInfoIDFileName, kMaxIdentifierFile);
    if (!data) return std::nullopt;
    const std::string identifier(data->begin(), data->end());
    if (!ac::ACIsPlainFileName(identifier)) return std::nullopt;
    const std::string path = *inbox + identifier + "/" + ac::ACUserInfoTransferObjectFileName;
    cplog().debug("loaded complication user info path %s", path);
    return path;
}

bool AppChannelDaemon::storeComplicationUserInfoTransferBundleIDPairingID(
    const ac::ACSessionUserInfoTransfer &transfer, const std::optional<std::string> &bundleID,
    const std::optional<std::string> &pairingID) {
    cplog().debug("userInfoTransfer: %@, bundleID: %s, pairingID: %s", transfer, orNull(bundleID), orNull(pairingID));
    const auto container = dataContainerForBundleID(bundleID);
    const auto inbox = ac::ACTransferredUserInfoInboxURLInContainer(container, pairingID);
    if (!inbox) {
        cplog().error("missing info (data container: %s, pairingID: %s)", orNull(container), orNull(pairingID));
        return false;
    }
    const std::string &identifier = transfer.transferIdentifier();
    const std::string folder = *inbox + identifier + "/";
    Error error;
    if (!ac::ACIsUUIDString(identifier) || !ac::ACCreateDirectoryAtURL(folder, &error)) {
        cplog().error("error creating user info folder in the inbox %s due to %@", folder, error);
        return false;
    }
    auto index = bundleID ? indexManager_->userInfoIndexForBundleIDPairingID(*bundleID, pairingID) : nullptr;
    if (index) index->addContentIdentifier(identifier);
    auto copy = std::make_shared<ac::ACSessionUserInfoTransfer>(transfer);
    auto data = ac::ACArchiveObject(copy, &error);
    const std::string objectFile = folder + ac::ACUserInfoTransferObjectFileName;
    if (!data || !ac::ACWriteDataToURLAtomically(objectFile, *data, &error)) {
        if (index) index->removeContentIdentifier(identifier);
        cplog().error("error moving user info file to inbox %s due to %@", objectFile, error);
        return false;
    }
    // Replaced in one step: a failed write keeps the previous current one.
    const std::string current = *inbox + ac::ACComplicationUserInfoIDFileName;
    if (!ac::ACWriteDataToURLAtomically(current, platform::Bytes(identifier.begin(), identifier.end()), &error)) {
        cplog().error("error writing current complication identifier at %s due to %@", current, error);
        return true;
    }
    cplog().info("persisted complication user info transfer id %s with complication/send ID %s", identifier,
                 orNull(transfer.complicationTransferIdentifier()));
    return true;
}

}  // namespace companion
