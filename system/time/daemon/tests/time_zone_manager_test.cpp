// The zone manager over a small zone map: network claims mapped to zones,
// the candidates in rule order, the host's claim before any zone, the
// combined location and network claim, resets, and corroborating fetches.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "platform/prefs/prefs.h"
#include "system/time/common/tm_simulated_kernel.h"
#include "system/time/daemon/preferences.h"
#include "system/time/daemon/time_zone_manager.h"
#include "tests/support/test_support.h"

namespace sys {
namespace {

using platform::Value;

// 2026-01-15 00:00 UTC and 2026-07-15 00:00 UTC, seconds since 2001.
constexpr double kJanuary = 790128000.0;
// From 15 January to 15 July 2026 is 181 days. The two dates fall on either side of the change to
// summer time in Europe.
constexpr double kJuly = kJanuary + 181 * 86400.0;

// Keeps what the manager reports and what it asks to have fetched, in order of arrival, so a test
// can tell a reported zone from a request for more evidence.
struct Delegate : TMSourceManagerDelegate {
    std::vector<Value> results;
    std::vector<std::string> fetches;
    void sourceManagerDidComputeResult(TMSourceManager &, const Value &result) override { results.push_back(result); }
    void sourceManagerShouldFetch(TMSourceManager &, const std::string &source) override { fetches.push_back(source); }
};

// The keys are mobile country codes as text, and the empty key holds the fallbacks. The order
// within a list matters because the first zone that fits wins: Paris comes before Berlin for the
// same offset. In the Etc names the sign is reversed, so Etc/GMT-1 is one hour east of Greenwich.
Value zoneMap() {
    auto names = [](std::initializer_list<const char *> list) {
        Value a = Value::array();
        for (const char *n : list) a.push(Value(n));
        return a;
    };
    return Value(Value::Dictionary{{"208", names({"Europe/London", "Europe/Paris", "Europe/Berlin"})},
                                   {"310", names({"America/New_York", "America/Chicago"})},
                                   {"649", names({"Africa/Windhoek"})},
                                   {"", names({"Etc/GMT", "Etc/GMT-1", "Etc/GMT-2"})}});
}

// A lower order ranks higher, and a claim stops being available a day after its RTC. Default has
// no order, so it is not one of the ranked sources.
Value rules() {
    auto rule = [](int64_t order) {
        return Value(Value::Dictionary{{"Order", Value(order)}, {"AvailabilityTimeout", Value(86400.0)}});
    };
    return Value(Value::Dictionary{{"Computed", rule(1)},
                                   {"Location", rule(2)},
                                   {"NITZ", rule(3)},
                                   {"CDMA", rule(4)},
                                   {"MobileHostgate", rule(5)},
                                   {"Default", Value(Value::Dictionary{})}});
}

// The kernel has to be installed before the clock is made and must stay until the clock's queue
// has been drained. The members are destroyed in reverse order, so the temporary root, declared
// first, outlives the others.
class TimeZoneManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::log::setStderrEnabled(false);
        kernel = std::make_shared<TMSimulatedKernel>();
        TMCommonSetKernel(kernel);
        clock = TMMonotonicClock::initWithSyncInterval(5.0);
        // Claims with an RTC close to zero are refused, so the clock is moved well past the start
        // before any claim is made.
        kernel->advance(1000);
        prefs = TMPreferences::initWithDefaults();
        makeManager(Value());
    }
    void TearDown() override {
        // An empty block run synchronously waits for work queued earlier, so that none of it runs
        // after the kernel is taken away.
        clock->workQ()->sync([] {});
        TMCommonSetKernel(nullptr);
        platform::log::setStderrEnabled(true);
    }
    // Passing the state of an earlier manager plays a restart from the cache, and a null value
    // means that nothing was cached. The delegate is kept across the call, so its results go on
    // adding up.
    void makeManager(const Value &state) {
        manager = std::make_shared<TimeZoneManager>(state, clock);
        manager->setRules(rules());
        manager->setPrefs(prefs);
        manager->setNetworkTimeMap(std::make_shared<TMNetworkTimeMap>(zoneMap()));
        manager->setDelegate(delegate);
    }
    double rtc() { return clock->coarseMonotonicTime(); }
    // The offset is in minutes east of UTC and includes any summer time. The RTC is read when the
    // helper is called, so advancing the kernel between two calls makes the second claim newer.
    Value network(const char *source, int64_t offset, bool dst, int64_t mcc, double time = kJanuary) {
        return Value(Value::Dictionary{{"TMSource", Value(source)},
                                       {"TMRtcTime", Value(rtc())},
                                       {"TMTzOffset", Value(offset)},
                                       {"TMDstActive", Value(dst)},
                                       {"TMMcc", Value(mcc)},
                                       {"TMCurrentTime", Value(time)}});
    }
    Value named(const char *source, const char *zone) {
        return Value(
            Value::Dictionary{{"TMSource", Value(source)}, {"TMRtcTime", Value(rtc())}, {"TMTimeZone", Value(zone)}});
    }
    std::string lastZone() {
        if (delegate->results.empty()) return "";
        return delegate->results.back().get("TMTimeZone")->stringValue();
    }
    std::string storedZone(const char *source) {
        // The state has to be held in a local, because the pointers below point into it and would
        // dangle if it were a temporary.
        const Value state = manager->getSources();
        const Value *claim = state.get("Sources")->get(source);
        const Value *zone = claim ? claim->get("TMTimeZone") : nullptr;
        return zone ? zone->stringValue() : "";
    }

