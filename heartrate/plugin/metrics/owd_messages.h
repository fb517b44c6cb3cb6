/*
 * Keeps each telemetry record as two fixed arrays, one of 64-bit values and one of presence flags,
 * both indexed by field number minus one. The typed accessors that the field macro generates all
 * pass through setField and fieldValue, so narrowing and presence are decided in one place. The
 * base template writes, lists and hashes the scalars, while the concrete classes supply the field
 * names and say which numbers are 64-bit or bool. The session message adds a list of shared heart
 * beats outside those arrays, and so declares its own reading, writing, copying, merging and
 * comparing.
 */
#pragma once
// The sensor's telemetry messages: protocol-buffer messages whose fields
// are all optional varints (uint32, uint64 or bool) with presence flags,
// and, in the session message, a repeated heart-beat submessage (field 9).
// Each class reads and writes itself on platform/protobuf, copies, merges,
// compares and hashes by the rules of its fields, and shows itself as a
// dictionary of its present fields.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/protobuf/message.h"

namespace heartrate {

// What every message class shares: N scalar fields numbered 1 to N.
template <size_t N>
class OWDScalarMessage : public platform::protobuf::Message {
  public:
    static constexpr size_t kFieldCount = N;

    // The number must lie in 1 to N, as nothing checks it here. The value is returned whether or
    // not the field is present: 0 if it was never set, and the last value stored if only its flag
    // was cleared. Ask hasField when absence matters.
    uint64_t fieldValue(uint32_t number) const { return values_[number - 1]; }
    bool hasField(uint32_t number) const { return has_[number - 1]; }
    void setField(uint32_t number, uint64_t value) {
        // The bool test comes first, so 3 stored in a bool field becomes 1. Any other field that
        // is not wide keeps its low 32 bits: 0x100000005 is stored as 5.
        values_[number - 1] = isBool(number) ? (value != 0) : isWide(number) ? value : static_cast<uint32_t>(value);
        has_[number - 1] = true;
    }
    // Changes the flag alone. Clearing it leaves the value in its slot, and setting it again
    // brings that value back, or 0 if none was ever stored.
    void setHasField(uint32_t number, bool has) { has_[number - 1] = has; }

    // Presence, not value, decides what is written: a field set to 0 or false still takes its
    // bytes, and a message with no present field encodes to nothing.
    void writeTo(platform::protobuf::Writer &writer) const override;
    platform::Value dictionaryRepresentation() const override;
    // The XOR of each present field's low 32 bits × 2654435761.
    uint32_t hash() const;

    // Reads one field of the class's (true), or leaves another number to be
    // skipped (false).
    bool readKnownField(platform::protobuf::Reader &reader, uint32_t number);

  protected:
    // The flags are compared before the values, so a field present with 0 differs from an absent
    // one.
    bool scalarsEqual(const OWDScalarMessage &other) const { return has_ == other.has_ && presentValuesEqual(other); }
    // Only present fields are carried over; where this message lacks a field, the target keeps its
    // own value and flag. It is therefore not an assignment, and a target that must match exactly
    // has to start out empty.
    void copyScalarsTo(OWDScalarMessage &other) const;
    void mergeScalarsFrom(const OWDScalarMessage &other) { copyScalarsFromOther(other); }

    virtual const char *fieldName(uint32_t number) const = 0;
    // Field 1 (timestamp) and any other 64-bit field.
    virtual bool isWide(uint32_t number) const { return number == 1; }
    virtual bool isBool(uint32_t) const { return false; }

  private:
    bool presentValuesEqual(const OWDScalarMessage &other) const;
    void copyScalarsFromOther(const OWDScalarMessage &other);

    // Slot i belongs to field i + 1. Both arrays start zeroed, so a new message has no present
    // field and reads 0 everywhere.
    std::array<uint64_t, N> values_{};
    std::array<bool, N> has_{};
};

// The number must fit the N of the enclosing class, and Type must agree with that class's isWide
// and isBool. A uint64_t accessor on a field that isWide does not claim would compile, yet
// setField would cut its values to 32 bits.
#define OWD_FIELD(Name, number, Type)                                                         \
    Type Name() const { return static_cast<Type>(fieldValue(number)); }                      \
    void set##Name(Type v) { setField(number, static_cast<uint64_t>(v)); }                  \
    bool has##Name() const { return hasField(number); }                                       \
    void setHas##Name(bool has) { setHasField(number, has); }

// The timestamp is the one 64-bit field, which the base's isWide already covers, so only the names
// need supplying.
class OWDFerroxFALKernelUse : public OWDScalarMessage<5> {
  public:
    static constexpr uint32_t kMetricID = 0x540001;
    OWD_FIELD(Timestamp, 1, uint64_t)
    OWD_FIELD(MinutesInKernel0, 2, uint32_t)
    OWD_FIELD(MinutesInKernel1, 3, uint32_t)
    OWD_FIELD(MinutesInKernel2, 4, uint32_t)
    OWD_FIELD(MinutesInKernel3, 5, uint32_t)

