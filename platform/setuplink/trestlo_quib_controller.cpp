/*
 * Carries setup messages between the wrist and the phone over one relay service. Outgoing calls
 * build a small dictionary and go through tell, which expects no answer, or ask, which files a
 * completion in pending_ under the identifier the relay gave the message. Receiver hands relay
 * callbacks to incoming and sendFailed, which settle a pending ask or pass a decoded message to
 * the delegate. mutex_ guards pending_ and the delegate fields, and completions and delegate calls
 * run after it is released.
 */
#include "platform/setuplink/trestlo_quib_controller.h"

#include "platform/log/log.h"
#include "platform/notify/center.h"
#include "platform/setuplink/setup_link_constants.h"
#include "platform/setuplink/setup_link_message.h"
#include "platform/setuplink/setup_link_protocol.h"

namespace platform::setuplink {

using namespace relay;

namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.setuplink", "link");
    return h;
}

Value message(const char *op) {
    Value m = Value::dictionary();
    m.set(kSetupLinkOp, op);
    return m;
}

}  // namespace

// Holds the controller weakly because the controller owns the receiver: a strong pointer back
// would form a cycle and the destructor would never run. A callback that arrives after the
// controller is gone does nothing.
struct KWTrestloQuibController::Receiver : RLYServiceDelegate {
    std::weak_ptr<KWTrestloQuibController> owner;

    void serviceAccountIncomingMessageFromIDContext(const Service &, const Account &, const Value &m,
                                                    const std::string &fromID, const Context &context) override {
        if (auto o = owner.lock()) o->incoming(m, fromID, context);
    }
    void serviceAccountIdentifierDidSendWithSuccessErrorContext(const Service &, const Account &,
                                                                const std::string &identifier, bool success,
                                                                const std::optional<Error> &error,
                                                                const Context &) override {
        // A successful send settles nothing: an ask stays pending until its answer arrives, not
        // merely until its message is delivered.
        if (success) return;
        if (auto o = owner.lock()) o->sendFailed(identifier, error);
    }
};

// Wiring is done here and not in the constructor, since the weak owner needs the finished
// shared_ptr. The owner is set before the receiver is registered, so the first callback can
// already find it.
std::shared_ptr<KWTrestloQuibController> KWTrestloQuibController::create(Error *error) {
    auto service = RLYService::createWithService(kSetupLinkService, error);
    if (!service) return nullptr;
    auto c = std::make_shared<KWTrestloQuibController>(Private{}, std::move(service));
    c->receiver_->owner = c;
    c->service_->addDelegateQueue(c->receiver_, c->queue_);
    return c;
}

KWTrestloQuibController::KWTrestloQuibController(Private, std::shared_ptr<RLYService> service)
    : service_(std::move(service)),
      queue_(dispatch::Queue::createSerial("com.ovrin.setuplink")),
      receiver_(std::make_shared<Receiver>()) {}

KWTrestloQuibController::~KWTrestloQuibController() {
    if (service_) service_->removeDelegate(receiver_);
}

void KWTrestloQuibController::setDelegate(const std::shared_ptr<KWTrestloConnectionDelegate> &delegate) {
    std::lock_guard lock(mutex_);
    // A separate flag, because the weak pointer alone could not tell a delegate that has died from
    // one that was never set. A dead delegate is not replaced.
    if (delegateSet_) {
        logger().error("The setup link has a delegate already");
        return;
    }
    delegate_ = delegate;
    delegateSet_ = true;
}

// Needs a non-null error, which is read when the send is refused; identifier may be null. It takes
// no lock itself, because ask calls it with mutex_ held.
bool KWTrestloQuibController::send(Value m, bool expectsResponse, std::string *identifier, Error *error) {
    const std::string op = m.get(kSetupLinkOp)->stringValue();
    Value::Dictionary options;
    if (expectsResponse) options[RLYSendMessageOptionExpectsPeerResponseKey] = Value(true);
    std::string id;
    if (!service_->sendMessageToDestinationsPriorityOptionsIdentifierError(m, {RLYDefaultPairedDevice},
                                                                          RLYMessagePriorityUrgent, options, &id,
                                                                          error)) {
        logger().error("Cannot send %s to the phone: %@", op, *error);
        return false;
    }
    logger().info("Sent %s to the phone as %s", op, id);
    if (identifier) *identifier = id;
    return true;
}

void KWTrestloQuibController::tell(Value m) {
    Error error;
    if (!send(std::move(m), false, nullptr, &error)) postFailure(error);
}

void KWTrestloQuibController::postFailure(const std::optional<Error> &error) {
    Value userInfo = Value::dictionary();
    if (error) userInfo.set(KWTrestloMessageError, error->toValue());
    notify::Center::defaultCenter().post(KWTrestloMessageFailedToSend, nullptr, std::move(userInfo));
}