    corvel::testing::TempRoot root;
    platform::log::MemorySink sink;
    std::shared_ptr<TMSimulatedKernel> kernel;
    std::shared_ptr<TMMonotonicClock> clock;
    std::shared_ptr<TMPreferences> prefs;
    std::shared_ptr<Delegate> delegate = std::make_shared<Delegate>();
    std::shared_ptr<TimeZoneManager> manager;
};

// In January an offset of 60 without summer time skips London, which is at 0, and stops at Paris;
// in July the same zone fits 120 with summer time. Code 505 has no list, which is logged before
// the fallbacks are tried. No fallback fits 330, so nothing is returned.
TEST_F(TimeZoneManagerTest, NetworkClaimsMapToTheFirstMatchingZoneOfTheirCountryOrTheFallbacks) {
    struct Case {
        int64_t offset;
        bool dst;
        int64_t mcc;
        double time;
        const char *zone;  // "" when none maps
        bool errorLogged;
    } cases[] = {
        {60, false, 208, kJanuary, "Europe/Paris", false},
        {120, true, 208, kJuly, "Europe/Paris", false},
        {0, false, 208, kJanuary, "Europe/London", false},
        {60, false, 505, kJanuary, "Etc/GMT-1", true},  // no list for the code
        {60, true, 505, kJanuary, "Etc/GMT-1", true},   // the fallbacks know no DST
        {-300, false, 310, kJanuary, "America/New_York", false},
        {120, false, 649, kJuly, "Africa/Windhoek", false},  // standard time all year
        {330, false, 505, kJanuary, "", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "/" + std::to_string(c.mcc));
        sink.clear();
        TMNetworkTimeMap map(zoneMap());
        auto zone = map.timeZoneFromOffsetDstMccTime(c.offset, c.dst, c.mcc, c.time);
        EXPECT_EQ(zone.value_or(""), c.zone);
        // The two messages are separate: the first is logged when the country gives no zone, the
        // second when the fallbacks give none either. For 505 with an offset of 60 the first
        // appears without the second.
        EXPECT_EQ(sink.contains("Olson time zone not found for offset"), c.errorLogged);
        EXPECT_EQ(sink.contains("Failed to map to Etc/GMT+? value"), std::string(c.zone).empty());
    }

    manager->setSourceTimeZone(network("NITZ", 60, false, 208));
    ASSERT_EQ(delegate->results.size(), 1u);
    EXPECT_EQ(lastZone(), "Europe/Paris");
    EXPECT_EQ(delegate->results.back().get("TMSource")->stringValue(), "NITZ");
    // The same source replaces its earlier claim, and the new zone is reported at once because
    // NITZ is still the best source.
    manager->setSourceTimeZone(network("NITZ", 60, false, 505));
    EXPECT_EQ(lastZone(), "Etc/GMT-1");
}

