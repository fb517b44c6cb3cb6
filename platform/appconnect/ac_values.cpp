#include "platform/appconnect/ac_values.h"

#include "platform/archive/error_object.h"
#include "platform/base/format.h"

namespace platform::appconnect {

using archive::QFKeyedArchiver;
using archive::QFKeyedUnarchiver;
using runtime::QFData;

PLATFORM_RUNTIME_REGISTER(ACMessageRequest) { c.conformsTo(archive::kSecureCodingProtocol); }
PLATFORM_RUNTIME_REGISTER(ACMessageResponse) { c.conformsTo(archive::kSecureCodingProtocol); }
PLATFORM_RUNTIME_REGISTER(ACSessionState) { c.conformsTo(archive::kSecureCodingProtocol); }

std::string ACNewIdentifier() {
    return Value::Uuid::random().string();
}

namespace {
void encodeOptionalString(QFKeyedArchiver &coder, const std::optional<std::string> &s, const char *key) {
    if (s) coder.encodeStringForKey(*s, key);
}
Bytes decodeData(QFKeyedUnarchiver &coder, const char *key) {
    auto d = coder.decodeObjectOfClassForKey<QFData>(key);
    return d ? d->bytes() : Bytes{};
}
}  // namespace

void ACMessageRequest::encodeWithCoder(QFKeyedArchiver &coder) const {
    encodeOptionalString(coder, pairingID_, "pairingID");
    coder.encodeStringForKey(identifier_, "identifier");
    coder.encodeObjectForKey(std::make_shared<QFData>(data_), "data");
    coder.encodeBoolForKey(dictionaryMessage_, "dictionaryMessage");
    coder.encodeBoolForKey(expectsResponse_, "expectsResponse");
}

bool ACMessageRequest::initWithCoder(QFKeyedUnarchiver &coder) {
    pairingID_ = coder.decodeStringForKey("pairingID");
    identifier_ = coder.decodeStringForKey("identifier").value_or("");
    data_ = decodeData(coder, "data");
    dictionaryMessage_ = coder.decodeBoolForKey("dictionaryMessage");
    expectsResponse_ = coder.decodeBoolForKey("expectsResponse");
    return true;
}

std::string ACMessageRequest::description() const {
    return platform::format("<ACMessageRequest identifier: %s, pairingID: %s, %zu bytes, expectsResponse: %s>",
                            identifier_, pairingID_.value_or("(none)"), data_.size(), expectsResponse_ ? "YES" : "NO");
}

void ACMessageResponse::encodeWithCoder(QFKeyedArchiver &coder) const {
    encodeOptionalString(coder, pairingID_, "pairingID");
    coder.encodeStringForKey(identifier_, "identifier");
    coder.encodeObjectForKey(std::make_shared<QFData>(data_), "data");
    coder.encodeBoolForKey(dictionaryMessage_, "dictionaryMessage");
    if (error_) coder.encodeObjectForKey(std::make_shared<archive::QFError>(*error_), "error");
}

bool ACMessageResponse::initWithCoder(QFKeyedUnarchiver &coder) {
    pairingID_ = coder.decodeStringForKey("pairingID");
    identifier_ = coder.decodeStringForKey("identifier").value_or("");
    data_ = decodeData(coder, "data");
    dictionaryMessage_ = coder.decodeBoolForKey("dictionaryMessage");
    if (auto e = coder.decodeObjectOfClassForKey<archive::QFError>("error")) error_ = e->error();
    return true;
}

std::string ACMessageResponse::description() const {
    return platform::format("<ACMessageResponse identifier: %s, pairingID: %s, %zu bytes, error: %lld>", identifier_,
                            pairingID_.value_or("(none)"), data_.size(),
                            static_cast<long long>(error_ ? error_->code() : 0));
}

void ACSessionState::encodeWithCoder(QFKeyedArchiver &coder) const {
    coder.encodeBoolForKey(reachable_, "reachable");
    coder.encodeBoolForKey(needsFirstUnlock_, "needsFirstUnlock");
    encodeOptionalString(coder, activePairingID_, "activePairingID");
}

bool ACSessionState::initWithCoder(QFKeyedUnarchiver &coder) {
    reachable_ = coder.decodeBoolForKey("reachable");
    needsFirstUnlock_ = coder.decodeBoolForKey("needsFirstUnlock");
    activePairingID_ = coder.decodeStringForKey("activePairingID");
    return true;
}

std::string ACSessionState::description() const {
    return platform::format("<ACSessionState reachable: %s, needsFirstUnlock: %s, activePairingID: %s>",
                            reachable_ ? "YES" : "NO", needsFirstUnlock_ ? "YES" : "NO",
                            activePairingID_.value_or("(none)"));
}

bool ACDProtoUserInfoTransfer::readFrom(protobuf::Reader &r) {
    return protobuf::readFields(r, [&](uint32_t field, protobuf::WireType) {
        switch (field) {
            case 1: version = r.readUInt32(); return true;
            case 2: transferIdentifier = r.readString(); return true;
            case 3: clientData = r.readData(); return true;
            default: return false;
        }
    });
}

void ACDProtoUserInfoTransfer::writeTo(protobuf::Writer &w) const {
    if (version) w.writeUInt32(1, *version);
    if (transferIdentifier) w.writeString(2, *transferIdentifier);
    if (clientData) w.writeData(3, *clientData);
}

Value ACDProtoUserInfoTransfer::dictionaryRepresentation() const {
    Value d = Value::dictionary();
    if (version) d.set("version", Value(*version));
    if (transferIdentifier) d.set("transferIdentifier", Value(*transferIdentifier));
    if (clientData) d.set("clientData", Value(*clientData));
    return d;
}

}  // namespace platform::appconnect
