/*
 * Carries typed dictionaries to handlers and back. The base class stamps a type on what is sent
 * and looks up a handler by type for what is received; the relay class does the sending and
 * matches delivery reports to completions by message identifier. Relay callbacks hop to the
 * controller's serial queue, the only place where either handler map is touched. Queued blocks
 * hold the controller weakly, so it must be owned by a shared_ptr, or they find nothing and do
 * nothing.
 */
#include "system/consent/message_controller.h"

#include "system/consent/consent_log.h"

namespace sys {

using platform::Value;

CNSDMessageController::CNSDMessageController()
    : queue_(platform::dispatch::Queue::createSerial("CNSDRlyMessageController")) {}

// Made once, on the first call. A failure is kept as well, so later calls return null without
// trying again.
std::shared_ptr<CNSDMessageController> CNSDMessageController::sharedMessageControllerForCurrentPlatform() {
    static const std::shared_ptr<CNSDMessageController> shared = [] {
        platform::Error error;
        std::shared_ptr<CNSDMessageController> made = CNSDRlyMessageController::create(kConsentdMessageRelayService, &error);
        if (!made)
            cns_sync_log().error("%s: Allocation failure: _rlyService: %p, _messageIdsToHandlers: %p",
                                 "-[CNSDRlyMessageController init]", static_cast<const void *>(nullptr),
                                 static_cast<const void *>(nullptr));
        return made;
    }();
    return shared;
}

// The map changes later, on the queue, so the handler may not be in place when this returns. An
// empty type is refused and does not make the channel ready.
void CNSDMessageController::setIncomingMessageTypeHandler(const std::string &type, MessageHandler handler) {
    if (type.empty()) {
        cns_sync_log().error("%s:  nil message type!", "-[CNSDMessageController setIncomingMessageType:handler:]");
        return;
    }
    std::weak_ptr<CNSDMessageController> weak = weak_from_this();
    queue_->async([weak, type, handler] {
        auto self = weak.lock();
        if (!self) return;
        if (handler)
            self->messageTypesToHandlers_[type] = handler;
        else
            self->messageTypesToHandlers_.erase(type);
    });
    // Queued after the block above on a serial queue, so the first handler is stored before the
    // transport can start handing messages on.
    std::call_once(ready_, [&] {
        queue_->async([weak] {
            if (auto self = weak.lock()) self->_makeReadyToReceiveMessages();
        });
    });
}

// With an empty type the handler is dropped uncalled, and the empty result is the only sign of
// failure. A message that is not a dictionary is replaced by an empty one, so just its type is
// sent.
std::string CNSDMessageController::sendMessageOfTypeHandler(const Value &message, const std::string &type,
                                                            Completion handler) {
    if (type.empty()) {
        cns_sync_log().error("%s: received nil message type!", "-[CNSDMessageController sendMessage:ofType:handler:]");
        return {};
    }
    Value typed = message.isDictionary() ? message : Value::dictionary();
    typed.set(kCNSDMessageTypeKey, type);
    return _sendMessageHandler(typed, std::move(handler));
}

std::string CNSDMessageController::_sendMessageHandler(const Value &, Completion) {
    cns_sync_log().error("Platform does not support sending messages!");
    return {};
}

void CNSDMessageController::receiveMessage(const Value &message) {
    const Value *type = message.get(kCNSDMessageTypeKey);
    if (!type || !type->isString()) {
        cns_sync_log().error("%s: received message with no message type!", "-[CNSDMessageController receiveMessage:]");
        return;
    }
    std::weak_ptr<CNSDMessageController> weak = weak_from_this();
    const std::string name = type->stringValue();
    queue_->async([weak, name, message] {
        auto self = weak.lock();
        if (!self) return;
        // Looked up when the block runs, so registrations queued earlier count. A message with no
        // handler is dropped, not kept for a later registration.
        auto it = self->messageTypesToHandlers_.find(name);
        if (it == self->messageTypesToHandlers_.end()) {
            cns_sync_log().error("%s: No handler defined for incoming message type: %s",
                                 "-[CNSDMessageController receiveMessage:]", name);
            return;
        }
        // The handler runs from inside the map. It may still replace or remove itself, because
        // setIncomingMessageTypeHandler only queues the change for after this block.
        it->second(message);
    });
}

// --- relay ---

std::shared_ptr<CNSDRlyMessageController> CNSDRlyMessageController::create(const std::string &service,
                                                                           platform::Error *error) {
    auto rly = platform::relay::RLYService::createWithService(service, error);
    if (!rly) return nullptr;
    return std::make_shared<CNSDRlyMessageController>(std::move(rly));
}

CNSDRlyMessageController::CNSDRlyMessageController(std::shared_ptr<platform::relay::RLYService> service)
    : rlyService_(std::move(service)) {}

void CNSDRlyMessageController::_makeReadyToReceiveMessages() {
    // shared_from_this gives a pointer to the base class, so it is cast to the class that
    // implements the relay's delegate.
    auto self = std::dynamic_pointer_cast<CNSDRlyMessageController>(shared_from_this());
    rlyService_->addDelegateQueue(self, platform::dispatch::Queue::global());
}

std::string CNSDRlyMessageController::_sendMessageHandler(const Value &message, Completion handler) {
    std::string identifier;
    platform::Error error;
    const bool accepted = rlyService_->sendMessageToDestinationsPriorityOptionsIdentifierError(
        message, {platform::relay::RLYDefaultPairedDevice}, kConsentdMessagePriority, {}, &identifier, &error);
    cns_sync_log().info("%s: RLY message send status: %s - %s", "-[CNSDRlyMessageController _sendMessage:handler:]",
                        accepted ? "Success" : "Failed", accepted ? identifier : error.localizedDescription());
    // A refused send calls the handler at once on the caller's thread, before this returns; after
    // an accepted one it is called on the queue when the report comes.
    if (!accepted) {
        if (handler) handler(error);
        return {};
    }
    {
        std::lock_guard lock(lastMutex_);
        lastIdentifier_ = identifier;
    }
    // Queued before any delivery report of the message can be.
    std::weak_ptr<CNSDMessageController> weak = weak_from_this();
    queue()->async([weak, identifier, handler] {
        auto self = std::dynamic_pointer_cast<CNSDRlyMessageController>(weak.lock());
        // Without a handler nothing is stored, so the report of such a message ends in the "No
        // outgoing message handler" log line.
        if (self && handler) self->messageIdsToHandlers_[identifier] = handler;
    });
    return identifier;
}

// The completion is discarded uncalled. A report queued before this block still reaches it; a
// later one finds no entry.
void CNSDRlyMessageController::forgetMessageIdentifier(const std::string &identifier) {
    std::weak_ptr<CNSDMessageController> weak = weak_from_this();
    queue()->async([weak, identifier] {
        if (auto self = std::dynamic_pointer_cast<CNSDRlyMessageController>(weak.lock()))
            self->messageIdsToHandlers_.erase(identifier);
    });
}

size_t CNSDRlyMessageController::pendingCompletionCount() {
    size_t count = 0;
    // Waits behind the blocks already queued, so a send or forget made just before is counted.
    queue()->sync([&] { count = messageIdsToHandlers_.size(); });
    return count;
}

std::string CNSDRlyMessageController::lastMessageIdentifier() {
    std::lock_guard lock(lastMutex_);
    return lastIdentifier_;
}

void CNSDRlyMessageController::serviceAccountIncomingMessageFromIDContext(const Service &, const Account &,
                                                                          const Value &message,
                                                                          const std::string &fromID, const Context &) {
    cns_sync_log().info("Incoming RLY message from %s: msg: %s", fromID, message.description());
    receiveMessage(message);
}

void CNSDRlyMessageController::serviceAccountIdentifierDidSendWithSuccessErrorContext(
    const Service &, const Account &, const std::string &identifier, bool success,
    const std::optional<platform::Error> &error, const Context &) {
    cns_sync_log().info("RLY message didSendWithSuccess: %s: %s", success ? "Success" : "Failed",
                        error ? error->localizedDescription() : std::string());
    std::weak_ptr<CNSDMessageController> weak = weak_from_this();
    queue()->async([weak, identifier, success, error] {
        auto self = std::dynamic_pointer_cast<CNSDRlyMessageController>(weak.lock());
        if (!self) return;
        auto it = self->messageIdsToHandlers_.find(identifier);
        if (it == self->messageIdsToHandlers_.end()) {
            cns_sync_log().error("%s: No outgoing message handler for message id: %s",
                                 "-[CNSDRlyMessageController service:account:identifier:didSendWithSuccess:error:]",
                                 identifier);
            return;
        }
        // Taken out of the map before the call, so a second report for the same identifier cannot
        // run the completion again.
        Completion completion = std::move(it->second);
        self->messageIdsToHandlers_.erase(it);
        // An empty error means success to the completion, so a failure reported without an error
        // gets a made-up one.
        if (success)
            completion(std::nullopt);
        else
            completion(error.value_or(platform::Error::make("com.ovrin.platform.relay", 1, "not delivered")));
    });
}

}  // namespace sys
