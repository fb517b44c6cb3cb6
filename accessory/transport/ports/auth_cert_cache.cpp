#include "accessory/transport/ports/auth_cert_cache.h"

#include <strings.h>

#include <array>
#include <cstdint>
#include <mutex>

#include "accessory/transport/ports/coprocessor.h"
#include "accessory/transport/ports/transport_logging.h"
#include "platform/analytics/analytics.h"
#include "platform/dispatch/queue.h"
#include "platform/prefs/prefs.h"

namespace accessory {

using platform::Value;
namespace dr = platform::devreg;

namespace {

// Holders and the queue; the dictionary itself is reached only on the queue.
struct CertCache {
    std::mutex mutex;
    int holders = 0;
    std::shared_ptr<platform::dispatch::Queue> queue;
    Value::Dictionary entries;
};

CertCache &certCache() {
    static auto *cache = new CertCache;  // reached from any queue until exit
    return *cache;
}

std::shared_ptr<platform::dispatch::Queue> certQueue() {
    std::lock_guard lock(certCache().mutex);
    return certCache().queue;
}

bool keyLengthValid(const std::string &key) {
    return key.size() >= kAuthCertKeyMinLength && key.size() <= kAuthCertKeyMaxLength;
}

bool certificateLengthValid(size_t length) { return length >= kAuthCertMinLength && length <= kAuthCertMaxLength; }

// On the certificate queue.
bool writeBack(const Value::Dictionary &entries) {
    platform::Error error;
    bool ok = platform::prefs::setValue(kACPTransportPreferencesDomain, kAuthCertCacheKey, Value(entries), &error) &&
              platform::prefs::synchronize(kACPTransportPreferencesDomain, &error);
    if (!ok)
        platform::log::syslog(platform::log::kPriorityError, "%s CFPreferencesSynchronize failed ! %@", __func__, error);
    return ok;
}

// Runs block on the certificate queue; false when no cache is loaded.
bool onCertQueue(const std::function<void(Value::Dictionary &)> &block) {
    auto queue = certQueue();
    if (!queue) return false;
    queue->sync([&] { block(certCache().entries); });
    return true;
}

struct AttachedCache {
    std::mutex mutex;
    bool loaded = false;
    std::shared_ptr<platform::dispatch::Queue> queue = platform::dispatch::Queue::createSerial(
        kAttachedOIDBAccessoryCacheQueueLabel);
    Value::Dictionary entries;
};

AttachedCache &attachedCache() {
    static auto *cache = new AttachedCache;
    return *cache;
}

struct AttachMetricRow {
    const char *model;
    const char *metricKey;
    const char *onceKey;
};
constexpr std::array<AttachMetricRow, 2> kAttachMetricTable{{
    {"B9302", "com.ovrin.acp.k562.attach", nullptr},
    {"B9311", "com.ovrin.acp.k577.attach", "com.ovrin.acp.k577.uniqueattach"},
}};

bool sameText(const std::string &a, const std::string &b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

}  // namespace

bool AuthCertValidateCacheDictionary(Value::Dictionary *cache) {
    if (!cache) return false;
    bool removed = false;
    for (auto it = cache->begin(); it != cache->end();) {
        const Value::Array *entry = it->second.asArray();
        bool valid = keyLengthValid(it->first) && entry && entry->size() == gkIndexCertArrayCount;
        if (valid) {
            auto count = (*entry)[0].asUInt();
            const platform::Bytes *certificate = (*entry)[1].asData();
            valid = count && *count != 0 && certificate && certificateLengthValid(certificate->size());
        }
        if (valid) {
            ++it;
        } else {
            it = cache->erase(it);
            removed = true;
        }
    }
    // More entries than the cache holds are not a format it writes: keep
    // the most used.
    while (cache->size() > kAuthCertCacheMaxEntries) {
        auto least = cache->begin();
        for (auto it = cache->begin(); it != cache->end(); ++it)
            if ((*it->second.asArray())[0].uintValue() < (*least->second.asArray())[0].uintValue()) least = it;
        cache->erase(least);
        removed = true;
    }
    return removed;
}

void AuthCertValidateCache() {
    onCertQueue([](Value::Dictionary &entries) {
        if (AuthCertValidateCacheDictionary(&entries)) writeBack(entries);
    });
}

void AuthCertCacheRetain() {
    auto &cache = certCache();
    std::shared_ptr<platform::dispatch::Queue> queue;
    {
        std::lock_guard lock(cache.mutex);
        if (cache.holders++ > 0) return;
        cache.queue = platform::dispatch::Queue::createSerial(kAuthCertQueueLabel);
        queue = cache.queue;
    }
    queue->sync([&] {
        Value stored = platform::prefs::copyValue(kACPTransportPreferencesDomain, kAuthCertCacheKey);
        if (const Value::Dictionary *dictionary = stored.asDictionary()) {
            cache.entries = *dictionary;
            if (AuthCertValidateCacheDictionary(&cache.entries)) writeBack(cache.entries);
        } else {
            cache.entries.clear();
            if (!writeBack(cache.entries))
                platform::log::syslog(platform::log::kPriorityError, "%s could not store %s in %s", __func__,
                                      kAuthCertCacheKey, kACPTransportPreferencesDomain);
        }
    });
}

void AuthCertCacheRelease() {
    auto &cache = certCache();
    std::shared_ptr<platform::dispatch::Queue> queue;
    {
        std::lock_guard lock(cache.mutex);
        if (cache.holders == 0 || --cache.holders > 0) return;
        queue = std::move(cache.queue);
    }
    queue->sync([&] { cache.entries.clear(); });
}

bool AuthCertCacheIsLoaded() { return certQueue() != nullptr; }

bool AuthCertDataFromHash(const std::string &serial, std::optional<platform::Bytes> *outCertificate) {
    if (serial.empty()) return false;
    if (!keyLengthValid(serial)) {
        platform::log::syslog(platform::log::kPriorityError, "%s Unsupported certHashLen:%02X\n", __func__,
                              static_cast<unsigned>(serial.size()));
        return false;
    }
    bool found = false;
    onCertQueue([&](Value::Dictionary &entries) {
        auto it = entries.find(serial);
        if (it == entries.end()) return;
        const Value::Array *entry = it->second.asArray();
        const platform::Bytes *certificate =
            entry && entry->size() == gkIndexCertArrayCount ? (*entry)[1].asData() : nullptr;
        if (!certificate) return;
        found = true;
        if (outCertificate) *outCertificate = *certificate;
    });
    return found;
}

bool AuthCertAddHashDataEntry(const std::string &serial, const platform::Bytes &certificate) {
    // What the load would drop is never stored.
    if (!keyLengthValid(serial) || !certificateLengthValid(certificate.size())) {
        platform::log::syslog(platform::log::kPriorityError, "%s refusing an entry of key length %zu, certificate %zu",
                              __func__, serial.size(), certificate.size());
        return false;
    }
    bool written = false;
    onCertQueue([&](Value::Dictionary &entries) {
        if (entries.size() >= kAuthCertCacheMaxEntries && !entries.count(serial)) {
            // The least used goes; on a tie the first in enumeration order.
            auto least = entries.end();
            uint64_t leastCount = 0;
            for (auto it = entries.begin(); it != entries.end(); ++it) {
                const Value::Array *entry = it->second.asArray();
                uint64_t count = entry && !entry->empty() ? (*entry)[0].uintValue() : 0;
                if (least == entries.end() || count < leastCount) {
                    least = it;
                    leastCount = count;
                }
            }
            if (least != entries.end()) entries.erase(least);
        }
        entries[serial] = Value(Value::Array{Value(uint64_t{1}), Value(certificate)});
        written = writeBack(entries);
    });
    return written;
}

bool AuthCertIncHashDataUsage(const std::string &serial) {
    bool written = false;
    onCertQueue([&](Value::Dictionary &entries) {
        auto it = entries.find(serial);
        const Value::Array *entry = it == entries.end() ? nullptr : it->second.asArray();
        if (!entry) {
            ACPTSyslogAtLevel(1, "%s pkArray is nil\n", __func__);
            return;
        }
        if (entry->size() != gkIndexCertArrayCount) {
            platform::log::syslog(platform::log::kPriorityError, "%s pArrayMut count != gkIndexCertArrayCount\n",
                                  __func__);
            return;
        }
        Value::Array updated = *entry;
        // A count read back at the end of its range stays there: one past it
        // would be 0, which the next load drops as no entry.
        const uint64_t count = updated[0].uintValue();
        updated[0] = Value(count == UINT64_MAX ? count : count + 1);
        it->second = Value(std::move(updated));
        written = writeBack(entries);
    });
    return written;
}

bool AuthCertDelHashDataEntry(const std::string &serial) {
    bool written = false;
    onCertQueue([&](Value::Dictionary &entries) {
        entries.erase(serial);
        written = writeBack(entries);
    });
    return written;
}

void InitializeAttachedOIDBAccessoriesCache() {
    auto &cache = attachedCache();
    {
        std::lock_guard lock(cache.mutex);
        if (cache.loaded) return;
        cache.loaded = true;
    }
    cache.queue->sync([&] {
        Value stored = platform::prefs::copyValue(kACPTransportPreferencesDomain, kAttachedOIDBAccessoriesCacheKey);
        if (const Value::Dictionary *dictionary = stored.asDictionary()) {
            cache.entries = *dictionary;
            return;
        }
        platform::Error error;
        if (!platform::prefs::setValue(kACPTransportPreferencesDomain, kAttachedOIDBAccessoriesCacheKey,
                                       Value::dictionary(), &error) ||
            !platform::prefs::synchronize(kACPTransportPreferencesDomain, &error))
            platform::log::syslog(platform::log::kPriorityError, "%s CFPreferencesSynchronize failed ! %@",
                                  __func__, error);
    });
}

void ForgetAttachedOIDBAccessoriesCache() {
    auto &cache = attachedCache();
    cache.queue->sync([&] {
        std::lock_guard lock(cache.mutex);
        cache.loaded = false;
        cache.entries.clear();
    });
}

bool AddAttachedOIDBAccessoryToCache(const std::optional<std::string> &model, const std::optional<std::string> &serial,
                                     const std::optional<std::string> &onceKey) {
    if (!model || !serial || !onceKey) {
        platform::log::syslog(platform::log::kPriorityError, "%s bad params\n", __func__);
        return false;
    }
    InitializeAttachedOIDBAccessoriesCache();
    auto &cache = attachedCache();
    bool added = false;
    cache.queue->sync([&] {
        Value::Array serials;
        if (const Value *known = cache.entries.count(*model) ? &cache.entries[*model] : nullptr)
            if (const Value::Array *array = known->asArray()) serials = *array;
        for (const Value &seen : serials)
            if (const std::string *text = seen.asString(); text && sameText(*text, *serial)) return;
        serials.push_back(Value(*serial));
        cache.entries[*model] = Value(std::move(serials));
        platform::analytics::addValueForScalarKey(*onceKey, 1);
        platform::Error error;
        added = platform::prefs::setValue(kACPTransportPreferencesDomain, kAttachedOIDBAccessoriesCacheKey,
                                          Value(cache.entries), &error) &&
                platform::prefs::synchronize(kACPTransportPreferencesDomain, &error);
        if (!added)
            platform::log::syslog(platform::log::kPriorityError, "%s CFPreferencesSynchronize failed ! %@", __func__,
                                  error);
    });
    return added;
}

std::optional<std::string> GetAccZibbyBusModelNumber() {
    dr::io_iterator_t iterator = dr::IO_OBJECT_NULL;
    if (dr::IOServiceGetMatchingServices(dr::kIOMasterPortDefault, dr::IOServiceMatching(kZibbyBusDeviceClass),
                                         &iterator) != dr::kIOReturnSuccess)
        return std::nullopt;
    std::optional<std::string> model;
    while (dr::io_object_t device = dr::IOIteratorNext(iterator)) {
        if (!model) {
            Value value = dr::IORegistryEntryCreateCFProperty(device, kZibbyBusModelNumberKey);
            if (const std::string *text = value.asString()) model = *text;
        }
        dr::IOObjectRelease(device);
    }
    dr::IOObjectRelease(iterator);
    return model;
}

bool LogOIDBAccessoryAttachForModel(const std::string &modelNumber, dr::io_service_t coprocessor) {
    bool logged = false;
    for (size_t row = 0; row < kAttachMetricTable.size(); ++row) {
        const AttachMetricRow &entry = kAttachMetricTable[row];
        if (!sameText(modelNumber, entry.model)) continue;
        std::string key = entry.metricKey;
        bool bypassOnce = false;
        std::optional<std::string> busModel = GetAccZibbyBusModelNumber();
        if (!busModel) {
            platform::log::syslog(platform::log::kPriorityError, "%s accZibbyBusModelNumber == NULL: %@\n", __func__,
                                  Value(modelNumber));
        } else if (*busModel == entry.model) {
        } else if (*busModel == kAttachMetricTable[0].model) {
            key = kAttachMetricTable[0].metricKey;
            bypassOnce = true;
        } else {
            platform::log::syslog(platform::log::kPriorityError,
                                  "%s Accessory attach was not logged due to a model number mismatch\n", __func__);
            continue;
        }
        platform::analytics::addValueForScalarKey(key, 1);
        if (entry.onceKey && !bypassOnce) {
            if (auto serial = cpCopyCertificateSerialNumber(coprocessor))
                AddAttachedOIDBAccessoryToCache(modelNumber, *serial, std::string(entry.onceKey));
        }
        logged = true;
    }
    return logged;
}

}  // namespace accessory
