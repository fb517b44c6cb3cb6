/*
 * Tests the built-in almanac, the cities made from its entries, the manager that saves and loads
 * the chosen cities, and the command-line control run as a child process. The almanac's
 * identifiers tie these together: stored entries, the control's arguments and city equality all
 * rest on them. The manager and control tests each work under their own temporary root and go
 * through stored preferences, so a save made by one party is seen by another only when it reads
 * again.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <set>
#include <string>
#include <vector>

#include "platform/notify/named.h"
#include "platform/prefs/prefs.h"
#include "platform/timezone/timezone.h"
#include "platform/worldclock/worldclock.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace platform::worldclock;

namespace {

// The lookup's result is dereferenced unchecked, so pass only zones that the almanac lists.
int64_t idOf(const char *zone) { return almanacEntryForZone(zone)->identifier; }

TEST(WorldClockAlmanac, IdentifiersAreDenseAndEveryZoneIsInTheDatabase) {
    std::set<std::string> zones;
    for (size_t i = 0; i < almanac().size(); ++i) {
        const AlmanacEntry &e = almanac()[i];
        // An identifier is the entry's position plus one: the entry at index 0 has identifier 1.
        // Inserting or reordering entries would therefore change what stored identifiers mean.
        EXPECT_EQ(e.identifier, static_cast<int64_t>(i + 1));
        EXPECT_TRUE(platform::timezone::isKnownZoneName(e.zone)) << e.zone;
        // insert() answers false in second for a zone already seen, so two entries sharing a zone
        // fail here.
        EXPECT_TRUE(zones.insert(e.zone).second) << e.zone;
        EXPECT_LE(std::abs(e.latitude), 90.0f);
        EXPECT_LE(std::abs(e.longitude), 180.0f);
    }
    // With N entries the valid identifiers are 1 to N; 0 and N + 1 are the nearest values outside
    // on either side.
    EXPECT_EQ(almanacEntry(0), nullptr);
    EXPECT_EQ(almanacEntry(static_cast<int64_t>(almanac().size()) + 1), nullptr);
    auto ny = ALCity::cityWithIdentifier(idOf("America/New_York"));
    ASSERT_TRUE(ny);
    EXPECT_NEAR(ny->latitude(), 40.71, 0.01);
    EXPECT_NEAR(ny->longitude(), -74.0, 0.01);
    EXPECT_EQ(ny->unlocalizedName(), "New York");
}

TEST(WorldClockCity, MadeFromAnIdentifierAndEqualByIt) {
    EXPECT_EQ(WorldClockCity::cityWithALCityIdentifier(0), nullptr);
    EXPECT_EQ(WorldClockCity::cityWithALCityIdentifier(100000), nullptr);
    auto a = WorldClockCity::cityWithALCityIdentifier(idOf("Asia/Tokyo"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->timeZone(), "Asia/Tokyo");
    EXPECT_EQ(a->unlocalizedCityName(), "Tokyo");
    // The identifier comes back as a runtime object, so it is cast to a number before its value
    // can be compared.
    EXPECT_EQ(runtime::cast<runtime::QFNumber>(a->alCityId())->integerValue(), idOf("Asia/Tokyo"));
    // Another entry of the same city, with the phone's name, is the same city.
    auto b = WorldClockCity::cityFromValue(
        Value(Value::Dictionary{{kIdentifierKey, Value(idOf("Asia/Tokyo"))}, {kNameKey, Value("Tōkyō")}}));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->name(), "Tōkyō");
    EXPECT_TRUE(a->isEqual(*b));
    EXPECT_FALSE(a->isEqual(*WorldClockCity::cityWithALCityIdentifier(idOf("Europe/Paris"))));
}

TEST(WorldClockCity, EntriesFromThePhoneAreCheckedOneByOne) {
    const int64_t paris = idOf("Europe/Paris");
    // Each refused dictionary has a single flaw, so a failing row points at one check. The long
    // name is one character over the limit. The bytes C2 85 are valid UTF-8 for the control
    // character U+0085, which a test of single bytes below 0x20 would let through, while FF can
    // never occur in UTF-8.
    struct Case {
        const char *what;
        Value entry;
        bool taken;
    } cases[] = {
        {"identifier only", Value(Value::Dictionary{{kIdentifierKey, Value(paris)}}), true},
        {"with a zone of the database",
         Value(Value::Dictionary{{kIdentifierKey, Value(paris)}, {kTimeZoneKey, Value("Europe/Berlin")}}), true},
        {"not a dictionary", Value(paris), false},
        {"identifier a string", Value(Value::Dictionary{{kIdentifierKey, Value("12")}}), false},
        {"unknown identifier", Value(Value::Dictionary{{kIdentifierKey, Value(int64_t(99999))}}), false},
        {"zone outside the database",
         Value(Value::Dictionary{{kIdentifierKey, Value(paris)}, {kTimeZoneKey, Value("../../etc/passwd")}}), false},
        {"zone not a string", Value(Value::Dictionary{{kIdentifierKey, Value(paris)}, {kTimeZoneKey, Value(3)}}),
         false},
        {"name too long",
         Value(Value::Dictionary{{kIdentifierKey, Value(paris)}, {kNameKey, Value(std::string(kMaxNameLength + 1, 'a'))}}),
         false},
        {"name with a control character",
         Value(Value::Dictionary{{kIdentifierKey, Value(paris)}, {kNameKey, Value("Par\nis")}}), false},
        {"name with a control character of the second set",
         Value(Value::Dictionary{{kIdentifierKey, Value(paris)}, {kNameKey, Value("Par\xc2\x85is")}}), false},
        {"name not UTF-8", Value(Value::Dictionary{{kIdentifierKey, Value(paris)}, {kNameKey, Value("Par\xff")}}),
         false},
        {"name empty", Value(Value::Dictionary{{kIdentifierKey, Value(paris)}, {kNameKey, Value("")}}), false},
    };
    for (const Case &c : cases) {
        std::string why;
        auto city = WorldClockCity::cityFromValue(c.entry, &why);
        EXPECT_EQ(city != nullptr, c.taken) << c.what;
        if (!c.taken) {
            // A refusal must also give its reason; for an accepted entry nothing is asked of the
            // text.
            EXPECT_FALSE(why.empty()) << c.what;
        }
    }
    auto berlin = WorldClockCity::cityFromValue(
        Value(Value::Dictionary{{kIdentifierKey, Value(paris)}, {kTimeZoneKey, Value("Europe/Berlin")}}));
    // The entry's own zone wins over the almanac's: the identifier is that of Paris, yet the city
    // reports Berlin's zone.
    EXPECT_EQ(berlin->timeZone(), "Europe/Berlin");
}

TEST(WorldClockCity, AListIsBoundedAndKeepsTheGoodEntriesInOrder) {
    Value::Array entries;
    // The bad entry comes first to show that it is skipped without ending the reading or using up
    // one of the kMaxCities places.
    entries.push_back(Value("junk"));
    // Ten entries more than fit, with identifiers counting up from 1. The last city kept must then
    // be number kMaxCities, which shows that the surplus is dropped from the end. The almanac
    // needs at least kMaxCities entries for this to hold.
    for (size_t i = 0; i < kMaxCities + 10; ++i)
        entries.push_back(Value(Value::Dictionary{{kIdentifierKey, Value(static_cast<int64_t>(i + 1))}}));
    CityList cities = readCities(Value(entries));
    ASSERT_EQ(cities.size(), kMaxCities);
    EXPECT_EQ(cities.front()->identifier(), 1);
    EXPECT_EQ(cities.back()->identifier(), static_cast<int64_t>(kMaxCities));
    EXPECT_TRUE(readCities(Value()).empty());
    EXPECT_TRUE(readCities(Value(Value::Dictionary{})).empty());
}

TEST(WorldClockManager, LoadsSavedCitiesAndNoticesChanges) {
    corvel::testing::TempRoot root;
    int token = 0;
    ASSERT_EQ(notify::registerCheck(kPreferencesChangedNotification, &token), notify::kStatusOK);
    bool posted = false;
    // Takes up any state left by registering, so that the check after the save tells of the save
    // alone.
    notify::check(token, &posted);

    WorldClockManager manager;
    // Starts out true so that the false expected below can only have been written by the call.
    bool exists = true;
    EXPECT_FALSE(WorldClockManager::defaultCityAdded(&exists));
    EXPECT_FALSE(exists);
    manager.loadCities();
    EXPECT_TRUE(manager.cityList().empty());
    EXPECT_FALSE(manager.checkIfCitiesModified());

    CityList two{WorldClockCity::cityWithALCityIdentifier(idOf("Europe/London")),
                 WorldClockCity::cityWithALCityIdentifier(idOf("Asia/Tokyo"))};
    ASSERT_TRUE(WorldClockManager::saveCities(two));
    ASSERT_EQ(notify::check(token, &posted), notify::kStatusOK);
    EXPECT_TRUE(posted);
    // saveCities() is static and leaves this manager's list alone, so the manager counts as out of
    // date until loadCities() runs again.
    EXPECT_TRUE(manager.checkIfCitiesModified());
    manager.loadCities();
    EXPECT_FALSE(manager.checkIfCitiesModified());
    ASSERT_EQ(manager.cityList().size(), 2u);
    EXPECT_EQ(manager.cityList()[1]->timeZone(), "Asia/Tokyo");
    EXPECT_EQ(runtime::cast<runtime::QFArray>(manager.cities())->count(), 2u);

    ASSERT_TRUE(WorldClockManager::setDefaultCityAdded(true));
    EXPECT_TRUE(manager.checkIfCitiesModified()) << "the default city's set-up changes what the app shows";
    EXPECT_TRUE(WorldClockManager::defaultCityAdded(&exists));
    EXPECT_TRUE(exists);
    notify::cancel(token);
}

// The control tells a word that names no city, whichever verb it came
// with, and changes nothing.
TEST(WorldClockControl, AWordThatNamesNoCityIsToldAndChangesNothing) {
    using namespace std::chrono_literals;
    corvel::testing::TempRoot root;
    const std::string output = root.path() + "/worldclockctl.txt";
    // Runs the control once and gives its exit code, or -1 when it did not exit normally within 30
    // seconds, a value that matches no expected code.
    auto run = [&](std::vector<std::string> args) {
        auto child = corvel::testing::ChildProcess::startWithOutputIn(output, CORVEL_WORLDCLOCKCTL_PATH, args);
        const auto status = child.wait(30s);
        EXPECT_TRUE(status && WIFEXITED(*status)) << corvel::testing::readFile(output);
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    };
    // One city is stored first, so that a wrongly handled add, set or remove would show in the
    // final list.
    ASSERT_EQ(run({"set", "Europe/London"}), 0);
    for (const char *verb : {"add", "set", "remove"})
        for (const char *word : {"Nowhere/City", "0", "99999999999999999999"}) {
            // The three words are a zone that is not listed, the number just below the first
            // identifier, and a number too large for 64 bits.
            SCOPED_TRACE(std::string(verb) + " " + word);
            EXPECT_EQ(run({verb, word}), 2);
            EXPECT_EQ(corvel::testing::readFile(output), std::string("corvel-worldclockctl: no city ") + word + "\n");
        }
    const CityList cities = readCities(prefs::copyValue(kDomain, kCitiesKey));
    ASSERT_EQ(cities.size(), 1u);
    EXPECT_EQ(cities[0]->identifier(), idOf("Europe/London"));
}

// Tools adding cities at once each keep the others' cities.
TEST(WorldClockControl, CitiesAddedAtOnceAreAllListed) {
    using namespace std::chrono_literals;
    corvel::testing::TempRoot root;
    const auto &entries = almanac();
    // Guards the indexing of entries 0 to 11 below.
    ASSERT_GE(entries.size(), 12u);
    std::vector<corvel::testing::ChildProcess> tools;
    // All twelve are started before any is waited for, so their changes to the stored list can
    // overlap. Each writes to its own file, which keeps the output of a failing one readable.
    for (size_t i = 0; i < 12; ++i)
        tools.push_back(corvel::testing::ChildProcess::startWithOutputIn(
            root.path() + "/add-" + std::to_string(i) + ".txt", CORVEL_WORLDCLOCKCTL_PATH,
            {"add", std::to_string(entries[i].identifier)}));
    for (size_t i = 0; i < tools.size(); ++i) {
        const auto status = tools[i].wait(30s);
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << corvel::testing::readFile(root.path() + "/add-" + std::to_string(i) + ".txt");
    }
    // Compared as sets because the order in which the tools finish is not fixed. If two tools read
    // the same list and each wrote back its own addition, the later write would drop the other's
    // city and this set would come out short.
    std::set<int64_t> listed;
    for (const auto &city : readCities(prefs::copyValue(kDomain, kCitiesKey))) listed.insert(city->identifier());
    std::set<int64_t> added;
    for (size_t i = 0; i < 12; ++i) added.insert(entries[i].identifier);
    EXPECT_EQ(listed, added);
}

}  // namespace
