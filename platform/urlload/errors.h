#pragma once
// The errors of URL loading: one domain, the codes the URL loading system
// publishes, and the user-info keys its errors carry.

#include <cstdint>
#include <string>

#include "platform/value/error.h"

namespace platform::urlload {

inline constexpr const char *kURLErrorDomain = "com.ovrin.platform.urlload";

enum URLErrorCode : int64_t {
    kURLErrorUnknown = -1,
    kURLErrorCancelled = -999,
    kURLErrorBadURL = -1000,
    kURLErrorTimedOut = -1001,
    kURLErrorUnsupportedURL = -1002,  // also a redirect the session's rules refuse
    kURLErrorCannotFindHost = -1003,
    kURLErrorCannotConnectToHost = -1004,
    kURLErrorNetworkConnectionLost = -1005,
    kURLErrorDNSLookupFailed = -1006,
    kURLErrorHTTPTooManyRedirects = -1007,
    kURLErrorResourceUnavailable = -1008,
    kURLErrorNotConnectedToInternet = -1009,
    kURLErrorRedirectToNonExistentLocation = -1010,
    kURLErrorBadServerResponse = -1011,
    kURLErrorFileDoesNotExist = -1100,
    kURLErrorDataLengthExceedsMaximum = -1103,
    kURLErrorCannotWriteToFile = -3003,
    kURLErrorSecureConnectionFailed = -1200,
    kURLErrorServerCertificateHasBadDate = -1201,
    kURLErrorServerCertificateUntrusted = -1202,
    kURLErrorServerCertificateHasUnknownRoot = -1203,
    kURLErrorServerCertificateNotYetValid = -1204,
    kURLErrorClientCertificateRejected = -1205,
    kURLErrorClientCertificateRequired = -1206,
};

// User-info keys.
inline constexpr const char *kURLErrorFailingURLStringKey = "failingURL";   // the URL's absolute string
inline constexpr const char *kURLErrorResumeDataKey = "resumeData";        // download tasks: resume data
inline constexpr const char *kURLErrorBackgroundCancelledReasonKey = "backgroundCancelledReason";

// Why a task waits for connectivity: the error handed to the waiting callback.
inline constexpr const char *kURLConditionsUnmetReasonDomain = "com.ovrin.platform.urlload.conditions";
enum URLConditionsUnmetReason : int64_t {
    kURLConditionsNoNetwork = 1,
    kURLConditionsCellularDenied = 2,
    kURLConditionsDiscretionary = 3,  // waiting for Wi-Fi and external power, as the system sees fit
    kURLConditionsExternalPowerRequired = 4,
};

// An error of kURLErrorDomain naming the URL.
Error makeURLError(int64_t code, const std::string &failingURL, const std::string &description = {});
const char *urlErrorName(int64_t code);

}  // namespace platform::urlload
