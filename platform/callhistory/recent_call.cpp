/*
 * Gives a call record its derived answers (handle type, display texts, predicate attributes) and
 * its form in a keyed archive. encodeWithCoder() and initWithCoder() have to use the same key for
 * the same field, and isEqual() compares the fields they carry, so a new stored field belongs in
 * all three. numberOfOccurrences_ is in none of them: it describes a coalesced answer and not the
 * stored call. archiveCall() and unarchiveCall() wrap the coding of a single record.
 */
#include "platform/callhistory/recent_call.h"

#include <cctype>

#include "platform/base/format.h"
#include "platform/callhistory/call_history.h"

namespace platform::callhistory {

PLATFORM_RUNTIME_REGISTER(CHRecentCall) { c.conformsTo(archive::kSecureCodingProtocol); }

// The "@" is looked for first, then a scan stops at the first character that has no place in a
// dialled number. "+1 (555)" is a phone number, "555x" is generic because of the x, and "+-" is
// generic because it has no digit.
uint32_t CHRecentCall::handleTypeForCallerId(const std::string &callerId) {
    if (callerId.empty()) return kCHHandleTypeUnknown;
    if (callerId.find('@') != std::string::npos) return kCHHandleTypeEmailAddress;
    bool digits = false;
    for (char ch : callerId) {
        // The cast matters for bytes above 127: as a negative char they would be outside what
        // isdigit accepts.
        if (std::isdigit(static_cast<unsigned char>(ch))) {
            digits = true;
            continue;
        }
        if (ch != '+' && ch != ' ' && ch != '-' && ch != '(' && ch != ')' && ch != '.' && ch != '*' && ch != '#')
            return kCHHandleTypeGeneric;
    }
    return digits ? kCHHandleTypePhoneNumber : kCHHandleTypeGeneric;
}

std::string CHRecentCall::callStatusAsString(uint32_t status) {
    switch (status) {
    case kCHCallStatusConnectedIncoming: return "kCHCallStatusConnectedIncoming";
    case kCHCallStatusConnectedOutgoing: return "kCHCallStatusConnectedOutgoing";
    case kCHCallStatusAnsweredElsewhere: return "kCHCallStatusAnsweredElsewhere";
    case kCHCallStatusMissed: return "kCHCallStatusMissed";
    case kCHCallStatusCancelled: return "kCHCallStatusCancelled";
    default: return "kCHCallStatusUnknown";
    }
}

std::string CHRecentCall::callTypeAsString(uint32_t type) {
    switch (type) {
    case kCHCallTypeTelephony: return "kCHCallTypeTelephony";
    case kCHCallTypeVidoraVideo: return "kCHCallTypeVidoraVideo";
    case kCHCallTypeVidoraAudio: return "kCHCallTypeVidoraAudio";
    default: return "kCHCallTypeUnknown";
    }
}

bool CHRecentCall::callerIdIsEmailAddress() const {
    // A stored non-zero handle type wins over what the identifier looks like; the text is examined
    // just when none was stored.
    uint32_t type = handleType_ ? handleType_ : handleTypeForCallerId(callerId_.value_or(""));
    return type == kCHHandleTypeEmailAddress;
}

std::string CHRecentCall::callerNameForDisplay() const {
    // An empty display name counts as none, so the caller identifier is shown instead of a blank.
    if (callerIdForDisplay_ && !callerIdForDisplay_->empty()) return *callerIdForDisplay_;
    return callerId_.value_or("");
}

std::string CHRecentCall::callerIdSubStringForDisplay() const {
    if (callerIdLocation_ && !callerIdLocation_->empty()) return *callerIdLocation_;
    return callerId_.value_or("");
}

Value CHRecentCall::attributes() const {
    Value::Dictionary a;
    a[kCHCallRecordUniqueIdKey] = uniqueId_;
    if (callerId_) a[kCHCallRecordCallerIdKey] = *callerId_;
    // Unlike the caller identifier and the date, the provider's key is written even when the call
    // has none, so a predicate on it finds the key.
    a[kCHCallRecordServiceProviderKey] = serviceProvider_.value_or("");
    a[kCHCallRecordCallCategoryKey] = uint64_t{callCategory_};
    a[kCHCallRecordCallTypeKey] = uint64_t{callType_};
    a[kCHCallRecordCallStatusKey] = uint64_t{callStatus_};
    if (date_) a[kCHCallRecordDateKey] = *date_;
    a[kCHCallRecordReadKey] = read_;
    return Value(std::move(a));
}

namespace {

void encodeText(archive::QFKeyedArchiver &coder, const std::optional<std::string> &text, std::string_view key) {
    if (text) coder.encodeStringForKey(*text, key);
}

std::optional<std::string> decodeText(archive::QFKeyedUnarchiver &coder, std::string_view key) {
    // Presence is asked first, so that an absent text stays absent and is not confused with one
    // stored empty.
    if (!coder.containsValueForKey(key)) return std::nullopt;
    return coder.decodeStringForKey(key);
}

std::optional<double> decodeOptionalDouble(archive::QFKeyedUnarchiver &coder, std::string_view key) {
    // The decoded double has no value that means absent, so a missing date would otherwise come
    // back as a plain number.
    if (!coder.containsValueForKey(key)) return std::nullopt;
    return coder.decodeDoubleForKey(key);
}

uint32_t decodeUnsigned(archive::QFKeyedUnarchiver &coder, std::string_view key) {
    int64_t value = coder.decodeInt64ForKey(key);
    // Out-of-range values become 0 instead of wrapping: a plain cast would turn -1 into 4294967295
    // and 4294967297 into 1, which could pass for a real code.
    return value < 0 || value > UINT32_MAX ? 0 : static_cast<uint32_t>(value);
}

}  // namespace

void CHRecentCall::encodeWithCoder(archive::QFKeyedArchiver &coder) const {
    coder.encodeStringForKey(uniqueId_, "uniqueId");
    encodeText(coder, callerId_, "callerId");
    encodeText(coder, callerIdForDisplay_, "callerIdForDisplay");
    encodeText(coder, contactIdentifier_, "contactIdentifier");
    encodeText(coder, devicePhoneId_, "devicePhoneId");
    encodeText(coder, isoCountryCode_, "isoCountryCode");
    encodeText(coder, callerIdLocation_, "callerIdLocation");
    encodeText(coder, serviceProvider_, "serviceProvider");
    if (date_) coder.encodeDoubleForKey(*date_, "date");
    coder.encodeDoubleForKey(duration_, "duration");
    coder.encodeInt64ForKey(callType_, "callType");
    coder.encodeInt64ForKey(callStatus_, "callStatus");
    coder.encodeInt64ForKey(callCategory_, "callCategory");
    coder.encodeInt64ForKey(handleType_, "handleType");
    coder.encodeInt64ForKey(callerIdAvailability_, "callerIdAvailability");
    if (bytesOfDataUsed_) coder.encodeDoubleForKey(*bytesOfDataUsed_, "bytesOfDataUsed");
    if (timeToEstablish_) coder.encodeDoubleForKey(*timeToEstablish_, "timeToEstablish");
    coder.encodeBoolForKey(read_, "read");
    coder.encodeInt64ForKey(unreadCount_, "unreadCount");
}

bool CHRecentCall::initWithCoder(archive::QFKeyedUnarchiver &coder) {
    // A missing identifier alone does not refuse the record here; it reads as empty.
    uniqueId_ = coder.decodeStringForKey("uniqueId").value_or("");
    callerId_ = decodeText(coder, "callerId");
    callerIdForDisplay_ = decodeText(coder, "callerIdForDisplay");
    contactIdentifier_ = decodeText(coder, "contactIdentifier");
    devicePhoneId_ = decodeText(coder, "devicePhoneId");
    isoCountryCode_ = decodeText(coder, "isoCountryCode");
    callerIdLocation_ = decodeText(coder, "callerIdLocation");
    serviceProvider_ = decodeText(coder, "serviceProvider");
    date_ = decodeOptionalDouble(coder, "date");
    duration_ = coder.decodeDoubleForKey("duration");
    callType_ = decodeUnsigned(coder, "callType");
    callStatus_ = decodeUnsigned(coder, "callStatus");
    callCategory_ = decodeUnsigned(coder, "callCategory");
    handleType_ = decodeUnsigned(coder, "handleType");
    callerIdAvailability_ = decodeUnsigned(coder, "callerIdAvailability");
    bytesOfDataUsed_ = decodeOptionalDouble(coder, "bytesOfDataUsed");
    timeToEstablish_ = decodeOptionalDouble(coder, "timeToEstablish");
    read_ = coder.decodeBoolForKey("read");
    unreadCount_ = decodeUnsigned(coder, "unreadCount");
    // The coder's error is looked at after the fields have been assigned, so on false the object
    // holds a mixture and should be dropped.
    return !coder.error();
}

std::string CHRecentCall::description() const {
    return platform::format("<CHRecentCall %s type %u status %u date %.0f>", uniqueId_, callType_,
                            callStatus_, date_.value_or(0));
}

bool CHRecentCall::isEqual(const QFObject &other) const {
    // An object of another class gives a null pointer here and compares unequal.
    auto *o = dynamic_cast<const CHRecentCall *>(&other);
    // Optionals compare by presence as well as value: two absent texts are equal, an absent and an
    // empty one are not. Doubles are compared exactly, without a tolerance.
    return o && o->uniqueId_ == uniqueId_ && o->callerId_ == callerId_ && o->callerIdForDisplay_ == callerIdForDisplay_ &&
           o->contactIdentifier_ == contactIdentifier_ && o->devicePhoneId_ == devicePhoneId_ &&
           o->isoCountryCode_ == isoCountryCode_ && o->callerIdLocation_ == callerIdLocation_ &&
           o->serviceProvider_ == serviceProvider_ && o->date_ == date_ && o->duration_ == duration_ &&
           o->callType_ == callType_ && o->callStatus_ == callStatus_ && o->callCategory_ == callCategory_ &&
           o->handleType_ == handleType_ && o->callerIdAvailability_ == callerIdAvailability_ &&
           o->bytesOfDataUsed_ == bytesOfDataUsed_ && o->timeToEstablish_ == timeToEstablish_ && o->read_ == read_ &&
           o->unreadCount_ == unreadCount_;
}

std::optional<Bytes> archiveCall(const CHRecentCall &call, Error *error) {
    // The archiver is given a shared object, so the caller's record, which may be a local, is
    // copied into one first.
    return archive::QFKeyedArchiver::archivedDataWithRootObject(call.copy(), error);
}

std::shared_ptr<CHRecentCall> unarchiveCall(std::span<const uint8_t> data, Error *error) {
    return archive::QFKeyedUnarchiver::unarchiveObjectOfClassWithData<CHRecentCall>(data, error);
}

}  // namespace platform::callhistory
