/*
 * Connects the messaging mirror to the two relay services, class A and class C, in both
 * directions. The base class opens the services and sends messages and files; the derived one
 * registers handlers for the salt and the removal order and receives model files. Whatever comes
 * in must first be from the active paired device, and it is then decoded if needed and handed to
 * the delegate. Objects come from createWithDelegate, because the handlers and delegates can be
 * attached only once the services and the queue exist.
 */
#include "messaging/mirror/xk_rly_service.h"

#include <set>

#include "messaging/mirror/mirror_log.h"
#include "messaging/mirror/tiko_messages_proto.h"
#include "platform/base/format.h"
#include "platform/relay/rly_types.h"

namespace messaging {

namespace rly = platform::relay;
using platform::Bytes;
using platform::Error;
using platform::Value;

const platform::log::Handle &chatmirrord_log() {
    // Allocated once and not freed, so the handle stays valid for code that logs while the process
    // is shutting down.
    static const auto *h = new platform::log::Handle("com.ovrin.chatmirrord", "chatmirrord");
    return *h;
}

namespace {

std::string processName() {
    // The C library's variable is a plain pointer, and building a string from null would be
    // undefined, so null becomes an empty name and then the default.
    std::string name = program_invocation_short_name ? program_invocation_short_name : "";
    return name.empty() ? "chatmirrord" : name;
}

}  // namespace

XKRLYService::~XKRLYService() {
    // The services hold their delegates weakly; nothing to remove from a gone one.
}

// Must succeed before the services or the queue are used. On failure it returns early with the
// later members still unset, and createWithDelegate then discards the object.
bool XKRLYService::init(Error *error) {
    classA_ = rly::RLYService::createWithService(kXKTikoClassAServiceName, error);
    if (!classA_) return false;
    classC_ = rly::RLYService::createWithService(kXKTikoClassCServiceName, error);
    if (!classC_) return false;
    queue_ = platform::dispatch::Queue::createSerial(platform::format("%@ - RLY queue", processName()));
    return true;
}

bool XKRLYService::sendProtobufDataTypeServiceFireAndForgetIncludeInactiveDevices(
    const Bytes &data, uint32_t type, const std::shared_ptr<rly::RLYService> &service, bool /*fireAndForget*/,
    bool includeInactiveDevices) {
    // The relay reports every send's outcome and has no fire-and-forget
    // form; nothing here waits for it either way.
    if (!service) return false;
    // A set, so a device identifier that turns up twice is sent to once. With no devices known it
    // stays empty, nothing is sent and the method returns true.
    std::set<std::string> destinations;
    if (includeInactiveDevices) {
        for (const auto &device : service->devices())
            if (device) destinations.insert(rly::RLYCopyIDForDevice(*device));
    } else {
        destinations.insert(rly::RLYDefaultPairedDevice);
    }
    // The type is cut to 16 bits: 0x10003 would go out as type 3.
    const rly::RLYProtobuf protobuf(data, static_cast<uint16_t>(type & 0xffff), false);
    // Each destination gets a send of its own. The first failure ends the loop, so false can mean
    // that some devices were already sent the message.
    for (const auto &destination : destinations) {
        Error error;
        if (!service->sendProtobufToDestinationsPriorityOptionsIdentifierError(
                protobuf, {destination}, rly::RLYMessagePriorityHigh, {}, nullptr, &error)) {
            chatmirrord_log().error("sendProtobufData failed - %@", error);
            return false;
        }
    }
    return true;
}

// Goes to the default paired device with empty metadata. True means that the relay took the
// request, not that the file has arrived.
bool XKRLYService::sendFileOnService(const std::string &path, const std::shared_ptr<rly::RLYService> &service) {
    if (!service) return false;
    Error error;
    if (!service->sendResourceAtURLMetadataToDestinationsPriorityOptionsIdentifierError(
            path, Value::dictionary(), {rly::RLYDefaultPairedDevice}, rly::RLYMessagePriorityHigh, {}, nullptr,
            &error)) {
        chatmirrord_log().error("sendFile failed - %@", error);
        return false;
    }
    return true;
}

bool XKRLYService::isFromActivePairedDevice(const std::string &fromID) const {
    if (fromID.empty()) return false;
    // Looks through the devices of both services, so a sender counts whichever service it is known
    // on. A service that is not open yet is skipped.
    for (const auto *service : {&classA_, &classC_}) {
        if (!*service) continue;
        for (const auto &device : (*service)->devices())
            if (device && device->isActive() &&
                fromID == std::string(rly::kRLYDeviceDestinationPrefix) + device->uniqueIDOverride())
                return true;
    }
    return false;
}

std::shared_ptr<XKTikoRLYService> XKTikoRLYService::createWithDelegate(std::weak_ptr<XKTikoRLYServiceDelegate> delegate,
                                                                       Error *error) {
    auto service = std::shared_ptr<XKTikoRLYService>(new XKTikoRLYService());
    if (!service->init(error)) return nullptr;
    // Set before any handler is registered, so the first message to arrive already finds the
    // delegate.
    service->delegate_ = std::move(delegate);
    // The handlers are stored in services that this object owns. A strong pointer in them would
    // form a cycle and keep both alive for good; with a weak one, a message that arrives after the
    // object is gone does nothing.
    std::weak_ptr<XKTikoRLYService> weak = service;
    service->classAService()->setProtobufActionForIncomingRequestsOfType(
        [weak](const std::shared_ptr<rly::RLYProtobuf> &message) {
            if (auto self = weak.lock()) self->_receivedDeviceSaltMessage(message);
        },
        kTikoMessagesDeviceSaltType);
    service->classCService()->setProtobufActionForIncomingRequestsOfType(
        [weak](const std::shared_ptr<rly::RLYProtobuf> &message) {
            if (auto self = weak.lock()) self->_receivedRemoveDynamicDictionariesMessage(message);
        },
        kTikoMessagesRemoveDynamicDictionariesType);
    // Incoming files are reported to delegates, not to the typed handlers above, so the object
    // also adds itself to both services, with its own serial queue for the calls.
    service->classAService()->addDelegateQueue(service, service->queue());
    service->classCService()->addDelegateQueue(service, service->queue());
    return service;
}

// The gate for both message handlers. A missing message, a missing context and an empty sender are
// all refused, and the refusal is logged with what was being offered.
bool XKTikoRLYService::admits(const std::shared_ptr<rly::RLYProtobuf> &message, const char *what) const {
    const auto &context = message ? message->context() : nullptr;
    if (context && isFromActivePairedDevice(context->fromID())) return true;
    chatmirrord_log().error("Ignoring %s from %s: not the active paired phone", what,
                            context ? context->fromID() : std::string("an unknown sender"));
    return false;
}

void XKTikoRLYService::_receivedDeviceSaltMessage(const std::shared_ptr<rly::RLYProtobuf> &message) {
    // The sender is checked before the data is decoded, so content from other devices is not even
    // parsed.
    if (!admits(message, "a device salt")) return;
    TikoMessagesProtoSyncDeviceSalt salt;
    // A cut-short message would leave the salt empty or partial: the kept one stays.
    if (!salt.readFromData(message->data())) {
        chatmirrord_log().error("Dropped a device salt that does not decode (%zu bytes)", message->data().size());
        return;
    }
    // A message that decodes but lacks the field is dropped quietly; a salt that is present but
    // empty is passed on.
    if (!salt.hasDeviceSalt()) return;
    if (auto d = delegate()) d->didReceiveDeviceSalt(salt.deviceSalt());
}

void XKTikoRLYService::_receivedRemoveDynamicDictionariesMessage(const std::shared_ptr<rly::RLYProtobuf> &message) {
    if (!admits(message, "a removal order")) return;
    // The delegate may already be gone; the order is then dropped without a log line.
    if (auto d = delegate()) d->removeDynamicDictionaries();
}

void XKTikoRLYService::serviceAccountIncomingResourceAtURLFromIDContext(const Service &, const Account &,
                                                                        const std::string &path,
                                                                        const std::string &fromID, const Context &) {
    // Files do not pass through admits(), since they come with a sender identifier and no message,
    // so the same check is made here directly.
    if (!isFromActivePairedDevice(fromID)) {
        chatmirrord_log().error("Ignoring model data from %s: not the active paired phone", fromID);
        return;
    }
    if (auto d = delegate()) d->didReceiveQuilloryDataAtURL(path);
}

}  // namespace messaging
