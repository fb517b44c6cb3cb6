/*
 * Declares five message classes over a common protocol-buffer base, each storing its fields next
 * to a record of whether they are present. Bytes and strings use an optional, the single unmute
 * time a flag, and the location answer one bit mask for its numbers. Setters and readFrom raise
 * the presence mark together with the value, and writing, merging, comparing and hashing consult
 * the mark before the value. Clearing a number's mark leaves the old number in storage, so callers
 * must ask the matching has method before trusting a getter.
 */
#pragma once
// The messages app's protocol-buffer messages between the phone and the
// wrist's quick-reply data: the device salt (relay type 0, class-A service),
// the order to remove the dynamic dictionaries (type 3, class-C service),
// and the chat mute change and current-location question and answer, which
// are defined beside them and handled nowhere on the wrist.
//
// Each class reads itself whatever its tags' wire types say (a known field
// is read as its declared type), writes its present fields in field order,
// and copies, merges, compares and hashes by presence and value.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/protobuf/message.h"
#include "platform/value/value.h"

namespace messaging {

// These numbers are the keys under which the relay service registers its handlers; sender and
// receiver must agree on both the number and the service it arrives on.
inline constexpr uint16_t kTikoMessagesDeviceSaltType = 0;
inline constexpr uint16_t kTikoMessagesRemoveDynamicDictionariesType = 3;

// The optional keeps a salt that was sent empty apart from one that was not sent, a difference the
// receiving service relies on when it decides whether to pass the salt on.
class TikoMessagesProtoSyncDeviceSalt : public platform::protobuf::Message {
  public:
    bool hasDeviceSalt() const { return deviceSalt_.has_value(); }
    const platform::Bytes &deviceSalt() const;
    void setDeviceSalt(platform::Bytes salt) { deviceSalt_ = std::move(salt); }
    void clearDeviceSalt() { deviceSalt_.reset(); }

    bool readFrom(platform::protobuf::Reader &reader) override;
    void writeTo(platform::protobuf::Writer &writer) const override;
    platform::Value dictionaryRepresentation() const override;
    std::string className() const override { return "TikoMessagesProtoSyncDeviceSalt"; }

    void copyTo(TikoMessagesProtoSyncDeviceSalt &other) const;
    void mergeFrom(const TikoMessagesProtoSyncDeviceSalt &other);
    bool isEqual(const platform::protobuf::Message &other) const;
    uint64_t hash() const;

  private:
    std::optional<platform::Bytes> deviceSalt_;
};

class TikoMessagesProtoChatMuteDidChange : public platform::protobuf::Message {
  public:
    bool hasChatGUID() const { return chatGUID_.has_value(); }
    const std::string &chatGUID() const;
    void setChatGUID(std::string guid) { chatGUID_ = std::move(guid); }

    bool hasUnmuteTime() const { return hasUnmuteTime_; }
    // Returns the stored number without looking at the flag: 0 before any time was set, or the old
    // time after setHasUnmuteTime(false).
    double unmuteTime() const { return unmuteTime_; }
    void setUnmuteTime(double time) {
        unmuteTime_ = time;
        hasUnmuteTime_ = true;
    }
    // Changes the mark alone. Passing true without having set a time makes the stored number, 0 by
    // default, count as present and be written.
    void setHasUnmuteTime(bool has) { hasUnmuteTime_ = has; }

    bool readFrom(platform::protobuf::Reader &reader) override;
    void writeTo(platform::protobuf::Writer &writer) const override;
    platform::Value dictionaryRepresentation() const override;
    std::string className() const override { return "TikoMessagesProtoChatMuteDidChange"; }

    void copyTo(TikoMessagesProtoChatMuteDidChange &other) const;
    void mergeFrom(const TikoMessagesProtoChatMuteDidChange &other);
    bool isEqual(const platform::protobuf::Message &other) const;
    uint64_t hash() const;