    bool readFrom(platform::protobuf::Reader &reader) override;
    std::string className() const override { return "OWDFerroxFALKernelUse"; }
    // Takes any message, and one of another class compares unequal.
    bool isEqual(const platform::protobuf::Message &other) const;
    void copyTo(OWDFerroxFALKernelUse &other) const { copyScalarsTo(other); }
    // Goes through the copy constructor, so unlike copyTo it reproduces the whole state, absent
    // fields included.
    std::shared_ptr<OWDFerroxFALKernelUse> copy() const { return std::make_shared<OWDFerroxFALKernelUse>(*this); }
    void mergeFrom(const OWDFerroxFALKernelUse &other) { mergeScalarsFrom(other); }

  protected:
    const char *fieldName(uint32_t number) const override;
};

// Has 29 fields but named accessors for four of them. The others are reached by number through
// setField and fieldValue, so their numbers must stay in step with kFieldNames, where field n is
// entry n - 1.
class OWDFerroxTachogramMeasurement : public OWDScalarMessage<29> {
  public:
    static constexpr uint32_t kMetricID = 0x540004;
    OWD_FIELD(Timestamp, 1, uint64_t)
    OWD_FIELD(LargestNumberOfConsecutiveTrustedPulses, 2, uint32_t)
    OWD_FIELD(HRMedian, 28, uint32_t)
    OWD_FIELD(Sdnn, 29, uint32_t)

    bool readFrom(platform::protobuf::Reader &reader) override;
    std::string className() const override { return "OWDFerroxTachogramMeasurement"; }
    bool isEqual(const platform::protobuf::Message &other) const;
    void copyTo(OWDFerroxTachogramMeasurement &other) const { copyScalarsTo(other); }
    std::shared_ptr<OWDFerroxTachogramMeasurement> copy() const {
        return std::make_shared<OWDFerroxTachogramMeasurement>(*this);
    }
    void mergeFrom(const OWDFerroxTachogramMeasurement &other) { mergeScalarsFrom(other); }
    // The field names in order, 1 to 29.
    static const char *const kFieldNames[29];

  protected:
    const char *fieldName(uint32_t number) const override;
};

class OWDFerroxQuorliteMeasurement : public OWDScalarMessage<11> {
  public:
    static constexpr uint32_t kMetricID = 0x540003;
    OWD_FIELD(Timestamp, 1, uint64_t)
    OWD_FIELD(SessionID, 2, uint64_t)
    OWD_FIELD(IsAlert, 3, bool)
    OWD_FIELD(BpmThreshold, 4, uint32_t)
    OWD_FIELD(NumHcsEvents, 5, uint32_t)
    OWD_FIELD(NumQuorliteEvents, 6, uint32_t)
    OWD_FIELD(NumLowHrEvents, 7, uint32_t)
    OWD_FIELD(NumHighRsc80, 8, uint32_t)
    OWD_FIELD(NumHighRsc85, 9, uint32_t)
    OWD_FIELD(NumHighRsc90, 10, uint32_t)
    OWD_FIELD(NumHighRsc95, 11, uint32_t)

    bool readFrom(platform::protobuf::Reader &reader) override;
    std::string className() const override { return "OWDFerroxQuorliteMeasurement"; }
    bool isEqual(const platform::protobuf::Message &other) const;
    void copyTo(OWDFerroxQuorliteMeasurement &other) const { copyScalarsTo(other); }
    std::shared_ptr<OWDFerroxQuorliteMeasurement> copy() const {
        return std::make_shared<OWDFerroxQuorliteMeasurement>(*this);
    }
    void mergeFrom(const OWDFerroxQuorliteMeasurement &other) { mergeScalarsFrom(other); }

  protected:
    const char *fieldName(uint32_t number) const override;
    // SessionID is 64 bits wide too. Without this override setField would keep only its low half,
    // and identifiers 1 and 4294967297 would both be stored as 1.
    bool isWide(uint32_t number) const override { return number <= 2; }
    bool isBool(uint32_t number) const override { return number == 3; }
};

// Has no metric number of its own, unlike the other messages here: it travels as an entry of a
// session's field 9.
class OWDFerroxLarkspinHeartBeat : public OWDScalarMessage<7> {
  public:
    OWD_FIELD(Timestamp, 1, uint64_t)
    OWD_FIELD(ConfidencePercentage, 2, uint32_t)
    OWD_FIELD(LatencyInMilliseconds, 3, uint32_t)
    OWD_FIELD(NumGoodPulsesInWindow, 4, uint32_t)
    OWD_FIELD(WindowMovementCorruptionPercentage, 5, uint32_t)
    OWD_FIELD(WindowPulseCorruptionPercentage, 6, uint32_t)
    OWD_FIELD(WindowPeakPowerCorruptionPercentage, 7, uint32_t)

