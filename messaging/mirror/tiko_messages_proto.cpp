/*
 * Implements the reading, writing, merging, comparing and hashing of the messages declared in the
 * header. Reading hands each field number to a small callback that stores a known field and
 * returns false for one to be skipped; writing and the dictionary form go the other way and leave
 * out absent fields. Presence is kept apart from value throughout, so an empty string or a zero
 * that was set is not the same as a missing one. Equality and hash follow the same presence marks,
 * which keeps equal messages on equal hashes.
 */
#include "messaging/mirror/tiko_messages_proto.h"

#include <cmath>
#include <functional>
#include <typeinfo>

namespace messaging {

namespace pb = platform::protobuf;
using platform::Bytes;
using platform::Value;

namespace {

// Indexed like the Real enum, so entry i names field i + 1: entry 2, "locationAltitude", is field
// 3. Reordering one without the other would put values under the wrong keys.
const char *const kLocationRealNames[TikoMessagesProtoDidFetchCurrentLocation::kRealCount] = {
    "locationLatitude",         "locationLongitude", "locationAltitude", "locationHorizontalAccuracy",
    "locationVerticalAccuracy", "locationCourse",    "locationSpeed",    "locationTimestamp",
};

// Absent bytes hash to 0. Whether bytes are absent or present but empty is settled by isEqual, not
// by the hash.
uint64_t hashBytes(const std::optional<Bytes> &bytes) {
    if (!bytes) return 0;
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char *>(bytes->data()), bytes->size()));
}

uint64_t hashText(const std::optional<std::string> &text) {
    return text ? std::hash<std::string>{}(*text) : 0;
}

// A message without fields skips whatever it is sent.
bool skipAll(pb::Reader &reader) {
    return pb::readFields(reader, [](uint32_t, pb::WireType) { return false; });
}

}  // namespace

uint64_t TikoMessagesHashDouble(double value) {
    const double magnitude = std::fabs(value);
    // NaN and the infinities have no whole part to convert, so they share the hash 0.
    if (!std::isfinite(magnitude)) return 0;
    const double integral = std::nearbyint(magnitude);
    // fmod brings the number below 4294967295 before the cast; converting a double too large for
    // the integer type would be undefined.
    uint64_t hash = pb::hashScalar(static_cast<uint64_t>(std::fmod(integral, 4294967295.0)));
    const double fraction = magnitude - integral;
    // The remainder can be negative, and a negative double has no defined conversion to an
    // unsigned type, so it passes through int64_t first.
    if (fraction != 0) hash += static_cast<uint64_t>(static_cast<int64_t>(fraction * 4294967295.0));
    return hash;
}

// --- device salt

const Bytes &TikoMessagesProtoSyncDeviceSalt::deviceSalt() const {
    // A shared empty value lets the getter return a reference when no salt is set. Callers that
    // must tell absent from empty ask hasDeviceSalt().
    static const Bytes none;
    return deviceSalt_ ? *deviceSalt_ : none;
}

bool TikoMessagesProtoSyncDeviceSalt::readFrom(pb::Reader &reader) {
    return pb::readFields(reader, [&](uint32_t field, pb::WireType) {
        if (field != 1) return false;
        // If the field occurs more than once, the last occurrence replaces the earlier ones.
        deviceSalt_ = reader.readData();
        return true;
    });
}

void TikoMessagesProtoSyncDeviceSalt::writeTo(pb::Writer &writer) const {
    if (deviceSalt_) writer.writeData(1, *deviceSalt_);
}

Value TikoMessagesProtoSyncDeviceSalt::dictionaryRepresentation() const {
    Value::Dictionary d;
    if (deviceSalt_) d["deviceSalt"] = *deviceSalt_;
    return Value(std::move(d));
}

// Copies a present salt and clears nothing: a target that already has a salt keeps it when this
// message has none. The result is an exact copy when the target starts out empty.
void TikoMessagesProtoSyncDeviceSalt::copyTo(TikoMessagesProtoSyncDeviceSalt &other) const {
    if (deviceSalt_) other.deviceSalt_ = deviceSalt_;
}

