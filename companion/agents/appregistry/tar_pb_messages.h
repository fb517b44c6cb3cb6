#pragma once
// The app registry's wire messages with the phone: an envelope carrying one
// application record, workspace-metadata record or glance record. Every
// field is optional; scalars keep has-flags, strings, bytes and embedded
// messages count as present when set. The three payload classes are also
// the sync objects and changes the companion-sync session carries.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/assert.h"
#include "platform/companionsync/sy_types.h"
#include "platform/protobuf/message.h"
#include "platform/value/value.h"

namespace companion {

using platform::Bytes;
using platform::protobuf::Reader;

class TARPBLocalizationInfo;
class TARPBApplicationStateWrapper;
class TARPBGlanceWrapper;
class TARPBApplicationWrapper;
class TARPBWorkspaceMetadata;
class TARPBProtoBuffMessage;

// The read-from-data operations, as plain functions: true when the read ended
// without error.
bool TARPBProtoBuffMessageReadFrom(TARPBProtoBuffMessage &message, Reader &reader);
bool TARPBApplicationWrapperReadFrom(TARPBApplicationWrapper &message, Reader &reader);
bool TARPBLocalizationInfoReadFrom(TARPBLocalizationInfo &message, Reader &reader);
bool TARPBApplicationStateWrapperReadFrom(TARPBApplicationStateWrapper &message, Reader &reader);
bool TARPBWorkspaceMetadataReadFrom(TARPBWorkspaceMetadata &message, Reader &reader);
bool TARPBGlanceWrapperReadFrom(TARPBGlanceWrapper &message, Reader &reader);

// An optional string or bytes field; the getter gives an empty value when absent.
template <class T>
class TAROptional {
  public:
    const T &get() const {
        static const T kEmpty{};
        return value_ ? *value_ : kEmpty;
    }
    bool has() const { return value_.has_value(); }
    void set(T v) { value_ = std::move(v); }
    void clear() { value_.reset(); }
    const std::optional<T> &raw() const { return value_; }

