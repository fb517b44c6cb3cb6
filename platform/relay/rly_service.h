#pragma once
// The messaging relay's client: a service opened by name, through which a
// process exchanges protocol buffers, dictionaries, raw data and resource
// files with the same service on the paired phone.
//
// A send names one destination (RLYDefaultPairedDevice, or a device by
// RLYCopyIDForDevice), a priority (RLYMessagePriority…) and send options
// (RLYSendMessageOption…Key). It returns whether the relay accepted the
// message and its identifier; the outcome follows later as
// service:account:identifier:didSendWithSuccess:error:context: to every
// delegate, and, for messages that asked for it, the peer client's
// acknowledgement as service:account:identifier:hasBeenDeliveredWithContext:.
//
// Incoming protobufs go to the action set for their type (requests and
// responses apart), else to the delegates' incomingUnhandledProtobuf.
// Incoming messages wait at the relay until acknowledged: by the service
// itself once every delegate (or the action) has run, or, with manual
// acknowledgement, by sendAckForMessageWithContext. What arrives before the
// first delegate is added waits for it. A message the relay hands out again
// (restarted before it had written that the message was taken) reaches the
// delegates once: the service acknowledges the copy again.
//
// The process must hold kRLYClientEntitlement and list the service under
// kRLYServicesEntitlement; creation fails otherwise.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/relay/relay_constants.h"
#include "platform/relay/relay_errors.h"
#include "platform/relay/rly_types.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::relay {

class RLYService;

class RLYServiceDelegate {
  public:
    using Service = std::shared_ptr<RLYService>;
    using Account = std::shared_ptr<RLYAccount>;
    using Context = std::shared_ptr<RLYMessageContext>;
    using Devices = std::vector<std::shared_ptr<RLYDevice>>;

    virtual ~RLYServiceDelegate() = default;

    virtual void serviceAccountIncomingUnhandledProtobufFromIDContext(const Service &, const Account &,
                                                                     const std::shared_ptr<RLYProtobuf> &,
                                                                     const std::string & /*fromID*/, const Context &) {}
    virtual void serviceAccountIncomingMessageFromIDContext(const Service &service, const Account &account,
                                                            const Value &message, const std::string &fromID,
                                                            const Context & /*context*/) {
        serviceAccountIncomingMessageFromID(service, account, message, fromID);
    }
    virtual void serviceAccountIncomingMessageFromID(const Service &, const Account &, const Value &,
                                                     const std::string &) {}
    virtual void serviceAccountIncomingDataFromIDContext(const Service &, const Account &, const Bytes &,
                                                         const std::string &, const Context &) {}
    // The file is the relay's; move it away to keep it. It is removed once the
    // message is acknowledged.
    virtual void serviceAccountIncomingResourceAtURLMetadataFromIDContext(const Service &service, const Account &account,
                                                                          const std::string &path, const Value &,
                                                                          const std::string &fromID,
                                                                          const Context &context) {
        serviceAccountIncomingResourceAtURLFromIDContext(service, account, path, fromID, context);
    }
    virtual void serviceAccountIncomingResourceAtURLFromIDContext(const Service &, const Account &, const std::string &,
                                                                  const std::string &, const Context &) {}
    virtual void serviceAccountIdentifierDidSendWithSuccessErrorContext(const Service &service, const Account &account,
                                                                        const std::string &identifier, bool success,
                                                                        const std::optional<Error> &error,
                                                                        const Context &) {
        serviceAccountIdentifierDidSendWithSuccessError(service, account, identifier, success, error);
    }
    virtual void serviceAccountIdentifierDidSendWithSuccessError(const Service &, const Account &, const std::string &,
                                                                 bool, const std::optional<Error> &) {}
    virtual void serviceAccountIdentifierHasBeenDeliveredWithContext(const Service &, const Account &,
                                                                     const std::string &, const Context &) {}
    virtual void serviceDevicesChanged(const Service &, const Devices &) {}
    virtual void serviceConnectedDevicesChanged(const Service &, const Devices &) {}
    virtual void serviceNearbyDevicesChanged(const Service &, const Devices &) {}
    virtual void serviceActiveAccountsChanged(const Service &, const std::vector<Account> &) {}
    // The active paired device is changing; the switch waits until every
    // delegate has called acknowledge.
    virtual void serviceDidSwitchActivePairedDeviceAcknowledgementBlock(const Service &,
                                                                        const std::shared_ptr<RLYDevice> &,
                                                                        std::function<void()> acknowledge) {
        acknowledge();
    }
};

