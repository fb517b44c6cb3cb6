/*
 * Sends typed media-remote messages to the phone over the relay and routes what comes back. A send
 * looks up the parameters of its type, turns them into relay options and hands a protobuf to the
 * service; a type without parameters is refused before the relay sees it. Incoming protobufs and
 * send outcomes reach an inner receiver, which passes them to the center's handler map or its
 * weakly held delegate. Handlers must be registered before handling starts, because the map has no
 * lock.
 */
#include "platform/mediaremote/message_center.h"

#include "platform/log/log.h"
#include "platform/mediaremote/media_remote.h"
#include "platform/relay/relay_constants.h"

namespace platform::mediaremote {
namespace {

const log::Handle &logger() {
    // Allocated once and never deleted, so code that logs during static destruction still finds a
    // live handle.
    static const log::Handle *h = new log::Handle("com.ovrin.mediaremote", "messageCenter");
    return *h;
}

}  // namespace

// The initialisers are positional: priority, timeout, activity prediction bypass, skipped storage,
// expected reply, queue-one identifier. A field inserted in the middle of TMRSendParameters would
// shift the values here.
std::optional<TMRSendParameters> TMRSendParametersForMessageType(uint16_t type) {
    TMRSendParameters p;
    switch (type) {
        case kTMRMessageTypeSendCommand:
            // Of the types listed, this one alone expects a reply and has no queue-one identifier;
            // the others each use one fixed identifier, shared by repeated requests of the type.
            p = {1, kTMRCommandMessageTimeout, true, true, true, std::nullopt};
            break;
        case kTMRMessageTypeGetState:
            p = {1, kTMRStateMessageTimeout, false, false, false, "ZerodEzevuzGetState"};
            break;
        case kTMRMessageTypeGetArtwork:
            p = {3, kTMRStateMessageTimeout, false, false, false, "ZerodEzevuzGetArtwork"};
            break;
        case kTMRMessageTypePrewarmSystemMusicApp:
            p = {3, kTMRPrewarmMessageTimeout, false, true, false, "PrewarmSystemMusicApp"};
            break;
        case kTMRMessageTypeGetCloudAvailability:
            p = {3, relay::RLYMaxMessageTimeout, false, false, false, "GetCloudAvailability"};
            break;
        case kTMRMessageTypeGetSpecializedQueueInfo:
            p = {3, relay::RLYMaxMessageTimeout, false, false, false, "GetSpecializedQueueInfo"};
            break;
        case kTMRMessageTypeGetIcon:
            p = {3, kTMRStateMessageTimeout, false, false, false, "ZerodEzevuzGetIcon"};
            break;
        // Result and set types such as kTMRMessageTypeSetState end here, and sendMessageType turns
        // the empty result into an error.
        default: return std::nullopt;
    }
    return p;
}

// False flags are left out rather than sent as false. A get-state message gives two entries, the
// timeout of 30 and its queue-one identifier; a command gives three, the timeout of 10, the bypass
// and the expected response.
Value::Dictionary TMRRelayOptionsForSendParameters(const TMRSendParameters &p) {
    Value::Dictionary options;
    options[relay::RLYSendMessageOptionTimeoutKey] = Value(p.timeout);
    if (p.bypassActivityPrediction) options[relay::RLYSendMessageOptionBypassPairenKey] = Value(true);
    if (p.expectsReply) options[relay::RLYSendMessageOptionExpectsPeerResponseKey] = Value(true);
    if (p.queueOneIdentifier) options[relay::RLYSendMessageOptionQueueOneIdentifierKey] = Value(*p.queueOneIdentifier);
    return options;
}

void TMRMessageCenter::dispatchIncoming(uint16_t type, const Bytes &body,
                                        const std::shared_ptr<relay::RLYMessageContext> &context) {
    auto it = handlers_.find(type);
    // A registered handler takes the message alone. The delegate hears of it just when the map has
    // no entry, and then gets the type without the body.
    if (it != handlers_.end()) {
        it->second(body, context);
        return;
    }
    logger().info("No handler for a message of type %u", static_cast<unsigned>(type));
    if (auto delegate = delegate_.lock()) delegate->messageCenterDidReceiveUnhandledMessage(type);
}

void TMRMessageCenter::dispatchSendOutcome(const std::string &identifier, bool success,
                                           const std::optional<Error> &error) {
    if (auto delegate = delegate_.lock()) delegate->messageCenterMessageWithIdentifierDidSendWithSuccessError(identifier, success, error);
}

// Takes the relay's protobufs and hands them to the center.
class TMRRLYMessageCenter::Receiver : public relay::RLYServiceDelegate {
  public:
    // The center owns the receiver, so a strong pointer back would form a cycle and the center's
    // destructor would not run.
    explicit Receiver(std::weak_ptr<TMRRLYMessageCenter> center) : center_(std::move(center)) {}
    void serviceAccountIncomingUnhandledProtobufFromIDContext(const Service &, const Account &,
                                                             const std::shared_ptr<relay::RLYProtobuf> &protobuf,
                                                             const std::string &, const Context &context) override {
        // The locked pointer keeps the center alive until the handler returns; once the center is
        // gone, late messages are dropped.
        auto center = center_.lock();
        if (center && protobuf) center->dispatchIncoming(protobuf->type(), protobuf->data(), context);
    }
    void serviceAccountIdentifierDidSendWithSuccessErrorContext(const Service &, const Account &,
                                                                const std::string &identifier, bool success,
                                                                const std::optional<Error> &error,
                                                                const Context &) override {
        if (auto center = center_.lock()) center->dispatchSendOutcome(identifier, success, error);
    }
    std::weak_ptr<TMRRLYMessageCenter> center_;
};

std::shared_ptr<TMRRLYMessageCenter> TMRRLYMessageCenter::create(Error *error) {
    auto service = relay::RLYService::createWithService(kTMRRelayServiceName, error);
    if (!service) return nullptr;
    auto center = std::shared_ptr<TMRRLYMessageCenter>(new TMRRLYMessageCenter());
    center->service_ = std::move(service);
    return center;
}

TMRRLYMessageCenter::~TMRRLYMessageCenter() {
    if (receiver_) service_->removeDelegate(receiver_);
}

void TMRRLYMessageCenter::startMessageHandling(std::shared_ptr<dispatch::Queue> queue) {
    // A second call changes nothing, and its queue is ignored.
    if (receiver_) return;
    // weak_from_this needs an owning shared_ptr, which create provides; that is why the receiver
    // is not made during construction.
    receiver_ = std::make_shared<Receiver>(weak_from_this());
    service_->addDelegateQueue(receiver_, std::move(queue));
}

bool TMRRLYMessageCenter::sendMessageType(uint16_t type, const Bytes &body, std::string *identifier, Error *error) {
    auto parameters = TMRSendParametersForMessageType(type);
    if (!parameters) {
        setError(error, Error::make("com.ovrin.mediaremote", 1, "messages of this type do not go to the phone"));
        return false;
    }
    relay::RLYProtobuf protobuf(body, type, false);
    // Priority 1 maps to high and any other number to default, so the table's 3 goes out as
    // default.
    const int64_t priority = parameters->priority == 1 ? relay::RLYMessagePriorityHigh : relay::RLYMessagePriorityDefault;
    return service_->sendProtobufToDestinationsPriorityOptionsIdentifierError(
        protobuf, {relay::RLYDefaultPairedDevice}, priority, TMRRelayOptionsForSendParameters(*parameters), identifier,
        error);
}

}  // namespace platform::mediaremote
