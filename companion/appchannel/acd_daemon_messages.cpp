// The daemon core's relay traffic: app messages and replies out, delivery
// reports back to their handlers, and the dispatch of what the phone sends.

#include "companion/appchannel/acd_daemon.h"

#include "platform/appconnect/ac_constants.h"
#include "platform/appconnect/ac_paths.h"
#include "platform/base/format.h"
#include "platform/log/log.h"
#include "platform/relay/relay_constants.h"

namespace companion {

using platform::Error;
using platform::Value;
namespace ac = platform::appconnect;
namespace relay = platform::relay;

namespace {

const platform::log::Handle &mlog() {
    static const auto *h = new platform::log::Handle("com.ovrin.appchanneld", "messages");
    return *h;
}

constexpr int64_t kMessageTimeoutSeconds = 15;

}  // namespace

void AppChannelDaemon::pairenIdentifiersForCompanionAppIDWithCompletionHandler(
    const std::string &communicationID, const std::function<void(const std::optional<std::set<std::string>> &)> &handler) {
    std::optional<std::string> app;
    monitor_->zidizAppBundleIDForCompanionAppBundleIDWithCompletionHandler(
        communicationID, [&](const std::optional<std::string> &found) { app = found; });
    if (!app) {
        mlog().error("error getting zidiz app bundle ID");
        return handler(std::nullopt);
    }
    std::set<std::string> ids{communicationID, *app};
    if (auto ext = monitor_->extensionBundleIDForCompanionAppID(communicationID)) ids.insert(*ext);
    else mlog().error("could not add extension bundle ID to pairen identifers for %s", communicationID);
    Value::Array gathered;
    for (auto &s : ids) gathered.emplace_back(s);
    mlog().debug("gathered pairen identifiers %@", Value(gathered));
    handler(ids);
}

void AppChannelDaemon::sendMessageWithIdentifierIsResponseClientIDClientPairingIDErrorHandler(
    const ACDProtoMessage &message, const std::string &identifier, bool isResponse, const std::string &clientID,
    const std::optional<std::string> &clientPairingID, ACDErrorHandler handler) {
    if (auto e = errorIfPreconditionsNotSatisfiedWithClientPairingID(clientPairingID)) return handler(e);
    mlog().debug("identifier: %s, isResponse: %s, clientID: %s, clientPairingID: %s", identifier,
                isResponse ? "YES" : "NO", clientID, clientPairingID.value_or("(null)"));
    if (firstUnlockManager_) firstUnlockManager_->requestFirstUnlockStateIfNeccessary();
    // The identifier ties a reply to its request on the phone; one that is
    // no UUID would reach the peer as something else.
    auto uuid = dataFromUUIDString(identifier);
    if (!uuid) {
        mlog().error("message identifier %s is not a UUID", identifier);
        return handler(ac::acErrorWithCode(ac::ACErrorGeneric));
    }
    std::optional<std::set<std::string>> pairen;
    pairenIdentifiersForCompanionAppIDWithCompletionHandler(clientID,
                                                            [&](const std::optional<std::set<std::string>> &s) { pairen = s; });
    if (!pairen) {
        mlog().error("error getting pairen identifiers");
        return handler(ac::acErrorWithCode(ac::ACErrorGeneric));
    }
    Value::Array ids;
    for (auto &s : *pairen) ids.emplace_back(s);
    Value::Dictionary options{{relay::RLYSendMessageOptionPairenIdentifiersOverrideKey, Value(ids)},
                              {relay::RLYSendMessageOptionTimeoutKey, Value(kMessageTimeoutSeconds)},
                              {relay::RLYSendMessageOptionSubServiceKey, Value(clientID)}};
    if (isResponse) {
        options[relay::RLYSendMessageOptionPeerResponseIdentifierKey] = Value(identifier);
    } else {
        options[relay::RLYSendMessageOptionExpectsPeerResponseKey] = Value(true);
        options[relay::RLYSendMessageOptionUUIDKey] = Value(*uuid);
    }
    std::string sendID;
    Error error;
    if (!sendProtobuf(rlyService_, message, isResponse ? ACDPayloadSendTypeResponse : ACDPayloadSendTypeRequest,
                      relay::RLYMessagePriorityHigh, options, &sendID, &error)) {
        mlog().error("error: %@", error);
        return handler(ACErrorForRLYError(error));
    }
    mlog().debug("%s", sendID);
    // A report that never comes must not hold the handler and the app's
    // window slot for ever.
    const auto wait = std::chrono::seconds(kMessageTimeoutSeconds) + options_.sendReportMargin;
    sendIdentifierToHandler_.add(sendID, clientID, handler, ACDPendingSends::Clock::now() + wait);
    std::weak_ptr<AppChannelDaemon> weak = weak_from_this();
    platform::dispatch::Queue::main()->after(wait, [weak] {
        auto self = weak.lock();
        if (!self) return;
        if (size_t n = self->sendIdentifierToHandler_.expire(ACDPendingSends::Clock::now()))
            mlog().error("no delivery report for %zu sends; timed out", n);
    });
}

void AppChannelDaemon::cancelSendWithIdentifierForClientID(const std::string &identifier, const std::string &clientID) {
    // An app cancels only its own sends, messages and transfers alike.
    auto id = sendIdentifierToHandler_.ownedSendID(identifier, clientID);
    if (!id) {
        mlog().error("error cancelling send %s: not a send of %s", identifier, clientID);
        return;
    }
    cancelSendWithIdentifier(*id);
}

void AppChannelDaemon::cancelSendWithIdentifier(const std::string &identifier) {
    Error error;
    const bool taken = options_.cancelHook ? options_.cancelHook(identifier)
                                           : rlyService_ && rlyService_->cancelIdentifierError(identifier, &error);
    if (taken) mlog().debug("%s", identifier);
    else mlog().error("error cancelling send %s", identifier);
}

void AppChannelDaemon::handleIncomingRequestWithCommunicationIDIsInUse(
    const std::shared_ptr<ac::ACMessageRequest> &request, const std::string &communicationID, bool) {
    auto client = clientForCommunicationID(communicationID);
    mlog().debug("request: %@, communicationID: %s, client: %s", *request, communicationID,
                client ? client->description() : std::string("(null)"));
    if (client && client->connection()) return client->handleRequest(request);
    mlog().debug("received %@ without an active zidiz app", *request);
    ACDProtoMessageResponse reply;
    reply.setVersion(1);
    reply.setDictionaryMessage(request->isDictionaryMessage());
    reply.setErrorCode(ac::ACErrorNotReachable);
    const std::string id = request->identifier();
    sendMessageWithIdentifierIsResponseClientIDClientPairingIDErrorHandler(
        reply, id, true, communicationID, request->pairingID(), [id](const std::optional<Error> &error) {
            if (error) mlog().error("failed to send 'not reachable' response error for message request %s", id);
            else mlog().debug("completed");
        });
}

void AppChannelDaemon::serviceAccountIncomingUnhandledProtobufFromIDContext(
    const Service &service, const Account &, const std::shared_ptr<relay::RLYProtobuf> &protobuf,
    const std::string &fromID, const Context &context) {
    if (!protobuf || !service) return;
    const std::string communicationID = context ? context->serviceIdentifier() : std::string();
    std::optional<std::string> pairingID;
    if (auto device = service->deviceForFromID(fromID)) pairingID = pairingIDForRLYUniqueDeviceID(device->uniqueIDOverride());
    dispatchIncomingProtobuf(protobuf->type(), protobuf->data(), communicationID, pairingID, context);
    if (context) service->sendAckForMessageWithContext(context);
}

void AppChannelDaemon::dispatchIncomingProtobuf(uint16_t type, const platform::Bytes &data,
                                                const std::string &communicationID,
                                                const std::optional<std::string> &pairingID, const Context &context) {
    mlog().debug("communicationID: %s, ACDPayloadSendType: %s (%d), protobufSize: %ld", communicationID,
                descriptionFromPayloadSendType(type), type, static_cast<long>(data.size()));
    const std::string outgoing = context ? context->outgoingResponseIdentifier() : std::string();
    switch (type) {
        case ACDPayloadSendTypeRequest: {
            ACDProtoMessageRequest m;
            // A payload that does not decode would reach the app as an empty
            // message: it is logged, acknowledged and dropped.
            if (!m.readFromData(data)) {
                mlog().error("dropping undecodable %s from %s", descriptionFromPayloadSendType(type), communicationID);
                break;
            }
            auto request = std::make_shared<ac::ACMessageRequest>(pairingID, outgoing,
                                                                  m.clientData().value_or(platform::Bytes{}),
                                                                  m.dictionaryMessage(), m.expectsResponse());
            handleIncomingRequestWithCommunicationIDIsInUse(request, communicationID, m.hasIsInUse() ? m.isInUse() : true);
            break;
        }
        case ACDPayloadSendTypeResponse: {
            ACDProtoMessageResponse m;
            if (!m.readFromData(data)) {
                mlog().error("dropping undecodable %s from %s", descriptionFromPayloadSendType(type), communicationID);
                break;
            }
            auto response = std::make_shared<ac::ACMessageResponse>(
                pairingID, context ? context->incomingResponseIdentifier() : std::string(),
                m.clientData().value_or(platform::Bytes{}), m.dictionaryMessage());
            if (m.errorCode() != 0) response->setError(ac::acErrorFromReceivedCode(m.errorCode()));
            if (auto client = clientForCommunicationID(communicationID)) client->handleResponse(response);
            break;
        }
        case ACDPayloadSendTypeApplicationContext:
            handleIncomingApplicationContext(data, communicationID, pairingID);
            break;
        case ACDPayloadSendTypeDaemonStarted:
            mlog().debug("%s", "handleCounterpartDaemonDidStart");
            sendDaemonClientsInformation();
            break;
        case ACDPayloadSendTypeDaemonsClientsInformation: {
            ACDProtoDaemonClientsInformation m;
            m.readFromData(data);
            mlog().error("handleDaemonClientsInformation: called on Corvel");
            break;
        }
        case ACDPayloadSendTypePairedSyncComplicationsStartedAck: {
            ACDProtoPairedSyncComplicationsStartedAck m;
            m.readFromData(data);
            mlog().error("handlePairedSyncComplicationsStartedAck:identifier: called on Corvel");
            break;
        }
        case ACDPayloadSendTypeFirstUnlockState:
            if (firstUnlockManager_) firstUnlockManager_->handleFirstUnlockState(data);
            break;
        case ACDPayloadSendTypeFirstUnlockRequest:
            if (firstUnlockManager_) firstUnlockManager_->handleFirstUnlockRequest(data);
            break;
        case ACDPayloadSendTypeFirstUnlockAck:
            if (firstUnlockManager_) firstUnlockManager_->handleFirstUnlockAck(data);
            break;
        case ACDPayloadSendTypeUserInfoComplication: {
            ac::ACDProtoUserInfoTransfer m;
            // The transfer identifier names a folder in the app's container.
            if (!m.readFromData(data) || !m.transferIdentifier || !ac::ACIsUUIDString(*m.transferIdentifier)) {
                mlog().error("dropping %s from %s without a transfer identifier", descriptionFromPayloadSendType(type),
                             communicationID);
                break;
            }
            handleIncomingUserInfoTransferProtoCommunicationIDPairingIDSendID(m, communicationID, pairingID, outgoing);
            break;
        }
        case ACDPayloadSendTypePairedSyncComplicationsStarted:
            handlePairedSyncComplicationsStartedWithIdentifier(outgoing);
            break;
        default: mlog().error("incomingUnhandledProtobuf unknown type %d", type);
    }
}

void AppChannelDaemon::serviceAccountIncomingResourceAtURLMetadataFromIDContext(const Service &service, const Account &,
                                                                                const std::string &path,
                                                                                const Value &metadata,
                                                                                const std::string &fromID,
                                                                                const Context &context) {
    mlog().debug("%s", "service:account:incomingResourceAtURL:metadata:fromID:context:");
    const std::string communicationID = context ? context->serviceIdentifier() : std::string();
    const std::string sendID = context ? context->outgoingResponseIdentifier() : std::string();
    std::optional<std::string> pairingID;
    if (service)
        if (auto device = service->deviceForFromID(fromID))
            pairingID = pairingIDForRLYUniqueDeviceID(device->uniqueIDOverride());
    dispatchIncomingResource(path, metadata, communicationID, pairingID, sendID);
    if (service && context) service->sendAckForMessageWithContext(context);
}

void AppChannelDaemon::dispatchIncomingResource(const std::string &path, const Value &metadata,
                                                const std::string &communicationID,
                                                const std::optional<std::string> &pairingID, const std::string &sendID) {
    switch (resourceTransferType(metadata)) {
        case 0: mlog().error("no metadata"); break;
        case 1:
            handleIncomingFileURLCommunicationIDPairingIDSendIDMetadata(path, communicationID, pairingID, sendID, metadata);
            break;
        case 2: handleIncomingUserInfoURLCommunicationIDPairingIDSendID(path, communicationID, pairingID, sendID); break;
        default: mlog().error("incorrect type %@", *metadata.get("t"));
    }
}

void AppChannelDaemon::serviceAccountIdentifierDidSendWithSuccessErrorContext(const Service &, const Account &,
                                                                              const std::string &identifier, bool success,
                                                                              const std::optional<Error> &error,
                                                                              const Context &context) {
    const std::string communicationID = context ? context->serviceIdentifier() : std::string();
    if (success) mlog().debug("identifier: %s, communicationID: %s", identifier, communicationID);
    else
        mlog().error("failed. identifier: %s, communicationID: %s due to %s", identifier, communicationID,
                     error ? error->description() : std::string("(null)"));
    if (communicationID == rlyServiceIdentifier_ || communicationID == rlyInsecureServiceIdentifier_) return;
    const auto converted = success ? std::nullopt : ACErrorForRLYError(error ? error : ac::acErrorWithCode(ac::ACErrorGeneric));
    if (sendIdentifierToHandler_.contains(identifier)) {
        mlog().debug("identifier: %s, communicationID: %s has a completion handler, invoking it", identifier,
                     communicationID);
        sendIdentifierToHandler_.report(identifier, converted);
        return;
    }
    sendIdentifierToHandler_.forget(identifier);
    if (communicationID.empty()) return;
    std::optional<std::string> pairingID;
    if (context) pairingID = pairingIDForRLYUniqueDeviceID(context->originalDestinationDevice());
    // A send to the default paired device names no device of its own.
    if (!pairingID) pairingID = monitor_->pairingID();
    if (notifyIfFileTransferWithCommunicationIDPairingIDSendIDSuccessError(communicationID, pairingID, identifier, success,
                                                                         converted))
        mlog().debug("identifier: %s, communicationID: %s was a file transfer", identifier, communicationID);
    else if (notifyIfUserInfoTransferWithCommunicationIDPairingIDSendIDSuccessError(communicationID, pairingID, identifier,
                                                                                  success, converted))
        mlog().debug("identifier: %s, communicationID: %s was a user info transfer", identifier, communicationID);
    else mlog().error("identifier: %s, communicationID: %s failed to find transfer", identifier, communicationID);
}

}  // namespace companion