// Each claim breaks one rule: an offset over 960 minutes, a country code over 999, a network claim
// without its summer time flag, an RTC too close to zero, a missing zone, and an empty source
// name.
TEST_F(TimeZoneManagerTest, InvalidClaimsAreNotStored) {
    Value tooFar = network("NITZ", 961, false, 208), badCode = network("NITZ", 60, false, 1000),
          noDst = network("CDMA", 60, false, 208), early = named("Location", "Europe/Paris"),
          noZone = named("Location", "Europe/Paris"), noSource = named("", "Europe/Paris");
    noDst.remove("TMDstActive");
    early.set("TMRtcTime", Value(0.4));
    noZone.remove("TMTimeZone");
    for (const Value &claim : {tooFar, badCode, noDst, early, noZone, noSource}) {
        EXPECT_FALSE(TimeZoneManager::isValidSource(claim)) << claim.description();
        manager->setSourceTimeZone(claim);
    }
    // The limits themselves are allowed: 16 hours either way, and codes from 0 to 999.
    EXPECT_TRUE(TimeZoneManager::isValidSource(network("NITZ", 960, false, 999)));
    EXPECT_TRUE(TimeZoneManager::isValidSource(network("NITZ", -960, false, 0)));
    // The dictionary of sources is there from the start, so an empty one shows that nothing was
    // stored.
    EXPECT_TRUE(manager->getSources().get("Sources")->empty());
    EXPECT_TRUE(delegate->results.empty());
}

// A host's claim is a stopgap for a device that knows no zone yet. Chicago is reported because
// nothing was decided before it. Paris is then stored but not reported, although no other source
// has spoken.
TEST_F(TimeZoneManagerTest, TheHostsClaimCountsOnlyUntilAZoneWasReported) {
    manager->setSourceTimeZone(named("MobileHostgate", "America/Chicago"));
    ASSERT_EQ(delegate->results.size(), 1u);
    EXPECT_EQ(lastZone(), "America/Chicago");
    // Once a zone was decided the host's claim no longer counts, even alone.
    manager->setSourceTimeZone(named("MobileHostgate", "Europe/Paris"));
    EXPECT_EQ(delegate->results.size(), 1u);
    EXPECT_EQ(storedZone("MobileHostgate"), "Europe/Paris");
    // And after a restart from the cached state.
    makeManager(manager->getSources());
    // The last decided zone is part of the cached state, so the new manager also knows that a zone
    // was already reported.
    manager->setSourceTimeZone(named("MobileHostgate", "Europe/Berlin"));
    EXPECT_EQ(delegate->results.size(), 1u);
}

// Berlin fits the network's offset of 60, so the two claims confirm each other. The result takes
// the location's more exact zone, but the RTC of the network claim, since the pair is only as
// fresh as its older half.
TEST_F(TimeZoneManagerTest, ALocationMatchingTheNetworkBecomesACombinedClaimWithTheOlderRtc) {
    const double networkRtc = rtc();
    manager->setSourceTimeZone(network("NITZ", 60, false, 208));
    ASSERT_EQ(delegate->results.size(), 1u);
    EXPECT_EQ(delegate->results.back().get("TMSource")->stringValue(), "NITZ");
    // The two claims lie 30 s apart, so the check on the RTC, good to a millisecond, can tell
    // which one was used.
    kernel->advance(30);
    manager->setSourceTimeZone(named("Location", "Europe/Berlin"));
    ASSERT_EQ(delegate->results.size(), 2u);
    // This reference is good only until the next result is reported, since adding to the vector
    // may move its elements.
    const Value &combined = delegate->results.back();
    EXPECT_EQ(combined.get("TMSource")->stringValue(), "LocationAndNetwork");
    EXPECT_EQ(combined.get("TMTimeZone")->stringValue(), "Europe/Berlin");
    EXPECT_NEAR(combined.get("TMRtcTime")->realValue(), networkRtc, 1e-3);
    EXPECT_EQ(combined.get("TMLocationContribution")->get("TMSource")->stringValue(), "Location");
    EXPECT_EQ(combined.get("TMNetworkContribution")->get("TMSource")->stringValue(), "NITZ");
    // The combined claim is stored under a name of its own, next to the two it was made from.
    EXPECT_EQ(storedZone("LocationAndNetwork"), "Europe/Berlin");

    // A location the network's offset rules out leaves the network's zone
    // the candidate, so the location's claim reports nothing.
    manager->setSourceTimeZone(named("Location", "America/Chicago"));
    EXPECT_EQ(delegate->results.size(), 2u);
    // The computed source still gives an answer without a match: it falls back to the network
    // claim, which ranks above the location.
    EXPECT_EQ(manager->computedSourceIfAvailable().get("TMSource")->stringValue(), "NITZ");
}

