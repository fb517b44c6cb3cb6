#include "accessory/identity/cert_cache.h"

#include "accessory/session/logging.h"
#include "accessory/session/preferences.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"

#include <mutex>

namespace accessory {
namespace {

using platform::Value;

bool isUTF8(const std::string &s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
        i += n;
    }
    return true;
}

// [usage count, certificate] as the cache keeps them.
bool validEntry(const std::string &key, const Value &value) {
    if (key.size() < 8 || key.size() > 32 || !isUTF8(key)) return false;
    const Value::Array *entry = value.asArray();
    if (!entry || entry->size() != 2) return false;
    const auto count = (*entry)[0].asUInt();
    if (!count || *count == 0) return false;
    const platform::Bytes *cert = (*entry)[1].asData();
    return cert && cert->size() >= 512 && cert->size() <= 2048;
}

}  // namespace

std::shared_ptr<Acp2AuthCertCache> Acp2AuthCertCache::shared() {
    static std::mutex *mutex = new std::mutex;
    static std::string *root = new std::string;
    static std::shared_ptr<Acp2AuthCertCache> *cache = new std::shared_ptr<Acp2AuthCertCache>;
    std::lock_guard lock(*mutex);
    const std::string now = platform::paths::root();
    if (!*cache || *root != now) {
        *cache = std::make_shared<Acp2AuthCertCache>(kAcp2DaemonPreferencesDomain);
        *root = now;
    }
    return *cache;
}

Acp2AuthCertCache::Acp2AuthCertCache(std::string domain)
    : domain_(std::move(domain)), queue_(platform::dispatch::Queue::createSerial("com.ovrin.accylinkd.certQue")) {
    cacheForAll_ = Acp2GetPreferenceBool(domain_, "Acp2AuthCertCacheForAll");
    const bool internal = platform::devicefacts::boolAnswer("InternalBuild").value_or(false) &&
                          !platform::devicefacts::boolAnswer("SigningFuse").value_or(true);
    enabled_ = !(internal && Acp2GetPreferenceBool(domain_, "Acp2AuthCertNotCached"));
    queue_->sync([this] { load(); });
}

void Acp2AuthCertCache::load() {
    platform::prefs::synchronize(domain_);
    Value stored = platform::prefs::copyValue(domain_, kAcp2AuthCertCacheKey);
    if (!stored.isDictionary()) {
        cache_.clear();
        store();
        return;
    }
    cache_ = *stored.asDictionary();
    bool removed = false;
    for (auto it = cache_.begin(); it != cache_.end();) {
        if (validEntry(it->first, it->second)) {
            ++it;
        } else {
            it = cache_.erase(it);
            removed = true;
        }
    }
    if (removed) store();
}

void Acp2AuthCertCache::store() {
    platform::Error error;
    // A failed write is logged; the cache in memory keeps the change.
    if (!platform::prefs::setValue(domain_, kAcp2AuthCertCacheKey, Value(cache_), &error) ||
        !platform::prefs::synchronize(domain_, &error))
        Acp2LogError(kAcp2LogCategoryAccAuthentication, "#red", "%s CFPrefsSynchronize sync to %s failed !\n",
                     "Acp2AuthCertCache", domain_);
}

std::optional<platform::Bytes> Acp2AuthCertCache::lookup(const std::string &serial) {
    std::optional<platform::Bytes> found;
    queue_->sync([&] {
        auto it = cache_.find(serial);
        if (it == cache_.end()) return;
        const Value::Array *entry = it->second.asArray();
        if (entry && entry->size() == 2 && (*entry)[1].asData()) found = *(*entry)[1].asData();
    });
    return found;
}

void Acp2AuthCertCache::increment(const std::string &serial) {
    queue_->sync([&] {
        auto it = cache_.find(serial);
        if (it == cache_.end()) return;
        Value::Array *entry = it->second.asArray();
        if (!entry || entry->size() != 2) return;
        // A count read back at the end of its range stays there: wrapped to 0
        // the entry would be dropped as never used.
        const uint64_t count = (*entry)[0].uintValue();
        (*entry)[0] = Value(count == UINT64_MAX ? count : count + 1);
        store();
    });
}

void Acp2AuthCertCache::add(const std::string &serial, const platform::Bytes &certificate) {
    queue_->sync([&] {
        if (cache_.size() >= kAcp2AuthCertCacheCapacity) {
            // The least used goes; on a tie the first in enumeration order.
            auto victim = cache_.end();
            uint64_t least = UINT64_MAX;
            for (auto it = cache_.begin(); it != cache_.end(); ++it) {
                const Value::Array *entry = it->second.asArray();
                const uint64_t count = entry && !entry->empty() ? (*entry)[0].uintValue() : 0;
                if (count < least) {
                    least = count;
                    victim = it;
                }
            }
            if (victim != cache_.end()) {
                Acp2Log(kAcp2LogCategoryAccAuthentication, "#yellow", "Deleting cert ser num:[%s], certUsageCnt:%02lX",
                        victim->first, static_cast<unsigned long>(least));
                cache_.erase(victim);
            }
        }
        cache_[serial] = Value(Value::Array{Value(uint64_t{1}), Value(certificate)});
        store();
    });
}

void Acp2AuthCertCache::remove(const std::string &serial) {
    queue_->sync([&] {
        if (cache_.erase(serial)) store();
    });
}

std::map<std::string, uint64_t> Acp2AuthCertCache::usageCounts() {
    std::map<std::string, uint64_t> out;
    queue_->sync([&] {
        for (const auto &[key, value] : cache_) {
            const Value::Array *entry = value.asArray();
            out[key] = entry && !entry->empty() ? (*entry)[0].uintValue() : 0;
        }
    });
    return out;
}

}  // namespace accessory
