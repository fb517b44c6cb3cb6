#pragma once
// The about exchange (types 5 and 6) and the phone's rename and erase
// commands (types 7 and 8). Optional fields have presence flags; the
// required name is always written and reads as empty when missing.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "companion/settings/tss_usage_messages.h"

namespace companion {

class TSSAboutInfoRespMsg : public platform::protobuf::Message {
  public:
    bool readFrom(platform::protobuf::Reader &reader) override;
    void writeTo(platform::protobuf::Writer &writer) const override;
    platform::Value dictionaryRepresentation() const override;
    std::string className() const override { return "TSSAboutInfoRespMsg"; }
    bool isEqual(const TSSAboutInfoRespMsg &other) const;
    uint64_t hash() const;
    void mergeFrom(const TSSAboutInfoRespMsg &other);

#define TSS_ABOUT_FIELD(type, name, Name, index)                                     \
    type name() const { return std::get<index>(fields_).value_or(type{}); }          \
    void set##Name(type v) { std::get<index>(fields_) = v; }                         \
    bool has##Name() const { return std::get<index>(fields_).has_value(); }
    TSS_ABOUT_FIELD(uint64_t, availableStorageInBytes, AvailableStorageInBytes, 0)
    TSS_ABOUT_FIELD(uint64_t, numberOfApps, NumberOfApps, 1)
    TSS_ABOUT_FIELD(uint64_t, numberOfSongs, NumberOfSongs, 2)
    TSS_ABOUT_FIELD(uint64_t, numberOfPhotos, NumberOfPhotos, 3)
    TSS_ABOUT_FIELD(uint64_t, batteryCurrentCapacity, BatteryCurrentCapacity, 4)
    TSS_ABOUT_FIELD(bool, batteryIsCharging, BatteryIsCharging, 5)
#undef TSS_ABOUT_FIELD

  private:
    std::tuple<std::optional<uint64_t>, std::optional<uint64_t>, std::optional<uint64_t>, std::optional<uint64_t>,
               std::optional<uint64_t>, std::optional<bool>>
        fields_;
};

class TSSSetDeviceNameReqMsg : public platform::protobuf::Message {
  public:
    bool readFrom(platform::protobuf::Reader &reader) override;
    void writeTo(platform::protobuf::Writer &writer) const override;
    platform::Value dictionaryRepresentation() const override;
    std::string className() const override { return "TSSSetDeviceNameReqMsg"; }
    bool isEqual(const TSSSetDeviceNameReqMsg &other) const { return name_ == other.name_; }
    uint64_t hash() const;
    void mergeFrom(const TSSSetDeviceNameReqMsg &other) { name_ = other.name_; }

    const std::string &name() const { return name_; }
    void setName(std::string v) { name_ = std::move(v); }

  private:
    std::string name_;
};

class TSSObliterateMsg : public platform::protobuf::Message {
  public:
    bool readFrom(platform::protobuf::Reader &reader) override;
    void writeTo(platform::protobuf::Writer &writer) const override;
    platform::Value dictionaryRepresentation() const override;
    std::string className() const override { return "TSSObliterateMsg"; }
    bool isEqual(const TSSObliterateMsg &other) const { return capability_ == other.capability_; }
    uint64_t hash() const;
    void mergeFrom(const TSSObliterateMsg &other);

    bool capability() const { return capability_.value_or(false); }
    void setCapability(bool v) { capability_ = v; }
    bool hasCapability() const { return capability_.has_value(); }

  private:
    std::optional<bool> capability_;
};

}  // namespace companion