// Turning minutes into seconds multiplies by 60, and 60 times 2^62 is 15 times 2^64, which
// vanishes in 64 bits. What remains of 60 + 2^62 minutes is 3600 s, exactly the offset of Paris in
// winter, so an unchecked product would match.
TEST_F(TimeZoneManagerTest, AStoredOffsetPastTheRangeOfSecondsMatchesNoZone) {
    // Minutes whose seconds wrap to one hour, and the largest of all.
    const int64_t wrapsToAnHour = 60 + (int64_t{1} << 62);
    TMNetworkTimeMap map(zoneMap());
    for (int64_t minutes : {wrapsToAnHour, INT64_MAX, INT64_MIN, -wrapsToAnHour}) {
        EXPECT_FALSE(map.timeZoneMatchesOffsetDstMccTime("Europe/Paris", minutes, false, 208, kJanuary)) << minutes;
        EXPECT_FALSE(map.timeZoneFromOffsetDstMccTime(minutes, false, 208, kJanuary)) << minutes;
    }
    // The same call with a plain 60 succeeds, so the refusals above come from the size of the
    // offset and not from the zone, the code or the date.
    EXPECT_TRUE(map.timeZoneMatchesOffsetDstMccTime("Europe/Paris", 60, false, 208, kJanuary));

    // The cache is read back as written: a network claim holding such an
    // offset corroborates no location.
    manager->setSourceTimeZone(network("NITZ", 60, false, 208));
    ASSERT_EQ(delegate->results.size(), 1u);
    Value state = manager->getSources();
    // Such an offset would be refused as a new claim, being far over 960 minutes. Written into the
    // saved state, it reaches the manager without that check, so the matching has to hold by
    // itself.
    state.get("Sources")->get("NITZ")->set("TMTzOffset", Value(wrapsToAnHour));
    makeManager(state);
    manager->setSourceTimeZone(named("Location", "Europe/Berlin"));
    EXPECT_EQ(storedZone("LocationAndNetwork"), "");
    // The list still holds the result from before the restart, so this covers all that was
    // reported in either manager's life.
    for (const Value &r : delegate->results) EXPECT_NE(r.get("TMSource")->stringValue(), "LocationAndNetwork");
}

TEST_F(TimeZoneManagerTest, AClaimOutsideTheCandidateIsStoredAndReportedToNobody) {
    Value location = named("Location", "Europe/Paris");
    manager->setSourceTimeZone(location);  // no network: Location is the candidate
    ASSERT_EQ(delegate->results.size(), 1u);
    manager->setSourceTimeZone(named("MobileHostgate", "Europe/Berlin"));
    EXPECT_EQ(delegate->results.size(), 1u);
    // This source has no rule and so no rank. It can never be the candidate, yet its claim is
    // kept.
    manager->setSourceTimeZone(named("SomeOther", "Asia/Tokyo"));
    EXPECT_EQ(delegate->results.size(), 1u);
    EXPECT_EQ(storedZone("SomeOther"), "Asia/Tokyo");
}

// A reset does not delete the claims but marks them as retired, and each source's mark is lifted
// by that source's next claim. Were they still to count, the old location or network zone could be
// decided again right after the reset.
TEST_F(TimeZoneManagerTest, AfterAResetNoStoredClaimCountsUntilItsSourceSpeaksAgain) {
    manager->setSourceTimeZone(named("Location", "Europe/Paris"));
    manager->setSourceTimeZone(network("NITZ", 60, false, 208));
    ASSERT_FALSE(delegate->results.empty());
    manager->resetTimeZone(Value::dictionary());
    EXPECT_TRUE(manager->sourceIfAvailable("Location").isNull());
    EXPECT_TRUE(manager->sourceIfAvailable("NITZ").isNull());
    EXPECT_TRUE(manager->sourceIfAvailable("Computed").isNull());
    // The reset also leaves no request to fetch behind, so a retired source is not asked again on
    // the strength of its old claim.
    EXPECT_FALSE(manager->shouldFetchSource("Location"));
    EXPECT_TRUE(manager->getSources().get("Sources")->get("Location")->get("TMSourceReset")->boolValue());
    delegate->results.clear();
    // A claim of a source not first in order reports nothing; the retired
    // claims do not come back with it.
    manager->setSourceTimeZone(named("MobileHostgate", "Asia/Tokyo"));
    EXPECT_TRUE(delegate->results.empty());
    manager->setSourceTimeZone(named("Location", "Europe/Madrid"));
    // The location speaks for itself again, and its new zone is reported, not the Paris it claimed
    // before the reset.
    ASSERT_EQ(delegate->results.size(), 1u);
    EXPECT_EQ(lastZone(), "Europe/Madrid");
}

