#pragma once
// The accounts exchange (types 9 and 10): the request with its optional
// account-type filter, and the response with one record per account.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/protobuf/message.h"
#include "platform/value/value.h"

namespace companion {

class TSSAccountsInfoReqMsg : public platform::protobuf::Message {
  public:
    bool readFrom(platform::protobuf::Reader &reader) override;
    void writeTo(platform::protobuf::Writer &writer) const override;
    platform::Value dictionaryRepresentation() const override;
    std::string className() const override { return "TSSAccountsInfoReqMsg"; }
    bool isEqual(const TSSAccountsInfoReqMsg &other) const { return accountType_ == other.accountType_; }
    uint64_t hash() const;
    void mergeFrom(const TSSAccountsInfoReqMsg &other);

    const std::string &accountType() const;
    void setAccountType(std::string v) { accountType_ = std::move(v); }
    bool hasAccountType() const { return accountType_.has_value(); }

  private:
    std::optional<std::string> accountType_;
};

class TSSAccountsInfoRespMsgAccountInfo : public platform::protobuf::Message {
  public:
    bool readFrom(platform::protobuf::Reader &reader) override;
    void writeTo(platform::protobuf::Writer &writer) const override;
    platform::Value dictionaryRepresentation() const override;
    std::string className() const override { return "TSSAccountsInfoRespMsgAccountInfo"; }
    bool isEqual(const TSSAccountsInfoRespMsgAccountInfo &other) const;
    uint64_t hash() const;
    void mergeFrom(const TSSAccountsInfoRespMsgAccountInfo &other);

#define TSS_ACCOUNT_FIELD(type, name, Name)                                \
    type name() const { return name##_.value_or(type{}); }                 \
    void set##Name(type v) { name##_ = std::move(v); }                     \
    bool has##Name() const { return name##_.has_value(); }
    TSS_ACCOUNT_FIELD(std::string, identifier, Identifier)
    TSS_ACCOUNT_FIELD(std::string, username, Username)
    TSS_ACCOUNT_FIELD(std::string, qVID, QVID)
    TSS_ACCOUNT_FIELD(bool, authenticated, Authenticated)
    TSS_ACCOUNT_FIELD(std::string, altQVID, AltQVID)
    TSS_ACCOUNT_FIELD(std::string, type, Type)
    TSS_ACCOUNT_FIELD(bool, oaPrimaryAccount, OaPrimaryAccount)
    TSS_ACCOUNT_FIELD(bool, oaIsManaged, OaIsManaged)
#undef TSS_ACCOUNT_FIELD

  private:
    std::optional<std::string> identifier_, username_, qVID_;
    std::optional<bool> authenticated_;
    std::optional<std::string> altQVID_, type_;
    std::optional<bool> oaPrimaryAccount_, oaIsManaged_;
};

class TSSAccountsInfoRespMsg : public platform::protobuf::Message {
  public:
    using AccountInfo = TSSAccountsInfoRespMsgAccountInfo;
    bool readFrom(platform::protobuf::Reader &reader) override;
    void writeTo(platform::protobuf::Writer &writer) const override;
    platform::Value dictionaryRepresentation() const override;
    std::string className() const override { return "TSSAccountsInfoRespMsg"; }
    bool isEqual(const TSSAccountsInfoRespMsg &other) const;
    uint64_t hash() const;
    void mergeFrom(const TSSAccountsInfoRespMsg &other);

    // The class of the accounts list's elements.
    static std::string accountType() { return "TSSAccountsInfoRespMsgAccountInfo"; }
    const std::vector<std::shared_ptr<AccountInfo>> &accounts() const { return accounts_; }
    void setAccounts(std::vector<std::shared_ptr<AccountInfo>> v) { accounts_ = std::move(v); }
    void addAccount(std::shared_ptr<AccountInfo> a) { accounts_.push_back(std::move(a)); }
    size_t accountsCount() const { return accounts_.size(); }
    const std::shared_ptr<AccountInfo> &accountAtIndex(size_t i) const { return accounts_.at(i); }
    void clearAccounts() { accounts_.clear(); }

  private:
    std::vector<std::shared_ptr<AccountInfo>> accounts_;
};

}  // namespace companion
