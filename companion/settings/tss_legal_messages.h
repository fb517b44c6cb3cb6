#pragma once
// The legal-documents exchange (types 20 and 21).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/protobuf/message.h"
#include "platform/value/value.h"

namespace companion {

class TSSLegalDocumentsReqMsg : public platform::protobuf::Message {
  public:
    bool readFrom(platform::protobuf::Reader &reader) override;
    void writeTo(platform::protobuf::Writer &writer) const override;
    platform::Value dictionaryRepresentation() const override;
    std::string className() const override { return "TSSLegalDocumentsReqMsg"; }
    bool isEqual(const TSSLegalDocumentsReqMsg &other) const;
    uint64_t hash() const;
    void mergeFrom(const TSSLegalDocumentsReqMsg &other);

    const std::vector<std::string> &legacyPreferredLanguages() const { return legacyPreferredLanguages_; }
    void setLegacyPreferredLanguages(std::vector<std::string> v) { legacyPreferredLanguages_ = std::move(v); }
    void addLegacyPreferredLanguages(std::string v) { legacyPreferredLanguages_.push_back(std::move(v)); }
    size_t legacyPreferredLanguagesCount() const { return legacyPreferredLanguages_.size(); }
    const std::string &legacyPreferredLanguagesAtIndex(size_t i) const { return legacyPreferredLanguages_.at(i); }
    void clearLegacyPreferredLanguages() { legacyPreferredLanguages_.clear(); }
    static std::string legacyPreferredLanguagesType() { return "NSString"; }

    const std::vector<std::string> &preferredLanguages() const { return preferredLanguages_; }
    void setPreferredLanguages(std::vector<std::string> v) { preferredLanguages_ = std::move(v); }
    void addPreferredLanguages(std::string v) { preferredLanguages_.push_back(std::move(v)); }
    size_t preferredLanguagesCount() const { return preferredLanguages_.size(); }
    const std::string &preferredLanguagesAtIndex(size_t i) const { return preferredLanguages_.at(i); }
    void clearPreferredLanguages() { preferredLanguages_.clear(); }
    static std::string preferredLanguagesType() { return "NSString"; }

    bool addUrlToSAR() const { return addUrlToSAR_; }
    void setAddUrlToSAR(bool v) { addUrlToSAR_ = v, hasAddUrlToSAR_ = true; }
    bool hasAddUrlToSAR() const { return hasAddUrlToSAR_; }
    void setHasAddUrlToSAR(bool v) { hasAddUrlToSAR_ = v; }
    bool fetchBuiltinApps() const { return fetchBuiltinApps_; }
    void setFetchBuiltinApps(bool v) { fetchBuiltinApps_ = v, hasFetchBuiltinApps_ = true; }
    bool hasFetchBuiltinApps() const { return hasFetchBuiltinApps_; }
    void setHasFetchBuiltinApps(bool v) { hasFetchBuiltinApps_ = v; }

  private:
    std::vector<std::string> legacyPreferredLanguages_, preferredLanguages_;
    bool addUrlToSAR_ = false, hasAddUrlToSAR_ = false;
    bool fetchBuiltinApps_ = false, hasFetchBuiltinApps_ = false;
};

class TSSLegalDocumentsRespMsg : public platform::protobuf::Message {
  public:
    bool readFrom(platform::protobuf::Reader &reader) override;
    void writeTo(platform::protobuf::Writer &writer) const override;
    platform::Value dictionaryRepresentation() const override;
    std::string className() const override { return "TSSLegalDocumentsRespMsg"; }
    bool isEqual(const TSSLegalDocumentsRespMsg &other) const;
    uint64_t hash() const;
    void mergeFrom(const TSSLegalDocumentsRespMsg &other);

#define TSS_LEGAL_FIELD(type, name, Name)                                  \
    const std::optional<type> &name() const { return name##_; }           \
    void set##Name(std::optional<type> v) { name##_ = std::move(v); }     \
    bool has##Name() const { return name##_.has_value(); }
    TSS_LEGAL_FIELD(platform::Bytes, license, License)
    TSS_LEGAL_FIELD(platform::Bytes, sarStatement, SarStatement)
    TSS_LEGAL_FIELD(platform::Bytes, legalNotices, LegalNotices)
    TSS_LEGAL_FIELD(std::string, buildVersion, BuildVersion)
    TSS_LEGAL_FIELD(platform::Bytes, builtinApps, BuiltinApps)
#undef TSS_LEGAL_FIELD
    bool sarUrlAdded() const { return sarUrlAdded_; }
    void setSarUrlAdded(bool v) { sarUrlAdded_ = v, hasSarUrlAdded_ = true; }
    bool hasSarUrlAdded() const { return hasSarUrlAdded_; }
    void setHasSarUrlAdded(bool v) { hasSarUrlAdded_ = v; }

  private:
    std::optional<platform::Bytes> license_, sarStatement_, legalNotices_;
    std::optional<std::string> buildVersion_;
    std::optional<platform::Bytes> builtinApps_;
    bool sarUrlAdded_ = false, hasSarUrlAdded_ = false;
};

}  // namespace companion
