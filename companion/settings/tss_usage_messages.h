#pragma once
// The storage-usage exchange with the phone: the usage request and response
// (types 1 and 2) with the response's app, bundle and category records, and
// the purge request and response (types 3 and 4). Required fields are always
// written and read as 0, false or empty when missing; optional ones have
// presence flags; repeated records are written in order, nothing when empty.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/protobuf/message.h"
#include "platform/value/value.h"

namespace companion {

class TSSMessage : public platform::protobuf::Message {
  public:
    bool readFrom(platform::protobuf::Reader &reader) override;
    void writeTo(platform::protobuf::Writer &writer) const override;
};

class TSSUsageReqMsg : public TSSMessage {
  public:
    std::string className() const override { return "TSSUsageReqMsg"; }
    bool isEqual(const TSSUsageReqMsg &) const { return true; }
    uint64_t hash() const { return 0; }
};

class TSSUsageRespMsgBundleUsageCategory : public platform::protobuf::Message {
  public:
    bool readFrom(platform::protobuf::Reader &reader) override;
    void writeTo(platform::protobuf::Writer &writer) const override;
    platform::Value dictionaryRepresentation() const override;
    std::string className() const override { return "TSSUsageRespMsgBundleUsageCategory"; }
    bool isEqual(const TSSUsageRespMsgBundleUsageCategory &other) const;
    uint64_t hash() const;
    void mergeFrom(const TSSUsageRespMsgBundleUsageCategory &other);

    const std::optional<std::string> &name() const { return name_; }
    void setName(std::optional<std::string> v) { name_ = std::move(v); }
    bool hasName() const { return name_.has_value(); }
    uint64_t usageInBytes() const { return usageInBytes_; }
    void setUsageInBytes(uint64_t v) { usageInBytes_ = v; }

  private:
    std::optional<std::string> name_;
    uint64_t usageInBytes_ = 0;
};

class TSSUsageRespMsgBundleUsage : public platform::protobuf::Message {
  public:
    using Category = TSSUsageRespMsgBundleUsageCategory;
    bool readFrom(platform::protobuf::Reader &reader) override;
    void writeTo(platform::protobuf::Writer &writer) const override;
    platform::Value dictionaryRepresentation() const override;
    std::string className() const override { return "TSSUsageRespMsgBundleUsage"; }
    bool isEqual(const TSSUsageRespMsgBundleUsage &other) const;
    uint64_t hash() const;
    void mergeFrom(const TSSUsageRespMsgBundleUsage &other);

    const std::string &name() const { return name_; }
    void setName(std::string v) { name_ = std::move(v); }
    const std::string &bundleIdentifier() const { return bundleIdentifier_; }
    void setBundleIdentifier(std::string v) { bundleIdentifier_ = std::move(v); }
    bool purgeable() const { return purgeable_.value_or(false); }
    void setPurgeable(bool v) { purgeable_ = v; }
    bool hasPurgeable() const { return purgeable_.has_value(); }
    void setHasPurgeable(bool has);

    const std::vector<std::shared_ptr<Category>> &categories() const { return categories_; }
    void addCategories(std::shared_ptr<Category> c) { categories_.push_back(std::move(c)); }
    size_t categoriesCount() const { return categories_.size(); }
    const std::shared_ptr<Category> &categoriesAtIndex(size_t i) const { return categories_.at(i); }
    void clearCategories() { categories_.clear(); }

  private:
    std::string name_, bundleIdentifier_;
    std::vector<std::shared_ptr<Category>> categories_;
    std::optional<bool> purgeable_;
};

class TSSUsageRespMsgAppUsage : public platform::protobuf::Message {
  public:
    bool readFrom(platform::protobuf::Reader &reader) override;
    void writeTo(platform::protobuf::Writer &writer) const override;
    platform::Value dictionaryRepresentation() const override;
    std::string className() const override { return "TSSUsageRespMsgAppUsage"; }
    bool isEqual(const TSSUsageRespMsgAppUsage &other) const;
    uint64_t hash() const;
    void mergeFrom(const TSSUsageRespMsgAppUsage &other);

