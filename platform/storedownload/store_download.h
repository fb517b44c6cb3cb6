#pragma once
// The store download service's values: a download (its kind, priority,
// policy rule and media assets, and what the service reports of it: phase,
// progress, failure), the error domain and the names the service and its
// clients share. Every value crosses IPC as a dictionary (toValue/fromValue).

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/urlload/request.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::storedownload {

inline constexpr const char *kServiceName = "com.ovrin.corvel-storedownloadd";
// Clients need it to queue downloads; the control requests need the other.
inline constexpr const char *kClientEntitlement = "com.ovrin.storedownload.client";
inline constexpr const char *kControlEntitlement = "com.ovrin.storedownload.control";
// The persistent queue, a device path.
inline constexpr const char *kQueuePath = "/var/db/storedownload/downloads.sqlite";

inline constexpr const char *kSSErrorDomain = "SSErrorDomain";
enum SSErrorCode : int64_t {
    kSSErrorServerBusy = 102,        // 503: "HTTPStatus", "RetryInterval", "DownloadQueueToken"
    kSSErrorOutOfSpace = 103,        // the destination's volume is full
    kSSErrorNetwork = 104,           // the transfer failed on the way
    kSSErrorHashMismatch = 105,      // a hashed chunk did not match
    kSSErrorUnpackFailed = 106,      // a streamed zip did not unpack
    kSSErrorDestination = 107,       // the destination cannot be written
    kSSErrorInvalidDownload = 108,   // a download description the service refuses
    kSSErrorHTTPStatus = 109,        // any other status but 200 and 206: "HTTPStatus"
    kSSErrorNoSuchDownload = 110,    // no download of that persistent identifier
};
// User-info keys of kSSErrorServerBusy and kSSErrorHTTPStatus.
inline constexpr const char *kSSErrorHTTPStatusKey = "HTTPStatus";
inline constexpr const char *kSSErrorRetryIntervalKey = "RetryInterval";
inline constexpr const char *kSSErrorDownloadQueueTokenKey = "DownloadQueueToken";
// The response header that carries the queue token.
inline constexpr const char *kDownloadQueueTokenHeader = "X-Ovrin-PXDownloadQueue-Token";

inline constexpr const char *kSSDownloadPhaseWaiting = "SSDownloadPhaseWaiting";
inline constexpr const char *kSSDownloadPhasePreflight = "SSDownloadPhasePreflight";
inline constexpr const char *kSSDownloadPhaseDownloading = "SSDownloadPhaseDownloading";
inline constexpr const char *kSSDownloadPhaseInstalling = "SSDownloadPhaseInstalling";
inline constexpr const char *kSSDownloadPhaseProcessing = "SSDownloadPhaseProcessing";
inline constexpr const char *kSSDownloadPhasePaused = "SSDownloadPhasePaused";
inline constexpr const char *kSSDownloadPhaseFailed = "SSDownloadPhaseFailed";
inline constexpr const char *kSSDownloadPhaseCanceled = "SSDownloadPhaseCanceled";
inline constexpr const char *kSSDownloadPhaseFinished = "SSDownloadPhaseFinished";
// Finished, failed or canceled: nothing more happens to it but its removal.
bool SSDownloadPhaseIsFinal(const std::string &phase);

// Network types of a policy rule. The simulated cellular network counts as
// the fastest cellular type.
inline constexpr int64_t kSSNetworkTypeWiFi = 1000;
inline constexpr int64_t kSSNetworkType2G = 1;
inline constexpr int64_t kSSNetworkType3G = 2;
inline constexpr int64_t kSSNetworkType4G = 3;
// Power and registration states are masks.
inline constexpr int64_t kSSPowerStateBattery = 1, kSSPowerStateExternal = 2;
inline constexpr int64_t kSSRegistrationStateHome = 1, kSSRegistrationStateRoaming = 2;
// A download's current size limit while its rule cannot be met now.
inline constexpr int64_t kSSDownloadSizeLimitBlocked = -1;

struct SSDownloadPolicyRule {
    std::set<int64_t> networkTypes = {kSSNetworkTypeWiFi};
    int64_t powerStates = kSSPowerStateBattery | kSSPowerStateExternal;
    int64_t registrationStates = kSSRegistrationStateHome | kSSRegistrationStateRoaming;
    std::optional<int64_t> downloadSizeLimit;  // none: no limit

    Value toValue() const;
    static std::optional<SSDownloadPolicyRule> fromValue(const Value &value);
    bool operator==(const SSDownloadPolicyRule &) const = default;
};

inline constexpr int64_t kSSHashTypeNone = 0, kSSHashTypeSHA1 = 1;

struct SSDownloadAsset {
    urlload::URLRequest request;
    // An absolute file URL string under the data root: the file the body
    // becomes, or the folder a zip-streamable body is unpacked into.
    std::string destinationURL;
    bool isLocalCacheServer = false;
    bool zipStreamable = false;
    int64_t numberOfBytesToHash = 0;  // per hashed chunk
    int64_t hashType = kSSHashTypeNone;
    Bytes hashes;  // a binary property list: an array of lowercase hexadecimal digests
    std::optional<int64_t> totalBytes;
    bool discretionary = false;

    Value toValue() const;
    static std::optional<SSDownloadAsset> fromValue(const Value &value);
};

struct SSDownload {
    // Made with a fresh positive identifier.
    SSDownload();

    int64_t persistentIdentifier = 0;
    std::string kind;
    int64_t priority = 0;  // higher first among downloads added at the end
    bool suppressErrorDialogs = false;
    std::optional<SSDownloadPolicyRule> policyRule;
    std::vector<SSDownloadAsset> assets;

    // What the service reports.
    std::string phase = kSSDownloadPhaseWaiting;
    double percentComplete = 0;  // 0 to 1
    int64_t bytesDownloaded = 0;
    double estimatedTimeRemaining = -1;  // seconds, -1 unknown
    std::optional<Error> failureError;
    int64_t currentSizeLimit = 0;  // kSSDownloadSizeLimitBlocked while its rule is not met

    Value toValue() const;
    // Null for a value that is not a well-formed download.
    static std::optional<SSDownload> fromValue(const Value &value);
    std::string description() const;
};

}  // namespace platform::storedownload
