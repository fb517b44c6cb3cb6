#pragma once
// The configuration-profile exchanges (types 11 to 18): the listing with
// one summary per profile, a profile's data, installation and removal.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "companion/settings/tss_usage_messages.h"
#include "platform/managedconfig/profiles.h"

namespace companion {

class TSSProfilesInfoReqMsg : public TSSMessage {
  public:
    std::string className() const override { return "TSSProfilesInfoReqMsg"; }
    bool isEqual(const TSSProfilesInfoReqMsg &) const { return true; }
    uint64_t hash() const { return 0; }
    void mergeFrom(const TSSProfilesInfoReqMsg &) {}
};

class TSSProfilesInfoRespMsgProfileInfo : public platform::protobuf::Message {
  public:
    TSSProfilesInfoRespMsgProfileInfo() = default;
    explicit TSSProfilesInfoRespMsgProfileInfo(const platform::managedconfig::MCProfileInfo &info);
    static std::shared_ptr<TSSProfilesInfoRespMsgProfileInfo> initWithMCProfileInfo(
        const platform::managedconfig::MCProfileInfo &info) {
        return std::make_shared<TSSProfilesInfoRespMsgProfileInfo>(info);
    }
    platform::managedconfig::MCProfileInfo toMCProfileInfo() const;

    bool readFrom(platform::protobuf::Reader &reader) override;
    void writeTo(platform::protobuf::Writer &writer) const override;
    platform::Value dictionaryRepresentation() const override;
    std::string className() const override { return "TSSProfilesInfoRespMsgProfileInfo"; }
    bool isEqual(const TSSProfilesInfoRespMsgProfileInfo &other) const;
    uint64_t hash() const;
    void mergeFrom(const TSSProfilesInfoRespMsgProfileInfo &other);

#define TSS_PROFILE_FIELD(type, name, Name)                                 \
    const std::optional<type> &name() const { return name##_; }            \
    void set##Name(std::optional<type> v) { name##_ = std::move(v); }      \
    bool has##Name() const { return name##_.has_value(); }
    TSS_PROFILE_FIELD(std::string, friendlyName, FriendlyName)
    TSS_PROFILE_FIELD(std::string, profileDescription, ProfileDescription)
    TSS_PROFILE_FIELD(std::string, identifier, Identifier)
    TSS_PROFILE_FIELD(std::string, uUID, UUID)
    TSS_PROFILE_FIELD(std::string, organization, Organization)
    TSS_PROFILE_FIELD(platform::Bytes, expiryDate, ExpiryDate)
#undef TSS_PROFILE_FIELD

  private:
    std::optional<std::string> friendlyName_, profileDescription_, identifier_, uUID_, organization_;
    std::optional<platform::Bytes> expiryDate_;
};

class TSSProfilesInfoRespMsg : public platform::protobuf::Message {
  public:
    using ProfileInfo = TSSProfilesInfoRespMsgProfileInfo;
    bool readFrom(platform::protobuf::Reader &reader) override;
    void writeTo(platform::protobuf::Writer &writer) const override;
    platform::Value dictionaryRepresentation() const override;
    std::string className() const override { return "TSSProfilesInfoRespMsg"; }
    bool isEqual(const TSSProfilesInfoRespMsg &other) const;
    uint64_t hash() const;
    void mergeFrom(const TSSProfilesInfoRespMsg &other);

    const std::shared_ptr<ProfileInfo> &mdmProfile() const { return mdmProfile_; }
    void setMdmProfile(std::shared_ptr<ProfileInfo> v) { mdmProfile_ = std::move(v); }
    bool hasMdmProfile() const { return mdmProfile_ != nullptr; }

    const std::vector<std::shared_ptr<ProfileInfo>> &configProfiles() const { return configProfiles_; }
    void setConfigProfiles(std::vector<std::shared_ptr<ProfileInfo>> v) { configProfiles_ = std::move(v); }
    void addConfigProfile(std::shared_ptr<ProfileInfo> v) { configProfiles_.push_back(std::move(v)); }
    size_t configProfilesCount() const { return configProfiles_.size(); }
    const std::shared_ptr<ProfileInfo> &configProfileAtIndex(size_t i) const { return configProfiles_.at(i); }
    void clearConfigProfiles() { configProfiles_.clear(); }
    static std::string configProfileType() { return "TSSProfilesInfoRespMsgProfileInfo"; }

  private:
    std::shared_ptr<ProfileInfo> mdmProfile_;
    std::vector<std::shared_ptr<ProfileInfo>> configProfiles_;
};

// A message of one optional field 1, a string or bytes, under its key.
template <class T, const char *Key, const char *Name>
class TSSOneFieldMessage : public platform::protobuf::Message {
  public:
    bool readFrom(platform::protobuf::Reader &reader) override;
    void writeTo(platform::protobuf::Writer &writer) const override;
    platform::Value dictionaryRepresentation() const override {
        platform::Value::Dictionary d;
        if (value_) d[Key] = platform::Value(*value_);
        return platform::Value(std::move(d));
    }
    std::string className() const override { return Name; }
    bool isEqual(const TSSOneFieldMessage &other) const { return value_ == other.value_; }
    uint64_t hash() const;
    void mergeFrom(const TSSOneFieldMessage &other) {
        if (other.value_) value_ = other.value_;
    }

  protected:
    std::optional<T> value_;
};

namespace tss_profile_names {
inline constexpr char kIdentifier[] = "identifier", kProfileData[] = "profileData", kError[] = "error";
inline constexpr char kDataReq[] = "TSSProfileDataReqMsg", kDataResp[] = "TSSProfileDataRespMsg",
                      kInstallReq[] = "TSSInstallProfileReqMsg", kInstallResp[] = "TSSInstallProfileRespMsg",
                      kRemoveReq[] = "TSSRemoveProfileReqMsg", kRemoveResp[] = "TSSRemoveProfileRespMsg";
}  // namespace tss_profile_names

#define TSS_ONE_FIELD_MESSAGE(Class, T, KeyName, Name, field, Field)                                          \
    class Class : public TSSOneFieldMessage<T, tss_profile_names::KeyName, tss_profile_names::Name> {         \
      public:                                                                                                 \
        const std::optional<T> &field() const { return value_; }                                             \
        void set##Field(std::optional<T> v) { value_ = std::move(v); }                                       \
        bool has##Field() const { return value_.has_value(); }                                               \
    };
TSS_ONE_FIELD_MESSAGE(TSSProfileDataReqMsg, std::string, kIdentifier, kDataReq, identifier, Identifier)
TSS_ONE_FIELD_MESSAGE(TSSProfileDataRespMsg, platform::Bytes, kProfileData, kDataResp, profileData, ProfileData)
TSS_ONE_FIELD_MESSAGE(TSSInstallProfileReqMsg, platform::Bytes, kProfileData, kInstallReq, profileData, ProfileData)
TSS_ONE_FIELD_MESSAGE(TSSInstallProfileRespMsg, platform::Bytes, kError, kInstallResp, error, Error)
TSS_ONE_FIELD_MESSAGE(TSSRemoveProfileReqMsg, std::string, kIdentifier, kRemoveReq, identifier, Identifier)
TSS_ONE_FIELD_MESSAGE(TSSRemoveProfileRespMsg, platform::Bytes, kError, kRemoveResp, error, Error)
#undef TSS_ONE_FIELD_MESSAGE

}  // namespace companion
