#include "companion/settings/tss_about_messages.h"

#include <functional>

namespace companion {

using platform::Value;
using namespace platform::protobuf;

namespace {

template <class T>
uint64_t fieldHash(const std::optional<T> &v) {
    return v ? hashScalar(static_cast<uint64_t>(*v)) : 0;
}

}  // namespace

bool TSSAboutInfoRespMsg::readFrom(Reader &r) {
    return readFields(r, [&](uint32_t field, WireType) {
        switch (field) {
            case 1: std::get<0>(fields_) = r.readUInt64(); return true;
            case 2: std::get<1>(fields_) = r.readUInt64(); return true;
            case 3: std::get<2>(fields_) = r.readUInt64(); return true;
            case 4: std::get<3>(fields_) = r.readUInt64(); return true;
            case 5: std::get<4>(fields_) = r.readUInt64(); return true;
            case 6: std::get<5>(fields_) = r.readBool(); return true;
            default: return false;
        }
    });
}

void TSSAboutInfoRespMsg::writeTo(Writer &w) const {
    if (auto v = std::get<0>(fields_)) w.writeUInt64(1, *v);
    if (auto v = std::get<1>(fields_)) w.writeUInt64(2, *v);
    if (auto v = std::get<2>(fields_)) w.writeUInt64(3, *v);
    if (auto v = std::get<3>(fields_)) w.writeUInt64(4, *v);
    if (auto v = std::get<4>(fields_)) w.writeUInt64(5, *v);
    if (auto v = std::get<5>(fields_)) w.writeBool(6, *v);
}

Value TSSAboutInfoRespMsg::dictionaryRepresentation() const {
    Value::Dictionary d;
    if (auto v = std::get<0>(fields_)) d["availableStorageInBytes"] = Value(*v);
    if (auto v = std::get<1>(fields_)) d["numberOfApps"] = Value(*v);
    if (auto v = std::get<2>(fields_)) d["numberOfSongs"] = Value(*v);
    if (auto v = std::get<3>(fields_)) d["numberOfPhotos"] = Value(*v);
    if (auto v = std::get<4>(fields_)) d["batteryCurrentCapacity"] = Value(*v);
    if (auto v = std::get<5>(fields_)) d["batteryIsCharging"] = Value(*v);
    return Value(std::move(d));
}

bool TSSAboutInfoRespMsg::isEqual(const TSSAboutInfoRespMsg &o) const { return fields_ == o.fields_; }

uint64_t TSSAboutInfoRespMsg::hash() const {
    return fieldHash(std::get<0>(fields_)) ^ fieldHash(std::get<1>(fields_)) ^ fieldHash(std::get<2>(fields_)) ^
           fieldHash(std::get<3>(fields_)) ^ fieldHash(std::get<4>(fields_)) ^ fieldHash(std::get<5>(fields_));
}

void TSSAboutInfoRespMsg::mergeFrom(const TSSAboutInfoRespMsg &o) {
    auto take = [](auto &into, const auto &from) {
        if (from) into = from;
    };
    take(std::get<0>(fields_), std::get<0>(o.fields_));
    take(std::get<1>(fields_), std::get<1>(o.fields_));
    take(std::get<2>(fields_), std::get<2>(o.fields_));
    take(std::get<3>(fields_), std::get<3>(o.fields_));
    take(std::get<4>(fields_), std::get<4>(o.fields_));
    take(std::get<5>(fields_), std::get<5>(o.fields_));
}

bool TSSSetDeviceNameReqMsg::readFrom(Reader &r) {
    return readFields(r, [&](uint32_t field, WireType) {
        if (field != 1) return false;
        name_ = r.readString();
        return true;
    });
}

void TSSSetDeviceNameReqMsg::writeTo(Writer &w) const { w.writeString(1, name_); }

Value TSSSetDeviceNameReqMsg::dictionaryRepresentation() const {
    return Value(Value::Dictionary{{"name", Value(name_)}});
}

uint64_t TSSSetDeviceNameReqMsg::hash() const { return std::hash<std::string>{}(name_); }

bool TSSObliterateMsg::readFrom(Reader &r) {
    return readFields(r, [&](uint32_t field, WireType) {
        if (field != 1) return false;
        capability_ = r.readBool();
        return true;
    });
}

void TSSObliterateMsg::writeTo(Writer &w) const {
    if (capability_) w.writeBool(1, *capability_);
}

Value TSSObliterateMsg::dictionaryRepresentation() const {
    Value::Dictionary d;
    if (capability_) d["capability"] = Value(*capability_);
    return Value(std::move(d));
}

uint64_t TSSObliterateMsg::hash() const { return fieldHash(capability_); }

void TSSObliterateMsg::mergeFrom(const TSSObliterateMsg &o) {
    if (o.capability_) capability_ = o.capability_;
}

}  // namespace companion