void TikoMessagesProtoSyncDeviceSalt::mergeFrom(const TikoMessagesProtoSyncDeviceSalt &other) {
    if (other.deviceSalt_) deviceSalt_ = other.deviceSalt_;
}

bool TikoMessagesProtoSyncDeviceSalt::isEqual(const pb::Message &other) const {
    // The type test comes first because it is what makes the cast valid. Comparing the optionals
    // then treats an absent salt and an empty one as different.
    return typeid(other) == typeid(*this) &&
           deviceSalt_ == static_cast<const TikoMessagesProtoSyncDeviceSalt &>(other).deviceSalt_;
}

uint64_t TikoMessagesProtoSyncDeviceSalt::hash() const { return hashBytes(deviceSalt_); }

// --- chat mute change

const std::string &TikoMessagesProtoChatMuteDidChange::chatGUID() const {
    static const std::string none;
    return chatGUID_ ? *chatGUID_ : none;
}

bool TikoMessagesProtoChatMuteDidChange::readFrom(pb::Reader &reader) {
    return pb::readFields(reader, [&](uint32_t field, pb::WireType) {
        switch (field) {
        case 1: chatGUID_ = reader.readString(); return true;
        // Goes through the setter so that the presence flag is raised together with the number.
        case 2: setUnmuteTime(reader.readDouble()); return true;
        default: return false;
        }
    });
}

void TikoMessagesProtoChatMuteDidChange::writeTo(pb::Writer &writer) const {
    if (chatGUID_) writer.writeString(1, *chatGUID_);
    if (hasUnmuteTime_) writer.writeDouble(2, unmuteTime_);
}

Value TikoMessagesProtoChatMuteDidChange::dictionaryRepresentation() const {
    Value::Dictionary d;
    if (chatGUID_) d["chatGUID"] = *chatGUID_;
    if (hasUnmuteTime_) d["unmuteTime"] = unmuteTime_;
    return Value(std::move(d));
}

void TikoMessagesProtoChatMuteDidChange::copyTo(TikoMessagesProtoChatMuteDidChange &other) const {
    // Copying is a merge into the target, so fields absent here stay as they were there.
    other.mergeFrom(*this);
}

void TikoMessagesProtoChatMuteDidChange::mergeFrom(const TikoMessagesProtoChatMuteDidChange &other) {
    if (other.chatGUID_) chatGUID_ = other.chatGUID_;
    if (other.hasUnmuteTime_) setUnmuteTime(other.unmuteTime_);
}

bool TikoMessagesProtoChatMuteDidChange::isEqual(const pb::Message &other) const {
    if (typeid(other) != typeid(*this)) return false;
    const auto &o = static_cast<const TikoMessagesProtoChatMuteDidChange &>(other);
    if (chatGUID_ != o.chatGUID_ || hasUnmuteTime_ != o.hasUnmuteTime_) return false;
    // A number left behind after its flag was cleared does not count: two messages without an
    // unmute time are equal whatever unmuteTime_ holds.
    return !hasUnmuteTime_ || unmuteTime_ == o.unmuteTime_;
}

uint64_t TikoMessagesProtoChatMuteDidChange::hash() const {
    return hashText(chatGUID_) ^ (hasUnmuteTime_ ? TikoMessagesHashDouble(unmuteTime_) : 0);
}

// --- field-less messages

bool TikoMessagesProtoFetchCurrentLocation::readFrom(pb::Reader &reader) { return skipAll(reader); }

bool TikoMessagesProtoFetchCurrentLocation::isEqual(const pb::Message &other) const {
    return typeid(other) == typeid(*this);
}

bool TikoMessagesProtoRemoveDynamicDictionaries::readFrom(pb::Reader &reader) { return skipAll(reader); }

bool TikoMessagesProtoRemoveDynamicDictionaries::isEqual(const pb::Message &other) const {
    return typeid(other) == typeid(*this);
}

// --- location answer

