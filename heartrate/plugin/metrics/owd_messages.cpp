/*
 * Implements the metric messages on top of one template that keeps N numbered integer fields, each
 * with a flag saying whether it is present. The template writes, reads, hashes, copies and
 * describes those fields; each message adds its field names, its read function and a class check
 * for equality. Reading goes from readFrom through a free function to readFields, which calls back
 * with each field number. The Larkspin session is the one message with more than scalars: it also
 * carries a list of heart beats as field 9, so it extends most of these operations.
 */
#include "heartrate/plugin/metrics/owd_messages.h"

#include <typeinfo>

namespace heartrate {

using platform::Value;
using platform::protobuf::Reader;
using platform::protobuf::WireType;
using platform::protobuf::Writer;

// ---- the shared scalar fields ----

template <size_t N>
void OWDScalarMessage<N>::writeTo(Writer &writer) const {
    // Field numbers start at 1 and array slots at 0, hence f - 1. A field that was set to 0 is
    // still written; only absent ones are left out.
    for (uint32_t f = 1; f <= N; ++f)
        if (has_[f - 1]) writer.writeUInt64(f, values_[f - 1]);
}

// Absent fields get no key, so a reader can tell them from zero. Boolean fields come out as true
// or false instead of 1 or 0.
template <size_t N>
Value OWDScalarMessage<N>::dictionaryRepresentation() const {
    Value::Dictionary d;
    for (uint32_t f = 1; f <= N; ++f) {
        if (!has_[f - 1]) continue;
        if (isBool(f)) d[fieldName(f)] = Value(values_[f - 1] != 0);
        else d[fieldName(f)] = Value(values_[f - 1]);
    }
    return Value(std::move(d));
}

// Only the low 32 bits of a value count, and XOR ignores which field it came from, so two present
// fields that both hold 7 cancel out. Equal messages hash alike, but an equal hash doesn't prove
// equality; isEqual decides that.
template <size_t N>
uint32_t OWDScalarMessage<N>::hash() const {
    uint32_t h = 0;
    for (size_t i = 0; i < N; ++i)
        if (has_[i]) h ^= static_cast<uint32_t>(platform::protobuf::hashScalar(static_cast<uint32_t>(values_[i])));
    return h;
}

// For a number outside 1 to N it returns false before touching the reader, which leaves the
// field's content for readFields to deal with.
template <size_t N>
bool OWDScalarMessage<N>::readKnownField(Reader &reader, uint32_t number) {
    if (number < 1 || number > N) return false;
    setField(number, reader.readVarint());
    return true;
}

// Looks only at fields present in this message. A field that only the other one has goes
// unnoticed, so presence has to be compared separately.
template <size_t N>
bool OWDScalarMessage<N>::presentValuesEqual(const OWDScalarMessage &other) const {
    for (size_t i = 0; i < N; ++i)
        if (has_[i] && values_[i] != other.values_[i]) return false;
    return true;
}

template <size_t N>
void OWDScalarMessage<N>::copyScalarsTo(OWDScalarMessage &other) const {
    other.copyScalarsFromOther(*this);
}

// Lays the other message's present fields over this one. Fields absent there keep their value
// here, so the result is an exact copy only if this message started empty.
template <size_t N>
void OWDScalarMessage<N>::copyScalarsFromOther(const OWDScalarMessage &other) {
    for (size_t i = 0; i < N; ++i)
        if (other.has_[i]) {
            values_[i] = other.values_[i];
            has_[i] = true;
        }
}

// ---- per class ----

namespace {
// Names are looked up by field number minus one, so the order here must follow the field numbers,
// as in the tables below.
const char *const kFALNames[] = {"timestamp", "minutesInKernel0", "minutesInKernel1", "minutesInKernel2",
                                 "minutesInKernel3"};
const char *const kQuorliteNames[] = {"timestamp",          "sessionID",     "isAlert",      "bpmThreshold",
                                      "numHcsEvents",       "numQuorliteEvents", "numLowHrEvents", "numHighRsc80",
                                      "numHighRsc85",       "numHighRsc90",  "numHighRsc95"};
const char *const kHeartBeatNames[] = {"timestamp",
                                       "confidencePercentage",
                                       "latencyInMilliseconds",
                                       "numGoodPulsesInWindow",
                                       "windowMovementCorruptionPercentage",
                                       "windowPulseCorruptionPercentage",
                                       "windowPeakPowerCorruptionPercentage"};
// Only the eight scalar fields are named. The heart beats, field 9, get their key in
// dictionaryRepresentation.
const char *const kSessionNames[] = {"timestamp",
                                     "numMovementErrors",
                                     "numGreenSaturationErrors",
                                     "movementCorruptionPerThousandSamples",
                                     "pulseCorruptionPerThousandSamples",
                                     "peakPowerCorruptionPerThousandSamples",
                                     "longestPeakPowerCorruptionInMilliseconds",
                                     "sessionLengthInSeconds"};

// typeid on a reference to a polymorphic object gives its actual class, so a subclass of M doesn't
// match either. The first argument serves only to deduce M.
template <class M>
bool sameClass(const M &, const platform::protobuf::Message &other) {
    return typeid(other) == typeid(M);
}
}  // namespace

// The fixed length of 29 rejects an extra name at compile time, but a missing one would leave a
// null pointer at the end. The names become dictionary keys, so their uneven capitals are part of
// the output.
const char *const OWDFerroxTachogramMeasurement::kFieldNames[29] = {
    "timestamp",
    "largestNumberOfConsecutiveTrustedPulses",
    "numberOfMovementCorruptions",
    "numberOfPulseCorruptions",
    "numberOfSaturationCorruptions",
    "numberOfDroppedSamples",
    "numberOfTrustedPulses",
    "numberOfTrustedPulsePairs",
    "numberOfTrustedPulseTriplets",
    "numberOfDicroticNotches",
    "numberOfAmplitudeRejectedPulses",
    "numberOfLargeAmplitudeRejectedPulses",
    "numberOfSNRRejectedPulses",
    "numberOfOutlierPulses",
    "numberOfAcclRejectedPulses",
    "snrMedian",
    "snrMad",
    "lowSnrMedian",
    "lowSnrMad",
    "dcMedian",
    "dCMad",
    "contrastRatioMedian",
    "contrastRatioMad",
    "lowContrastRatioMedian",
    "lowContrastRatioMad",
    "highContrastRatioMedian",
    "highContrastRatioMad",
    "hRMedian",
    "sdnn",
};

// The number isn't checked here or in the functions below; it must lie between 1 and the message's
// field count, as it does in the template's loops.
const char *OWDFerroxFALKernelUse::fieldName(uint32_t n) const { return kFALNames[n - 1]; }
const char *OWDFerroxTachogramMeasurement::fieldName(uint32_t n) const { return kFieldNames[n - 1]; }
const char *OWDFerroxQuorliteMeasurement::fieldName(uint32_t n) const { return kQuorliteNames[n - 1]; }
const char *OWDFerroxLarkspinHeartBeat::fieldName(uint32_t n) const { return kHeartBeatNames[n - 1]; }
const char *OWDFerroxLarkspinSession::fieldName(uint32_t n) const { return kSessionNames[n - 1]; }


bool OWDFerroxFALKernelUseReadFrom(OWDFerroxFALKernelUse &m, Reader &r) {
    return platform::protobuf::readFields(r, [&](uint32_t f, WireType) { return m.readKnownField(r, f); });
}
bool OWDFerroxTachogramMeasurementReadFrom(OWDFerroxTachogramMeasurement &m, Reader &r) {
    return platform::protobuf::readFields(r, [&](uint32_t f, WireType) { return m.readKnownField(r, f); });
}
bool OWDFerroxQuorliteMeasurementReadFrom(OWDFerroxQuorliteMeasurement &m, Reader &r) {
    return platform::protobuf::readFields(r, [&](uint32_t f, WireType) { return m.readKnownField(r, f); });
}
bool OWDFerroxLarkspinHeartBeatReadFrom(OWDFerroxLarkspinHeartBeat &m, Reader &r) {
    return platform::protobuf::readFields(r, [&](uint32_t f, WireType) { return m.readKnownField(r, f); });
}
// Fields 1 to 8 go to the template. Each occurrence of field 9 is read into a fresh heart beat,
// which joins the session only once it has been read completely, so their order in the data is
// kept.
bool OWDFerroxLarkspinSessionReadFrom(OWDFerroxLarkspinSession &m, Reader &r) {
    return platform::protobuf::readFields(r, [&](uint32_t f, WireType) {
        if (f != 9) return m.readKnownField(r, f);
        auto beat = std::make_shared<OWDFerroxLarkspinHeartBeat>();
        // A heart beat that fails to read fails the session.
        if (!r.readEmbedded([&](Reader &inner) { return OWDFerroxLarkspinHeartBeatReadFrom(*beat, inner); }))
            r.setError();
        else m.addHeartBeat(std::move(beat));
        // True even after a bad heart beat, because the field was recognised; the failure travels
        // in the reader's error state.
        return true;
    });
}

bool OWDFerroxFALKernelUse::readFrom(Reader &r) { return OWDFerroxFALKernelUseReadFrom(*this, r); }
bool OWDFerroxTachogramMeasurement::readFrom(Reader &r) { return OWDFerroxTachogramMeasurementReadFrom(*this, r); }
bool OWDFerroxQuorliteMeasurement::readFrom(Reader &r) { return OWDFerroxQuorliteMeasurementReadFrom(*this, r); }
bool OWDFerroxLarkspinHeartBeat::readFrom(Reader &r) { return OWDFerroxLarkspinHeartBeatReadFrom(*this, r); }
bool OWDFerroxLarkspinSession::readFrom(Reader &r) { return OWDFerroxLarkspinSessionReadFrom(*this, r); }

// The class check must come first, since it is what makes the static_cast valid. The same holds
// for the other isEqual methods.
bool OWDFerroxFALKernelUse::isEqual(const platform::protobuf::Message &o) const {
    return sameClass(*this, o) && scalarsEqual(static_cast<const OWDFerroxFALKernelUse &>(o));
}
bool OWDFerroxTachogramMeasurement::isEqual(const platform::protobuf::Message &o) const {
    return sameClass(*this, o) && scalarsEqual(static_cast<const OWDFerroxTachogramMeasurement &>(o));
}
bool OWDFerroxQuorliteMeasurement::isEqual(const platform::protobuf::Message &o) const {
    return sameClass(*this, o) && scalarsEqual(static_cast<const OWDFerroxQuorliteMeasurement &>(o));
}
bool OWDFerroxLarkspinHeartBeat::isEqual(const platform::protobuf::Message &o) const {
    return sameClass(*this, o) && scalarsEqual(static_cast<const OWDFerroxLarkspinHeartBeat &>(o));
}
// Heart beats are compared by content and by position, so the same beats in another order make the
// sessions unequal. Comparing the sizes first keeps the loop inside the other list.
bool OWDFerroxLarkspinSession::isEqual(const platform::protobuf::Message &o) const {
    if (!sameClass(*this, o)) return false;
    const auto &other = static_cast<const OWDFerroxLarkspinSession &>(o);
    if (!scalarsEqual(other) || heartBeats_.size() != other.heartBeats_.size()) return false;
    for (size_t i = 0; i < heartBeats_.size(); ++i)
        if (!heartBeats_[i]->isEqual(*other.heartBeats_[i])) return false;
    return true;
}

// ---- the session's heart beats ----

void OWDFerroxLarkspinSession::writeTo(Writer &writer) const {
    // Scalars go first and the beats after them, which keeps the field numbers ascending on the
    // wire.
    OWDScalarMessage<8>::writeTo(writer);
    for (const auto &beat : heartBeats_) writer.writeMessage(9, *beat);
}

Value OWDFerroxLarkspinSession::dictionaryRepresentation() const {
    Value d = OWDScalarMessage<8>::dictionaryRepresentation();
    // Without heart beats the key is left out altogether, in line with absent scalars.
    if (!heartBeats_.empty()) {
        Value::Array beats;
        for (const auto &beat : heartBeats_) beats.push_back(beat->dictionaryRepresentation());
        d.set("heartBeat", Value(std::move(beats)));
    }
    return d;
}

// XOR makes the order of the beats irrelevant, and two identical beats cancel each other out.
uint32_t OWDFerroxLarkspinSession::hash() const {
    uint32_t h = OWDScalarMessage<8>::hash();
    for (const auto &beat : heartBeats_) h ^= beat->hash();
    return h;
}

// The beats replace the target's list but are shared with it, as only the pointers are copied. An
// empty list here leaves the target's beats as they were.
void OWDFerroxLarkspinSession::copyTo(OWDFerroxLarkspinSession &other) const {
    copyScalarsTo(other);
    if (!heartBeats_.empty()) other.heartBeats_ = heartBeats_;
}

std::shared_ptr<OWDFerroxLarkspinSession> OWDFerroxLarkspinSession::copy() const {
    auto c = std::make_shared<OWDFerroxLarkspinSession>(*this);
    // Copying the session copies only pointers, so each beat is then replaced by its own copy.
    // Without this step, changing a beat in one session would change it in the other.
    for (auto &beat : c->heartBeats_) beat = beat->copy();
    return c;
}

// Beats are appended, not matched up: merging 3 into 2 gives 5. The added ones are shared with the
// other session.
void OWDFerroxLarkspinSession::mergeFrom(const OWDFerroxLarkspinSession &other) {
    mergeScalarsFrom(other);
    heartBeats_.insert(heartBeats_.end(), other.heartBeats_.begin(), other.heartBeats_.end());
}

// The template's members are defined in this file, so the sizes used elsewhere must be
// instantiated here: 5 for kernel use, 7 for heart beats, 8 for sessions, 11 for Quorlite and 29
// for tachograms. A message whose field count changes needs its number here too, or linking fails.
template class OWDScalarMessage<5>;
template class OWDScalarMessage<7>;
template class OWDScalarMessage<8>;
template class OWDScalarMessage<11>;
template class OWDScalarMessage<29>;

}  // namespace heartrate
