#pragma once
// The certificate cache: certificates of accessories that passed, by their
// serial number's hex string, so an accessory that sends its serial number
// first is checked against the certificate it sent before. One per process,
// kept under "authCertCache" in the daemon's preference domain as
// {serial: [usage count, certificate bytes]}; every change is written back
// at once. Every read and write runs on its serial queue
// "com.ovrin.accylinkd.certQue".

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/value/value.h"

namespace accessory {

inline constexpr const char *kAcp2AuthCertCacheKey = "authCertCache";
// Entries kept; adding to a full cache evicts the least used.
inline constexpr size_t kAcp2AuthCertCacheCapacity = 16;

class Acp2AuthCertCache {
  public:
    // The process's cache, loaded with the settings on first use from the
    // daemon's domain (again for another data root: each test has its own).
    static std::shared_ptr<Acp2AuthCertCache> shared();
    // A cache of its own over the domain, loaded now (tests: a restart).
    explicit Acp2AuthCertCache(std::string domain);

    // "Acp2AuthCertCacheForAll": ask every accessory for its serial number first.
    bool cacheForAll() const { return cacheForAll_; }
    // False under "Acp2AuthCertNotCached", which only an internal build
    // without the signing fuse honours: the cache is neither asked nor updated.
    bool enabled() const { return enabled_; }

    std::optional<platform::Bytes> lookup(const std::string &serial);
    void increment(const std::string &serial);
    void add(const std::string &serial, const platform::Bytes &certificate);
    void remove(const std::string &serial);
    // serial → usage count.
    std::map<std::string, uint64_t> usageCounts();

  private:
    void load();
    void store();

    const std::string domain_;
    bool cacheForAll_ = false;
    bool enabled_ = true;
    std::shared_ptr<platform::dispatch::Queue> queue_;
    platform::Value::Dictionary cache_;  // on queue_
};

}  // namespace accessory