    bool readFrom(platform::protobuf::Reader &reader) override;
    std::string className() const override { return "OWDFerroxLarkspinHeartBeat"; }
    bool isEqual(const platform::protobuf::Message &other) const;
    void copyTo(OWDFerroxLarkspinHeartBeat &other) const { copyScalarsTo(other); }
    std::shared_ptr<OWDFerroxLarkspinHeartBeat> copy() const {
        return std::make_shared<OWDFerroxLarkspinHeartBeat>(*this);
    }
    void mergeFrom(const OWDFerroxLarkspinHeartBeat &other) { mergeScalarsFrom(other); }

  protected:
    const char *fieldName(uint32_t number) const override;
};

// The base covers fields 1 to 8 only. Anything that must take in the heart beats has to be handled
// in this class, because field 9 has no slot in the base's arrays and must not be passed to
// setField or fieldValue.
class OWDFerroxLarkspinSession : public OWDScalarMessage<8> {
  public:
    static constexpr uint32_t kMetricID = 0x540000;
    OWD_FIELD(Timestamp, 1, uint64_t)
    OWD_FIELD(NumMovementErrors, 2, uint32_t)
    OWD_FIELD(NumGreenSaturationErrors, 3, uint32_t)
    OWD_FIELD(MovementCorruptionPerThousandSamples, 4, uint32_t)
    OWD_FIELD(PulseCorruptionPerThousandSamples, 5, uint32_t)
    OWD_FIELD(PeakPowerCorruptionPerThousandSamples, 6, uint32_t)
    OWD_FIELD(LongestPeakPowerCorruptionInMilliseconds, 7, uint32_t)
    OWD_FIELD(SessionLengthInSeconds, 8, uint32_t)

    using HeartBeats = std::vector<std::shared_ptr<OWDFerroxLarkspinHeartBeat>>;
    // Stores the pointer, not a copy of the message, so a later change to the beat through the
    // caller's pointer shows in the session. A null pointer is not filtered out.
    void addHeartBeat(std::shared_ptr<OWDFerroxLarkspinHeartBeat> beat) { heartBeats_.push_back(std::move(beat)); }
    void clearHeartBeats() { heartBeats_.clear(); }
    size_t heartBeatsCount() const { return heartBeats_.size(); }
    // An index at or past the count throws std::out_of_range. The reference points into the
    // vector, so adding, clearing or replacing beats can invalidate it; copy the pointer to keep
    // it longer.
    const std::shared_ptr<OWDFerroxLarkspinHeartBeat> &heartBeatAtIndex(size_t i) const { return heartBeats_.at(i); }
    const HeartBeats &heartBeats() const { return heartBeats_; }
    void setHeartBeats(HeartBeats beats) { heartBeats_ = std::move(beats); }
    static const char *heartBeatType() { return "OWDFerroxLarkspinHeartBeat"; }

    bool readFrom(platform::protobuf::Reader &reader) override;
    void writeTo(platform::protobuf::Writer &writer) const override;
    platform::Value dictionaryRepresentation() const override;
    std::string className() const override { return "OWDFerroxLarkspinSession"; }
    bool isEqual(const platform::protobuf::Message &other) const;
    uint32_t hash() const;
    // Shares the entries when this one has any.
    void copyTo(OWDFerroxLarkspinSession &other) const;
    // Copies every heart beat.
    std::shared_ptr<OWDFerroxLarkspinSession> copy() const;
    // Appends the other's heart beats.
    void mergeFrom(const OWDFerroxLarkspinSession &other);

  protected:
    const char *fieldName(uint32_t number) const override;

  private:
    // After copyTo two sessions may hold the same beat objects, and an edit through one is seen in
    // the other. Use copy() when the beats must be independent.
    HeartBeats heartBeats_;
};

#undef OWD_FIELD

// The plain parse functions, one per class.
bool OWDFerroxFALKernelUseReadFrom(OWDFerroxFALKernelUse &message, platform::protobuf::Reader &reader);
bool OWDFerroxTachogramMeasurementReadFrom(OWDFerroxTachogramMeasurement &message, platform::protobuf::Reader &reader);
bool OWDFerroxQuorliteMeasurementReadFrom(OWDFerroxQuorliteMeasurement &message, platform::protobuf::Reader &reader);
bool OWDFerroxLarkspinHeartBeatReadFrom(OWDFerroxLarkspinHeartBeat &message, platform::protobuf::Reader &reader);
bool OWDFerroxLarkspinSessionReadFrom(OWDFerroxLarkspinSession &message, platform::protobuf::Reader &reader);

}  // namespace heartrate
