// The daemon core's complication user info: stored like any received user
// info and marked as the app's current one.

#include "companion/appchannel/acd_container_folder.h"
#include "companion/appchannel/acd_daemon.h"
#include "platform/appconnect/ac_constants.h"
#include "platform/appconnect/ac_paths.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/lifecycle.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"
#include "platform/paths/paths.h"
#include "platform/relay/relay_constants.h"
#include "platform/relay/rly_types.h"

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
    auto folder = ACDContainerFolder::open(*container, *inbox, false);
    if (!folder) return std::nullopt;
    auto data = ac::ACReadDataAtURL(folder->descriptorPath(ac::ACComplicationUserInfoIDFileName), kMaxIdentifierFile);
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
    auto inboxFolder = ACDContainerFolder::open(*container, *inbox, true, &error);
    std::optional<ACDContainerFolder> item;
    if (inboxFolder && ac::ACIsUUIDString(identifier)) item = inboxFolder->folder(identifier, true, &error);
    if (!item) {
        cplog().error("error creating user info folder in the inbox %s due to %@", folder, error);
        return false;
    }
    auto index = bundleID ? indexManager_->userInfoIndexForBundleIDPairingID(*bundleID, pairingID) : nullptr;
    if (index && !index->addContentIdentifier(identifier)) {
        cplog().error("error adding user info %s to the user info index", identifier);
        return false;
    }
    auto copy = std::make_shared<ac::ACSessionUserInfoTransfer>(transfer);
    auto data = ac::ACArchiveObject(copy, &error);
    const std::string objectFile = folder + ac::ACUserInfoTransferObjectFileName;
    if (!data ||
        !ac::ACWriteDataToURLAtomically(item->descriptorPath(ac::ACUserInfoTransferObjectFileName), *data, &error)) {
        if (index) index->removeContentIdentifier(identifier);
        cplog().error("error moving user info file to inbox %s due to %@", objectFile, error);
        return false;
    }
    // Replaced in one step: a failed write keeps the previous current one.
    const std::string current = *inbox + ac::ACComplicationUserInfoIDFileName;
    if (!ac::ACWriteDataToURLAtomically(inboxFolder->descriptorPath(ac::ACComplicationUserInfoIDFileName),
                                        platform::Bytes(identifier.begin(), identifier.end()), &error)) {
        cplog().error("error writing current complication identifier at %s due to %@", current, error);
        return true;
    }
    cplog().info("persisted complication user info transfer id %s with complication/send ID %s", identifier,
                 orNull(transfer.complicationTransferIdentifier()));
    return true;
}

}  // namespace companion

