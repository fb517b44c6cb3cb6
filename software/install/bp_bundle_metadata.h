#pragma once
// BPBundleMetadata: what the installer keeps beside an installed bundle in
// its container ("BundleMetadata.plist"): when and by which system build it
// was installed, how, and why a placeholder's completion failed. A securely
// coded keyed archive of the record.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/archive/keyed_archive.h"
#include "platform/runtime/runtime.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace software {

inline constexpr const char *kBPBundleMetadataFileName = "BundleMetadata.plist";

class BPBundleMetadata : public platform::runtime::QFObject, public platform::archive::QFSecureCoding {
  public:
    PLATFORM_RUNTIME_CLASS(BPBundleMetadata, platform::runtime::QFObject)

    BPBundleMetadata() = default;

    // None with the error: the base library's not-found error (code 260 of
    // its general domain) unchanged for a missing file, else code 130.
    static std::shared_ptr<BPBundleMetadata> metadataFromURLError(const std::string &path, platform::Error *error);
    bool serializeToURLError(const std::string &path, platform::Error *error) const;

    const std::optional<platform::Value::Date> &installDate() const { return installDate_; }
    void setInstallDate(std::optional<platform::Value::Date> v) { installDate_ = v; }
    const std::optional<std::string> &installBuildVersion() const { return installBuildVersion_; }
    void setInstallBuildVersion(std::optional<std::string> v) { installBuildVersion_ = std::move(v); }
    uint32_t installType() const { return installType_; }
    void setInstallType(uint32_t v) { installType_ = v; }
    uint32_t placeholderFailureReason() const { return placeholderFailureReason_; }
    void setPlaceholderFailureReason(uint32_t v) { placeholderFailureReason_ = v; }
    const std::optional<platform::Error> &placeholderFailureUnderlyingError() const {
        return placeholderFailureUnderlyingError_;
    }
    void setPlaceholderFailureUnderlyingError(std::optional<platform::Error> v) {
        placeholderFailureUnderlyingError_ = std::move(v);
    }
    uint32_t placeholderFailureUnderlyingErrorSource() const { return placeholderFailureUnderlyingErrorSource_; }
    void setPlaceholderFailureUnderlyingErrorSource(uint32_t v) { placeholderFailureUnderlyingErrorSource_ = v; }

    std::shared_ptr<BPBundleMetadata> copy() const { return std::make_shared<BPBundleMetadata>(*this); }
    bool isEqual(const platform::runtime::QFObject &other) const override;
    std::string description() const override;

    void encodeWithCoder(platform::archive::QFKeyedArchiver &coder) const override;
    bool initWithCoder(platform::archive::QFKeyedUnarchiver &coder) override;

  private:
    std::optional<platform::Value::Date> installDate_;
    std::optional<std::string> installBuildVersion_;
    uint32_t installType_ = 0;
    uint32_t placeholderFailureReason_ = 0;
    std::optional<platform::Error> placeholderFailureUnderlyingError_;
    uint32_t placeholderFailureUnderlyingErrorSource_ = 0;
};

}  // namespace software
