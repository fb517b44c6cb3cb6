#pragma once
// The wrist's end of the phone setup link: the one object through which the
// setup controller talks to the phone's setup app, over the relay service
// kSetupLinkService. Calls send one message each to the active paired
// phone; the phone's messages reach the delegate (held weakly) on the
// link's queue once SetupLinkMessageDecode and SetupLinkAcceptsSender take
// them. A send that fails posts KWTrestloMessageFailedToSend.
//
// The process holds the relay client entitlement with kSetupLinkService
// among its services.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/relay/rly_service.h"
#include "platform/setuplink/trestlo_connection_delegate.h"
#include "platform/value/error.h"

namespace platform::setuplink {

class KWTrestloQuibController : public std::enable_shared_from_this<KWTrestloQuibController> {
  public:
    // The phone's answer, or nothing when the ask could not be sent or failed.
    using Completion = std::function<void(const std::optional<std::string> &)>;

    // Null, with error, when the relay refuses the service.
    static std::shared_ptr<KWTrestloQuibController> create(Error *error = nullptr);
    ~KWTrestloQuibController();

    // Once: later calls keep the first delegate.
    void setDelegate(const std::shared_ptr<KWTrestloConnectionDelegate> &delegate);

    // The completion runs on the link's queue.
    void updateLanguageIdentifierWithCompletion(Completion completion);
    void updateRegionIdentifierWithCompletion(Completion completion);
    void setShouldSuppressTransportReachabilityTimeout(bool suppress);
    void resetTransportReachabilityTimer();
    void beginSetupTransaction();
    void endSetupTransaction();
    void tellCompanionThatLanguageAndLanguageCompletedWithStatus(int64_t status);
    // Tells whether a passcode was set and whether it is a long one; the
    // passcode itself never leaves the wrist.
    void tellCompanionThatQuibFinishedSettingPasscodeIsLong(bool finished, bool isLong);
    void tellCompanionThatQuibStartedUnlockPairing();
    void tellCompanionThatQuibFinishedUnlockPairing(bool success);
    void sendCompanionPerformanceResults();

    std::shared_ptr<dispatch::Queue> queue() const { return queue_; }

    struct Receiver;

  private:
    struct Private {};

  public:
    KWTrestloQuibController(Private, std::shared_ptr<relay::RLYService> service);

  private:
    void ask(const char *op, Completion completion);
    bool send(Value message, bool expectsResponse, std::string *identifier, Error *error);
    // Sends without waiting for an answer; a refusal posts KWTrestloMessageFailedToSend.
    void tell(Value message);
    void postFailure(const std::optional<Error> &error);
    void incoming(const Value &message, const std::string &fromID, const std::shared_ptr<relay::RLYMessageContext> &context);
    void sendFailed(const std::string &identifier, const std::optional<Error> &error);

    std::shared_ptr<relay::RLYService> service_;
    std::shared_ptr<dispatch::Queue> queue_;
    std::shared_ptr<Receiver> receiver_;
    mutable std::mutex mutex_;
    std::weak_ptr<KWTrestloConnectionDelegate> delegate_;
    bool delegateSet_ = false;
    std::map<std::string, Completion> pending_;  // by the ask's identifier
};

}  // namespace platform::setuplink