class RLYService : public std::enable_shared_from_this<RLYService> {
  public:
    using ProtobufAction = std::function<void(const std::shared_ptr<RLYProtobuf> &)>;

    // Null, with error, when the relay refuses the service (not entitled, a
    // bad name) or cannot be reached.
    static std::shared_ptr<RLYService> createWithService(std::string service, Error *error = nullptr);
    static std::shared_ptr<RLYService> createWithServiceManuallyAckMessages(std::string service, bool manual,
                                                                           Error *error = nullptr);
    ~RLYService();
    RLYService(const RLYService &) = delete;
    RLYService &operator=(const RLYService &) = delete;

    const std::string &serviceIdentifier() const;

    // Delegates are held weakly; their calls run on their queue.
    void addDelegateQueue(const std::shared_ptr<RLYServiceDelegate> &delegate, std::shared_ptr<dispatch::Queue> queue);
    void removeDelegate(const std::shared_ptr<RLYServiceDelegate> &delegate);

    bool sendProtobufToDestinationsPriorityOptionsIdentifierError(const RLYProtobuf &protobuf,
                                                                  const std::set<std::string> &destinations,
                                                                  int64_t priority, const Value::Dictionary &options,
                                                                  std::string *identifier, Error *error);
    bool sendMessageToDestinationsPriorityOptionsIdentifierError(const Value &message,
                                                                 const std::set<std::string> &destinations,
                                                                 int64_t priority, const Value::Dictionary &options,
                                                                 std::string *identifier, Error *error);
    bool sendDataToDestinationsPriorityOptionsIdentifierError(const Bytes &data,
                                                              const std::set<std::string> &destinations,
                                                              int64_t priority, const Value::Dictionary &options,
                                                              std::string *identifier, Error *error);
    bool sendResourceAtURLMetadataToDestinationsPriorityOptionsIdentifierError(const std::string &path,
                                                                               const Value &metadata,
                                                                               const std::set<std::string> &destinations,
                                                                               int64_t priority,
                                                                               const Value::Dictionary &options,
                                                                               std::string *identifier, Error *error);
    // Opens a device stream to a device (a destination as for sends) with the
    // RLYDeviceConnectionOption… options. The completion runs once, on the
    // queue (the service's when null): with the stream, or with the error
    // that kept it (no such device, not connected, the phone did not join
    // within kRLYDeviceConnectionOpenTimeout).
    using DeviceConnectionCompletion =
        std::function<void(const std::shared_ptr<RLYDeviceConnection> &, const std::optional<Error> &)>;
    void openDeviceConnectionToDeviceOptionsQueueCompletion(const std::string &device, const Value::Dictionary &options,
                                                            std::shared_ptr<dispatch::Queue> queue,
                                                            DeviceConnectionCompletion completion);

    // A message not yet on its way fails with kRLYErrorCancelled. Like a send
    // (and a device stream's opening), a cancel that meets a relay restarted
    // under the service opens it again and is asked once more.
    bool cancelIdentifierError(const std::string &identifier, Error *error);

    // Actions run on the queue of the first delegate.
    void setProtobufActionForIncomingRequestsOfType(ProtobufAction action, uint16_t type);
    void setProtobufActionForIncomingResponsesOfType(ProtobufAction action, uint16_t type);

    void sendAckForMessageWithContext(const std::shared_ptr<RLYMessageContext> &context);

    std::vector<std::shared_ptr<RLYDevice>> devices() const;
    std::shared_ptr<RLYDevice> deviceForFromID(const std::string &fromID) const;
    std::vector<std::shared_ptr<RLYAccount>> accounts() const;
    void updateSubServices(const std::vector<std::string> &subServices);

    std::string description() const;
    // Outcome numbers kept to know an outcome told again.
    size_t outcomesRememberedForTesting() const;
    // Runs on the service's queue before each event from the relay (its
    // interruptions too) is handled; it may hold the handling back.
    void setEventHookForTesting(std::function<void(const Value &event)> hook);
    // How long a cancel the relay that took the place of another has nothing
    // under waits for the send's outcome (2 s): for a case that knows none
    // is told.
    void setToldOutcomeWaitForTesting(std::chrono::milliseconds wait);

    struct State;

  private:
    struct Private {};

  public:
    RLYService(Private, std::shared_ptr<State> state);

  private:
    bool sendRequest(Value request, const std::set<std::string> &destinations, int64_t priority,
                     const Value::Dictionary &options, std::string *identifier, Error *error);
    std::shared_ptr<State> s_;
};

}  // namespace platform::relay