const std::string &TikoMessagesProtoDidFetchCurrentLocation::errorDomain() const {
    static const std::string none;
    return errorDomain_ ? *errorDomain_ : none;
}

bool TikoMessagesProtoDidFetchCurrentLocation::readFrom(pb::Reader &reader) {
    return pb::readFields(reader, [&](uint32_t field, pb::WireType) {
        if (field >= 1 && field <= 8) {
            // Field numbers start at 1 and array slots at 0: field 8, the timestamp, lands in slot
            // 7 and sets presence bit 7.
            const int index = static_cast<int>(field) - 1;
            reals_[index] = reader.readDouble();
            setHas(index, true);
            return true;
        }
        switch (field) {
        case 9: setErrorCode(reader.readInt32()); return true;
        case 10: errorDomain_ = reader.readString(); return true;
        default: return false;
        }
    });
}

void TikoMessagesProtoDidFetchCurrentLocation::writeTo(pb::Writer &writer) const {
    // Walking the slots upwards and then writing 9 and 10 keeps the output in field order.
    for (int i = 0; i < kRealCount; ++i)
        if (has_ & (1u << i)) writer.writeDouble(static_cast<uint32_t>(i + 1), reals_[i]);
    if (hasErrorCode()) writer.writeInt32(9, errorCode_);
    if (errorDomain_) writer.writeString(10, *errorDomain_);
}

Value TikoMessagesProtoDidFetchCurrentLocation::dictionaryRepresentation() const {
    Value::Dictionary d;
    for (int i = 0; i < kRealCount; ++i)
        if (has_ & (1u << i)) d[kLocationRealNames[i]] = reals_[i];
    if (hasErrorCode()) d["errorCode"] = errorCode_;
    if (errorDomain_) d["errorDomain"] = *errorDomain_;
    return Value(std::move(d));
}

void TikoMessagesProtoDidFetchCurrentLocation::copyTo(TikoMessagesProtoDidFetchCurrentLocation &other) const {
    other.mergeFrom(*this);
}

void TikoMessagesProtoDidFetchCurrentLocation::mergeFrom(const TikoMessagesProtoDidFetchCurrentLocation &other) {
    // Present fields of the other message win, and those it lacks keep their value here.
    for (int i = 0; i < kRealCount; ++i)
        if (other.has_ & (1u << i)) {
            reals_[i] = other.reals_[i];
            setHas(i, true);
        }
    if (other.hasErrorCode()) setErrorCode(other.errorCode_);
    if (other.errorDomain_) errorDomain_ = other.errorDomain_;
}

bool TikoMessagesProtoDidFetchCurrentLocation::isEqual(const pb::Message &other) const {
    if (typeid(other) != typeid(*this)) return false;
    const auto &o = static_cast<const TikoMessagesProtoDidFetchCurrentLocation &>(other);
    // One comparison of the mask covers the presence of the eight doubles and of the error code,
    // so the loop below may look at this side's bits alone. A present NaN makes the messages
    // unequal, even to themselves.
    if (has_ != o.has_ || errorDomain_ != o.errorDomain_) return false;
    for (int i = 0; i < kRealCount; ++i)
        if ((has_ & (1u << i)) && reals_[i] != o.reals_[i]) return false;
    return !hasErrorCode() || errorCode_ == o.errorCode_;
}

uint64_t TikoMessagesProtoDidFetchCurrentLocation::hash() const {
    uint64_t h = 0;
    // XOR ignores position, so swapping latitude and longitude gives the same hash; isEqual tells
    // such messages apart.
    for (int i = 0; i < kRealCount; ++i)
        if (has_ & (1u << i)) h ^= TikoMessagesHashDouble(reals_[i]);
    // Widened through int64_t, so a negative code is sign-extended: -1 is hashed as 64 one bits.
    if (hasErrorCode()) h ^= pb::hashScalar(static_cast<uint64_t>(static_cast<int64_t>(errorCode_)));
    return h ^ hashText(errorDomain_);
}

}  // namespace messaging