    const std::string &name() const { return name_; }
    void setName(std::string v) { name_ = std::move(v); }
    const std::string &bundleIdentifier() const { return bundleIdentifier_; }
    void setBundleIdentifier(std::string v) { bundleIdentifier_ = std::move(v); }
    const std::string &bundleVersion() const { return bundleVersion_; }
    void setBundleVersion(std::string v) { bundleVersion_ = std::move(v); }
    uint64_t staticSizeInBytes() const { return staticSizeInBytes_; }
    void setStaticSizeInBytes(uint64_t v) { staticSizeInBytes_ = v; }
    uint64_t dynamicSizeInBytes() const { return dynamicSizeInBytes_; }
    void setDynamicSizeInBytes(uint64_t v) { dynamicSizeInBytes_ = v; }
    uint64_t sharedSizeInBytes() const { return sharedSizeInBytes_; }
    void setSharedSizeInBytes(uint64_t v) { sharedSizeInBytes_ = v; }

  private:
    std::string name_, bundleIdentifier_, bundleVersion_;
    uint64_t staticSizeInBytes_ = 0, dynamicSizeInBytes_ = 0, sharedSizeInBytes_ = 0;
};

class TSSUsageRespMsg : public platform::protobuf::Message {
  public:
    using AppUsage = TSSUsageRespMsgAppUsage;
    using BundleUsage = TSSUsageRespMsgBundleUsage;

    bool readFrom(platform::protobuf::Reader &reader) override;
    void writeTo(platform::protobuf::Writer &writer) const override;
    platform::Value dictionaryRepresentation() const override;
    std::string className() const override { return "TSSUsageRespMsg"; }
    bool isEqual(const TSSUsageRespMsg &other) const;
    uint64_t hash() const;
    void mergeFrom(const TSSUsageRespMsg &other);

    uint64_t usedStorageInBytes() const { return usedStorageInBytes_; }
    void setUsedStorageInBytes(uint64_t v) { usedStorageInBytes_ = v; }
    uint64_t availableStorageInBytes() const { return availableStorageInBytes_; }
    void setAvailableStorageInBytes(uint64_t v) { availableStorageInBytes_ = v; }
    float usageTimeInSeconds() const { return usageTimeInSeconds_; }
    void setUsageTimeInSeconds(float v) { usageTimeInSeconds_ = v; }
    float standbyTimeInSeconds() const { return standbyTimeInSeconds_; }
    void setStandbyTimeInSeconds(float v) { standbyTimeInSeconds_ = v; }
    bool trusted() const { return trusted_; }
    void setTrusted(bool v) { trusted_ = v; }
    bool partiallyCharged() const { return partiallyCharged_; }
    void setPartiallyCharged(bool v) { partiallyCharged_ = v; }

    const std::vector<std::shared_ptr<AppUsage>> &appUsages() const { return appUsages_; }
    void addAppUsages(std::shared_ptr<AppUsage> a) { appUsages_.push_back(std::move(a)); }
    size_t appUsagesCount() const { return appUsages_.size(); }
    const std::shared_ptr<AppUsage> &appUsagesAtIndex(size_t i) const { return appUsages_.at(i); }
    void clearAppUsages() { appUsages_.clear(); }

    const std::vector<std::shared_ptr<BundleUsage>> &bundleUsages() const { return bundleUsages_; }
    void addBundleUsage(std::shared_ptr<BundleUsage> b) { bundleUsages_.push_back(std::move(b)); }
    size_t bundleUsagesCount() const { return bundleUsages_.size(); }
    const std::shared_ptr<BundleUsage> &bundleUsageAtIndex(size_t i) const { return bundleUsages_.at(i); }
    void clearBundleUsages() { bundleUsages_.clear(); }

    const std::optional<std::string> &musicBundleIdentifier() const { return musicBundleIdentifier_; }
    void setMusicBundleIdentifier(std::optional<std::string> v) { musicBundleIdentifier_ = std::move(v); }
    bool hasMusicBundleIdentifier() const { return musicBundleIdentifier_.has_value(); }
    const std::optional<std::string> &photosBundleIdentifier() const { return photosBundleIdentifier_; }
    void setPhotosBundleIdentifier(std::optional<std::string> v) { photosBundleIdentifier_ = std::move(v); }
    bool hasPhotosBundleIdentifier() const { return photosBundleIdentifier_.has_value(); }

