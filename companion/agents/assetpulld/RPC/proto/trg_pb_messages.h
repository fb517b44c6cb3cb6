#pragma once
// The resource messages assetpulld exchanges with its counterpart on the
// phone: a request for one resource and its response, a full-sync request
// for the icons of every built-in app and its response of icon records.
// They travel in the relay's protocol-buffer envelope under the message
// types below.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/protobuf/message.h"
#include "platform/value/value.h"

namespace companion {

using platform::Bytes;
using platform::protobuf::Reader;

// Envelope types: the request travels with is-response clear, its answer set.
inline constexpr uint16_t kTRGPBMessageTypeResource = 0;
inline constexpr uint16_t kTRGPBMessageTypeFullSync = 2;
// The only resource type that is served.
inline constexpr int32_t kTRGPBResourceTypeIcon = 1;

class TRGPBIcon;
class TRGPBResourceRequest;
class TRGPBResourceResponse;
class TRGPBFullSyncRequest;
class TRGPBFullSyncResponse;

// The read-from-data operations: true when the read ended without error.
bool TRGPBIconReadFrom(TRGPBIcon &message, Reader &reader);
bool TRGPBResourceRequestReadFrom(TRGPBResourceRequest &message, Reader &reader);
bool TRGPBResourceResponseReadFrom(TRGPBResourceResponse &message, Reader &reader);
bool TRGPBFullSyncRequestReadFrom(TRGPBFullSyncRequest &message, Reader &reader);
bool TRGPBFullSyncResponseReadFrom(TRGPBFullSyncResponse &message, Reader &reader);

// A string, bytes or scalar field with its has-flag; absent reads as T{}.
#define TRG_PB_FIELD(Type, name, Name)                                      \
    Type name() const { return name##_.value_or(Type{}); }                  \
    bool has##Name() const { return name##_.has_value(); }                  \
    void set##Name(Type v) { name##_ = std::move(v); }                      \
    void setHas##Name(bool has) {                                           \
        if (!has) name##_.reset();                                          \
        else if (!name##_) name##_ = Type{};                                \
    }                                                                       \
    void clear##Name() { name##_.reset(); }

#define TRG_PB_CLASS(Cls)                                                                \
  public:                                                                                \
    bool readFrom(Reader &reader) override { return Cls##ReadFrom(*this, reader); }      \
    void writeTo(platform::protobuf::Writer &writer) const override;                     \
    platform::Value dictionaryRepresentation() const override;                           \
    std::string className() const override { return #Cls; }                              \
    std::shared_ptr<Cls> copy() const;                                                   \
    void mergeFrom(const Cls &other);                                                    \
    bool isEqual(const Cls &other) const;                                                \
    uint32_t hash() const;

// One icon of one app in one variant. All three fields are required: writing
// a record without a bundle identifier or without data is a broken invariant.
// Its data() is the icon field; the encoding is Message::data().
class TRGPBIcon final : public platform::protobuf::Message {
    TRG_PB_CLASS(TRGPBIcon)
    TRG_PB_FIELD(std::string, bundleID, BundleID)
    TRG_PB_FIELD(int32_t, iconVariant, IconVariant)
    TRG_PB_FIELD(Bytes, data, Data)

  private:
    std::optional<std::string> bundleID_;
    std::optional<int32_t> iconVariant_;
    std::optional<Bytes> data_;
};

class TRGPBResourceRequest final : public platform::protobuf::Message {
    TRG_PB_CLASS(TRGPBResourceRequest)
    TRG_PB_FIELD(std::string, bundleID, BundleID)
    TRG_PB_FIELD(int32_t, type, Type)
    TRG_PB_FIELD(Bytes, properties, Properties)
    TRG_PB_FIELD(float, screenScale, ScreenScale)
    TRG_PB_FIELD(int32_t, iconVariant, IconVariant)

  private:
    std::optional<std::string> bundleID_;
    std::optional<int32_t> type_;
    std::optional<Bytes> properties_;
    std::optional<float> screenScale_;
    std::optional<int32_t> iconVariant_;
};

// No resource: the resource was not found.
class TRGPBResourceResponse final : public platform::protobuf::Message {
    TRG_PB_CLASS(TRGPBResourceResponse)
    TRG_PB_FIELD(Bytes, resource, Resource)

  private:
    std::optional<Bytes> resource_;
};

class TRGPBFullSyncRequest final : public platform::protobuf::Message {
    TRG_PB_CLASS(TRGPBFullSyncRequest)
    const std::vector<int32_t> &iconVariants() const { return iconVariants_; }
    void setIconVariants(std::vector<int32_t> v) { iconVariants_ = std::move(v); }
    void addIconVariants(int32_t v) { iconVariants_.push_back(v); }
    size_t iconVariantsCount() const { return iconVariants_.size(); }
    int32_t iconVariantsAtIndex(size_t i) const;
    void clearIconVariants() { iconVariants_.clear(); }

  private:
    std::vector<int32_t> iconVariants_;
};

class TRGPBFullSyncResponse final : public platform::protobuf::Message {
    TRG_PB_CLASS(TRGPBFullSyncResponse)
    const std::vector<std::shared_ptr<TRGPBIcon>> &icons() const { return icons_; }
    void setIcons(std::vector<std::shared_ptr<TRGPBIcon>> v) { icons_ = std::move(v); }
    void addIcons(std::shared_ptr<TRGPBIcon> v);
    size_t iconsCount() const { return icons_.size(); }
    const std::shared_ptr<TRGPBIcon> &iconsAtIndex(size_t i) const;
    void clearIcons() { icons_.clear(); }

  private:
    std::vector<std::shared_ptr<TRGPBIcon>> icons_;
};

#undef TRG_PB_FIELD
#undef TRG_PB_CLASS

}  // namespace companion
