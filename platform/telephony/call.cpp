#include "platform/telephony/call.h"

#include <cctype>
#include <cstring>

#include "platform/base/format.h"
#include "platform/log/log.h"

namespace platform::telephony {

namespace {

// Reads an optional field: false when present with the wrong type.
bool readBool(const Value &record, const char *key, bool &out) {
    const Value *v = record.get(key);
    if (!v) return true;
    if (!v->isBool()) return false;
    out = v->boolValue();
    return true;
}

bool readInt(const Value &record, const char *key, int &out) {
    const Value *v = record.get(key);
    if (!v) return true;
    auto i = v->asInt();
    if (!i || *i < INT32_MIN || *i > INT32_MAX) return false;
    out = int(*i);
    return true;
}

bool readString(const Value &record, const char *key, std::string &out) {
    const Value *v = record.get(key);
    if (!v) return true;
    if (!v->isString()) return false;
    out = v->stringValue();
    return true;
}

}  // namespace

std::string privateText(const std::string &text) { return log::debugEnabled() ? text : "<private>"; }

Value TUHandle::toValue() const {
    Value v = Value::dictionary();
    v.set("Type", type);
    v.set("Value", value);
    return v;
}

std::optional<TUHandle> TUHandle::fromValue(const Value &value) {
    if (!value.isDictionary()) return std::nullopt;
    TUHandle handle;
    if (!readInt(value, "Type", handle.type) || !readString(value, "Value", handle.value)) return std::nullopt;
    if (handle.type < kGeneric || handle.type > kEmailAddress) return std::nullopt;
    return handle;
}

std::optional<TUDialRequest> TUCall::dialRequestForRedial() const {
    if (handle_.value.empty()) return std::nullopt;
    TUDialRequest request;
    request.handle = handle_;
    request.service = service_;
    request.onPairedDevice = onPairedDevice_;
    return request;
}

std::shared_ptr<TUCall> TUCall::fromValue(const Value &record) {
    if (!record.isDictionary()) return nullptr;
    auto call = std::make_shared<TUCall>();
    const Value *id = record.get("ID");
    const Value *status = record.get("Status");
    if (!id || !id->isString() || id->stringValue().empty() || !status) return nullptr;
    call->id_ = id->stringValue();
    if (!readInt(record, "Status", call->status_) || call->status_ < kTUCallStatusIdle ||
        call->status_ > kTUCallStatusDisconnected)
        return nullptr;
    if (const Value *handle = record.get("Handle")) {
        auto parsed = TUHandle::fromValue(*handle);
        if (!parsed) return nullptr;
        call->handle_ = *parsed;
    }
    bool ok = readString(record, "Name", call->name_) && readBool(record, "Outgoing", call->outgoing_) &&
              readInt(record, "DisconnectedReason", call->disconnectedReason_) &&
              readBool(record, "OnPairedDevice", call->onPairedDevice_) &&
              readBool(record, "Hosted", call->hosted_) && readBool(record, "WantsHoldMusic", call->wantsHoldMusic_) &&
              readBool(record, "Emergency", call->emergency_) && readBool(record, "SOS", call->sos_) &&
              readBool(record, "Conferenced", call->conferenced_) &&
              readBool(record, "SupportsRelay", call->supportsRelay_) && readBool(record, "Declined", call->declined_) &&
              readBool(record, "ManualInCallSounds", call->manualInCallSounds_) &&
              readInt(record, "Service", call->service_);
    if (!ok) return nullptr;
    if (const Value *connected = record.get("DateConnected")) {
        if (!connected->isNumber()) return nullptr;
        call->dateConnected_ = connected->realValue();
    }
    return call;
}

Value TUCall::toValue() const {
    Value v = Value::dictionary();
    v.set("ID", id_);
    v.set("Status", status_);
    v.set("Handle", handle_.toValue());
    v.set("Name", name_);
    v.set("Outgoing", outgoing_);
    v.set("DisconnectedReason", disconnectedReason_);
    v.set("OnPairedDevice", onPairedDevice_);
    v.set("Hosted", hosted_);
    v.set("WantsHoldMusic", wantsHoldMusic_);
    v.set("Emergency", emergency_);
    v.set("SOS", sos_);
    v.set("Conferenced", conferenced_);
    v.set("SupportsRelay", supportsRelay_);
    v.set("Declined", declined_);
    v.set("ManualInCallSounds", manualInCallSounds_);
    v.set("Service", service_);
    if (dateConnected_) v.set("DateConnected", *dateConnected_);
    return v;
}

std::string TUCall::description() const {
    return platform::format("<TUCall %s status=%d handle=%s name=%s outgoing=%d reason=%d paired=%d hosted=%d>",
                            id_, status_, privateText(handle_.value), privateText(name_), int(outgoing_),
                            disconnectedReason_, int(onPairedDevice_), int(hosted_));
}

Value TUDialRequest::toValue() const {
    Value v = Value::dictionary();
    v.set("Handle", handle.toValue());
    v.set("Service", service);
    v.set("OnPairedDevice", onPairedDevice);
    return v;
}

std::optional<TUDialRequest> TUDialRequest::fromValue(const Value &value) {
    if (!value.isDictionary()) return std::nullopt;
    const Value *handle = value.get("Handle");
    if (!handle) return std::nullopt;
    auto parsed = TUHandle::fromValue(*handle);
    if (!parsed || parsed->value.empty()) return std::nullopt;
    TUDialRequest request;
    request.handle = *parsed;
    if (!readInt(value, "Service", request.service) || !readBool(value, "OnPairedDevice", request.onPairedDevice))
        return std::nullopt;
    if (request.service != kTUCallServiceTelephony && request.service != kTUCallServiceVideo) return std::nullopt;
    return request;
}

std::string TUDialRequest::URL() const {
    static const char *kHex = "0123456789ABCDEF";
    std::string out = std::string(kTUDialRequestURLScheme) + ":";
    for (unsigned char c : handle.value) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '@') {
            out += char(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out + platform::format("?type=%d&service=%d", handle.type, service);
}

bool destinationIdIsPhoneNumber(const std::string &destination) {
    bool digits = false;
    for (unsigned char c : destination) {
        if (std::isdigit(c)) digits = true;
        else if (c == 0 || !std::strchr("+-(). *#,;", c)) return false;
    }
    return digits;
}

std::string TUDialRequest::description() const {
    return platform::format("<TUDialRequest handle=%s service=%d paired=%d>", privateText(handle.value), service,
                            int(onPairedDevice));
}

}  // namespace platform::telephony
