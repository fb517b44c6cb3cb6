#include "platform/accounts/remote_device.h"

#include <map>
#include <mutex>

#include "platform/dispatch/queue.h"
#include "platform/log/log.h"
#include "platform/relay/relay_constants.h"
#include "platform/relay/rly_service.h"

namespace platform::accounts {

namespace {

const log::Handle &logger() {
    static const auto *h = new log::Handle("com.ovrin.accounts", "remote-device");
    return *h;
}

class RelayRemoteDeviceProxy : public RemoteDeviceProxy, public relay::RLYServiceDelegate,
                               public std::enable_shared_from_this<RelayRemoteDeviceProxy> {
  public:
    RelayRemoteDeviceProxy() : queue_(dispatch::Queue::createSerial("com.ovrin.accounts.remote-device")) {}

    void sendCommandForAccountWithOptionsCompletion(const std::string &command, const accounts::Account &account,
                                                    const Value::Dictionary &options, std::chrono::milliseconds timeout,
                                                    Completion completion) override {
        Value m = Value::dictionary();
        m.set("op", "command");
        m.set("command", command);
        m.set("account", Value(Value::Dictionary{{"identifier", Value(account.identifier)},
                                                 {"username", Value(account.username)},
                                                 {"type", Value(account.accountTypeIdentifier)}}));
        m.set("options", Value(options));
        std::string id;
        Error error;
        {
            std::lock_guard lock(mutex_);
            if (!service_) {
                service_ = relay::RLYService::createWithService(kRemoteDeviceService, &error);
                if (service_) service_->addDelegateQueue(shared_from_this(), queue_);
            }
            if (!service_ || !service_->sendMessageToDestinationsPriorityOptionsIdentifierError(
                                 m, {relay::RLYDefaultPairedDevice}, relay::RLYMessagePriorityUrgent,
                                 {{relay::RLYSendMessageOptionExpectsPeerResponseKey, Value(true)}}, &id, &error)) {
                logger().error("Cannot send %@ to the paired phone: %@", command, error.localizedDescription());
                queue_->async([completion] {
                    completion(false, std::nullopt,
                               Error::make(kRemoteDeviceErrorDomain, kRemoteDeviceErrorNoPhone,
                                           "The paired phone cannot be reached"));
                });
                return;
            }
            pending_[id] = std::move(completion);
        }
        std::weak_ptr<RelayRemoteDeviceProxy> weak = shared_from_this();
        queue_->after(timeout, [weak, id] {
            if (auto self = weak.lock())
                self->finish(id, false, std::nullopt,
                             Error::make(kRemoteDeviceErrorDomain, kRemoteDeviceErrorTimedOut,
                                         "The paired phone did not answer in time"));
        });
    }

    void serviceAccountIncomingMessageFromIDContext(const Service &, const Account &, const Value &m, const std::string &,
                                                    const Context &context) override {
        const Value *op = m.get("op");
        const Value *success = m.get("success");
        if (!context || !op || op->stringValue() != "commandResult" || !success || !success->isBool()) return;
        std::optional<Value> result;
        if (const Value *r = m.get("result")) result = *r;
        Error error;
        if (const Value *e = m.get("error")) error = Error::fromValue(*e).value_or(Error());
        if (!success->boolValue() && error.domain().empty())
            error = Error::make(kRemoteDeviceErrorDomain, kRemoteDeviceErrorRefused, "The paired phone refused");
        finish(context->incomingResponseIdentifier(), success->boolValue(), std::move(result), error);
    }
    void serviceAccountIdentifierDidSendWithSuccessErrorContext(const Service &, const Account &, const std::string &id,
                                                                bool success, const std::optional<Error> &,
                                                                const Context &) override {
        if (!success)
            finish(id, false, std::nullopt,
                   Error::make(kRemoteDeviceErrorDomain, kRemoteDeviceErrorNoPhone, "The paired phone cannot be reached"));
    }

  private:
    void finish(const std::string &id, bool success, std::optional<Value> result, const Error &error) {
        Completion completion;
        {
            std::lock_guard lock(mutex_);
            auto it = pending_.find(id);
            if (it == pending_.end()) return;
            completion = std::move(it->second);
            pending_.erase(it);
        }
        if (completion) completion(success, std::move(result), error);
    }

    std::shared_ptr<dispatch::Queue> queue_;
    std::mutex mutex_;
    std::shared_ptr<relay::RLYService> service_;
    std::map<std::string, Completion> pending_;
};

struct Shared {
    std::mutex mutex;
    std::shared_ptr<RemoteDeviceProxy> proxy;
};

Shared &slot() {
    static auto *s = new Shared;
    return *s;
}

}  // namespace

std::shared_ptr<RemoteDeviceProxy> RemoteDeviceProxy::shared() {
    std::lock_guard lock(slot().mutex);
    if (!slot().proxy) slot().proxy = std::make_shared<RelayRemoteDeviceProxy>();
    return slot().proxy;
}

void RemoteDeviceProxy::setSharedForTesting(std::shared_ptr<RemoteDeviceProxy> proxy) {
    std::lock_guard lock(slot().mutex);
    slot().proxy = std::move(proxy);
}

}  // namespace platform::accounts