namespace companion {

using platform::Value;
namespace relay = platform::relay;

void AppChannelDaemon::handleIncomingUserInfoTransferProtoCommunicationIDPairingIDSendID(
    const ac::ACDProtoUserInfoTransfer &message, const std::string &communicationID,
    const std::optional<std::string> &pairingID, const std::string &sendID) {
    const std::string transferID = message.transferIdentifier.value_or("");
    cplog().debug("communicationID: %s, pairingID: %s, sendID: %s, userInfoID: %s", communicationID, orNull(pairingID),
                  sendID, transferID);
    ac::ACSessionUserInfoTransfer transfer(transferID, sendID, true);
    Error error;
    if (!transfer.updateUserInfoData(message.clientData.value_or(platform::Bytes{}), &error))
        cplog().error("error setting user info data. error: %@", error);
    storeComplicationUserInfoTransferBundleIDPairingID(transfer, bundleIDForCommunicationID(communicationID), pairingID);
    if (auto client = clientForCommunicationID(communicationID)) client->handleIncomingUserInfoWithPairingID(pairingID);
    handleComplicationPingForCommunicationIdentifier(communicationID);
}

void AppChannelDaemon::handleComplicationPingForCommunicationIdentifier(const std::string &communicationID) {
    cplog().debug("for %s", communicationID);
    const auto bundleID = bundleIDForCommunicationID(communicationID);
    if (!bundleID) {
        // Nothing to ping, and the pending set holds bundle identifiers only.
        cplog().error("no wrist app for %s; dropping its complication ping", communicationID);
        return;
    }
    if (privateClient_) return privateClient_->handlePingForExtensionBundleID(*bundleID);
    cplog().debug("no private clients connected. Notifying anyone listening to reconnect");
    pendingPingsForExtensionBundleIDs_.insert(*bundleID);
    platform::notify::post(ac::ACPrivateServiceShouldConnectNotification);
}

void AppChannelDaemon::dequeuePendingComplicationPings() {
    cplog().debug("%s", "dequeuePendingComplicationPings");
    if (privateClient_)
        for (const auto &b : pendingPingsForExtensionBundleIDs_) privateClient_->handlePingForExtensionBundleID(b);
    pendingPingsForExtensionBundleIDs_.clear();
}

void AppChannelDaemon::handlePairedSyncComplicationsStartedWithIdentifier(const std::string &identifier) {
    cplog().debug("%s", identifier);
    if (privateClient_) {
        forgetClientConnectTimer();
        pendingPairedSyncComplicationsStartedIdentifier_.reset();
        std::weak_ptr<AppChannelDaemon> weak = weak_from_this();
        privateClient_->handlePairedSyncComplicationsStartedWithCompletionHandler(
            [weak, identifier](const std::optional<Error> &error) {
                platform::dispatch::Queue::main()->async([weak, identifier, error] {
                    auto self = weak.lock();
                    if (!self) return;
                    if (error) cplog().error("%s error: %@", identifier, *error);
                    else cplog().debug("%s", identifier);
                    self->sendPairedSyncForComplicationsStartedAckWithIdentifierSuccess(identifier, !error);
                });
            });
        return;
    }
    pendingPairedSyncComplicationsStartedIdentifier_ = identifier;
    if (!privateClientConnectTimer_) {
        privateClientConnectTransaction_ = std::make_shared<platform::ipc::Transaction>();
        cplog().debug("no private clients connected. Notifying anyone listening to reconnect, and giving them 30 "
                      "seconds to connect");
        std::weak_ptr<AppChannelDaemon> weak = weak_from_this();
        privateClientConnectTimer_ = platform::dispatch::TimerSource::create(platform::dispatch::Queue::main(), [weak] {
            if (auto self = weak.lock()) self->privateClientConnectTimerFired();
        });
        privateClientConnectTimer_->schedule(options_.privateClientConnectWait, options_.privateClientConnectWait,
                                             options_.privateClientConnectWait / 4);
        privateClientConnectTimer_->resume();
    }
    platform::notify::post(ac::ACPrivateServiceShouldConnectNotification);
}

void AppChannelDaemon::forgetClientConnectTimer() {
    if (privateClientConnectTimer_) {
        privateClientConnectTimer_->cancel();
        privateClientConnectTimer_.reset();
    }
    privateClientConnectTransaction_.reset();
}

void AppChannelDaemon::privateClientConnectTimerFired() {
    cplog().error("%s", "privateClientConnectTimerFired");
    if (pendingPairedSyncComplicationsStartedIdentifier_) {
        const std::string id = *pendingPairedSyncComplicationsStartedIdentifier_;
        pendingPairedSyncComplicationsStartedIdentifier_.reset();
        sendPairedSyncForComplicationsStartedAckWithIdentifierSuccess(id, false);
    }
    forgetClientConnectTimer();
}

void AppChannelDaemon::sendPairedSyncForComplicationsStartedAckWithIdentifierSuccess(const std::string &identifier,
                                                                                    bool success) {
    if (!monitor_->appChannelServiceAvailable()) return;
    ACDProtoPairedSyncComplicationsStartedAck m;
    m.setVersion(1);
    m.setSuccess(success);
    std::string sendID;
    Error error;
    if (sendProtobuf(insecureRLYService_, m, ACDPayloadSendTypePairedSyncComplicationsStartedAck,
                     relay::RLYMessagePriorityHigh,
                     {{relay::RLYSendMessageOptionQueueOneIdentifierKey, Value("ACDProtoPairedSyncComplicationsStartedAck")},
                      {relay::RLYSendMessageOptionPeerResponseIdentifierKey, Value(identifier)}},
                     &sendID, &error))
        cplog().debug("%s, success: %s, sendIdentifier: %s", identifier, success ? "YES" : "NO", sendID);
    else cplog().error("%s error: %@", identifier, error);
}

void AppChannelDaemon::injectIncomingProtobufSubServiceResponseIdentifier(uint16_t type, const platform::Bytes &data,
                                                                         const std::string &subService,
                                                                         const std::string &responseIdentifier) {
    // As from the phone: the default paired device's pairing, the response
    // identifier the phone would have given. Nothing to acknowledge.
    auto context = relay::RLYMessageContext::createWithDictionary(
        Value(Value::Dictionary{{"serviceIdentifier", Value(subService)},
                                {"outgoingResponseIdentifier", Value(responseIdentifier)}}));
    dispatchIncomingProtobuf(type, data, subService, monitor_->pairingID(), context);
}

void AppChannelDaemon::injectIncomingResourceMetadataSubServiceResponseIdentifier(const std::string &path,
                                                                                 const Value &metadata,
                                                                                 const std::string &subService,
                                                                                 const std::string &responseIdentifier) {
    dispatchIncomingResource(path, metadata, subService, monitor_->pairingID(), responseIdentifier);
}

std::string AppChannelDaemon::privateInjectionFolder() {
    return platform::paths::resolve("/var/db/appchanneld/injected/");
}

}  // namespace companion
