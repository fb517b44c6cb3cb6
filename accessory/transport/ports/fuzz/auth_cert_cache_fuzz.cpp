// The stored certificate cache, read from any bytes, through the rule the
// load applies: what stays is always a cache the daemon could have written.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "accessory/transport/ports/auth_cert_cache.h"
#include "platform/value/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto value = platform::plist::parse(std::span<const uint8_t>(data, size));
    if (!value) return 0;
    platform::Value::Dictionary *cache = value->asDictionary();
    if (!cache) return 0;
    accessory::AuthCertValidateCacheDictionary(cache);
    if (cache->size() > accessory::kAuthCertCacheMaxEntries) std::abort();
    for (const auto &[key, entry] : *cache) {
        const platform::Value::Array *array = entry.asArray();
        if (key.size() < accessory::kAuthCertKeyMinLength || key.size() > accessory::kAuthCertKeyMaxLength) std::abort();
        if (!array || array->size() != 2 || (*array)[0].uintValue() == 0 || !(*array)[1].asData()) std::abort();
        size_t length = (*array)[1].asData()->size();
        if (length < accessory::kAuthCertMinLength || length > accessory::kAuthCertMaxLength) std::abort();
    }
    // A second pass finds nothing more to drop.
    if (accessory::AuthCertValidateCacheDictionary(cache)) std::abort();
    return 0;
}