  private:
    std::optional<T> value_;
};

// Accessors of a repeated field `name` whose element accessors are `item`.
#define TAR_PB_REPEATED(Type, name, Name, item, Item)                                          \
    const std::vector<Type> &name() const { return name##_; }                                  \
    void set##Name(std::vector<Type> v) { name##_ = std::move(v); }                            \
    void add##Item(Type v) { name##_.push_back(std::move(v)); }                                \
    size_t name##Count() const { return name##_.size(); }                                      \
    const Type &item##AtIndex(size_t i) const {                                                \
        PLATFORM_ASSERT(i < name##_.size());                                                   \
        return name##_[i];                                                                     \
    }                                                                                          \
    void clear##Name() { name##_.clear(); }

#define TAR_PB_STRING(name, Name)                                          \
    const std::string &name() const { return name##_.get(); }              \
    bool has##Name() const { return name##_.has(); }                       \
    void set##Name(std::string v) { name##_.set(std::move(v)); }           \
    void clear##Name() { name##_.clear(); }

#define TAR_PB_SCALAR(Type, name, Name)                                    \
    Type name() const { return name##_.value_or(Type{}); }                 \
    bool has##Name() const { return name##_.has_value(); }                 \
    void set##Name(Type v) { name##_ = v; }                                \
    void setHas##Name(bool has) {                                          \
        if (!has) name##_.reset();                                         \
        else if (!name##_) name##_ = Type{};                               \
    }

#define TAR_PB_EMBEDDED(Type, name, Name)                                           \
    const std::shared_ptr<Type> &name() const { return name##_; }                   \
    bool has##Name() const { return name##_ != nullptr; }                           \
    void set##Name(std::shared_ptr<Type> v) { name##_ = std::move(v); }            \
    void clear##Name() { name##_.reset(); }

// The operations every message class has beside its accessors.
#define TAR_PB_CLASS(Cls)                                                        \
  public:                                                                        \
    bool readFrom(Reader &reader) override { return Cls##ReadFrom(*this, reader); } \
    void writeTo(platform::protobuf::Writer &writer) const override;             \
    platform::Value dictionaryRepresentation() const override;                   \
    std::string className() const override { return #Cls; }                      \
    std::shared_ptr<Cls> copy() const;                                           \
    void mergeFrom(const Cls &other);                                            \
    bool isEqual(const Cls &other) const;                                        \
    uint32_t hash() const;

class TARPBLocalizationInfo final : public platform::protobuf::Message {
    TAR_PB_CLASS(TARPBLocalizationInfo)
    TAR_PB_STRING(localization, Localization)
    TAR_PB_REPEATED(std::string, keys, Keys, key, Key)
    TAR_PB_REPEATED(std::string, localizedValues, LocalizedValues, localizedValue, LocalizedValue)

  private:
    TAROptional<std::string> localization_;
    std::vector<std::string> keys_;
    std::vector<std::string> localizedValues_;
};

class TARPBApplicationStateWrapper final : public platform::protobuf::Message {
    TAR_PB_CLASS(TARPBApplicationStateWrapper)
    TAR_PB_SCALAR(bool, isRestricted, IsRestricted)
    TAR_PB_SCALAR(bool, isRemovedSystemApp, IsRemovedSystemApp)

  private:
    std::optional<bool> isRestricted_;
    std::optional<bool> isRemovedSystemApp_;
};

// Sync id: `glanceID`.
class TARPBGlanceWrapper final : public platform::protobuf::Message,
                                 public platform::companionsync::SYObject,
                                 public platform::companionsync::SYChange {
    TAR_PB_CLASS(TARPBGlanceWrapper)
    TAR_PB_STRING(appID, AppID)
    TAR_PB_STRING(displayName, DisplayName)
    TAR_PB_STRING(glanceID, GlanceID)
    TAR_PB_REPEATED(std::string, localizedDisplayNameMapKeys, LocalizedDisplayNameMapKeys,
                    localizedDisplayNameMapKeys, LocalizedDisplayNameMapKeys)
    TAR_PB_REPEATED(std::string, localizedDisplayNameMapValues, LocalizedDisplayNameMapValues,
                    localizedDisplayNameMapValues, LocalizedDisplayNameMapValues)

    std::string syncId() const override { return glanceID(); }
    std::string objectIdentifier() const override { return syncId(); }
    platform::companionsync::SYChangeType changeType() const override {
        return platform::companionsync::SYChangeTypeAdd;
    }

  private:
    TAROptional<std::string> appID_;
    TAROptional<std::string> displayName_;
    TAROptional<std::string> glanceID_;
    std::vector<std::string> localizedDisplayNameMapKeys_;
    std::vector<std::string> localizedDisplayNameMapValues_;
};

// One installed app. Sync id: `syncId`, the bundle identifier.
class TARPBApplicationWrapper final : public platform::protobuf::Message,
                                      public platform::companionsync::SYObject,
                                      public platform::companionsync::SYChange {
    TAR_PB_CLASS(TARPBApplicationWrapper)
    TAR_PB_SCALAR(uint32_t, version, Version)
    // syncId() is the sync object's identifier, empty when the field is absent.
    std::string syncId() const override { return syncId_.get(); }
    bool hasSyncId() const { return syncId_.has(); }
    void setSyncId(std::string v) { syncId_.set(std::move(v)); }
    void clearSyncId() { syncId_.clear(); }
    const Bytes &sparsePlistData() const { return sparsePlistData_.get(); }
    bool hasSparsePlistData() const { return sparsePlistData_.has(); }
    void setSparsePlistData(Bytes v) { sparsePlistData_.set(std::move(v)); }
    void clearSparsePlistData() { sparsePlistData_.clear(); }
    TAR_PB_REPEATED(std::shared_ptr<TARPBLocalizationInfo>, infoPlistLocalizations, InfoPlistLocalizations,
                    infoPlistLocalizations, InfoPlistLocalizations)
    TAR_PB_REPEATED(std::string, melistoPlistKeys, MelistoPlistKeys, melistoPlistKeys, MelistoPlistKeys)
    TAR_PB_REPEATED(std::string, melistoPlistValues, MelistoPlistValues, melistoPlistValues, MelistoPlistValues)
    TAR_PB_SCALAR(uint32_t, sequenceNumber, SequenceNumber)
    TAR_PB_STRING(vantrelBundleType, VantrelBundleType)
    TAR_PB_SCALAR(bool, containsGlanceWithMatchingMetadata, ContainsGlanceWithMatchingMetadata)
    TAR_PB_EMBEDDED(TARPBGlanceWrapper, glance, Glance)
    TAR_PB_EMBEDDED(TARPBApplicationStateWrapper, appState, AppState)
    TAR_PB_REPEATED(std::string, appTags, AppTags, appTags, AppTags)

    std::string objectIdentifier() const override { return syncId(); }
    platform::companionsync::SYChangeType changeType() const override {
        return platform::companionsync::SYChangeTypeAdd;
    }

  private:
    std::optional<uint32_t> version_;
    TAROptional<std::string> syncId_;
    TAROptional<Bytes> sparsePlistData_;
    std::vector<std::shared_ptr<TARPBLocalizationInfo>> infoPlistLocalizations_;
    std::vector<std::string> melistoPlistKeys_;
    std::vector<std::string> melistoPlistValues_;
    std::optional<uint32_t> sequenceNumber_;
    TAROptional<std::string> vantrelBundleType_;
    std::optional<bool> containsGlanceWithMatchingMetadata_;
    std::shared_ptr<TARPBGlanceWrapper> glance_;
    std::shared_ptr<TARPBApplicationStateWrapper> appState_;
    std::vector<std::string> appTags_;
};

// The change-log anchor a session ends at. Sync id: the decimal text of
// `sequenceNumber`, "0" when it is clear.
class TARPBWorkspaceMetadata final : public platform::protobuf::Message,
                                     public platform::companionsync::SYObject,
                                     public platform::companionsync::SYChange {
    TAR_PB_CLASS(TARPBWorkspaceMetadata)
    TAR_PB_SCALAR(uint32_t, sequenceNumber, SequenceNumber)
    // The field `UUID`: the anchor's database UUID in canonical text form.
    const std::string &uUID() const { return UUID_.get(); }
    bool hasUUID() const { return UUID_.has(); }
    void setUUID(std::string v) { UUID_.set(std::move(v)); }
    void clearUUID() { UUID_.clear(); }

    std::string syncId() const override { return std::to_string(sequenceNumber()); }
    std::string objectIdentifier() const override { return syncId(); }
    platform::companionsync::SYChangeType changeType() const override {
        return platform::companionsync::SYChangeTypeAdd;
    }

  private:
    std::optional<uint32_t> sequenceNumber_;
    TAROptional<std::string> UUID_;
};

// The envelope; the serializer sets exactly one field.
class TARPBProtoBuffMessage final : public platform::protobuf::Message {
    TAR_PB_CLASS(TARPBProtoBuffMessage)
    TAR_PB_EMBEDDED(TARPBApplicationWrapper, applicationWrapper, ApplicationWrapper)
    TAR_PB_EMBEDDED(TARPBWorkspaceMetadata, workspaceMetadata, WorkspaceMetadata)
    TAR_PB_EMBEDDED(TARPBGlanceWrapper, glanceWrapper, GlanceWrapper)

  private:
    std::shared_ptr<TARPBApplicationWrapper> applicationWrapper_;
    std::shared_ptr<TARPBWorkspaceMetadata> workspaceMetadata_;
    std::shared_ptr<TARPBGlanceWrapper> glanceWrapper_;
};

}  // namespace companion
