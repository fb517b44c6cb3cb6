// Zone maps and zone claims through setSourceTimeZone: the input gives a
// "tz_map" (a property list) and then claims of every source kind with
// any offset, daylight flag, country code, time and zone name, against
// the shipped zone rules.

#include <cstdlib>
#include <string>

#include "platform/log/log.h"
#include "platform/time/time_framework.h"
#include "platform/value/plist.h"
#include "system/time/common/tm_simulated_kernel.h"
#include "system/time/daemon/daemon_service.h"
#include "system/time/daemon/preferences.h"
#include "system/time/daemon/time_zone_manager.h"
#include "tests/support/fuzz_folder.h"

namespace {

using platform::Value;

// The aborts are what this target checks beyond crashes: a computed result has to be a dictionary
// that names its source. Fetch requests are dropped, so claims come only from the input.
struct Delegate : sys::TMSourceManagerDelegate {
    void sourceManagerDidComputeResult(sys::TMSourceManager &, const Value &result) override {
        if (!result.isDictionary() || !result.get("TMSource")) std::abort();
    }
    void sourceManagerShouldFetch(sys::TMSourceManager &, const std::string &) override {}
};

// Reads past the end give zeros instead of failing, so a claim cut off in the middle is still
// completed and submitted.
struct Reader {
    const uint8_t *data;
    size_t size, at = 0;
    uint8_t byte() { return at < size ? data[at++] : 0; }
    int16_t i16() { return static_cast<int16_t>(byte() << 8 | byte()); }
};

}  // namespace

// The function statics are built on the first input and shared by later ones, while the manager
// and its map are new for each input. Simulated time therefore carries on from one input to the
// next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static auto kernel = [] {
        static const corvel::testing::FuzzRoot root("clocksyncd-zone-fuzz");
        platform::log::setStderrEnabled(false);
        auto k = std::make_shared<sys::TMSimulatedKernel>();
        sys::TMCommonSetKernel(k);
        k->advance(1000);
        return k;
    }();
    static auto clock = sys::TMMonotonicClock::initWithSyncInterval(5.0);
    static auto prefs = sys::TMPreferences::initWithDefaults();
    static Value rules = [] {
        platform::time::installShippedResources(nullptr);
        return sys::TMLoadRules(platform::time::pathForResource(platform::time::kTimeZoneRulesResource, "plist"));
    }();
    static auto delegate = std::make_shared<Delegate>();

    Reader in{data, size};
    // The first byte gives the map's length in steps of four, capped at what follows it: a 25 asks
    // for 100 bytes, but a 61-byte input yields 60.
    const size_t mapLength = std::min<size_t>(in.byte() * 4, size - std::min(size, size_t{1}));
    Value map;
    // When parsing fails the map stays null, which TMNetworkTimeMap turns into an empty
    // dictionary.
    if (auto parsed = platform::plist::parse(std::span<const uint8_t>(data + 1, mapLength))) map = *parsed;
    in.at = 1 + mapLength;

    sys::TimeZoneManager manager(Value(), clock);
    manager.setRules(rules);
    manager.setPrefs(prefs);
    manager.setNetworkTimeMap(std::make_shared<sys::TMNetworkTimeMap>(map));
    manager.setDelegate(delegate);
    manager.setMcc(in.byte() & 1 ? in.i16() : 0);

    static const char *const kSources[] = {"NITZ", "CDMA", "Location", "MobileHostgate", "LocationAndNetwork",
                                           "Computed", "TMLSSourceUser", ""};
    static const char *const kZones[] = {"Europe/Paris", "America/New_York", "Etc/GMT-1", "UTC", "../etc/passwd",
                                         "", "Nowhere/At_All", "Asia/Kolkata"};
    // Each pass consumes at least the op byte, so the loop ends.
    while (in.at < in.size) {
        // The low four bits choose the action and the high four the claim's fields. 0x62 submits a
        // claim with an offset and a daylight flag, stamped with the clock's current time.
        const uint8_t op = in.byte();
        if (op % 16 == 0) {
            manager.resetTimeZone(Value::dictionary());
            continue;
        }
        if (op % 16 == 1) {
            manager.powerOn(Value::dictionary());
            continue;
        }
        Value claim = Value::dictionary();
        claim.set("TMSource", Value(kSources[in.byte() % 8]));
        if (op & 0x10) claim.set("TMRtcTime", Value(static_cast<double>(in.i16())));
        else claim.set("TMRtcTime", Value(clock->coarseMonotonicTime()));
        if (op & 0x20) claim.set("TMTzOffset", Value(static_cast<int64_t>(in.i16())));
        if (op & 0x40) claim.set("TMDstActive", Value((in.byte() & 1) != 0));
        if (op & 0x80) claim.set("TMMcc", Value(static_cast<int64_t>(in.i16())));
        if (in.byte() & 1) claim.set("TMCurrentTime", Value(7.9e8 + in.i16() * 86400.0));
        const uint8_t z = in.byte();
        // The top bit picks a listed name, so 0xC1 gives entry 1. With only 0x40 set the zone is
        // an integer, which exercises the handling of a wrong type.
        if (z & 0x80) claim.set("TMTimeZone", Value(kZones[z % 8]));
        else if (z & 0x40) claim.set("TMTimeZone", Value(static_cast<int64_t>(z)));
        manager.setSourceTimeZone(claim);
        if (in.byte() & 1) kernel->advance(in.byte() * 1000.0);
    }
    if (!manager.getSources().isDictionary()) std::abort();
    return 0;
}
