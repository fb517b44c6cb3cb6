#include "telephony/calllog/call_history_pb.h"

#include <cmath>
#include <functional>

#include "platform/callhistory/recent_call.h"
#include "platform/callhistory/synchronized_loggable.h"

namespace telephony {

namespace ch = platform::callhistory;
namespace pb = platform::protobuf;
using platform::Value;

namespace {

uint64_t hashString(const std::optional<std::string> &text) {
    return text ? std::hash<std::string>{}(*text) : 0;
}

// A real's share of the hash, built from its magnitude.
uint64_t hashReal(double value) {
    // An infinity or NaN off the wire has no nearest integer to take.
    if (!std::isfinite(value)) return 0;
    double magnitude = std::fabs(value);
    double integral = std::nearbyint(magnitude);
    uint64_t whole = static_cast<uint64_t>(std::fmod(integral, 4294967295.0));
    uint64_t hash = pb::hashScalar(whole);
    double fraction = magnitude - integral;
    if (fraction != 0) hash += static_cast<uint64_t>(static_cast<int64_t>(fraction * 4294967295.0));
    return hash;
}

}  // namespace

const std::string &CHRecentCallPb::empty() {
    static const std::string none;
    return none;
}

bool CHRecentCallPb::readFrom(pb::Reader &reader) {
    return pb::readFields(reader, [&](uint32_t field, pb::WireType) {
        switch (field) {
        case 1: uniqueId_ = reader.readString(); return true;
        case 2: callerId_ = reader.readString(); return true;
        case 3: setDate(reader.readDouble()); return true;
        case 4: setCallType(reader.readUInt32()); return true;
        case 5: setCallStatus(reader.readUInt32()); return true;
        case 6: setCallerIdAvailability(reader.readUInt32()); return true;
        case 7: setRead(reader.readBool()); return true;
        case 8: setUnreadCount(reader.readUInt32()); return true;
        case 9: setDuration(reader.readDouble()); return true;
        case 10: setBytesOfDataUsed(reader.readFloat()); return true;
        case 11: setMobileCountryCode(reader.readUInt32()); return true;
        case 12: setMobileNetworkCode(reader.readUInt32()); return true;
        case 13: devicePhoneId_ = reader.readString(); return true;
        case 14: transaction_ = reader.readString(); return true;
        case 15: isoCountryCode_ = reader.readString(); return true;
        case 16: callerIdLocation_ = reader.readString(); return true;
        case 17: setCallCategory(reader.readUInt32()); return true;
        case 18: serviceProvider_ = reader.readString(); return true;
        case 19: setHandleType(reader.readUInt32()); return true;
        case 20: setTimeToEstablish(reader.readDouble()); return true;
        default: return false;
        }
    });
}

void CHRecentCallPb::writeTo(pb::Writer &writer) const {
    if (uniqueId_) writer.writeString(1, *uniqueId_);
    if (callerId_) writer.writeString(2, *callerId_);
    if (hasDate()) writer.writeDouble(3, date_);
    if (hasCallType()) writer.writeUInt32(4, callType_);
    if (hasCallStatus()) writer.writeUInt32(5, callStatus_);
    if (hasCallerIdAvailability()) writer.writeUInt32(6, callerIdAvailability_);
    if (hasRead()) writer.writeBool(7, read_);
    if (hasUnreadCount()) writer.writeUInt32(8, unreadCount_);
    if (hasDuration()) writer.writeDouble(9, duration_);
    if (hasBytesOfDataUsed()) writer.writeFloat(10, bytesOfDataUsed_);
    if (hasMobileCountryCode()) writer.writeUInt32(11, mobileCountryCode_);
    if (hasMobileNetworkCode()) writer.writeUInt32(12, mobileNetworkCode_);
    if (devicePhoneId_) writer.writeString(13, *devicePhoneId_);
    if (transaction_) writer.writeString(14, *transaction_);
    if (isoCountryCode_) writer.writeString(15, *isoCountryCode_);
    if (callerIdLocation_) writer.writeString(16, *callerIdLocation_);
    if (hasCallCategory()) writer.writeUInt32(17, callCategory_);
    if (serviceProvider_) writer.writeString(18, *serviceProvider_);
    if (hasHandleType()) writer.writeUInt32(19, handleType_);
    if (hasTimeToEstablish()) writer.writeDouble(20, timeToEstablish_);
}

Value CHRecentCallPb::dictionaryRepresentation() const {
    Value::Dictionary d;
    auto text = [&](const char *key, const std::optional<std::string> &value) {
        if (value) d[key] = *value;
    };
    text("uniqueId", uniqueId_);
    text("callerId", callerId_);
    if (hasDate()) d["date"] = date_;
    if (hasCallType()) d["callType"] = uint64_t{callType_};
    if (hasCallStatus()) d["callStatus"] = uint64_t{callStatus_};
    if (hasCallerIdAvailability()) d["callerIdAvailability"] = uint64_t{callerIdAvailability_};
    if (hasRead()) d["read"] = read_;
    if (hasUnreadCount()) d["unreadCount"] = uint64_t{unreadCount_};
    if (hasDuration()) d["duration"] = duration_;
    if (hasBytesOfDataUsed()) d["bytesOfDataUsed"] = static_cast<double>(bytesOfDataUsed_);
    if (hasMobileCountryCode()) d["mobileCountryCode"] = uint64_t{mobileCountryCode_};
    if (hasMobileNetworkCode()) d["mobileNetworkCode"] = uint64_t{mobileNetworkCode_};
    text("devicePhoneId", devicePhoneId_);
    text("transaction", transaction_);
    text("isoCountryCode", isoCountryCode_);
    text("callerIdLocation", callerIdLocation_);
    if (hasCallCategory()) d["callCategory"] = uint64_t{callCategory_};
    text("serviceProvider", serviceProvider_);
    if (hasHandleType()) d["handleType"] = uint64_t{handleType_};
    if (hasTimeToEstablish()) d["timeToEstablish"] = timeToEstablish_;
    return Value(std::move(d));
}

void CHRecentCallPb::mergeFrom(const CHRecentCallPb &o) {
    auto text = [](std::optional<std::string> &to, const std::optional<std::string> &from) {
        if (from) to = from;
    };
    text(uniqueId_, o.uniqueId_);
    text(callerId_, o.callerId_);
    text(devicePhoneId_, o.devicePhoneId_);
    text(transaction_, o.transaction_);
    text(isoCountryCode_, o.isoCountryCode_);
    text(callerIdLocation_, o.callerIdLocation_);
    text(serviceProvider_, o.serviceProvider_);
    if (o.hasDate()) setDate(o.date_);
    if (o.hasCallType()) setCallType(o.callType_);
    if (o.hasCallStatus()) setCallStatus(o.callStatus_);
    if (o.hasCallerIdAvailability()) setCallerIdAvailability(o.callerIdAvailability_);
    if (o.hasRead()) setRead(o.read_);
    if (o.hasUnreadCount()) setUnreadCount(o.unreadCount_);
    if (o.hasDuration()) setDuration(o.duration_);
    if (o.hasBytesOfDataUsed()) setBytesOfDataUsed(o.bytesOfDataUsed_);
    if (o.hasMobileCountryCode()) setMobileCountryCode(o.mobileCountryCode_);
    if (o.hasMobileNetworkCode()) setMobileNetworkCode(o.mobileNetworkCode_);
    if (o.hasCallCategory()) setCallCategory(o.callCategory_);
    if (o.hasHandleType()) setHandleType(o.handleType_);
    if (o.hasTimeToEstablish()) setTimeToEstablish(o.timeToEstablish_);
}

void CHRecentCallPb::copyTo(CHRecentCallPb &other) const { other.mergeFrom(*this); }

bool CHRecentCallPb::isEqual(const CHRecentCallPb &o) const {
    if (has_ != o.has_) return false;
    if (uniqueId_ != o.uniqueId_ || callerId_ != o.callerId_ || devicePhoneId_ != o.devicePhoneId_ ||
        transaction_ != o.transaction_ || isoCountryCode_ != o.isoCountryCode_ ||
        callerIdLocation_ != o.callerIdLocation_ || serviceProvider_ != o.serviceProvider_)
        return false;
    return (!hasDate() || date_ == o.date_) && (!hasCallType() || callType_ == o.callType_) &&
           (!hasCallStatus() || callStatus_ == o.callStatus_) &&
           (!hasCallerIdAvailability() || callerIdAvailability_ == o.callerIdAvailability_) &&
           (!hasRead() || read_ == o.read_) && (!hasUnreadCount() || unreadCount_ == o.unreadCount_) &&
           (!hasDuration() || duration_ == o.duration_) &&
           (!hasBytesOfDataUsed() || bytesOfDataUsed_ == o.bytesOfDataUsed_) &&
           (!hasMobileCountryCode() || mobileCountryCode_ == o.mobileCountryCode_) &&
           (!hasMobileNetworkCode() || mobileNetworkCode_ == o.mobileNetworkCode_) &&
           (!hasCallCategory() || callCategory_ == o.callCategory_) &&
           (!hasHandleType() || handleType_ == o.handleType_) &&
           (!hasTimeToEstablish() || timeToEstablish_ == o.timeToEstablish_);
}

uint64_t CHRecentCallPb::hash() const {
    auto scalar = [](bool present, uint64_t value) { return present ? pb::hashScalar(value) : 0; };
    auto real = [](bool present, double value) { return present ? hashReal(value) : 0; };
    return hashString(uniqueId_) ^ hashString(callerId_) ^ real(hasDate(), date_) ^ scalar(hasCallType(), callType_) ^
           scalar(hasCallStatus(), callStatus_) ^ scalar(hasCallerIdAvailability(), callerIdAvailability_) ^
           scalar(hasRead(), read_) ^ scalar(hasUnreadCount(), unreadCount_) ^ real(hasDuration(), duration_) ^
           real(hasBytesOfDataUsed(), bytesOfDataUsed_) ^ scalar(hasMobileCountryCode(), mobileCountryCode_) ^
           scalar(hasMobileNetworkCode(), mobileNetworkCode_) ^ hashString(devicePhoneId_) ^
           hashString(transaction_) ^ hashString(isoCountryCode_) ^ hashString(callerIdLocation_) ^
           scalar(hasCallCategory(), callCategory_) ^ hashString(serviceProvider_) ^
           scalar(hasHandleType(), handleType_) ^ real(hasTimeToEstablish(), timeToEstablish_);
}

bool TransactionsPb::readFrom(pb::Reader &reader) {
    return pb::readFields(reader, [&](uint32_t field, pb::WireType) {
        if (field != 1) return false;
        auto call = std::make_shared<CHRecentCallPb>();
        calls_.push_back(call);
        if (!reader.readEmbedded([&](pb::Reader &inner) { return call->readFrom(inner); })) reader.setError();
        return true;
    });
}

void TransactionsPb::writeTo(pb::Writer &writer) const {
    for (const auto &call : calls_)
        if (call) writer.writeMessage(1, *call);
}

Value TransactionsPb::dictionaryRepresentation() const {
    Value::Dictionary d;
    if (!calls_.empty()) {
        Value::Array calls;
        for (const auto &call : calls_)
            if (call) calls.push_back(call->dictionaryRepresentation());
        d["calls"] = std::move(calls);
    }
    return Value(std::move(d));
}

void TransactionsPb::copyTo(TransactionsPb &other) const {
    if (calls_.empty()) return;
    other.clearCalls();
    for (const auto &call : calls_) other.addCalls(call);
}

std::shared_ptr<TransactionsPb> TransactionsPb::copy() const {
    auto out = std::make_shared<TransactionsPb>();
    for (const auto &call : calls_)
        if (call) out->addCalls(call->copy());
    return out;
}

void TransactionsPb::mergeFrom(const TransactionsPb &other) {
    for (const auto &call : other.calls_) addCalls(call);
}

bool TransactionsPb::isEqual(const TransactionsPb &other) const {
    if (calls_.size() != other.calls_.size()) return false;
    for (size_t i = 0; i < calls_.size(); ++i) {
        if (!calls_[i] || !other.calls_[i]) {
            if (calls_[i] != other.calls_[i]) return false;
            continue;
        }
        if (!calls_[i]->isEqual(*other.calls_[i])) return false;
    }
    return true;
}

uint64_t TransactionsPb::hash() const {
    uint64_t h = calls_.size();
    for (const auto &call : calls_) h = h * 31 + (call ? call->hash() : 0);
    return h;
}

std::shared_ptr<TransactionsPb> CHMessageFromTransactions(const TransactionList &transactions) {
    auto batch = std::make_shared<TransactionsPb>();
    for (const auto &transaction : transactions) {
        if (!transaction) continue;
        auto message = std::make_shared<CHRecentCallPb>();
        message->setTransaction(ch::Transaction::toString(transaction->transactionType()));
        if (auto call = ch::unarchiveCall(transaction->record())) {
            message->setUniqueId(call->uniqueId());
            if (call->callerId()) message->setCallerId(*call->callerId());
            if (call->devicePhoneId()) message->setDevicePhoneId(*call->devicePhoneId());
            if (call->isoCountryCode()) message->setIsoCountryCode(*call->isoCountryCode());
            if (call->callerIdLocation()) message->setCallerIdLocation(*call->callerIdLocation());
            if (call->serviceProvider()) message->setServiceProvider(*call->serviceProvider());
            message->setDate(call->date().value_or(0));
            message->setDuration(call->duration());
            message->setCallType(call->callType());
            message->setCallStatus(call->callStatus());
            message->setCallCategory(call->callCategory());
            message->setHandleType(call->handleType());
            // The whole bytes only, as the phone counts them.
            double bytes = call->bytesOfDataUsed().value_or(0);
            message->setBytesOfDataUsed(static_cast<float>(std::isfinite(bytes) ? std::trunc(bytes) : 0));
            if (call->timeToEstablish()) message->setTimeToEstablish(*call->timeToEstablish());
        }
        batch->addCalls(std::move(message));
    }
    return batch;
}

TransactionList CHTransactionsFromMessage(const TransactionsPb &message) {
    static const platform::log::Handle log(ch::kCallHistoryLogSubsystem, "RLYUtilities");
    log.notice("Converting %lu calls", static_cast<unsigned long>(message.callsCount()));
    TransactionList out;
    for (const auto &pbCall : message.calls()) {
        if (!pbCall) continue;
        ch::CHRecentCall call;
        call.setUniqueId(pbCall->uniqueId());
        if (pbCall->hasCallerId()) call.setCallerId(pbCall->callerId());
        if (pbCall->hasDevicePhoneId()) call.setDevicePhoneId(pbCall->devicePhoneId());
        if (pbCall->hasIsoCountryCode()) call.setIsoCountryCode(pbCall->isoCountryCode());
        if (pbCall->hasCallerIdLocation()) call.setCallerIdLocation(pbCall->callerIdLocation());
        if (pbCall->hasServiceProvider()) call.setServiceProvider(pbCall->serviceProvider());
        call.setDate(pbCall->date());
        call.setDuration(pbCall->duration());
        call.setCallType(pbCall->callType());
        call.setCallStatus(pbCall->callStatus());
        call.setCallCategory(pbCall->callCategory());
        call.setHandleType(pbCall->hasHandleType() ? pbCall->handleType()
                                                   : ch::CHRecentCall::handleTypeForCallerId(pbCall->callerId()));
        call.setBytesOfDataUsed(static_cast<double>(pbCall->bytesOfDataUsed()));
        if (pbCall->timeToEstablish() != 0) call.setTimeToEstablish(pbCall->timeToEstablish());
        auto record = ch::archiveCall(call);
        out.push_back(ch::Transaction::initWithStringAndRecord(pbCall->transaction(), record.value_or(platform::Bytes{})));
    }
    return out;
}

const char *CHRlyStatusName(int32_t status) {
    switch (status) {
    case 0: return "kCHRlyStatusUnavailable";
    case 1: return "kCHRlyStatusBootstrap";
    case 2: return "kCHRlyStatusAvailable";
    default: return "(unknown)";
    }
}

}  // namespace telephony
