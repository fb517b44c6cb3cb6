#include "companion/settings/tss_profiles_messages.h"

#include <functional>

#include "companion/settings/tss_keyed_archiver_util.h"
#include "platform/runtime/boxes.h"

namespace companion {

using platform::Bytes;
using platform::Value;
using namespace platform::protobuf;

namespace {

uint64_t fieldHash(const std::optional<std::string> &s) { return s ? std::hash<std::string>{}(*s) : 0; }
uint64_t fieldHash(const std::optional<Bytes> &b) {
    return b ? std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char *>(b->data()), b->size()))
             : 0;
}

template <class T>
void take(std::optional<T> &into, const std::optional<T> &from) {
    if (from) into = from;
}

void readInto(Reader &r, std::optional<std::string> &into) { into = r.readString(); }
void readInto(Reader &r, std::optional<Bytes> &into) { into = r.readData(); }
void writeField(Writer &w, const std::string &v) { w.writeString(1, v); }
void writeField(Writer &w, const Bytes &v) { w.writeData(1, v); }

}  // namespace

template <class T, const char *Key, const char *Name>
bool TSSOneFieldMessage<T, Key, Name>::readFrom(Reader &r) {
    return readFields(r, [&](uint32_t field, WireType) {
        if (field != 1) return false;
        readInto(r, value_);
        return true;
    });
}

template <class T, const char *Key, const char *Name>
void TSSOneFieldMessage<T, Key, Name>::writeTo(Writer &w) const {
    if (value_) writeField(w, *value_);
}

template <class T, const char *Key, const char *Name>
uint64_t TSSOneFieldMessage<T, Key, Name>::hash() const {
    return fieldHash(value_);
}

namespace n = tss_profile_names;
template class TSSOneFieldMessage<std::string, n::kIdentifier, n::kDataReq>;
template class TSSOneFieldMessage<Bytes, n::kProfileData, n::kDataResp>;
template class TSSOneFieldMessage<Bytes, n::kProfileData, n::kInstallReq>;
template class TSSOneFieldMessage<Bytes, n::kError, n::kInstallResp>;
template class TSSOneFieldMessage<std::string, n::kIdentifier, n::kRemoveReq>;
template class TSSOneFieldMessage<Bytes, n::kError, n::kRemoveResp>;

TSSProfilesInfoRespMsgProfileInfo::TSSProfilesInfoRespMsgProfileInfo(const platform::managedconfig::MCProfileInfo &info)
    : friendlyName_(info.friendlyName),
      profileDescription_(info.profileDescription),
      identifier_(info.identifier),
      uUID_(info.UUID),
      organization_(info.organization) {
    if (info.expiryDate)
        expiryDate_ = TSSKeyedArchiverUtil::archiveObject(
            std::make_shared<platform::runtime::QFDate>(info.expiryDate->secondsSinceReference));
}

platform::managedconfig::MCProfileInfo TSSProfilesInfoRespMsgProfileInfo::toMCProfileInfo() const {
    platform::managedconfig::MCProfileInfo info;
    info.friendlyName = friendlyName_;
    info.profileDescription = profileDescription_;
    info.identifier = identifier_;
    info.UUID = uUID_;
    info.organization = organization_;
    if (expiryDate_) {
        auto date = platform::runtime::cast<platform::runtime::QFDate>(TSSKeyedArchiverUtil::unarchiveObjectOfClassesWithData(
            {platform::runtime::QFDate::runtimeClass()}, expiryDate_));
        if (date) info.expiryDate = Value::Date{date->timeIntervalSinceReferenceDate()};
    }
    return info;
}

bool TSSProfilesInfoRespMsgProfileInfo::readFrom(Reader &r) {
    return readFields(r, [&](uint32_t field, WireType) {
        switch (field) {
            case 1: friendlyName_ = r.readString(); return true;
            case 2: profileDescription_ = r.readString(); return true;
            case 3: identifier_ = r.readString(); return true;
            case 4: uUID_ = r.readString(); return true;
            case 5: organization_ = r.readString(); return true;
            case 6: expiryDate_ = r.readData(); return true;
            default: return false;
        }
    });
}

void TSSProfilesInfoRespMsgProfileInfo::writeTo(Writer &w) const {
    if (friendlyName_) w.writeString(1, *friendlyName_);
    if (profileDescription_) w.writeString(2, *profileDescription_);
    if (identifier_) w.writeString(3, *identifier_);
    if (uUID_) w.writeString(4, *uUID_);
    if (organization_) w.writeString(5, *organization_);
    if (expiryDate_) w.writeData(6, *expiryDate_);
}

