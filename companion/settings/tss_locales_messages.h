#pragma once
// The locales exchange (types 22 and 23): an empty request, and the
// response with the system's languages, locale identifiers, calendars, the
// non-Gregorian default calendars by country and the numbering systems of
// locales that have more than one.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "companion/settings/tss_usage_messages.h"

namespace companion {

class TSSLocalesInfoReqMsg : public TSSMessage {
  public:
    std::string className() const override { return "TSSLocalesInfoReqMsg"; }
    bool isEqual(const TSSLocalesInfoReqMsg &) const { return true; }
    uint64_t hash() const { return 0; }
    void mergeFrom(const TSSLocalesInfoReqMsg &) {}
};

class TSSLocalesInfoRespMsgDefaultCal : public platform::protobuf::Message {
  public:
    bool readFrom(platform::protobuf::Reader &reader) override;
    void writeTo(platform::protobuf::Writer &writer) const override;
    platform::Value dictionaryRepresentation() const override;
    std::string className() const override { return "TSSLocalesInfoRespMsgDefaultCal"; }
    bool isEqual(const TSSLocalesInfoRespMsgDefaultCal &o) const { return locale_ == o.locale_ && calendar_ == o.calendar_; }
    uint64_t hash() const;
    void mergeFrom(const TSSLocalesInfoRespMsgDefaultCal &o) { locale_ = o.locale_, calendar_ = o.calendar_; }

    const std::string &locale() const { return locale_; }
    void setLocale(std::string v) { locale_ = std::move(v); }
    const std::string &calendar() const { return calendar_; }
    void setCalendar(std::string v) { calendar_ = std::move(v); }

  private:
    std::string locale_, calendar_;
};

class TSSLocalesInfoRespMsgNumberingSystemsForLocale : public platform::protobuf::Message {
  public:
    bool readFrom(platform::protobuf::Reader &reader) override;
    void writeTo(platform::protobuf::Writer &writer) const override;
    platform::Value dictionaryRepresentation() const override;
    std::string className() const override { return "TSSLocalesInfoRespMsgNumberingSystemsForLocale"; }
    bool isEqual(const TSSLocalesInfoRespMsgNumberingSystemsForLocale &o) const {
        return localeIdentifier_ == o.localeIdentifier_ && numberingSystems_ == o.numberingSystems_;
    }
    uint64_t hash() const;
    void mergeFrom(const TSSLocalesInfoRespMsgNumberingSystemsForLocale &o);

    const std::string &localeIdentifier() const { return localeIdentifier_; }
    void setLocaleIdentifier(std::string v) { localeIdentifier_ = std::move(v); }
    const std::vector<std::string> &numberingSystems() const { return numberingSystems_; }
    void setNumberingSystems(std::vector<std::string> v) { numberingSystems_ = std::move(v); }
    void addNumberingSystem(std::string v) { numberingSystems_.push_back(std::move(v)); }
    size_t numberingSystemsCount() const { return numberingSystems_.size(); }
    const std::string &numberingSystemAtIndex(size_t i) const { return numberingSystems_.at(i); }
    void clearNumberingSystems() { numberingSystems_.clear(); }
    static std::string numberingSystemType() { return "NSString"; }

  private:
    std::string localeIdentifier_;
    std::vector<std::string> numberingSystems_;
};

class TSSLocalesInfoRespMsg : public platform::protobuf::Message {
  public:
    using DefaultCal = TSSLocalesInfoRespMsgDefaultCal;
    using NumberingSystemsForLocale = TSSLocalesInfoRespMsgNumberingSystemsForLocale;
    bool readFrom(platform::protobuf::Reader &reader) override;
    void writeTo(platform::protobuf::Writer &writer) const override;
    platform::Value dictionaryRepresentation() const override;
    std::string className() const override { return "TSSLocalesInfoRespMsg"; }
    bool isEqual(const TSSLocalesInfoRespMsg &other) const;
    uint64_t hash() const;
    void mergeFrom(const TSSLocalesInfoRespMsg &other);

#define TSS_STRINGS_FIELD(name, Name)                                                        \
    const std::vector<std::string> &name() const { return name##_; }                         \
    void set##Name(std::vector<std::string> v) { name##_ = std::move(v); }                   \
    void add##Name(std::string v) { name##_.push_back(std::move(v)); }                       \
    size_t name##Count() const { return name##_.size(); }                                    \
    const std::string &name##AtIndex(size_t i) const { return name##_.at(i); }               \
    void clear##Name() { name##_.clear(); }                                                  \
    static std::string name##Type() { return "NSString"; }
    TSS_STRINGS_FIELD(systemLanguages, SystemLanguages)
    TSS_STRINGS_FIELD(localeIdentifiers, LocaleIdentifiers)
    TSS_STRINGS_FIELD(supportedCalendars, SupportedCalendars)
#undef TSS_STRINGS_FIELD
#define TSS_RECORDS_FIELD(T, name, Name)                                                     \
    const std::vector<std::shared_ptr<T>> &name() const { return name##_; }                  \
    void set##Name(std::vector<std::shared_ptr<T>> v) { name##_ = std::move(v); }            \
    void add##Name(std::shared_ptr<T> v) { name##_.push_back(std::move(v)); }                \
    size_t name##Count() const { return name##_.size(); }                                    \
    const std::shared_ptr<T> &name##AtIndex(size_t i) const { return name##_.at(i); }        \
    void clear##Name() { name##_.clear(); }                                                  \
    static std::string name##Type() { return #T; }
    TSS_RECORDS_FIELD(TSSLocalesInfoRespMsgDefaultCal, defaultCalendars, DefaultCalendars)
    TSS_RECORDS_FIELD(TSSLocalesInfoRespMsgNumberingSystemsForLocale, numberingSystems, NumberingSystems)
#undef TSS_RECORDS_FIELD

    const std::optional<std::string> &buildVersion() const { return buildVersion_; }
    void setBuildVersion(std::optional<std::string> v) { buildVersion_ = std::move(v); }
    bool hasBuildVersion() const { return buildVersion_.has_value(); }

  private:
    std::vector<std::string> systemLanguages_, localeIdentifiers_;
    std::optional<std::string> buildVersion_;
    std::vector<std::string> supportedCalendars_;
    std::vector<std::shared_ptr<DefaultCal>> defaultCalendars_;
    std::vector<std::shared_ptr<NumberingSystemsForLocale>> numberingSystems_;
};

}  // namespace companion
