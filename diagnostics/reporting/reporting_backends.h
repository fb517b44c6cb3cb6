#pragma once
// The small backends: the diagnostic-metrics adaptor of the platform's
// video-conference performance bundle (OWDBackend), the power log
// (PowerLogBackend), and uploads of a client's files (UploadBackend).

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "diagnostics/reporting/rtc_reporting_backend.h"
#include "platform/runtime/runtime.h"

namespace diagnostics {

// Where the video-conference performance bundle is: the string setting
// "OWDBundlePath" of the reporting domain, a device path inside
// kOWDBundleFolder; this one when unset.
inline constexpr const char *kOWDBundleFolder = "/System/Library/PrivateFrameworks";
inline constexpr const char *kOWDBundlePathKey = "OWDBundlePath";
inline constexpr const char *kOWDDefaultBundlePath =
    "/System/Library/PrivateFrameworks/ConferencePerformance.framework";

class OWDBackend : public RTCReportingBackend {
  public:
    static std::shared_ptr<RTCReportingBackend> initWithNameProfileProductFamily(const std::string &name,
                                                                               const Value &profile,
                                                                               const std::string &productFamily) {
        return initWithNameProfileProductFamilyClientType(name, profile, productFamily, 0);
    }
    static std::shared_ptr<RTCReportingBackend> initWithNameProfileProductFamilyClientType(
        const std::string &name, const Value &profile, const std::string &productFamily, int32_t clientType);
    static bool isClientTypeAllowed(int32_t clientType) { return clientType == 7 || clientType == 11 || clientType == 13; }

    OWDBackend(std::string name, Value profile, std::string productFamily)
        : RTCReportingBackend(std::move(name), std::move(profile), std::move(productFamily)) {}
    std::optional<std::string> sendMessageTimestampMethodRespCodeEventIDFlag(const Value &payload,
                                                                               const timeval &timestamp,
                                                                               uint16_t method, uint16_t respCode,
                                                                               uint16_t eventID,
                                                                               int32_t flag) override;

  private:
    platform::runtime::Id _owdAdaptor;
};

inline constexpr const char *kPowerLogEventName = "AvHostD-RTC";

class PowerLogBackend : public RTCReportingBackend {
  public:
    using RTCReportingBackend::RTCReportingBackend;
    std::optional<std::string> sendMessageTimestampMethodRespCodeEventIDFlag(const Value &payload,
                                                                               const timeval &timestamp,
                                                                               uint16_t method, uint16_t respCode,
                                                                               uint16_t eventID,
                                                                               int32_t flag) override;
};

// The largest file a client may upload.
inline constexpr off_t kUploadMaxFileSize = 32 * 1024 * 1024;

class UploadBackend : public RTCReportingBackend {
  public:
    // Null without "post_url" in the profile.
    static std::shared_ptr<RTCReportingBackend> initWithNameProfileProductFamily(const std::string &name,
                                                                               const Value &profile,
                                                                               const std::string &productFamily);
    UploadBackend(std::string name, Value profile, std::string productFamily)
        : RTCReportingBackend(std::move(name), std::move(profile), std::move(productFamily)) {}

    // The file is read only with an extension token issued for that very
    // path, only when it is a regular file (no link at its end) the client
    // may read itself, and only up to kUploadMaxFileSize.
    bool uploadFileAtPathExtensionToken(const std::string &path, const std::string &token) override;
    const std::string &uploadURL() const { return _uploadURL; }
    void setUploadURL(std::string url) { _uploadURL = std::move(url); }
    // The request's address for a file of that name.
    std::string uploadRequestURL(const std::string &fileName) const;

  private:
    std::string _uploadURL;
};

}  // namespace diagnostics
