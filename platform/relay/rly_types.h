#pragma once
// The values the messaging relay hands its clients: the protobuf envelope,
// the context of a message, paired devices and accounts.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/value/value.h"

namespace platform::relay {

// Where a message came from and what it answers. For an incoming message,
// outgoingResponseIdentifier is the message's own identifier (a reply names
// it under RLYSendMessageOptionPeerResponseIdentifierKey), and
// incomingResponseIdentifier the identifier of the message it answers. For
// a send outcome, outgoingResponseIdentifier is the send's identifier and
// originalDestinationDevice the device it went to.
class RLYMessageContext {
  public:
    // From the daemon's context dictionary (relay_protocol.h).
    static std::shared_ptr<RLYMessageContext> createWithDictionary(const Value &context, std::string messageIdentifier = {},
                                                                  std::string deviceIdentifier = {});

    // The sub-service the sender named, else the service.
    const std::string &serviceIdentifier() const { return serviceIdentifier_; }
    // The sub-service the sender named, or empty.
    const std::string &subServiceIdentifier() const { return subServiceIdentifier_; }
    const std::string &outgoingResponseIdentifier() const { return outgoingResponseIdentifier_; }
    const std::string &incomingResponseIdentifier() const { return incomingResponseIdentifier_; }
    const std::string &originalDestinationDevice() const { return originalDestinationDevice_; }
    const std::string &fromID() const { return fromID_; }
    bool expectsPeerResponse() const { return expectsPeerResponse_; }

    // What acknowledging the message names to the relay.
    const std::string &messageIdentifier() const { return messageIdentifier_; }
    const std::string &deviceIdentifier() const { return deviceIdentifier_; }

    std::string description() const;

  private:
    std::string serviceIdentifier_, subServiceIdentifier_, outgoingResponseIdentifier_, incomingResponseIdentifier_,
        originalDestinationDevice_, fromID_, messageIdentifier_, deviceIdentifier_;
    bool expectsPeerResponse_ = false;
};

// A protocol-buffer payload with its 16-bit type and is-response flag.
class RLYProtobuf {
  public:
    RLYProtobuf(Bytes data, uint16_t type, bool isResponse)
        : data_(std::move(data)), type_(type), isResponse_(isResponse) {}

    const Bytes &data() const { return data_; }
    uint16_t type() const { return type_; }
    bool isResponse() const { return isResponse_; }
    // Set on incoming envelopes.
    const std::shared_ptr<RLYMessageContext> &context() const { return context_; }
    void setContext(std::shared_ptr<RLYMessageContext> context) { context_ = std::move(context); }

    std::string description() const;

  private:
    Bytes data_;
    uint16_t type_;
    bool isResponse_;
    std::shared_ptr<RLYMessageContext> context_;
};

// A paired device as the relay sees it.
class RLYDevice {
  public:
    static std::shared_ptr<RLYDevice> createWithDictionary(const Value &device);

    // The device's identifier (a UUID string); also its Bluetooth identifier.
    const std::string &uniqueIDOverride() const { return id_; }
    std::optional<Value::Uuid> nsuuid() const { return Value::Uuid::fromString(id_); }
    const std::string &name() const { return name_; }
    const std::string &modelIdentifier() const { return model_; }
    const std::string &productVersion() const { return productVersion_; }
    const std::string &productBuildVersion() const { return buildVersion_; }
    // The active paired device, which RLYDefaultPairedDevice addresses.
    bool isDefaultPairedDevice() const { return default_; }
    bool isActive() const { return active_; }
    bool isConnected() const { return connected_; }
    // Connected over the local link (not only through the cloud).
    bool isNearby() const { return nearby_; }
    bool isLocallyPaired() const { return true; }

    std::string description() const;

  private:
    std::string id_, name_, model_, productVersion_, buildVersion_;
    bool default_ = false, active_ = false, connected_ = false, nearby_ = false;
};

// The account a service sends under; there is one while a device is paired.
class RLYAccount {
  public:
    static std::shared_ptr<RLYAccount> createWithDictionary(const Value &account);
    const std::string &loginID() const { return loginID_; }
    const std::string &serviceName() const { return serviceName_; }
    const std::string &uniqueID() const { return uniqueID_; }
    bool isActive() const { return active_; }
    std::string description() const;

  private:
    std::string loginID_, serviceName_, uniqueID_;
    bool active_ = false;
};

// A device stream: a socket whose bytes reach the phone's end of the stream
// of that name. Closed when the object goes, or by close().
class RLYDeviceConnection {
  public:
    RLYDeviceConnection(FileDescriptor socket, std::string streamName)
        : socket_(std::move(socket)), streamName_(std::move(streamName)) {}
    int socket() const { return socket_.get(); }
    const std::string &streamName() const { return streamName_; }
    void close() { socket_.reset(); }
    std::string description() const;

  private:
    FileDescriptor socket_;
    std::string streamName_;
};

// The destination that names one device.
std::string RLYCopyIDForDevice(const RLYDevice &device);

}  // namespace platform::relay
