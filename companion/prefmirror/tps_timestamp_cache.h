#pragma once
// The two-way timestamp cache: per preference domain, one binary property
// list in the pairing's cache folder mapping each two-way key to
// {"timestamp": seconds since 2001-01-01} of its latest known change.

#include <optional>
#include <set>
#include <string>

#include "platform/value/value.h"

namespace companion {

class TPSTimestampCache {
  public:
    // folder: the pairing's cache folder (ending in "/"), none while unpaired.
    explicit TPSTimestampCache(std::optional<std::string> folder) : folder_(std::move(folder)) {}

    // The domain's file, or none when unpaired or when the name would lead
    // out of the folder.
    std::optional<std::string> cachePathForDomain(const std::string &domain) const;
    // None for no path, no file, or a file that does not parse.
    std::optional<platform::Value> readCacheFromDiskForDomain(const std::string &domain) const;
    // An absent or empty cache deletes the file.
    bool writeCacheToDiskForDomain(const std::optional<platform::Value> &cache, const std::string &domain) const;
    bool deleteCacheForDomain(const std::string &domain) const;
    void updateCacheForDomainKeysTwoWaySyncTimestamp(const std::string &domain, const std::set<std::string> &keys,
                                                     double timestamp) const;

  private:
    std::optional<std::string> folder_;
};

}  // namespace companion