Value TSSProfilesInfoRespMsgProfileInfo::dictionaryRepresentation() const {
    Value::Dictionary d;
    if (friendlyName_) d["friendlyName"] = Value(*friendlyName_);
    if (profileDescription_) d["profileDescription"] = Value(*profileDescription_);
    if (identifier_) d["identifier"] = Value(*identifier_);
    if (uUID_) d["UUID"] = Value(*uUID_);
    if (organization_) d["organization"] = Value(*organization_);
    if (expiryDate_) d["expiryDate"] = Value(*expiryDate_);
    return Value(std::move(d));
}

bool TSSProfilesInfoRespMsgProfileInfo::isEqual(const TSSProfilesInfoRespMsgProfileInfo &o) const {
    return friendlyName_ == o.friendlyName_ && profileDescription_ == o.profileDescription_ &&
           identifier_ == o.identifier_ && uUID_ == o.uUID_ && organization_ == o.organization_ &&
           expiryDate_ == o.expiryDate_;
}

uint64_t TSSProfilesInfoRespMsgProfileInfo::hash() const {
    return fieldHash(friendlyName_) ^ fieldHash(profileDescription_) ^ fieldHash(identifier_) ^ fieldHash(uUID_) ^
           fieldHash(organization_) ^ fieldHash(expiryDate_);
}

void TSSProfilesInfoRespMsgProfileInfo::mergeFrom(const TSSProfilesInfoRespMsgProfileInfo &o) {
    take(friendlyName_, o.friendlyName_);
    take(profileDescription_, o.profileDescription_);
    take(identifier_, o.identifier_);
    take(uUID_, o.uUID_);
    take(organization_, o.organization_);
    take(expiryDate_, o.expiryDate_);
}

bool TSSProfilesInfoRespMsg::readFrom(Reader &r) {
    bool ok = true;
    const bool read = readFields(r, [&](uint32_t field, WireType) {
        if (field != 1 && field != 2) return false;
        auto record = std::make_shared<ProfileInfo>();
        if (!r.readEmbedded([&](Reader &sub) { return record->readFrom(sub); })) {
            ok = false;
            return true;
        }
        if (field == 2) {
            configProfiles_.push_back(std::move(record));
        } else if (mdmProfile_) {
            mdmProfile_->mergeFrom(*record);
        } else {
            mdmProfile_ = std::move(record);
        }
        return true;
    });
    return read && ok;
}

void TSSProfilesInfoRespMsg::writeTo(Writer &w) const {
    if (mdmProfile_) w.writeMessage(1, *mdmProfile_);
    for (const auto &p : configProfiles_)
        if (p) w.writeMessage(2, *p);
}

Value TSSProfilesInfoRespMsg::dictionaryRepresentation() const {
    Value::Dictionary d;
    if (mdmProfile_) d["mdmProfile"] = mdmProfile_->dictionaryRepresentation();
    if (!configProfiles_.empty()) {
        Value::Array list;
        for (const auto &p : configProfiles_)
            if (p) list.push_back(p->dictionaryRepresentation());
        d["configProfile"] = Value(std::move(list));
    }
    return Value(std::move(d));
}

bool TSSProfilesInfoRespMsg::isEqual(const TSSProfilesInfoRespMsg &o) const {
    if (!mdmProfile_ != !o.mdmProfile_ || (mdmProfile_ && !mdmProfile_->isEqual(*o.mdmProfile_))) return false;
    if (configProfiles_.size() != o.configProfiles_.size()) return false;
    for (size_t i = 0; i < configProfiles_.size(); ++i) {
        const auto &a = configProfiles_[i], &b = o.configProfiles_[i];
        if (!a || !b ? a != b : !a->isEqual(*b)) return false;
    }
    return true;
}

uint64_t TSSProfilesInfoRespMsg::hash() const {
    uint64_t h = mdmProfile_ ? mdmProfile_->hash() : 0;
    for (const auto &p : configProfiles_) h = h * 31 + (p ? p->hash() : 0);
    return h;
}

void TSSProfilesInfoRespMsg::mergeFrom(const TSSProfilesInfoRespMsg &o) {
    if (o.mdmProfile_) {
        if (mdmProfile_) mdmProfile_->mergeFrom(*o.mdmProfile_);
        else mdmProfile_ = std::make_shared<ProfileInfo>(*o.mdmProfile_);
    }
    for (const auto &p : o.configProfiles_)
        if (p) configProfiles_.push_back(std::make_shared<ProfileInfo>(*p));
}

}  // namespace companion
