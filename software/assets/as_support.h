#pragma once
// What the whole asset daemon shares: its log routine, its errors, its
// preference lookup, the checked property-list writer, path checks and the
// small helpers of the second-generation layout.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/format.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/log/log.h"
#include "platform/urlload/url.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace software {

using platform::Bytes;
using platform::Error;
using platform::Value;
using platform::urlload::URL;

inline constexpr const char *kFetchAssetErrorDomain = "FetchAssetError";
inline constexpr const char *kFetchAssetPreferenceDomain = "com.ovrin.FetchAsset";
inline constexpr const char *kFetchAssetRootPath = "/private/var/FetchAsset";
inline constexpr const char *kFetchAssetV2Path = "/var/FetchAsset/AssetsV2";
inline constexpr const char *kFetchAssetStagingPath = "/var/FetchAsset/AssetsV2/staging";
inline constexpr const char *kFetchAssetTypePrefix = "com.ovrin.FetchAsset.";
inline constexpr uint64_t kFetchAssetDiskSpaceMargin = 157286400;  // 150 MiB

// Log levels of every call.
enum : int { kASLogError = 3, kASLogWarning = 4, kASLogNotice = 5, kASLogErrorObject = 6, kASLogDebug = 7 };

void _FetchAssetLogMessage(int level, const char *function, const std::string &message);
template <class... A>
void _FetchAssetLog(int level, const char *function, std::string_view fmt, const A &...args) {
    if (level >= kASLogDebug && !platform::log::debugEnabled()) return;
    _FetchAssetLogMessage(level, function, platform::format(fmt, args...));
}
#define FALOG(level, ...) ::software::_FetchAssetLog((level), __func__, __VA_ARGS__)

// Stores the level preference "FetchAssetSetLogLevel" (levels above 7 ignored).
void FetchAssetSetLogLevel(int64_t level);

// An error of the domain; the text goes under the description key. Logged
// at level 6 as "[%@:%d] %@".
Error _FetchAssetCreateErrorWithText(std::string domain, int64_t code, const Error *underlying,
                                     std::optional<std::string> text, const char *function = "");
template <class... A>
Error _FetchAssetCreateError(int64_t code, const Error *underlying, std::string_view fmt, const A &...args) {
    return _FetchAssetCreateErrorWithText(kFetchAssetErrorDomain, code, underlying, platform::format(fmt, args...));
}

// Preferences of "com.ovrin.FetchAsset": the store's value, else the
// managed-preferences file's (read once per data root).
Value _ASCopyPreferenceValue(std::string_view key);
// -1 when absent or not a number.
int64_t _ASPreferenceIntegerValue(std::string_view key);
// Writes (null removes) and synchronises.
bool _ASSetPreferenceValue(std::string_view key, Value value);

// Path check. A path must be absolute, without "." or ".." components; when
// a containing folder is given, it must lie inside it and no part of it
// below that folder may be a symbolic link. 0, 6 (not a file path) or 10.
int _FetchAssetCheckPath(const URL *url, const std::string &within = {});
int _FetchAssetCheckPathString(const std::string &path, const std::string &within = {});

// The owner "mobile" (this process's own user when there is no such user).
uid_t _FetchAssetMobileUID();
gid_t _FetchAssetMobileGID();
// Folder with missing parents, owner mobile; 0 or 4.
int _FetchAssetCreateDirectory(const URL &url);
int _FetchAssetSetFileOwnership(const URL &url);
int _FetchAssetSupportDeleteDirectory(const URL &url);

// Writes a property list atomically (binary or XML), making its folder.
int _ASWritePropertyListToURL(const Value &plist, const URL &url, bool binary, const std::string &within = {});
// Reads either form; none when missing or malformed.
std::optional<Value> _ASReadPropertyListAtURL(const URL &url);

// Open asset types: no entitlement is checked for them.
bool _FetchAssetTypeIsWhitelisted(std::string_view assetType);

bool _FetchAssetBoolOption(const Value *dictionary, std::string_view key, bool def);
// Seconds left, or -1.
double _FetchAssetEstimateTimeRemaining(std::chrono::steady_clock::time_point start, uint64_t total, uint64_t done);
// SHA-1 of the file, with progress; none when the algorithm is not "SHA-1",
// the file cannot be read, or the callback answers non-zero.
using DigestProgress = std::function<int(double fraction, double secondsLeft)>;
std::optional<Bytes> _FetchAssetCopyFileDigest(const std::string &path, std::string_view algorithm,
                                               uint64_t totalSize, const DigestProgress &progress);

// Second-generation names and paths.
std::string normalizeAssetType(std::string_view type);
std::string denormalizeAssetType(std::string_view normalized);
std::string assetBundleName(std::string_view identifier);
std::string joinWithDot(std::string_view a, std::string_view b);
std::optional<std::string> getLocalUrlFromTypeAndId(std::string_view type, std::string_view identifier);
std::string catalogPathForAssetType(std::string_view type);
std::string assetBundleURLInDirectory(std::string_view base, std::string_view type, std::string_view identifier);
std::string stagingURLForComponent(std::string_view name);
std::optional<Value> parseStagedFileName(std::string_view fileName);
void ensureAndIncrementNumberAtKey(Value *dictionary, std::string_view key, std::optional<int64_t> increment);

// IPC helpers.
const Value *copyCFObjectFromNBXDictionary(const Value &message, std::string_view key);
void sendControlResult(const std::shared_ptr<platform::ipc::Connection> &connection, const Value &request,
                       int64_t code);

}  // namespace software

namespace software {

// The process-wide queues of the daemon: every first-generation handler runs
// on the work queue; the client-usage queue targets it.
std::shared_ptr<platform::dispatch::Queue> _ASWorkQueue();
std::shared_ptr<platform::dispatch::Queue> _ASClientUsageQueue();

// A counted switch of the CPU monitor (only the count exists here).
void _ASDisableCPUMonitoring();
void _ASEnableCPUMonitoring();
uint32_t _ASCPUMonitoringDisableCount();

}  // namespace software
