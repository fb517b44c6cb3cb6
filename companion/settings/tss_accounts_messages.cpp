#include "companion/settings/tss_accounts_messages.h"

#include <functional>

namespace companion {

using platform::Value;
using namespace platform::protobuf;

namespace {

uint64_t optionalHash(const std::optional<std::string> &s) { return s ? std::hash<std::string>{}(*s) : 0; }
uint64_t optionalHash(const std::optional<bool> &b) { return b ? hashScalar(*b ? 2 : 1) : 0; }

template <class T>
void take(std::optional<T> &into, const std::optional<T> &from) {
    if (from) into = from;
}

}  // namespace

bool TSSAccountsInfoReqMsg::readFrom(Reader &r) {
    return readFields(r, [&](uint32_t field, WireType) {
        if (field != 1) return false;
        accountType_ = r.readString();
        return true;
    });
}

void TSSAccountsInfoReqMsg::writeTo(Writer &w) const {
    if (accountType_) w.writeString(1, *accountType_);
}

Value TSSAccountsInfoReqMsg::dictionaryRepresentation() const {
    Value::Dictionary d;
    if (accountType_) d["accountType"] = Value(*accountType_);
    return Value(std::move(d));
}

const std::string &TSSAccountsInfoReqMsg::accountType() const {
    static const std::string empty;
    return accountType_ ? *accountType_ : empty;
}

uint64_t TSSAccountsInfoReqMsg::hash() const { return optionalHash(accountType_); }

void TSSAccountsInfoReqMsg::mergeFrom(const TSSAccountsInfoReqMsg &o) { take(accountType_, o.accountType_); }

bool TSSAccountsInfoRespMsgAccountInfo::readFrom(Reader &r) {
    return readFields(r, [&](uint32_t field, WireType) {
        switch (field) {
            case 1: identifier_ = r.readString(); return true;
            case 2: username_ = r.readString(); return true;
            case 3: qVID_ = r.readString(); return true;
            case 4: authenticated_ = r.readBool(); return true;
            case 5: altQVID_ = r.readString(); return true;
            case 6: type_ = r.readString(); return true;
            case 7: oaPrimaryAccount_ = r.readBool(); return true;
            case 8: oaIsManaged_ = r.readBool(); return true;
            default: return false;
        }
    });
}

void TSSAccountsInfoRespMsgAccountInfo::writeTo(Writer &w) const {
    if (identifier_) w.writeString(1, *identifier_);
    if (username_) w.writeString(2, *username_);
    if (qVID_) w.writeString(3, *qVID_);
    if (authenticated_) w.writeBool(4, *authenticated_);
    if (altQVID_) w.writeString(5, *altQVID_);
    if (type_) w.writeString(6, *type_);
    if (oaPrimaryAccount_) w.writeBool(7, *oaPrimaryAccount_);
    if (oaIsManaged_) w.writeBool(8, *oaIsManaged_);
}

Value TSSAccountsInfoRespMsgAccountInfo::dictionaryRepresentation() const {
    Value::Dictionary d;
    if (identifier_) d["identifier"] = Value(*identifier_);
    if (username_) d["username"] = Value(*username_);
    if (qVID_) d["QVID"] = Value(*qVID_);
    if (authenticated_) d["authenticated"] = Value(*authenticated_);
    if (altQVID_) d["altQVID"] = Value(*altQVID_);
    if (type_) d["type"] = Value(*type_);
    if (oaPrimaryAccount_) d["oa_primaryAccount"] = Value(*oaPrimaryAccount_);
    if (oaIsManaged_) d["oa_isManaged"] = Value(*oaIsManaged_);
    return Value(std::move(d));
}

bool TSSAccountsInfoRespMsgAccountInfo::isEqual(const TSSAccountsInfoRespMsgAccountInfo &o) const {
    return identifier_ == o.identifier_ && username_ == o.username_ && qVID_ == o.qVID_ &&
           authenticated_ == o.authenticated_ && altQVID_ == o.altQVID_ && type_ == o.type_ &&
           oaPrimaryAccount_ == o.oaPrimaryAccount_ && oaIsManaged_ == o.oaIsManaged_;
}

uint64_t TSSAccountsInfoRespMsgAccountInfo::hash() const {
    return optionalHash(identifier_) ^ optionalHash(username_) ^ optionalHash(qVID_) ^ optionalHash(authenticated_) ^
           optionalHash(altQVID_) ^ optionalHash(type_) ^ optionalHash(oaPrimaryAccount_) ^ optionalHash(oaIsManaged_);
}

void TSSAccountsInfoRespMsgAccountInfo::mergeFrom(const TSSAccountsInfoRespMsgAccountInfo &o) {
    take(identifier_, o.identifier_);
    take(username_, o.username_);
    take(qVID_, o.qVID_);
    take(authenticated_, o.authenticated_);
    take(altQVID_, o.altQVID_);
    take(type_, o.type_);
    take(oaPrimaryAccount_, o.oaPrimaryAccount_);
    take(oaIsManaged_, o.oaIsManaged_);
}

bool TSSAccountsInfoRespMsg::readFrom(Reader &r) {
    bool ok = true;
    const bool read = readFields(r, [&](uint32_t field, WireType) {
        if (field != 1) return false;
        auto account = std::make_shared<AccountInfo>();
        if (r.readEmbedded([&](Reader &sub) { return account->readFrom(sub); }))
            accounts_.push_back(std::move(account));
        else
            ok = false;
        return true;
    });
    return read && ok;
}

void TSSAccountsInfoRespMsg::writeTo(Writer &w) const {
    for (const auto &a : accounts_)
        if (a) w.writeMessage(1, *a);
}

Value TSSAccountsInfoRespMsg::dictionaryRepresentation() const {
    Value::Dictionary d;
    if (!accounts_.empty()) {
        Value::Array list;
        for (const auto &a : accounts_)
            if (a) list.push_back(a->dictionaryRepresentation());
        d["account"] = Value(std::move(list));
    }
    return Value(std::move(d));
}

bool TSSAccountsInfoRespMsg::isEqual(const TSSAccountsInfoRespMsg &o) const {
    if (accounts_.size() != o.accounts_.size()) return false;
    for (size_t i = 0; i < accounts_.size(); ++i) {
        if (!accounts_[i] || !o.accounts_[i]) {
            if (accounts_[i] != o.accounts_[i]) return false;
        } else if (!accounts_[i]->isEqual(*o.accounts_[i])) {
            return false;
        }
    }
    return true;
}

uint64_t TSSAccountsInfoRespMsg::hash() const {
    uint64_t h = 0;
    for (const auto &a : accounts_) h = h * 31 + (a ? a->hash() : 0);
    return h;
}

void TSSAccountsInfoRespMsg::mergeFrom(const TSSAccountsInfoRespMsg &o) {
    for (const auto &a : o.accounts_)
        if (a) accounts_.push_back(std::make_shared<AccountInfo>(*a));
}

}  // namespace companion
