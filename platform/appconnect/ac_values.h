#pragma once
// The value classes the app-connectivity framework hands apps and carries
// between an app and the daemon: a message and its reply, the session
// state, and the user-info transfer message of the wire.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/archive/keyed_archive.h"
#include "platform/protobuf/message.h"
#include "platform/runtime/runtime.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::appconnect {

// A UUID string for a new message or transfer.
std::string ACNewIdentifier();

class ACMessageRequest : public runtime::QFObject, public archive::QFSecureCoding {
  public:
    PLATFORM_RUNTIME_CLASS(ACMessageRequest, platform::runtime::QFObject)

    ACMessageRequest() = default;
    ACMessageRequest(std::optional<std::string> pairingID, std::string identifier, Bytes data, bool dictionaryMessage,
                     bool expectsResponse)
        : pairingID_(std::move(pairingID)), identifier_(std::move(identifier)), data_(std::move(data)),
          dictionaryMessage_(dictionaryMessage), expectsResponse_(expectsResponse) {}

    const std::optional<std::string> &pairingID() const { return pairingID_; }
    const std::string &identifier() const { return identifier_; }
    const Bytes &data() const { return data_; }
    bool isDictionaryMessage() const { return dictionaryMessage_; }
    bool expectsResponse() const { return expectsResponse_; }

    void encodeWithCoder(archive::QFKeyedArchiver &coder) const override;
    bool initWithCoder(archive::QFKeyedUnarchiver &coder) override;
    std::string description() const override;

  private:
    std::optional<std::string> pairingID_;
    std::string identifier_;
    Bytes data_;
    bool dictionaryMessage_ = false;
    bool expectsResponse_ = false;
};

class ACMessageResponse : public runtime::QFObject, public archive::QFSecureCoding {
  public:
    PLATFORM_RUNTIME_CLASS(ACMessageResponse, platform::runtime::QFObject)

    ACMessageResponse() = default;
    ACMessageResponse(std::optional<std::string> pairingID, std::string identifier, Bytes data, bool dictionaryMessage)
        : pairingID_(std::move(pairingID)), identifier_(std::move(identifier)), data_(std::move(data)),
          dictionaryMessage_(dictionaryMessage) {}

    const std::optional<std::string> &pairingID() const { return pairingID_; }
    const std::string &identifier() const { return identifier_; }
    const Bytes &data() const { return data_; }
    bool isDictionaryMessage() const { return dictionaryMessage_; }
    const std::optional<Error> &error() const { return error_; }
    void setError(std::optional<Error> error) { error_ = std::move(error); }

    void encodeWithCoder(archive::QFKeyedArchiver &coder) const override;
    bool initWithCoder(archive::QFKeyedUnarchiver &coder) override;
    std::string description() const override;

  private:
    std::optional<std::string> pairingID_;
    std::string identifier_;
    Bytes data_;
    bool dictionaryMessage_ = false;
    std::optional<Error> error_;
};

class ACSessionState : public runtime::QFObject, public archive::QFSecureCoding {
  public:
    PLATFORM_RUNTIME_CLASS(ACSessionState, platform::runtime::QFObject)

    ACSessionState() = default;
    ACSessionState(bool reachable, bool malvinDeviceNeedsFirstUnlock, std::optional<std::string> activePairingID)
        : reachable_(reachable), needsFirstUnlock_(malvinDeviceNeedsFirstUnlock),
          activePairingID_(std::move(activePairingID)) {}

    bool reachable() const { return reachable_; }
    bool MalvinDeviceNeedsFirstUnlock() const { return needsFirstUnlock_; }
    const std::optional<std::string> &activePairingID() const { return activePairingID_; }

    void encodeWithCoder(archive::QFKeyedArchiver &coder) const override;
    bool initWithCoder(archive::QFKeyedUnarchiver &coder) override;
    std::string description() const override;

  private:
    bool reachable_ = false;
    bool needsFirstUnlock_ = false;
    std::optional<std::string> activePairingID_;
};

// The user-info transfer message (wire type 9): 1 version, 2
// transferIdentifier, 3 clientData (the encoded user info).
class ACDProtoUserInfoTransfer : public protobuf::Message {
  public:
    std::optional<uint32_t> version;
    std::optional<std::string> transferIdentifier;
    std::optional<Bytes> clientData;

    bool readFrom(protobuf::Reader &reader) override;
    void writeTo(protobuf::Writer &writer) const override;
    Value dictionaryRepresentation() const override;
    std::string className() const override { return "ACDProtoUserInfoTransfer"; }
};

// Transfers as they cross from the app: dictionaries.
//   file:      {"fileURL": path, "userInfoData"?: data, "transferIdentifier"}
//   user info: {"transferIdentifier", "sandboxToken"}  (the URL travels apart)
inline constexpr const char *kTransferFileURLKey = "fileURL";
inline constexpr const char *kTransferUserInfoDataKey = "userInfoData";
inline constexpr const char *kTransferIdentifierKey = "transferIdentifier";
inline constexpr const char *kTransferSandboxTokenKey = "sandboxToken";

}  // namespace platform::appconnect
