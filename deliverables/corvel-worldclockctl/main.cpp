// corvel-worldclockctl: changes the user's world cities as the phone's sync
// would, and posts the change notification after each change.
//
//   corvel-worldclockctl list               the cities, one "<id> <zone> <name>" a line
//   corvel-worldclockctl add <id|zone>...   appends cities (almanac identifiers or zones)
//   corvel-worldclockctl set <id|zone>...   replaces the list with these, in one change
//                                           (a city already listed, or named twice, changes nothing)
//   corvel-worldclockctl remove <id|zone>   removes a city
//   corvel-worldclockctl clear              removes every city
//   corvel-worldclockctl default on|off     sets or clears "DefaultCityAdded"
//   corvel-worldclockctl seed               on a store without "DefaultCityAdded":
//                                           three sample cities, then the flag
//   corvel-worldclockctl almanac            every almanac city
//
// Exits 1 on failure, 2 on bad use.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/parse_number.h"
#include "platform/prefs/prefs.h"
#include "platform/worldclock/worldclock.h"

namespace {

namespace wc = platform::worldclock;

int usage() {
    std::fprintf(stderr,
                 "usage: corvel-worldclockctl list | add <id|zone>... | set <id|zone>... | remove <id|zone> | clear | "
                 "default on|off | "
                 "seed | almanac\n");
    return 2;
}

// An almanac identifier, or a zone the almanac has; 0 when neither.
int64_t identifierFor(const char *word) {
    if (const auto n = platform::parseInteger(word)) return wc::almanacEntry(*n) ? *n : 0;
    const wc::AlmanacEntry *e = wc::almanacEntryForZone(word);
    return e ? e->identifier : 0;
}

wc::CityList stored() { return wc::readCities(platform::prefs::copyValue(wc::kDomain, wc::kCitiesKey)); }

int save(const wc::CityList &cities) {
    platform::Error error;
    if (wc::WorldClockManager::saveCities(cities, &error)) return 0;
    std::fprintf(stderr, "corvel-worldclockctl: %s\n", error.description().c_str());
    return 1;
}

// Changes the stored list as one step with its reading, so that two tools
// at once never lose one another's change: `edit` answers 0 to save what it
// left in the list, or the status to exit with, saving nothing.
int change(const std::function<int(wc::CityList &)> &edit) {
    int status = 0;
    platform::Error error;
    if (!wc::WorldClockManager::changeCities([&](wc::CityList &cities) { return (status = edit(cities)) == 0; },
                                             &error)) {
        std::fprintf(stderr, "corvel-worldclockctl: %s\n", error.description().c_str());
        return 1;
    }
    return status;
}

int setDefault(bool on) {
    platform::Error error;
    if (wc::WorldClockManager::setDefaultCityAdded(on, &error)) return 0;
    std::fprintf(stderr, "corvel-worldclockctl: %s\n", error.description().c_str());
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    const std::string verb = argv[1];
    if (verb == "list" && argc == 2) {
        for (const auto &c : stored())
            std::printf("%lld %s %s\n", static_cast<long long>(c->identifier()), c->timeZone().c_str(),
                        c->name().c_str());
        return 0;
    }
    if (verb == "almanac" && argc == 2) {
        for (const auto &e : wc::almanac())
            std::printf("%lld %s %.4f %.4f\n", static_cast<long long>(e.identifier), e.zone, e.latitude, e.longitude);
        return 0;
    }
    if ((verb == "add" || verb == "set") && argc >= 3) {
        std::vector<int64_t> ids;
        for (int i = 2; i < argc; ++i) {
            ids.push_back(identifierFor(argv[i]));
            if (!ids.back()) {
                std::fprintf(stderr, "corvel-worldclockctl: no city %s\n", argv[i]);
                return 2;
            }
        }
        return change([&](wc::CityList &cities) {
            if (verb == "set") cities.clear();
            for (size_t i = 0; i < ids.size(); ++i) {
                // A city is listed once: remove takes every entry of it.
                bool listed = false;
                for (const auto &c : cities) listed = listed || c->identifier() == ids[i];
                if (listed) {
                    std::fprintf(stderr, "corvel-worldclockctl: %s is listed already\n", argv[i + 2]);
                    return 1;
                }
                if (cities.size() >= wc::kMaxCities) {
                    std::fprintf(stderr, "corvel-worldclockctl: at most %zu cities\n", wc::kMaxCities);
                    return 1;
                }
                cities.push_back(wc::WorldClockCity::cityWithALCityIdentifier(ids[i]));
            }
            return 0;
        });
    }
    if (verb == "remove" && argc == 3) {
        int64_t id = identifierFor(argv[2]);
        if (!id) {
            std::fprintf(stderr, "corvel-worldclockctl: no city %s\n", argv[2]);
            return 2;
        }
        return change([&](wc::CityList &cities) {
            const size_t before = cities.size();
            std::erase_if(cities, [&](const auto &c) { return c->identifier() == id; });
            if (cities.size() < before) return 0;
            std::fprintf(stderr, "corvel-worldclockctl: %s is not listed\n", argv[2]);
            return 1;
        });
    }
    if (verb == "clear" && argc == 2) return save({});
    if (verb == "default" && argc == 3) {
        if (std::strcmp(argv[2], "on") == 0) return setDefault(true);
        if (std::strcmp(argv[2], "off") == 0) return setDefault(false);
        return usage();
    }
    if (verb == "seed" && argc == 2) {
        bool exists = false;
        wc::WorldClockManager::defaultCityAdded(&exists);
        if (exists) return 0;  // the user's list stands
        wc::CityList cities;
        for (const char *zone : {"America/New_York", "Europe/London", "Asia/Tokyo"})
            cities.push_back(wc::WorldClockCity::cityWithALCityIdentifier(wc::almanacEntryForZone(zone)->identifier));
        if (int rc = save(cities)) return rc;
        return setDefault(true);
    }
    return usage();
}