// Handles failures reported after the relay had accepted the message. Only an ask has an entry in
// pending_, so a failed tell posts the notification and runs no completion.
void KWTrestloQuibController::sendFailed(const std::string &identifier, const std::optional<Error> &error) {
    Completion completion;
    {
        std::lock_guard lock(mutex_);
        auto it = pending_.find(identifier);
        if (it != pending_.end()) {
            // Moved out and erased under the lock, then run after it: a completion that asks again
            // would otherwise block on the mutex its own thread holds.
            completion = std::move(it->second);
            pending_.erase(it);
        }
    }
    logger().error("A setup message to the phone failed: %s", error ? error->description() : std::string("no error"));
    postFailure(error);
    if (completion) completion(std::nullopt);
}

void KWTrestloQuibController::ask(const char *op, Completion completion) {
    std::string id;
    Error error;
    {
        std::lock_guard lock(mutex_);  // held over the send: the answer may come before it returns
        if (send(message(op), true, &id, &error)) {
            // An early answer waits for the mutex in incoming, so it finds this entry once the
            // lock is released.
            pending_[id] = std::move(completion);
            return;
        }
    }
    // Reached only when the send was refused, so completion has not been moved from. The lock is
    // already released, which lets an observer of the notification call back into the controller.
    postFailure(error);
    // Queued instead of called directly, so a refused ask also reports on the link's queue and its
    // caller isn't re-entered.
    queue_->async([completion] {
        if (completion) completion(std::nullopt);
    });
}

void KWTrestloQuibController::updateLanguageIdentifierWithCompletion(Completion completion) {
    ask(kOpLanguageRequest, std::move(completion));
}

void KWTrestloQuibController::updateRegionIdentifierWithCompletion(Completion completion) {
    ask(kOpRegionRequest, std::move(completion));
}

void KWTrestloQuibController::setShouldSuppressTransportReachabilityTimeout(bool suppress) {
    Value m = message(kOpSuppressReachabilityTimeout);
    m.set(kKeySuppress, suppress);
    tell(std::move(m));
}

void KWTrestloQuibController::resetTransportReachabilityTimer() { tell(message(kOpResetReachabilityTimer)); }
void KWTrestloQuibController::beginSetupTransaction() { tell(message(kOpBeginTransaction)); }
void KWTrestloQuibController::endSetupTransaction() { tell(message(kOpEndTransaction)); }

void KWTrestloQuibController::tellCompanionThatLanguageAndLanguageCompletedWithStatus(int64_t status) {
    Value m = message(kOpLanguageCompleted);
    m.set(kKeyStatus, status);
    tell(std::move(m));
}

void KWTrestloQuibController::tellCompanionThatQuibFinishedSettingPasscodeIsLong(bool finished, bool isLong) {
    Value m = message(kOpPasscodeSet);
    m.set(kKeySuccess, finished);
    m.set(kKeyIsLong, isLong);
    tell(std::move(m));
}

void KWTrestloQuibController::tellCompanionThatQuibStartedUnlockPairing() {
    tell(message(kOpUnlockPairingStarted));
}

void KWTrestloQuibController::tellCompanionThatQuibFinishedUnlockPairing(bool success) {
    Value m = message(kOpUnlockPairingFinished);
    m.set(kKeySuccess, success);
    tell(std::move(m));
}

void KWTrestloQuibController::sendCompanionPerformanceResults() { tell(message(kOpPerformanceResults)); }

// Checks run in order: the sender, then the message's form, then whether it answers an ask. What
// fails one is logged and dropped without reaching a completion or the delegate.
void KWTrestloQuibController::incoming(const Value &m, const std::string &fromID,
                                       const std::shared_ptr<RLYMessageContext> &context) {
    if (!SetupLinkAcceptsSender(service_->deviceForFromID(fromID))) {
        logger().error("Dropped a setup message from a device that is not the active phone");
        return;
    }
    std::string reason;
    auto decoded = SetupLinkMessageDecode(m, &reason);
    if (!decoded) {
        logger().error("Dropped a setup message from the phone: %s", reason);
        return;
    }
    // These two operations are answers to asks and go to a completion, never to the delegate.
    if (decoded->op == kOpLanguage || decoded->op == kOpRegion) {
        Completion completion;
        {
            std::lock_guard lock(mutex_);
            // Without a context there is no identifier to match, so the answer counts as unasked.
            // The entry is erased on the first match, so a repeated answer with the same
            // identifier is dropped too.
            auto it = context ? pending_.find(context->incomingResponseIdentifier()) : pending_.end();
            if (it == pending_.end()) {
                logger().error("Dropped a %s answer the wrist did not ask for", decoded->op);
                return;
            }
            completion = std::move(it->second);
            pending_.erase(it);
        }
        if (completion) completion(decoded->text);
        return;
    }
    std::shared_ptr<KWTrestloConnectionDelegate> delegate;
    {
        std::lock_guard lock(mutex_);
        // The strong pointer keeps the delegate alive through the delivery below, which runs
        // unlocked so that the delegate may make further asks.
        delegate = delegate_.lock();
    }
    logger().info("The phone says %s", decoded->op);
    if (delegate) SetupLinkMessageDeliver(*decoded, *delegate);
}

}  // namespace platform::setuplink