TEST_F(TimeZoneManagerTest, CorroborationAsksTheNetworkInsteadOfReportingAndClearsBothFlags) {
    ASSERT_TRUE(platform::prefs::setValue(kTMPreferencesDomain, "ShouldCorroborateTZ", Value(true)));
    // A network claim, then stale: no longer available, its flag still set.
    manager->setSourceTimeZone(network("NITZ", -300, false, 310));
    ASSERT_EQ(delegate->results.size(), 1u);
    // This flag is set by hand, with no CDMA claim behind it, so that the later checks can show
    // both network flags being cleared although one source is asked.
    manager->setShouldFetchForSource(true, "CDMA");
    // The rules allow a day, so ten seconds more make the network claim stale and leave the
    // location as the candidate.
    kernel->advance(86400 + 10);
    delegate->results.clear();

    // The location's zone does not match the stored network claim.
    manager->setSourceTimeZone(named("Location", "Europe/Paris"));
    EXPECT_TRUE(delegate->results.empty());
    // Paris does not fit the stored offset of -300, so the zone is held back and the network is
    // asked to confirm. NITZ ranks before CDMA, so it is the one fetched.
    EXPECT_EQ(delegate->fetches, std::vector<std::string>{"NITZ"});
    EXPECT_FALSE(manager->shouldFetchSource("NITZ"));
    EXPECT_FALSE(manager->shouldFetchSource("CDMA"));
    // The zone is remembered as the last one decided even though nobody was told of it.
    EXPECT_EQ(manager->getSources().get("LastTimeZone")->get("TMTimeZone")->stringValue(), "Europe/Paris");

    // With the flags cleared the next claim is reported.
    manager->setSourceTimeZone(named("Location", "Europe/Paris"));
    // Clearing the flags keeps this from going round in circles: a second disagreement finds no
    // source left to ask, and the location's zone goes out.
    EXPECT_EQ(delegate->results.size(), 1u);
    EXPECT_EQ(delegate->fetches.size(), 1u);

    // Off, nothing is fetched.
    ASSERT_TRUE(platform::prefs::setValue(kTMPreferencesDomain, "ShouldCorroborateTZ", Value(false)));
    // The flag alone is not enough: with the preference off, the new location is reported at once,
    // which makes two results and leaves the single fetch from before.
    manager->setShouldFetchForSource(true, "NITZ");
    manager->setSourceTimeZone(named("Location", "Europe/Madrid"));
    EXPECT_EQ(delegate->fetches.size(), 1u);
    EXPECT_EQ(delegate->results.size(), 2u);
}

// Orders are compared as real numbers, so 0.5 goes before 1, and Default is left out for want of
// an order.
TEST_F(TimeZoneManagerTest, RuleOrderAndCountryFilter) {
    Value r = rules();
    r.set("Early", Value(Value::Dictionary{{"Order", Value(0.5)}}));
    manager->setRules(r);
    EXPECT_EQ(manager->sortedRuleKeys(),
              (std::vector<std::string>{"Early", "Computed", "Location", "NITZ", "CDMA", "MobileHostgate"}));
    // From here on a location has to lie in the country's list. Paris is not under 310, so it is
    // neither reported nor stored, while Chicago is and passes.
    manager->setMcc(310);
    manager->setSourceTimeZone(named("Location", "Europe/Paris"));
    EXPECT_TRUE(delegate->results.empty());
    EXPECT_EQ(storedZone("Location"), "");
    manager->setSourceTimeZone(named("Location", "America/Chicago"));
    EXPECT_EQ(lastZone(), "America/Chicago");
}

}  // namespace
}  // namespace sys
