#pragma once
// The call-history wire messages exchanged with the paired phone:
// TransactionsPb, a batch of CHRecentCallPb (one call record with the kind
// of change it carries), and the conversions between a batch and
// call-history transactions.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/protobuf/message.h"
#include "telephony/calllog/transaction_log.h"

namespace telephony {

class CHRecentCallPb : public platform::protobuf::Message {
  public:
    // The has-flags, in their declared order.
    enum Has : uint32_t {
        kHasDate = 1u << 0,
        kHasDuration = 1u << 1,
        kHasTimeToEstablish = 1u << 2,
        kHasBytesOfDataUsed = 1u << 3,
        kHasCallCategory = 1u << 4,
        kHasCallStatus = 1u << 5,
        kHasCallType = 1u << 6,
        kHasCallerIdAvailability = 1u << 7,
        kHasHandleType = 1u << 8,
        kHasMobileCountryCode = 1u << 9,
        kHasMobileNetworkCode = 1u << 10,
        kHasUnreadCount = 1u << 11,
        kHasRead = 1u << 12,
    };

#define CH_PB_STRING(name, Name)                                              \
    const std::string &name() const { return name##_ ? *name##_ : empty(); } \
    void set##Name(std::string value) { name##_ = std::move(value); }        \
    bool has##Name() const { return name##_.has_value(); }
#define CH_PB_SCALAR(type, name, Name, flag)                      \
    type name() const { return name##_; }                         \
    void set##Name(type value) {                                  \
        name##_ = value;                                          \
        has_ |= flag;                                             \
    }                                                             \
    bool has##Name() const { return (has_ & flag) != 0; }         \
    void setHas##Name(bool on) { has_ = on ? has_ | flag : has_ & ~flag; }

    CH_PB_STRING(uniqueId, UniqueId)
    CH_PB_STRING(callerId, CallerId)
    CH_PB_SCALAR(double, date, Date, kHasDate)
    CH_PB_SCALAR(uint32_t, callType, CallType, kHasCallType)
    CH_PB_SCALAR(uint32_t, callStatus, CallStatus, kHasCallStatus)
    CH_PB_SCALAR(uint32_t, callerIdAvailability, CallerIdAvailability, kHasCallerIdAvailability)
    CH_PB_SCALAR(bool, read, Read, kHasRead)
    CH_PB_SCALAR(uint32_t, unreadCount, UnreadCount, kHasUnreadCount)
    CH_PB_SCALAR(double, duration, Duration, kHasDuration)
    CH_PB_SCALAR(float, bytesOfDataUsed, BytesOfDataUsed, kHasBytesOfDataUsed)
    CH_PB_SCALAR(uint32_t, mobileCountryCode, MobileCountryCode, kHasMobileCountryCode)
    CH_PB_SCALAR(uint32_t, mobileNetworkCode, MobileNetworkCode, kHasMobileNetworkCode)
    CH_PB_STRING(devicePhoneId, DevicePhoneId)
    CH_PB_STRING(transaction, Transaction)
    CH_PB_STRING(isoCountryCode, IsoCountryCode)
    CH_PB_STRING(callerIdLocation, CallerIdLocation)
    CH_PB_SCALAR(uint32_t, callCategory, CallCategory, kHasCallCategory)
    CH_PB_STRING(serviceProvider, ServiceProvider)
    CH_PB_SCALAR(uint32_t, handleType, HandleType, kHasHandleType)
    CH_PB_SCALAR(double, timeToEstablish, TimeToEstablish, kHasTimeToEstablish)
#undef CH_PB_STRING
#undef CH_PB_SCALAR

    bool readFrom(platform::protobuf::Reader &reader) override;
    void writeTo(platform::protobuf::Writer &writer) const override;
    platform::Value dictionaryRepresentation() const override;
    std::string className() const override { return "CHRecentCallPb"; }
    void copyTo(CHRecentCallPb &other) const;
    std::shared_ptr<CHRecentCallPb> copy() const { return std::make_shared<CHRecentCallPb>(*this); }
    void mergeFrom(const CHRecentCallPb &other);
    bool isEqual(const CHRecentCallPb &other) const;
    uint64_t hash() const;

  private:
    static const std::string &empty();
    std::optional<std::string> uniqueId_, callerId_, devicePhoneId_, transaction_, isoCountryCode_, callerIdLocation_,
        serviceProvider_;
    double date_ = 0, duration_ = 0, timeToEstablish_ = 0;
    float bytesOfDataUsed_ = 0;
    uint32_t callType_ = 0, callStatus_ = 0, callerIdAvailability_ = 0, unreadCount_ = 0, mobileCountryCode_ = 0,
             mobileNetworkCode_ = 0, callCategory_ = 0, handleType_ = 0;
    bool read_ = false;
    uint32_t has_ = 0;
};

class TransactionsPb : public platform::protobuf::Message {
  public:
    using Calls = std::vector<std::shared_ptr<CHRecentCallPb>>;

    const Calls &calls() const { return calls_; }
    void setCalls(Calls calls) { calls_ = std::move(calls); }
    void clearCalls() { calls_.clear(); }
    void addCalls(std::shared_ptr<CHRecentCallPb> call) { calls_.push_back(std::move(call)); }
    size_t callsCount() const { return calls_.size(); }
    std::shared_ptr<CHRecentCallPb> callsAtIndex(size_t index) const {
        return index < calls_.size() ? calls_[index] : nullptr;
    }

    bool readFrom(platform::protobuf::Reader &reader) override;
    void writeTo(platform::protobuf::Writer &writer) const override;
    platform::Value dictionaryRepresentation() const override;
    std::string className() const override { return "TransactionsPb"; }
    void copyTo(TransactionsPb &other) const;
    // Each call copied too.
    std::shared_ptr<TransactionsPb> copy() const;
    void mergeFrom(const TransactionsPb &other);
    bool isEqual(const TransactionsPb &other) const;
    uint64_t hash() const;

  private:
    Calls calls_;
};

// A transaction whose record does not decode becomes a call with only its
// kind set.
std::shared_ptr<TransactionsPb> CHMessageFromTransactions(const TransactionList &transactions);
TransactionList CHTransactionsFromMessage(const TransactionsPb &message);

// The relay peer's status names.
const char *CHRlyStatusName(int32_t status);

}  // namespace telephony
