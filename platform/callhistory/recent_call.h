#pragma once
// One call record of the call-history store, as a runtime object that
// travels in keyed archives (its fields by name; absent optional values are
// not written).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/archive/keyed_archive.h"
#include "platform/runtime/runtime.h"
#include "platform/value/value.h"

namespace platform::callhistory {

class CHRecentCall : public runtime::QFObject, public archive::QFSecureCoding {
  public:
    PLATFORM_RUNTIME_CLASS(CHRecentCall, platform::runtime::QFObject)

    CHRecentCall() = default;

    // Phone numbers 2, addresses with "@" 3, anything else non-empty 1.
    static uint32_t handleTypeForCallerId(const std::string &callerId);
    static std::string callStatusAsString(uint32_t status);
    static std::string callTypeAsString(uint32_t type);

    const std::string &uniqueId() const { return uniqueId_; }
    void setUniqueId(std::string value) { uniqueId_ = std::move(value); }
    const std::optional<std::string> &callerId() const { return callerId_; }
    void setCallerId(std::optional<std::string> value) { callerId_ = std::move(value); }
    const std::optional<std::string> &callerIdForDisplay() const { return callerIdForDisplay_; }
    void setCallerIdForDisplay(std::optional<std::string> value) { callerIdForDisplay_ = std::move(value); }
    const std::optional<std::string> &contactIdentifier() const { return contactIdentifier_; }
    void setContactIdentifier(std::optional<std::string> value) { contactIdentifier_ = std::move(value); }
    const std::optional<std::string> &devicePhoneId() const { return devicePhoneId_; }
    void setDevicePhoneId(std::optional<std::string> value) { devicePhoneId_ = std::move(value); }
    const std::optional<std::string> &isoCountryCode() const { return isoCountryCode_; }
    void setIsoCountryCode(std::optional<std::string> value) { isoCountryCode_ = std::move(value); }
    const std::optional<std::string> &callerIdLocation() const { return callerIdLocation_; }
    void setCallerIdLocation(std::optional<std::string> value) { callerIdLocation_ = std::move(value); }
    const std::optional<std::string> &serviceProvider() const { return serviceProvider_; }
    void setServiceProvider(std::optional<std::string> value) { serviceProvider_ = std::move(value); }
    // Seconds since 1970-01-01 00:00 UTC.
    const std::optional<double> &date() const { return date_; }
    void setDate(std::optional<double> value) { date_ = value; }
    double duration() const { return duration_; }
    void setDuration(double value) { duration_ = value; }
    uint32_t callType() const { return callType_; }
    void setCallType(uint32_t value) { callType_ = value; }
    uint32_t callStatus() const { return callStatus_; }
    void setCallStatus(uint32_t value) { callStatus_ = value; }
    uint32_t callCategory() const { return callCategory_; }
    void setCallCategory(uint32_t value) { callCategory_ = value; }
    // The call's media: the category's code.
    uint32_t mediaType() const { return callCategory_; }
    uint32_t handleType() const { return handleType_; }
    void setHandleType(uint32_t value) { handleType_ = value; }
    bool callerIdIsEmailAddress() const;
    uint32_t callerIdAvailability() const { return callerIdAvailability_; }
    void setCallerIdAvailability(uint32_t value) { callerIdAvailability_ = value; }
    const std::optional<double> &bytesOfDataUsed() const { return bytesOfDataUsed_; }
    void setBytesOfDataUsed(std::optional<double> value) { bytesOfDataUsed_ = value; }
    const std::optional<double> &timeToEstablish() const { return timeToEstablish_; }
    void setTimeToEstablish(std::optional<double> value) { timeToEstablish_ = value; }
    bool read() const { return read_; }
    void setRead(bool value) { read_ = value; }
    uint32_t unreadCount() const { return unreadCount_; }
    void setUnreadCount(uint32_t value) { unreadCount_ = value; }
    // How many calls a coalesced recent stands for (1 otherwise).
    uint32_t numberOfOccurrences() const { return numberOfOccurrences_; }
    void setNumberOfOccurrences(uint32_t value) { numberOfOccurrences_ = value; }
    // The display name, else the caller identifier; empty without either.
    std::string callerNameForDisplay() const;
    // The second line of a telephony recent: the location text, else the
    // caller identifier.
    std::string callerIdSubStringForDisplay() const;

    // The attributes a predicate reads (kCHCallRecord…Key).
    Value attributes() const;
    std::shared_ptr<CHRecentCall> copy() const { return std::make_shared<CHRecentCall>(*this); }

    void encodeWithCoder(archive::QFKeyedArchiver &coder) const override;
    bool initWithCoder(archive::QFKeyedUnarchiver &coder) override;
    std::string description() const override;
    bool isEqual(const QFObject &other) const override;

  private:
    std::string uniqueId_;
    std::optional<std::string> callerId_, callerIdForDisplay_, contactIdentifier_, devicePhoneId_, isoCountryCode_,
        callerIdLocation_, serviceProvider_;
    std::optional<double> date_;
    double duration_ = 0;
    uint32_t callType_ = 0, callStatus_ = 0, callCategory_ = 0, handleType_ = 0, callerIdAvailability_ = 0;
    std::optional<double> bytesOfDataUsed_, timeToEstablish_;
    bool read_ = false;
    uint32_t unreadCount_ = 0;
    uint32_t numberOfOccurrences_ = 1;
};

// A call record's keyed archive (root object), and one read back securely:
// only CHRecentCall; null with the error otherwise.
std::optional<Bytes> archiveCall(const CHRecentCall &call, Error *error = nullptr);
std::shared_ptr<CHRecentCall> unarchiveCall(std::span<const uint8_t> data, Error *error = nullptr);

}  // namespace platform::callhistory
