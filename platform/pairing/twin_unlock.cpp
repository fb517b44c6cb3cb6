#include "platform/pairing/twin_unlock.h"

#include "platform/keystore/client.h"
#include "platform/log/log.h"
#include "platform/relay/relay_constants.h"
#include "platform/relay/rly_service.h"

namespace platform::pairing {

using namespace platform::relay;

namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.twinunlock", "manager");
    return h;
}

constexpr auto kAnswerTimeout = std::chrono::seconds(30);

class RelayTwinUnlockManager : public TwinUnlockManager, public RLYServiceDelegate,
                               public std::enable_shared_from_this<RelayTwinUnlockManager> {
  public:
    RelayTwinUnlockManager() : queue_(dispatch::Queue::createSerial("com.ovrin.twinunlock")) {}

    void enableUnlockWithDefaultDevicePasscodeCompletion(const crypto::SecretBytes &passcode,
                                                         Completion completion) override {
        using keystore::Argument;
        const uint32_t code = keystore::Client::shared().call(keystore::kSelectorUnlock,
                                                              {Argument::handle(0), Argument::bytes(passcode)});
        if (code != keystore::kKeyStoreSuccess) {
            finishLater(std::move(completion), Error(kTwinUnlockErrorDomain, kTwinUnlockErrorWrongPasscode));
            return;
        }
        Error error;
        std::string id;
        {
            std::lock_guard lock(mutex_);
            if (!service_) {
                service_ = RLYService::createWithService(kTwinUnlockService, &error);
                if (service_) service_->addDelegateQueue(shared_from_this(), queue_);
            }
            Value m = Value::dictionary();
            m.set(kTwinUnlockOp, kTwinUnlockOpEnable);
            if (service_ && service_->sendMessageToDestinationsPriorityOptionsIdentifierError(
                                m, {RLYDefaultPairedDevice}, RLYMessagePriorityUrgent,
                                {{RLYSendMessageOptionExpectsPeerResponseKey, Value(true)}}, &id, &error)) {
                pending_[id] = std::move(completion);
            } else {
                logger().error("Cannot ask the phone for unlock: %@", error);
                finishLater(std::move(completion), Error(kTwinUnlockErrorDomain, kTwinUnlockErrorNoPhone));
                return;
            }
        }
        std::weak_ptr<RelayTwinUnlockManager> weak = shared_from_this();
        queue_->after(kAnswerTimeout, [weak, id] {
            if (auto self = weak.lock()) self->finish(id, false, Error(kTwinUnlockErrorDomain, kTwinUnlockErrorTimedOut));
        });
    }

    void serviceAccountIncomingMessageFromIDContext(const Service &, const Account &, const Value &m, const std::string &,
                                                    const Context &context) override {
        const Value *op = m.get(kTwinUnlockOp);
        if (!context || !op || op->stringValue() != kTwinUnlockOpEnabled) return;
        const Value *success = m.get(kTwinUnlockSuccessKey);
        if (!success || !success->isBool()) return;
        std::optional<Error> error;
        if (!success->boolValue()) {
            const Value *code = m.get(kTwinUnlockCodeKey);
            error = Error(kTwinUnlockErrorDomain, code ? code->intValue(kTwinUnlockErrorNoPhone) : kTwinUnlockErrorNoPhone);
        }
        finish(context->incomingResponseIdentifier(), success->boolValue(), error);
    }
    void serviceAccountIdentifierDidSendWithSuccessErrorContext(const Service &, const Account &, const std::string &id,
                                                                bool success, const std::optional<Error> &,
                                                                const Context &) override {
        if (!success) finish(id, false, Error(kTwinUnlockErrorDomain, kTwinUnlockErrorNoPhone));
    }

  private:
    void finishLater(Completion completion, Error error) {
        queue_->async([completion, error] {
            if (completion) completion(false, error);
        });
    }
    void finish(const std::string &id, bool success, const std::optional<Error> &error) {
        Completion completion;
        {
            std::lock_guard lock(mutex_);
            auto it = pending_.find(id);
            if (it == pending_.end()) return;
            completion = std::move(it->second);
            pending_.erase(it);
        }
        if (completion) completion(success, error);
    }

    std::shared_ptr<dispatch::Queue> queue_;
    std::mutex mutex_;
    std::shared_ptr<RLYService> service_;
    std::map<std::string, Completion> pending_;
};

std::mutex &sharedMutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<TwinUnlockManager> &sharedSlot() {
    static auto *slot = new std::shared_ptr<TwinUnlockManager>;
    return *slot;
}

}  // namespace

std::shared_ptr<TwinUnlockManager> TwinUnlockManager::shared() {
    std::lock_guard lock(sharedMutex());
    if (!sharedSlot()) sharedSlot() = std::make_shared<RelayTwinUnlockManager>();
    return sharedSlot();
}

void TwinUnlockManager::setSharedForTesting(std::shared_ptr<TwinUnlockManager> manager) {
    std::lock_guard lock(sharedMutex());
    sharedSlot() = std::move(manager);
}

void PUConnection::pairForUnlockWithPasscode(const crypto::SecretBytes &passcode) {
    std::weak_ptr<PUConnection> weak = shared_from_this();
    TwinUnlockManager::shared()->enableUnlockWithDefaultDevicePasscodeCompletion(
        passcode, [weak](bool success, const std::optional<Error> &error) {
            dispatch::Queue::main()->async([weak, success, error] {
                auto self = weak.lock();
                if (!self) return;
                if (auto d = self->delegate()) d->unlockConnectionDidPairForUnlockError(self, success, error);
            });
        });
}

}  // namespace platform::pairing
