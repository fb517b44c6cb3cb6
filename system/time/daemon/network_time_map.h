#pragma once
// The network zone map: mobile country code (in decimal) → the zone names
// used in that country, in order of preference, with "" holding fixed-offset
// fallbacks. Turns what a cellular network says (offset, daylight saving,
// country) into a zone name of the platform's database.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/value/value.h"

namespace sys {

class TMNetworkTimeMap {
  public:
    // The map file (a dictionary property list); an empty map when there is
    // none or it cannot be read.
    static std::shared_ptr<TMNetworkTimeMap> initWithUrl(const std::string &path);
    explicit TMNetworkTimeMap(platform::Value dictionary);

    const platform::Value &networkMap() const { return networkMap_; }
    // The names listed for the code (an empty array when none).
    platform::Value timeZonesWithMcc(int64_t mcc) const;
    static bool timeZoneMatchesOffsetDstDate(const std::string &name, int64_t minutes, bool dst, double date);
    bool timeZoneMatchesOffsetDstMccTime(const std::string &name, int64_t minutes, bool dst, int64_t mcc,
                                         double time) const;
    bool timeZoneMatchesMcc(const std::string &name, int64_t mcc) const;
    std::optional<std::string> timeZoneFromOffsetDstMccTime(int64_t minutes, bool dst, int64_t mcc, double time) const;

  private:
    const platform::Value::Array *list(const std::string &key) const;
    platform::Value networkMap_;
};

}  // namespace sys
