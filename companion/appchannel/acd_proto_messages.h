#pragma once
// The daemon's wire messages with the phone's counterpart daemon: proto2
// messages of optional fields, written in ascending field number. Every
// class shares one codec over its field table (ACDProtoMessage); the
// classes add the typed accessors.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/protobuf/message.h"
#include "platform/value/value.h"

namespace companion {

using platform::Bytes;

class ACDProtoMessage : public platform::protobuf::Message {
  public:
    enum class Kind : uint8_t { UInt32, Bool, Bytes, String };
    struct Field {
        uint32_t number;
        const char *name;
        Kind kind;
    };

    bool readFrom(platform::protobuf::Reader &reader) override;
    void writeTo(platform::protobuf::Writer &writer) const override;
    platform::Value dictionaryRepresentation() const override;

    void copyTo(ACDProtoMessage &other) const;
    void mergeFrom(const ACDProtoMessage &other);
    bool isEqual(const ACDProtoMessage &other) const;
    uint32_t hash() const;

    const std::vector<Field> &fields() const { return *fields_; }

  protected:
    explicit ACDProtoMessage(const std::vector<Field> *fields);
    ACDProtoMessage(const ACDProtoMessage &) = default;
    ACDProtoMessage &operator=(const ACDProtoMessage &) = default;

    // By index in the field table.
    uint64_t scalar(size_t i) const { return scalars_[i].value_or(0); }
    bool hasScalar(size_t i) const { return scalars_[i].has_value(); }
    void setScalar(size_t i, uint64_t v) { scalars_[i] = v; }
    void setHasScalar(size_t i, bool has) {
        if (!has) scalars_[i].reset();
        else if (!scalars_[i]) scalars_[i] = 0;
    }
    const std::optional<Bytes> &blob(size_t i) const { return blobs_[i]; }
    void setBlob(size_t i, std::optional<Bytes> v) { blobs_[i] = std::move(v); }

  private:
    const std::vector<Field> *fields_;
    std::vector<std::optional<uint64_t>> scalars_;
    std::vector<std::optional<Bytes>> blobs_;  // strings are kept as their bytes
};

// Accessors of one field at index I of the table.
#define ACD_PROTO_UINT32(I, name, Name)                                      \
    uint32_t name() const { return static_cast<uint32_t>(scalar(I)); }       \
    void set##Name(uint32_t v) { setScalar(I, v); }                          \
    bool has##Name() const { return hasScalar(I); }                          \
    void setHas##Name(bool has) { setHasScalar(I, has); }
#define ACD_PROTO_BOOL(I, name, Name)                                        \
    bool name() const { return scalar(I) != 0; }                             \
    void set##Name(bool v) { setScalar(I, v ? 1 : 0); }                      \
    bool has##Name() const { return hasScalar(I); }                          \
    void setHas##Name(bool has) { setHasScalar(I, has); }
#define ACD_PROTO_BYTES(I, name, Name)                                       \
    const std::optional<Bytes> &name() const { return blob(I); }             \
    void set##Name(std::optional<Bytes> v) { setBlob(I, std::move(v)); }     \
    bool has##Name() const { return blob(I).has_value(); }
#define ACD_PROTO_STRING(I, name, Name)                                                          \
    std::optional<std::string> name() const {                                                    \
        return blob(I) ? std::optional<std::string>(std::string(blob(I)->begin(), blob(I)->end())) \
                       : std::nullopt;                                                           \
    }                                                                                            \
    void set##Name(std::optional<std::string> v) {                                               \
        setBlob(I, v ? std::optional<Bytes>(Bytes(v->begin(), v->end())) : std::nullopt);       \
    }                                                                                            \
    bool has##Name() const { return blob(I).has_value(); }

