#pragma once
// The map service's reverse geocoding and shared country configuration, a
// stand-in: coordinates are looked up in a table of regions under the data
// root, and the answer comes on the main queue after the table's delay.
//
// kRegionsFile holds a dictionary:
//   "Regions": [{"MinLatitude", "MaxLatitude", "MinLongitude", "MaxLongitude": real,
//                "CountryCode", "AdministrativeArea", "Locality", "PostCode": text (each optional),
//                "NoAddress": true (an item without an address)}, …]
//   "DelaySeconds": real, the wait before the answer (0 when absent)
//   "Error": text, when present every lookup fails with it
// The first region holding the coordinate gives one map item; none gives
// an empty list. The country configuration is the setting "CountryCode" of
// the preference domain kCountryConfigurationDomain.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/error.h"

namespace platform::maps {

inline constexpr const char *kRegionsFile = "/Library/Maps/regions.plist";
inline constexpr const char *kCountryConfigurationDomain = "com.ovrin.maps.country";
inline constexpr const char *kCountryCodeKey = "CountryCode";
inline constexpr const char *kErrorDomain = "com.ovrin.platform.maps";

struct StructuredAddress {
    std::optional<std::string> countryCode, administrativeArea, locality, postCode;
};

struct MapItem {
    bool valid = true;
    std::optional<StructuredAddress> address;
};

using ReverseGeocodeHandler = std::function<void(std::vector<MapItem> items, std::optional<Error> error)>;

// Answers on the main queue.
void reverseGeocode(double latitude, double longitude, ReverseGeocodeHandler handler);

// The shared country configuration's code; empty when none is set.
std::string currentCountryCode();

}  // namespace platform::maps