  private:
    std::optional<std::string> chatGUID_;
    double unmuteTime_ = 0;
    bool hasUnmuteTime_ = false;
};

// The two messages without fields.
class TikoMessagesProtoFetchCurrentLocation : public platform::protobuf::Message {
  public:
    // Still walks the data it is given, so fields this class does not know are passed over.
    bool readFrom(platform::protobuf::Reader &reader) override;
    void writeTo(platform::protobuf::Writer &) const override {}
    std::string className() const override { return "TikoMessagesProtoFetchCurrentLocation"; }
    void copyTo(TikoMessagesProtoFetchCurrentLocation &) const {}
    void mergeFrom(const TikoMessagesProtoFetchCurrentLocation &) {}
    bool isEqual(const platform::protobuf::Message &other) const;
    // Instances of one field-less type are all equal, so they need the same hash, and a constant
    // provides it.
    uint64_t hash() const { return 0; }
};

// Its arrival is the whole order: the relay handler acts on the message type and does not decode a
// body.
class TikoMessagesProtoRemoveDynamicDictionaries : public platform::protobuf::Message {
  public:
    bool readFrom(platform::protobuf::Reader &reader) override;
    void writeTo(platform::protobuf::Writer &) const override {}
    std::string className() const override { return "TikoMessagesProtoRemoveDynamicDictionaries"; }
    void copyTo(TikoMessagesProtoRemoveDynamicDictionaries &) const {}
    void mergeFrom(const TikoMessagesProtoRemoveDynamicDictionaries &) {}
    bool isEqual(const platform::protobuf::Message &other) const;
    uint64_t hash() const { return 0; }
};

class TikoMessagesProtoDidFetchCurrentLocation : public platform::protobuf::Message {
  public:
    // The eight doubles by field number (1 to 8).
    enum Real : int {
        // Starts at 0, so each value is its field number less one and serves as array slot and
        // presence bit alike. Inserting or reordering entries would change the wire fields and
        // break the match with the table of dictionary names.
        kLatitude,
        kLongitude,
        kAltitude,
        kHorizontalAccuracy,
        kVerticalAccuracy,
        kCourse,
        kSpeed,
        kTimestamp,
        // Comes out as 8: the size of the arrays and the end of the loops over the doubles.
        kRealCount,
    };

// Generates four accessors for each double. The getter does not check presence, the setter stores
// the number and raises its bit, and the setHas form changes the bit alone. The macro is undefined
// right after use so that it does not leak to files including this header.
#define TIKO_LOCATION_REAL(name, Name, index)                                        \
    bool has##Name() const { return (has_ & (1u << (index))) != 0; }          \
    double name() const { return reals_[index]; }                             \
    void set##Name(double value) {                                            \
        reals_[index] = value;                                                \
        has_ |= static_cast<uint16_t>(1u << (index));                         \
    }                                                                         \
    void setHas##Name(bool has) { setHas(index, has); }
    TIKO_LOCATION_REAL(locationLatitude, LocationLatitude, kLatitude)
    TIKO_LOCATION_REAL(locationLongitude, LocationLongitude, kLongitude)
    TIKO_LOCATION_REAL(locationAltitude, LocationAltitude, kAltitude)
    TIKO_LOCATION_REAL(locationHorizontalAccuracy, LocationHorizontalAccuracy, kHorizontalAccuracy)
    TIKO_LOCATION_REAL(locationVerticalAccuracy, LocationVerticalAccuracy, kVerticalAccuracy)
    TIKO_LOCATION_REAL(locationCourse, LocationCourse, kCourse)
    TIKO_LOCATION_REAL(locationSpeed, LocationSpeed, kSpeed)
    TIKO_LOCATION_REAL(locationTimestamp, LocationTimestamp, kTimestamp)
#undef TIKO_LOCATION_REAL

    bool hasErrorCode() const { return (has_ & kErrorCodeBit) != 0; }
    int32_t errorCode() const { return errorCode_; }
    void setErrorCode(int32_t code) {
        errorCode_ = code;
        has_ |= kErrorCodeBit;
    }
    // The 8 is the position of kErrorCodeBit; the two must change together.
    void setHasErrorCode(bool has) { setHas(8, has); }

    bool hasErrorDomain() const { return errorDomain_.has_value(); }
    const std::string &errorDomain() const;
    void setErrorDomain(std::string domain) { errorDomain_ = std::move(domain); }

    bool readFrom(platform::protobuf::Reader &reader) override;
    void writeTo(platform::protobuf::Writer &writer) const override;
    platform::Value dictionaryRepresentation() const override;
    std::string className() const override { return "TikoMessagesProtoDidFetchCurrentLocation"; }

    void copyTo(TikoMessagesProtoDidFetchCurrentLocation &other) const;
    void mergeFrom(const TikoMessagesProtoDidFetchCurrentLocation &other);
    bool isEqual(const platform::protobuf::Message &other) const;
    uint64_t hash() const;

  private:
    // The doubles occupy bits 0 to 7, so the error code takes bit 8, the first one free in the
    // 16-bit mask.
    static constexpr uint16_t kErrorCodeBit = 1u << 8;
    // Touches a single bit: clearing bit 2 of 0x0105 leaves 0x0101, so the error code and the
    // latitude stay present.
    void setHas(int bit, bool has) {
        if (has)
            has_ |= static_cast<uint16_t>(1u << bit);
        else
            has_ &= static_cast<uint16_t>(~(1u << bit));
    }

    // Zeroed from the start, so the getter of a double that was never set returns 0 and not an
    // undefined value.
    double reals_[kRealCount] = {};
    int32_t errorCode_ = 0;
    uint16_t has_ = 0;
    // Carries its own presence and therefore has no bit in has_.
    std::optional<std::string> errorDomain_;
};

// The generated codecs' hash of a double, from its magnitude.
uint64_t TikoMessagesHashDouble(double value);

}  // namespace messaging
