#pragma once
// The message channel with consentd's counterpart on the paired phone:
// single dictionaries that name their own type under "CNSDMessageTypeKey",
// outside the batched change exchange. Received messages go to the handler
// of their type; a sent message's completion learns whether the relay
// delivered it. The base class dispatches by type and has no transport;
// CNSDRlyMessageController carries messages over the messaging relay.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/relay/rly_service.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace sys {

inline constexpr const char *kCNSDMessageTypeKey = "CNSDMessageTypeKey";
inline constexpr const char *kCNSDSyncMessageTypeSlaveAccessRequestForService =
    "CNSDSyncMessageTypeSlaveAccessRequestForService";
inline constexpr const char *kConsentdMessageRelayService = "com.ovrin.private.fusel.consentd.msg";
inline constexpr int64_t kConsentdMessagePriority = 200;

class CNSDMessageController : public std::enable_shared_from_this<CNSDMessageController> {
  public:
    using MessageHandler = std::function<void(const platform::Value &message)>;
    // Empty error on success.
    using Completion = std::function<void(const std::optional<platform::Error> &error)>;

    // The process-wide channel, on the relay; null when it could not be made.
    static std::shared_ptr<CNSDMessageController> sharedMessageControllerForCurrentPlatform();

    CNSDMessageController();
    virtual ~CNSDMessageController() = default;

    // An empty handler removes the type. The first registration makes the
    // channel ready to receive.
    void setIncomingMessageTypeHandler(const std::string &type, MessageHandler handler);
    // The identifier of the message when the transport accepted it, else empty.
    std::string sendMessageOfTypeHandler(const platform::Value &message, const std::string &type, Completion handler);
    // A sent message whose outcome no longer matters (its session ended):
    // its completion goes, so no report can be waited for for good.
    virtual void forgetMessageIdentifier(const std::string &) {}

    // A received message, as the transport hands it on.
    void receiveMessage(const platform::Value &message);
    const std::shared_ptr<platform::dispatch::Queue> &queue() const { return queue_; }

  protected:
    virtual std::string _sendMessageHandler(const platform::Value &message, Completion handler);
    virtual void _makeReadyToReceiveMessages() {}

  private:
    std::shared_ptr<platform::dispatch::Queue> queue_;
    // On queue_.
    std::map<std::string, MessageHandler> messageTypesToHandlers_;
    std::once_flag ready_;
};

class CNSDRlyMessageController : public CNSDMessageController, public platform::relay::RLYServiceDelegate {
  public:
    // Null when the relay service cannot be opened.
    static std::shared_ptr<CNSDRlyMessageController> create(const std::string &service = kConsentdMessageRelayService,
                                                            platform::Error *error = nullptr);
    explicit CNSDRlyMessageController(std::shared_ptr<platform::relay::RLYService> service);

    void forgetMessageIdentifier(const std::string &identifier) override;
    // Completions waiting for a delivery report (tests).
    size_t pendingCompletionCount();

    void serviceAccountIncomingMessageFromIDContext(const Service &service, const Account &account,
                                                    const platform::Value &message, const std::string &fromID,
                                                    const Context &context) override;
    void serviceAccountIdentifierDidSendWithSuccessErrorContext(const Service &service, const Account &account,
                                                                const std::string &identifier, bool success,
                                                                const std::optional<platform::Error> &error,
                                                                const Context &context) override;

    // The identifier of the last accepted send (tests).
    std::string lastMessageIdentifier();

  protected:
    std::string _sendMessageHandler(const platform::Value &message, Completion handler) override;
    void _makeReadyToReceiveMessages() override;

  private:
    std::shared_ptr<platform::relay::RLYService> rlyService_;
    // On queue().
    std::map<std::string, Completion> messageIdsToHandlers_;
    std::mutex lastMutex_;
    std::string lastIdentifier_;
};

}  // namespace sys
