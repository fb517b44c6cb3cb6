#pragma once
// The media-remote message center: typed messages (media_remote.h) between
// the wrist and the phone. TMRRLYMessageCenter carries them over the
// messaging relay's service kTMRRelayServiceName, each with the send
// parameters of its type; handlers of incoming types run on the queue given
// to startMessageHandling, in arrival order, as do the relay's outcomes of
// the center's sends (to its delegate).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/relay/rly_service.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::mediaremote {

// How a message of a type goes to the phone. The priority is the message
// center's own: 1 goes before 3 (on the relay, RLYMessagePriorityHigh and
// RLYMessagePriorityDefault). Skipping storage has no relay option: the
// relay keeps every message until the phone takes it or it times out.
struct TMRSendParameters {
    int priority = 3;
    double timeout = 0;  // seconds
    bool bypassActivityPrediction = false;
    bool skipStorage = false;
    bool expectsReply = false;
    std::optional<std::string> queueOneIdentifier;
};
// Nothing for a type that is not sent to the phone.
std::optional<TMRSendParameters> TMRSendParametersForMessageType(uint16_t type);
// The relay's send options for them.
Value::Dictionary TMRRelayOptionsForSendParameters(const TMRSendParameters &parameters);

class TMRMessageCenterDelegate {
  public:
    virtual ~TMRMessageCenterDelegate() = default;
    // A message of a type no handler takes.
    virtual void messageCenterDidReceiveUnhandledMessage(uint16_t /*type*/) {}
    // The relay's outcome of a message sent with an identifier.
    virtual void messageCenterMessageWithIdentifierDidSendWithSuccessError(const std::string & /*identifier*/,
                                                                          bool /*success*/,
                                                                          const std::optional<Error> & /*error*/) {}
};

class TMRMessageCenter {
  public:
    using Handler = std::function<void(const Bytes &body, const std::shared_ptr<relay::RLYMessageContext> &context)>;
    virtual ~TMRMessageCenter() = default;

    // Before startMessageHandling.
    void registerHandlerForMessageType(uint16_t type, Handler handler) { handlers_[type] = std::move(handler); }
    void setDelegate(std::weak_ptr<TMRMessageCenterDelegate> delegate) { delegate_ = std::move(delegate); }
    virtual void startMessageHandling(std::shared_ptr<dispatch::Queue> queue) = 0;
    // True when the message was handed on; its type's parameters apply.
    virtual bool sendMessageType(uint16_t type, const Bytes &body, std::string *identifier = nullptr,
                                 Error *error = nullptr) = 0;

    // An incoming message, to its handler or the delegate.
    void dispatchIncoming(uint16_t type, const Bytes &body, const std::shared_ptr<relay::RLYMessageContext> &context);
    // A send's outcome, to the delegate.
    void dispatchSendOutcome(const std::string &identifier, bool success, const std::optional<Error> &error);

  private:
    std::map<uint16_t, Handler> handlers_;
    std::weak_ptr<TMRMessageCenterDelegate> delegate_;
};

class TMRRLYMessageCenter : public TMRMessageCenter, public std::enable_shared_from_this<TMRRLYMessageCenter> {
  public:
    // Null (with error) when the relay refuses the service.
    static std::shared_ptr<TMRRLYMessageCenter> create(Error *error = nullptr);
    ~TMRRLYMessageCenter() override;

    void startMessageHandling(std::shared_ptr<dispatch::Queue> queue) override;
    bool sendMessageType(uint16_t type, const Bytes &body, std::string *identifier = nullptr,
                         Error *error = nullptr) override;
    const std::shared_ptr<relay::RLYService> &service() const { return service_; }

  private:
    class Receiver;
    std::shared_ptr<relay::RLYService> service_;
    std::shared_ptr<Receiver> receiver_;
};

}  // namespace platform::mediaremote