#define ACD_PROTO_CLASS(Cls)                                 \
  public:                                                    \
    Cls();                                                   \
    std::string className() const override { return #Cls; } \
    static const std::vector<Field> &fieldTable();

class ACDProtoMessageRequest : public ACDProtoMessage {
    ACD_PROTO_CLASS(ACDProtoMessageRequest)
    ACD_PROTO_UINT32(0, version, Version)
    ACD_PROTO_BYTES(1, clientData, ClientData)
    ACD_PROTO_BOOL(2, expectsResponse, ExpectsResponse)
    ACD_PROTO_BOOL(3, dictionaryMessage, DictionaryMessage)
    ACD_PROTO_BOOL(4, isInUse, IsInUse)
};

class ACDProtoMessageResponse : public ACDProtoMessage {
    ACD_PROTO_CLASS(ACDProtoMessageResponse)
    ACD_PROTO_UINT32(0, version, Version)
    ACD_PROTO_BYTES(1, clientData, ClientData)
    ACD_PROTO_UINT32(2, errorCode, ErrorCode)
    ACD_PROTO_BOOL(3, dictionaryMessage, DictionaryMessage)
};

class ACDProtoApplicationContext : public ACDProtoMessage {
    ACD_PROTO_CLASS(ACDProtoApplicationContext)
    ACD_PROTO_UINT32(0, version, Version)
    ACD_PROTO_BYTES(1, clientData, ClientData)
};

class ACDProtoDaemonStartedUp : public ACDProtoMessage {
    ACD_PROTO_CLASS(ACDProtoDaemonStartedUp)
    ACD_PROTO_UINT32(0, version, Version)
};

class ACDProtoDaemonClientsInformation : public ACDProtoMessage {
    ACD_PROTO_CLASS(ACDProtoDaemonClientsInformation)
    ACD_PROTO_UINT32(0, version, Version)
    ACD_PROTO_BYTES(1, informationData, InformationData)
};

class ACDProtoFirstUnlockState : public ACDProtoMessage {
    ACD_PROTO_CLASS(ACDProtoFirstUnlockState)
    ACD_PROTO_UINT32(0, version, Version)
    ACD_PROTO_BOOL(1, firstUnlocked, FirstUnlocked)
};

class ACDProtoFirstUnlockRequest : public ACDProtoMessage {
    ACD_PROTO_CLASS(ACDProtoFirstUnlockRequest)
    ACD_PROTO_UINT32(0, version, Version)
};

class ACDProtoFirstUnlockAck : public ACDProtoMessage {
    ACD_PROTO_CLASS(ACDProtoFirstUnlockAck)
    ACD_PROTO_UINT32(0, version, Version)
    ACD_PROTO_BOOL(1, acknowledgedState, AcknowledgedState)
};

class ACDProtoPairedSyncComplicationsStarted : public ACDProtoMessage {
    ACD_PROTO_CLASS(ACDProtoPairedSyncComplicationsStarted)
    ACD_PROTO_UINT32(0, version, Version)
};

class ACDProtoPairedSyncComplicationsStartedAck : public ACDProtoMessage {
    ACD_PROTO_CLASS(ACDProtoPairedSyncComplicationsStartedAck)
    ACD_PROTO_UINT32(0, version, Version)
    ACD_PROTO_BOOL(1, success, Success)
};

class ACDProtoComplicationPing : public ACDProtoMessage {
    ACD_PROTO_CLASS(ACDProtoComplicationPing)
    ACD_PROTO_UINT32(0, version, Version)
    ACD_PROTO_STRING(1, communicationID, CommunicationID)
};

// The plain read functions, one per class.
bool ACDProtoMessageRequestReadFrom(ACDProtoMessageRequest &m, platform::protobuf::Reader &r);
bool ACDProtoMessageResponseReadFrom(ACDProtoMessageResponse &m, platform::protobuf::Reader &r);
bool ACDProtoApplicationContextReadFrom(ACDProtoApplicationContext &m, platform::protobuf::Reader &r);
bool ACDProtoDaemonStartedUpReadFrom(ACDProtoDaemonStartedUp &m, platform::protobuf::Reader &r);
bool ACDProtoDaemonClientsInformationReadFrom(ACDProtoDaemonClientsInformation &m, platform::protobuf::Reader &r);
bool ACDProtoFirstUnlockStateReadFrom(ACDProtoFirstUnlockState &m, platform::protobuf::Reader &r);
bool ACDProtoFirstUnlockRequestReadFrom(ACDProtoFirstUnlockRequest &m, platform::protobuf::Reader &r);
bool ACDProtoFirstUnlockAckReadFrom(ACDProtoFirstUnlockAck &m, platform::protobuf::Reader &r);
bool ACDProtoPairedSyncComplicationsStartedReadFrom(ACDProtoPairedSyncComplicationsStarted &m,
                                                    platform::protobuf::Reader &r);
bool ACDProtoPairedSyncComplicationsStartedAckReadFrom(ACDProtoPairedSyncComplicationsStartedAck &m,
                                                       platform::protobuf::Reader &r);
bool ACDProtoComplicationPingReadFrom(ACDProtoComplicationPing &m, platform::protobuf::Reader &r);

}  // namespace companion
