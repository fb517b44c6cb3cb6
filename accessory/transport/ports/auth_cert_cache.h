#pragma once
// The wired bus's two caches in the preference domain "com.ovrin.accycarrierd":
//
//   "authCertCache": certificate serial number (8 to 32 UTF-8 bytes) →
//   [usage count ≥ 1, certificate of 512 to 2048 bytes], at most 16 entries,
//   so a returning accessory's certificate need not be read again over the
//   slow coprocessor link. It is held in memory while a root port holds it
//   (AuthCertCacheRetain/Release) and is reached only on its serial queue;
//   every change is written back at once. Entries breaking the format are
//   dropped at load and never added.
//
//   "attachedOIDBAccessoriesCache": model number → the serial numbers seen
//   (distinct without regard to case), so a once-per-accessory metric is
//   counted once. Loaded once per process.
//
// And the attach metric of the maker's own accessories.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/devreg/devreg.h"
#include "platform/value/value.h"

namespace accessory {

inline constexpr const char *kAuthCertCacheKey = "authCertCache";
inline constexpr const char *kAttachedOIDBAccessoriesCacheKey = "attachedOIDBAccessoriesCache";
inline constexpr const char *kAuthCertQueueLabel = "com.ovrin.accycarrierd.certQue";
inline constexpr const char *kAttachedOIDBAccessoryCacheQueueLabel =
    "com.ovrin.accycarrierd.attachedOIDBAccessoryCacheQueue";
inline constexpr size_t kAuthCertCacheMaxEntries = 16;
inline constexpr size_t kAuthCertKeyMinLength = 8;
inline constexpr size_t kAuthCertKeyMaxLength = 32;
inline constexpr size_t kAuthCertMinLength = 512;
inline constexpr size_t kAuthCertMaxLength = 2048;
inline constexpr size_t gkIndexCertArrayCount = 2;
inline constexpr const char *kZibbyBusDeviceClass = "IOZibbyBusDevice";
inline constexpr const char *kZibbyBusModelNumberKey = "ModelNumber";

// The first holder loads the cache (creating an empty one when there is
// none); the last one lets the in-memory copy go. The stored preference stays.
void AuthCertCacheRetain();
void AuthCertCacheRelease();
bool AuthCertCacheIsLoaded();

// Each runs synchronously on the certificate queue; false when the cache is
// not loaded. The write results are whether the preference was written.
bool AuthCertDataFromHash(const std::string &serial, std::optional<platform::Bytes> *outCertificate);
bool AuthCertAddHashDataEntry(const std::string &serial, const platform::Bytes &certificate);
bool AuthCertIncHashDataUsage(const std::string &serial);
bool AuthCertDelHashDataEntry(const std::string &serial);
// Drops every entry that breaks the format and writes back when one went.
void AuthCertValidateCache();
// The rule itself, over a cache dictionary: true when something was dropped.
bool AuthCertValidateCacheDictionary(platform::Value::Dictionary *cache);

void InitializeAttachedOIDBAccessoriesCache();
// Lets the next use load it again (tests switching data roots).
void ForgetAttachedOIDBAccessoriesCache();
// False for a missing argument, or when the serial is already known for the
// model; otherwise records it and adds 1 to the metric onceKey.
bool AddAttachedOIDBAccessoryToCache(const std::optional<std::string> &model, const std::optional<std::string> &serial,
                                     const std::optional<std::string> &onceKey);
// The "ModelNumber" of the first control-bus device that has one.
std::optional<std::string> GetAccZibbyBusModelNumber();

// The attach-metric table applied to an authenticated accessory's model
// number: counts the row's metric (or the older model's when the control
// bus names it) and, for the once-per-accessory row, records the
// coprocessor's certificate serial. True when a metric was counted. The
// port's own guards (logged once per attach, passed, model known) are the
// caller's.
bool LogOIDBAccessoryAttachForModel(const std::string &modelNumber, platform::devreg::io_service_t coprocessor);

}  // namespace accessory
