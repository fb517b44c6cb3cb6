#include "companion/appchannel/acd_proto_messages.h"

namespace companion {

using platform::Value;
using platform::protobuf::Reader;
using platform::protobuf::Writer;
using K = ACDProtoMessage::Kind;

ACDProtoMessage::ACDProtoMessage(const std::vector<Field> *fields)
    : fields_(fields), scalars_(fields->size()), blobs_(fields->size()) {}

bool ACDProtoMessage::readFrom(Reader &r) {
    return platform::protobuf::readFields(r, [&](uint32_t number, platform::protobuf::WireType) {
        for (size_t i = 0; i < fields_->size(); ++i) {
            const Field &f = (*fields_)[i];
            if (f.number != number) continue;
            switch (f.kind) {
                case K::UInt32: scalars_[i] = r.readUInt32(); break;
                case K::Bool: scalars_[i] = r.readBool() ? 1 : 0; break;
                case K::Bytes:
                case K::String: blobs_[i] = r.readData(); break;
            }
            return true;
        }
        return false;
    });
}

void ACDProtoMessage::writeTo(Writer &w) const {
    // The tables list their fields in ascending number.
    for (size_t i = 0; i < fields_->size(); ++i) {
        const Field &f = (*fields_)[i];
        switch (f.kind) {
            case K::UInt32:
                if (scalars_[i]) w.writeUInt32(f.number, static_cast<uint32_t>(*scalars_[i]));
                break;
            case K::Bool:
                if (scalars_[i]) w.writeBool(f.number, *scalars_[i] != 0);
                break;
            case K::Bytes:
            case K::String:
                if (blobs_[i]) w.writeData(f.number, *blobs_[i]);
                break;
        }
    }
}

Value ACDProtoMessage::dictionaryRepresentation() const {
    Value d = Value::dictionary();
    for (size_t i = 0; i < fields_->size(); ++i) {
        const Field &f = (*fields_)[i];
        switch (f.kind) {
            case K::UInt32:
                if (scalars_[i]) d.set(f.name, Value(static_cast<uint32_t>(*scalars_[i])));
                break;
            case K::Bool:
                if (scalars_[i]) d.set(f.name, Value(*scalars_[i] != 0));
                break;
            case K::Bytes:
                if (blobs_[i]) d.set(f.name, Value(*blobs_[i]));
                break;
            case K::String:
                if (blobs_[i]) d.set(f.name, Value(std::string(blobs_[i]->begin(), blobs_[i]->end())));
                break;
        }
    }
    return d;
}

void ACDProtoMessage::copyTo(ACDProtoMessage &other) const {
    if (other.fields_ != fields_) return;
    for (size_t i = 0; i < fields_->size(); ++i) {
        if (scalars_[i]) other.scalars_[i] = scalars_[i];
        if (blobs_[i]) other.blobs_[i] = blobs_[i];
    }
}

void ACDProtoMessage::mergeFrom(const ACDProtoMessage &other) {
    if (other.fields_ != fields_) return;
    other.copyTo(*this);
}

bool ACDProtoMessage::isEqual(const ACDProtoMessage &other) const {
    return fields_ == other.fields_ && scalars_ == other.scalars_ && blobs_ == other.blobs_;
}

uint32_t ACDProtoMessage::hash() const {
    uint32_t h = 0;
    for (size_t i = 0; i < fields_->size(); ++i) {
        if (scalars_[i]) h ^= static_cast<uint32_t>(platform::protobuf::hashScalar(*scalars_[i]));
        if (blobs_[i]) h ^= static_cast<uint32_t>(std::hash<std::string_view>()(
                         std::string_view(reinterpret_cast<const char *>(blobs_[i]->data()), blobs_[i]->size())));
    }
    return h;
}

#define ACD_PROTO_DEFINE(Cls, ...)                                              \
    const std::vector<ACDProtoMessage::Field> &Cls::fieldTable() {              \
        static const std::vector<Field> table{__VA_ARGS__};                     \
        return table;                                                           \
    }                                                                           \
    Cls::Cls() : ACDProtoMessage(&fieldTable()) {}                              \
    bool Cls##ReadFrom(Cls &m, Reader &r) { return m.readFrom(r); }

ACD_PROTO_DEFINE(ACDProtoMessageRequest, {1, "version", K::UInt32}, {2, "clientData", K::Bytes},
                 {3, "expectsResponse", K::Bool}, {4, "dictionaryMessage", K::Bool}, {5, "isInUse", K::Bool})
ACD_PROTO_DEFINE(ACDProtoMessageResponse, {1, "version", K::UInt32}, {2, "clientData", K::Bytes},
                 {3, "errorCode", K::UInt32}, {4, "dictionaryMessage", K::Bool})
ACD_PROTO_DEFINE(ACDProtoApplicationContext, {1, "version", K::UInt32}, {2, "clientData", K::Bytes})
ACD_PROTO_DEFINE(ACDProtoDaemonStartedUp, {1, "version", K::UInt32})
ACD_PROTO_DEFINE(ACDProtoDaemonClientsInformation, {1, "version", K::UInt32}, {2, "informationData", K::Bytes})
ACD_PROTO_DEFINE(ACDProtoFirstUnlockState, {1, "version", K::UInt32}, {2, "firstUnlocked", K::Bool})
ACD_PROTO_DEFINE(ACDProtoFirstUnlockRequest, {1, "version", K::UInt32})
ACD_PROTO_DEFINE(ACDProtoFirstUnlockAck, {1, "version", K::UInt32}, {2, "acknowledgedState", K::Bool})
ACD_PROTO_DEFINE(ACDProtoPairedSyncComplicationsStarted, {1, "version", K::UInt32})
ACD_PROTO_DEFINE(ACDProtoPairedSyncComplicationsStartedAck, {1, "version", K::UInt32}, {2, "success", K::Bool})
ACD_PROTO_DEFINE(ACDProtoComplicationPing, {1, "version", K::UInt32}, {2, "communicationID", K::String})

}  // namespace companion