    // Fields 8 to 21: optional sizes, each with its presence flag.
#define TSS_USAGE_SIZE(N, name, Name)                                               \
    uint64_t name() const { return sizes_[N - 8].value_or(0); }                      \
    void set##Name(uint64_t v) { sizes_[N - 8] = v; }                                \
    bool has##Name() const { return sizes_[N - 8].has_value(); }                     \
    void setHas##Name(bool has) { setHasSize(N, has); }
    TSS_USAGE_SIZE(8, moviesUsage, MoviesUsage)
    TSS_USAGE_SIZE(9, movieRentalsUsage, MovieRentalsUsage)
    TSS_USAGE_SIZE(10, tvShowsUsage, TvShowsUsage)
    TSS_USAGE_SIZE(11, audioCoursesUsage, AudioCoursesUsage)
    TSS_USAGE_SIZE(12, videoCoursesUsage, VideoCoursesUsage)
    TSS_USAGE_SIZE(13, musicVideosUsage, MusicVideosUsage)
    TSS_USAGE_SIZE(14, audioPodcastsUsage, AudioPodcastsUsage)
    TSS_USAGE_SIZE(15, videoPodcastsUsage, VideoPodcastsUsage)
    TSS_USAGE_SIZE(16, songsUsage, SongsUsage)
    TSS_USAGE_SIZE(17, audiobooksUsage, AudiobooksUsage)
    TSS_USAGE_SIZE(18, homeVideosUsage, HomeVideosUsage)
    TSS_USAGE_SIZE(19, cameralRollUsage, CameralRollUsage)
    TSS_USAGE_SIZE(20, photoLibraryUsage, PhotoLibraryUsage)
    TSS_USAGE_SIZE(21, photoStreamUsage, PhotoStreamUsage)
#undef TSS_USAGE_SIZE

  private:
    void setHasSize(uint32_t field, bool has);

    uint64_t usedStorageInBytes_ = 0, availableStorageInBytes_ = 0;
    float usageTimeInSeconds_ = 0, standbyTimeInSeconds_ = 0;
    bool trusted_ = false, partiallyCharged_ = false;
    std::vector<std::shared_ptr<AppUsage>> appUsages_;
    std::array<std::optional<uint64_t>, 14> sizes_;
    std::vector<std::shared_ptr<BundleUsage>> bundleUsages_;
    std::optional<std::string> musicBundleIdentifier_, photosBundleIdentifier_;
};

class TSSUsagePurgeBundleReqMsg : public platform::protobuf::Message {
  public:
    bool readFrom(platform::protobuf::Reader &reader) override;
    void writeTo(platform::protobuf::Writer &writer) const override;
    platform::Value dictionaryRepresentation() const override;
    std::string className() const override { return "TSSUsagePurgeBundleReqMsg"; }
    bool isEqual(const TSSUsagePurgeBundleReqMsg &other) const { return bundleIdentifier_ == other.bundleIdentifier_; }
    uint64_t hash() const;
    void mergeFrom(const TSSUsagePurgeBundleReqMsg &other);

    const std::optional<std::string> &bundleIdentifier() const { return bundleIdentifier_; }
    void setBundleIdentifier(std::optional<std::string> v) { bundleIdentifier_ = std::move(v); }
    bool hasBundleIdentifier() const { return bundleIdentifier_.has_value(); }

  private:
    std::optional<std::string> bundleIdentifier_;
};

class TSSUsagePurgeBundleRespMsg : public platform::protobuf::Message {
  public:
    bool readFrom(platform::protobuf::Reader &reader) override;
    void writeTo(platform::protobuf::Writer &writer) const override;
    platform::Value dictionaryRepresentation() const override;
    std::string className() const override { return "TSSUsagePurgeBundleRespMsg"; }
    bool isEqual(const TSSUsagePurgeBundleRespMsg &other) const { return error_ == other.error_; }
    uint64_t hash() const;
    void mergeFrom(const TSSUsagePurgeBundleRespMsg &other);

    // The keyed archive of the purge's error value.
    const std::optional<platform::Bytes> &error() const { return error_; }
    void setError(std::optional<platform::Bytes> v) { error_ = std::move(v); }
    bool hasError() const { return error_.has_value(); }

  private:
    std::optional<platform::Bytes> error_;
};

}  // namespace companion
