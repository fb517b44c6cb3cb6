/*
 * Answers reverse geocoding from a property list of rectangular regions instead of a network
 * service, and reads the configured country code from preferences. The table is read again on
 * every request; it may also set a delay or an error, and the result is handed to the main queue.
 * A missing or unusable table gives no items and no error.
 */
#include "platform/maps/geocoder.h"

#include <chrono>

#include "platform/dispatch/queue.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"

namespace platform::maps {

namespace {

// Takes integers and reals alike; a number written as a string counts as absent.
std::optional<double> number(const Value &dictionary, const char *key) {
    const Value *v = dictionary.get(key);
    if (!v) return std::nullopt;
    if (v->isReal()) return v->realValue();
    if (v->isInt()) return static_cast<double>(v->intValue());
    return std::nullopt;
}

std::optional<std::string> text(const Value &dictionary, const char *key) {
    const Value *v = dictionary.get(key);
    if (!v || !v->isString()) return std::nullopt;
    return v->stringValue();
}

}  // namespace

void reverseGeocode(double latitude, double longitude, ReverseGeocodeHandler handler) {
    std::vector<MapItem> items;
    std::optional<Error> error;
    double delay = 0;
    auto table = plist::readFile(paths::resolve(kRegionsFile));
    if (table && table->isDictionary()) {
        delay = number(*table, "DelaySeconds").value_or(0);
        // An error skips the region search, so it arrives with no items, after the same delay as a
        // result would.
        if (auto failure = text(*table, "Error")) error = Error::make(kErrorDomain, 1, *failure);
        const Value *regions = table->get("Regions");
        if (!error && regions && regions->isArray()) {
            // The first region that holds the point wins, so where regions overlap the smaller one
            // must come earlier in the table.
            for (const Value &r : *regions->asArray()) {
                if (!r.isDictionary()) continue;
                auto minLat = number(r, "MinLatitude"), maxLat = number(r, "MaxLatitude");
                auto minLon = number(r, "MinLongitude"), maxLon = number(r, "MaxLongitude");
                if (!minLat || !maxLat || !minLon || !maxLon) continue;
                // Written as inclusion: no number (a coordinate or a bound) is held.
                if (!(latitude >= *minLat && latitude <= *maxLat && longitude >= *minLon && longitude <= *maxLon))
                    continue;
                // With NoAddress true the place is still found, but its item carries no address.
                MapItem item;
                const Value *noAddress = r.get("NoAddress");
                if (!(noAddress && noAddress->isBool() && noAddress->boolValue()))
                    item.address = StructuredAddress{text(r, "CountryCode"), text(r, "AdministrativeArea"),
                                                     text(r, "Locality"), text(r, "PostCode")};
                items.push_back(std::move(item));
                break;
            }
        }
    }
    // The negated test also catches NaN. Values out of range become 0 and are not clamped: 3601
    // means no delay, not 3600 seconds.
    if (!(delay >= 0) || delay > 3600) delay = 0;
    dispatch::Queue::main()->after(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(delay)),
                                   [handler = std::move(handler), items = std::move(items), error]() mutable {
                                       handler(std::move(items), error);
                                   });
}

// Empty when the preference is absent or not a string.
std::string currentCountryCode() {
    Value v = prefs::copyValue(kCountryConfigurationDomain, kCountryCodeKey);
    return v.isString() ? v.stringValue() : std::string();
}

}  // namespace platform::maps
