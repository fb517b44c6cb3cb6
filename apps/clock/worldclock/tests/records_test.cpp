// The city records and the list manager, on a test clock in New York.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "apps/clock/worldclock/city_list_manager.h"
#include "apps/clock/worldclock/performance_test_plist.h"
#include "apps/clock/worldclock/tests/worldclock_test_support.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/runloop.h"
#include "platform/prefs/prefs.h"
#include "platform/timezone/timezone.h"
#include "platform/ui/tests/ui_fixture.h"
#include "tests/support/test_support.h"

using namespace apps;
using namespace platform;
using namespace platform::runtime::literals;
using namespace std::chrono_literals;
namespace worldclock = platform::worldclock;
using worldclock_testing::asDate;
using worldclock_testing::city;
using worldclock_testing::utc;

namespace {

// Swaps the process-wide LC_ALL for the length of a scope. Objects that already hold worded texts
// aren't told of the swap; a test has to call localeChanged() on them itself.
class ScopedLocale {
  public:
    explicit ScopedLocale(const char *id) {
        // The old value is copied into a string because setenv may overwrite or free the storage
        // getenv points to. An unset variable leaves saved_ empty, so the destructor can tell it
        // from one set to "" and unset it again.
        if (const char *old = std::getenv("LC_ALL")) saved_ = old;
        setenv("LC_ALL", id, 1);
    }
    ~ScopedLocale() {
        if (saved_) setenv("LC_ALL", saved_->c_str(), 1);
        else unsetenv("LC_ALL");
    }

  private:
    std::optional<std::string> saved_;
};

class WorldClockRecordsTest : public UITestCase {
  protected:
    void SetUp() override {
        UITestCase::SetUp();
        // The zone, the clock and the shared manager are set in this order so that whatever a test
        // builds afterwards already sees noon in New York. Dropping the shared instance here and
        // again in TearDown keeps one test's list and clients out of the next.
        ASSERT_EQ(platform::timezone::setSystemTimeZone("America/New_York"), 0);
        clock_->setCurrentDate(asDate(utc(2026, 6, 1, 16, 0)));  // 12:00 in New York
        TWCCityListManager::_resetSharedInstanceForTesting();
    }
    void TearDown() override {
        TWCCityListManager::_resetSharedInstanceForTesting();
        UITestCase::TearDown();
    }
    // Replaces the whole stored list, keeping order and duplicates, and then writes the default
    // city flag. Passing false gives the state in which stored cities are ignored. The ASSERTs
    // return from this helper only, so the calling test carries on after a failure here.
    void store(std::vector<const char *> zones, bool defaultAdded = true) {
        worldclock::CityList cities;
        for (const char *z : zones) cities.push_back(city(z));
        ASSERT_TRUE(worldclock::WorldClockManager::saveCities(cities));
        ASSERT_TRUE(worldclock::WorldClockManager::setDefaultCityAdded(defaultAdded));
    }
    corvel::testing::TempRoot root_;
};

TEST_F(WorldClockRecordsTest, DayOffsetAgainstTheDevicesDay) {
    // Abidjan is 4 hours ahead of New York in summer, Honolulu 6 behind.
    struct Case {
        const char *zone;
        double date;
        int64_t dayOffset;
    } cases[] = {
        {"Africa/Abidjan", utc(2026, 6, 2, 0, 0, 0), 0},   // reads exactly the device's tomorrow's midnight
        {"Africa/Abidjan", utc(2026, 6, 2, 0, 0, 1), 1},   // a second later
        {"Africa/Abidjan", utc(2026, 6, 1, 16, 0, 0), 0},
        {"Pacific/Honolulu", utc(2026, 6, 1, 6, 0, 0), -1},    // 02:00 in New York, 20:00 the day before there
        {"America/New_York", utc(2026, 6, 1, 16, 0, 0), 0},
    };
    for (const Case &c : cases) {
        auto record = WorldClockFlatCity::flatCityWithCity(city(c.zone));
        // The record is built at the fixture's noon and then moved to the case's instant, so the
        // offset must follow the date passed in and not the clock. The first two rows pin the
        // boundary: at 00:00:00 in Abidjan the offset is still 0, one second later it is 1.
        record->timeChanged(c.date);
        EXPECT_EQ(record->dayOffset(), c.dayOffset) << c.zone << " " << c.date;
    }
    auto home = WorldClockFlatCity::flatCityWithCity(city("America/New_York"));
    EXPECT_EQ(home->offset(), 0);
    // A zero difference carries no sign, unlike the "+5hrs" form used for other zones.
    EXPECT_EQ(home->difference()->string(), "0hrs");
    EXPECT_EQ(home->day(), "Today");
}

TEST_F(WorldClockRecordsTest, TicksDropOnlyWhatTheyMakeStale) {
    auto london = WorldClockFlatCity::flatCityWithCity(city("Europe/London"));
    // These two pointers are kept to tell a reused text from a rebuilt one with the same wording.
    // 16:00 UTC is 17:00 in London's summer time and 12:00 in New York, hence 5:00PM and +5hrs.
    auto time = london->time();
    auto difference = london->difference();
    EXPECT_EQ(time->string(), "5:00PM");
    EXPECT_EQ(difference->string(), "+5hrs");
    // The designator run is marked, for small capitals.
    EXPECT_TRUE(time->attributesAtIndex(time->length() - 1).count(platform::complication::DSTTimeDesignatorAttribute));
    EXPECT_FALSE(time->attributesAtIndex(0).count(platform::complication::DSTTimeDesignatorAttribute));

    london->timeChanged(utc(2026, 6, 1, 16, 0, 40));  // same minute
    EXPECT_EQ(london->time(), time);
    EXPECT_EQ(london->difference(), difference);

    // The device's zone moves an hour within the minute, as a clock change
    // does: the difference is made again, the time is not.
    ASSERT_EQ(platform::timezone::setSystemTimeZone("America/Chicago"), 0);
    // London is at UTC+1 and Chicago at UTC-5 in June, which makes 6 hours. The second moves from
    // 40 to 50 inside the same minute, so a record that checked only for a new minute would keep
    // the stale +5hrs.
    london->timeChanged(utc(2026, 6, 1, 16, 0, 50));
    EXPECT_EQ(london->time(), time);
    EXPECT_NE(london->difference(), difference);
    EXPECT_EQ(london->difference()->string(), "+6hrs");

    london->timeChanged(utc(2026, 6, 1, 16, 1, 0));
    EXPECT_NE(london->time(), time);
    EXPECT_EQ(london->time()->string(), "5:01PM");

    // Across New York's spring change the difference shrinks by an hour.
    ASSERT_EQ(platform::timezone::setSystemTimeZone("America/New_York"), 0);
    // New York goes from 01:59 to 03:00 at 07:00 UTC on this date, while London is still on winter
    // time. The two instants are one minute apart and straddle that jump: 06:59 less 01:59 is 5
    // hours, 07:00 less 03:00 is 4. The date also lies before the last one passed, so records must
    // accept time running backwards.
    london->timeChanged(utc(2026, 3, 8, 6, 59));
    EXPECT_EQ(london->difference()->string(), "+5hrs");
    london->timeChanged(utc(2026, 3, 8, 7, 0));
    EXPECT_EQ(london->difference()->string(), "+4hrs");
}

TEST_F(WorldClockRecordsTest, ALocaleChangeRewordsTheDayToo) {
    auto tokyo = WorldClockFlatCity::flatCityWithCity(city("Asia/Tokyo"));
    EXPECT_EQ(tokyo->day(), "Tomorrow");  // 01:00 there
    auto time = tokyo->time();
    ScopedLocale german("de_DE");
    // The clock has not moved, so a rebuilt time can only come from the locale. Both the wording
    // and the format change: the 12-hour text gives way to "01:00".
    tokyo->localeChanged();
    EXPECT_EQ(tokyo->day(), "Morgen");
    EXPECT_NE(tokyo->time(), time);
    EXPECT_EQ(tokyo->time()->string(), "01:00");
}

TEST_F(WorldClockRecordsTest, MapPositionAndSunScheme) {
    auto london = WorldClockFlatCity::flatCityWithCity(city("Europe/London"));
    TTAMapCoordinate c = london->worldMapCoordinates();
    EXPECT_NEAR(c.latitude, 51.51, 0.01);
    EXPECT_NEAR(c.longitude, -0.13, 0.01);
    EXPECT_EQ(london->sunScheme(), TWCSunSchemeRiseSet);
    EXPECT_TRUE(london->transitInfo()->rise());
    auto vostok = WorldClockFlatCity::flatCityWithCity(city("Antarctica/Vostok"));
    EXPECT_EQ(vostok->sunScheme(), TWCSunSchemeDownAllDay);
    clock_->setCurrentDate(asDate(utc(2026, 12, 21, 12, 0)));
    // A new record is made after the clock jumps to December, so its scheme is worked out for that
    // date. The same station has no sunrise in June and no sunset in December, which covers both
    // all-day schemes with one place.
    auto summer = WorldClockFlatCity::flatCityWithCity(city("Antarctica/Vostok"));
    EXPECT_EQ(summer->sunScheme(), TWCSunSchemeUpAllDay);
    EXPECT_FALSE(WorldClockFlatCity::flatCityWithCity(nullptr));
}

// ---- the manager ----

struct Heard {
    bool mutated, isEmpty;
    bool operator==(const Heard &) const = default;
};

// Counts the notices and keeps the reload reports in order. The report is stored before onReload
// runs, so a callback that changes the client list does so while the manager is still telling its
// clients, with this report already on record.
class RecordingClient : public TWCCityListManagerClientProtocol {
  public:
    void citiesDidHandleTimeUpdate() override { ++ticks; }
    void citiesDidHandleSignificantTimeChange() override { ++significant; }
    void citiesDidHandleLocaleChange() override { ++locale; }
    void citiesReloadedDidMutateIsEmpty(bool mutated, bool isEmpty) override {
        reloads.push_back({mutated, isEmpty});
        if (onReload) onReload();
    }
    std::vector<Heard> reloads;
    int ticks = 0, significant = 0, locale = 0;
    std::function<void()> onReload;
};

// Makes a separate manager through the runtime's init, leaving the shared instance alone, so each
// caller starts with no clients and no records.
std::shared_ptr<TWCCityListManager> newManager() {
    return platform::ui::make<TWCCityListManager>(TWCCityListManager::runtimeClass(), "init"_sel);
}

std::vector<std::string> zonesOf(const TWCCityListManager &m) {
    std::vector<std::string> out;
    for (const auto &r : m.flatCities()) out.push_back(r->city()->timeZone());
    return out;
}

TEST_F(WorldClockRecordsTest, ReloadOutcomes) {
    // Cities stored before the default city was set up count for nothing.
    store({"Europe/London", "Asia/Tokyo"}, false);
    worldclock::WorldClockManager::sharedManager()->loadCities();
    auto manager = newManager();
    auto first = std::make_shared<RecordingClient>(), second = std::make_shared<RecordingClient>();
    manager->addClient(first);
    // The list was empty before and is empty after the load, so the first client hears no change,
    // even though two cities are in the store.
    EXPECT_EQ(first->reloads, (std::vector<Heard>{{false, true}}));
    // The second client hears the manager's own emptiness, not the
    // platform's list.
    manager->addClient(second);
    EXPECT_EQ(second->reloads, (std::vector<Heard>{{true, true}}));
    // Adding a client reports to the newcomer alone; the first client's history has not grown.
    EXPECT_EQ(first->reloads.size(), 1u);

    store({"Europe/London", "Asia/Tokyo", "Europe/Paris"});
    manager->reloadCities();
    EXPECT_EQ(first->reloads.back(), (Heard{true, false}));
    EXPECT_EQ(second->reloads.back(), (Heard{true, false}));
    EXPECT_EQ(zonesOf(*manager), (std::vector<std::string>{"Europe/London", "Asia/Tokyo", "Europe/Paris"}));
    // This copy keeps the record pointers in the order London, Tokyo, Paris, and the steps below
    // compare against them by identity.
    auto records = manager->flatCities();

    // The same list again: nothing rebuilt.
    manager->reloadCities();
    EXPECT_EQ(first->reloads.back(), (Heard{false, false}));
    EXPECT_EQ(manager->flatCities(), records);

    // A new order reuses the records.
    store({"Europe/Paris", "Europe/London", "Asia/Tokyo"});
    manager->reloadCities();
    EXPECT_EQ(first->reloads.back(), (Heard{true, false}));
    // Old positions 0, 1, 2 held London, Tokyo, Paris, so the new order Paris, London, Tokyo must
    // show old records 2, 0, 1.
    EXPECT_EQ(manager->flatCities()[0], records[2]);
    EXPECT_EQ(manager->flatCities()[1], records[0]);
    EXPECT_EQ(manager->flatCities()[2], records[1]);
    EXPECT_EQ(manager->indexOfCity(city("Asia/Tokyo")), 2u);
    EXPECT_EQ(manager->indexOfCity(city("Africa/Cairo")), TWCCityListManager::kNotFound);
    EXPECT_EQ(manager->indexOfCity(nullptr), TWCCityListManager::kNotFound);

    // A city listed twice: each takes the next equal record not yet taken.
    store({"Europe/Paris", "Asia/Tokyo", "Europe/Paris"});
    manager->reloadCities();
    // Only one Paris record exists from before, so the first Paris takes it and the second needs a
    // new one. Without the rule that a record is taken once, both rows would share a single
    // object.
    auto paris = manager->flatCities()[0];
    EXPECT_EQ(paris, records[2]);
    EXPECT_NE(manager->flatCities()[2], paris);
    EXPECT_EQ(manager->flatCities()[1], records[1]);
    auto secondParis = manager->flatCities()[2];
    store({"Europe/Paris", "Europe/Paris"});
    manager->reloadCities();
    // Now two equal records are waiting and are matched in list order, so each Paris keeps the
    // object it had.
    EXPECT_EQ(manager->flatCities()[0], paris);
    EXPECT_EQ(manager->flatCities()[1], secondParis);

    // Emptied.
    store({});
    manager->reloadCities();
    EXPECT_EQ(first->reloads.back(), (Heard{true, true}));
    EXPECT_TRUE(manager->flatCities().empty());
    EXPECT_TRUE(manager->cities().empty());
}

// The default city's flag taken away under a shown list empties it as a
// change; a list that was never shown stays unchanged.
TEST_F(WorldClockRecordsTest, ALostDefaultCityFlagEmptiesAShownList) {
    store({"Europe/London", "Asia/Tokyo"});
    auto manager = newManager();
    auto client = std::make_shared<RecordingClient>();
    manager->addClient(client);
    ASSERT_FALSE(client->reloads.back().isEmpty);
    ASSERT_EQ(manager->flatCities().size(), 2u);

    ASSERT_TRUE(worldclock::WorldClockManager::setDefaultCityAdded(false));
    manager->reloadCities();
    EXPECT_EQ(client->reloads.back(), (Heard{true, true}));
    EXPECT_TRUE(manager->flatCities().empty());
    EXPECT_TRUE(manager->cities().empty());
    manager->reloadCities();
    // A second reload in the same state finds the list already empty, so it is reported as no
    // change.
    EXPECT_EQ(client->reloads.back(), (Heard{false, true}));

    // The cities stayed in the store while the flag was off, so setting the flag is enough to
    // bring both back in their old order.
    ASSERT_TRUE(worldclock::WorldClockManager::setDefaultCityAdded(true));
    manager->reloadCities();
    EXPECT_EQ(client->reloads.back(), (Heard{true, false}));
    EXPECT_EQ(zonesOf(*manager), (std::vector<std::string>{"Europe/London", "Asia/Tokyo"}));
}

TEST_F(WorldClockRecordsTest, AClientFreedByAnotherWhileToldIsToldSafely) {
    store({"Europe/London"});
    auto manager = newManager();
    auto a = std::make_shared<RecordingClient>();
    auto b = std::make_shared<RecordingClient>();
    manager->addClient(a);
    manager->addClient(b);
    // The raw pointer is taken up front for removeClient, and the weak one shows afterwards
    // whether anything still holds b.
    RecordingClient *bSeen = b.get();
    std::weak_ptr<RecordingClient> bWeak = b;
    // Set only after both clients have joined, because joining sends a reload report of its own
    // and would fire it too early. Inside, b is removed before its last reference here is dropped,
    // so the pointer handed to the manager still names a live object.
    a->onReload = [&] {
        manager->removeClient(bSeen);
        b.reset();
    };
    store({"Europe/London", "Asia/Tokyo"});
    manager->reloadCities();
    EXPECT_TRUE(bWeak.expired());
    EXPECT_EQ(manager->_clientCount(), 1u);
    EXPECT_EQ(a->reloads.back(), (Heard{true, false}));
}

TEST_F(WorldClockRecordsTest, MinuteTicksTimeAndLocaleChangesReachRecordsAndClients) {
    store({"Europe/London", "Asia/Tokyo"});
    auto manager = newManager();
    auto client = std::make_shared<RecordingClient>();
    manager->addClient(client);
    auto before = manager->flatCities()[0]->time();
    // One minute on the test clock must give exactly one tick and move the records from 5:00PM to
    // 5:01PM without a reload.
    advance(60);
    EXPECT_EQ(client->ticks, 1);
    EXPECT_EQ(manager->flatCities()[0]->time()->string(), "5:01PM");
    EXPECT_NE(manager->flatCities()[0]->time(), before);

    // The application has to be launched before its notices can be sent through
    // sharedApplication().
    platform::ui::UIApplication::launch("", "");
    platform::ui::UIApplication::sharedApplication()->_significantTimeChange();
    platform::ui::UIApplication::sharedApplication()->_currentLocaleChanged();
    advance(0.1);
    EXPECT_EQ(client->significant, 1);
    EXPECT_EQ(client->locale, 1);
    // Coming to the foreground reloads.
    store({"Asia/Tokyo"});
    platform::ui::UIApplication::sharedApplication()->_enterBackground();
    platform::ui::UIApplication::sharedApplication()->_enterForeground();
    EXPECT_EQ(zonesOf(*manager), (std::vector<std::string>{"Asia/Tokyo"}));
}

TEST_F(WorldClockRecordsTest, ListenerObserversAreOneForOneClosureOnOneQueue) {
    auto listener = std::make_shared<TTAWorldCitiesChangedListener>();
    int runs = 0;
    auto block = std::make_shared<const std::function<void()>>([&] { ++runs; });
    auto queue = platform::dispatch::Queue::main();
    // Both calls pass the same shared closure and the same queue. They return two tokens that
    // compare equal and stand for one registration, so the closure runs once for each change.
    auto one = listener->addObserverOnQueueUsingBlock(queue, block);
    auto two = listener->addObserverOnQueueUsingBlock(queue, block);
    ASSERT_TRUE(one && two);
    EXPECT_NE(one, two);
    EXPECT_TRUE(one->isEqual(*two));
    EXPECT_EQ(listener->_observerCount(), 1u);
    EXPECT_TRUE(listener->active());
    // Another closure, or another queue, is another observer.
    auto other = listener->addObserverOnQueueUsingBlock(nullptr, block);
    EXPECT_FALSE(other->isEqual(*one));
    EXPECT_EQ(listener->_observerCount(), 2u);
    listener->removeObserver(other);
    EXPECT_EQ(listener->addObserverOnQueueUsingBlock(queue, nullptr), nullptr);

    // A notice with no change runs nothing.
    worldclock::WorldClockManager::sharedManager()->loadCities();
    listener->_notifyPrefsChanged();
    advance(0.1);
    EXPECT_EQ(runs, 0);
    store({"Europe/London"});
    listener->_notifyPrefsChanged();
    advance(0.1);
    EXPECT_EQ(runs, 1);

    // Removal goes by equality: the second token takes away the registration made with the first,
    // and with no observers left the listener turns inactive.
    listener->removeObserver(two);
    EXPECT_EQ(listener->_observerCount(), 0u);
    EXPECT_FALSE(listener->active());
}

TEST_F(WorldClockRecordsTest, ThePlatformsAnnouncementReloadsTheList) {
    store({"Europe/London"});
    auto manager = TWCCityListManager::sharedInstance();
    auto client = std::make_shared<RecordingClient>();
    manager->addClient(client);
    store({"Europe/London", "Asia/Tokyo"});  // posts the notification
    // Nothing here calls reloadCities(). The main run loop is turned in 10 ms steps until the
    // posted notice has been delivered and the second city is in the list.
    ASSERT_TRUE(corvel::testing::waitUntil([&] {
        platform::dispatch::RunLoop::main().runFor(10ms);
        return manager->cities().size() == 2;
    }));
    EXPECT_EQ(client->reloads.back(), (Heard{true, false}));
}

TEST_F(WorldClockRecordsTest, PerformanceTestRecordOnlyUnderTheHarnessInTheAppsFolder) {
    const std::string path = TWCPerformanceTestPlistPath();
    // rfind with position 0 can match only at the start, so this checks that the path begins with
    // the temporary root.
    EXPECT_EQ(path.rfind(root_.path(), 0), 0u) << path;
    setenv("CORVEL_UI_TEST_HOOKS", "0", 1);
    TWCRecordPerformanceTestEntry("cityAdded", "");
    EXPECT_FALSE(std::ifstream(path).good());

    setenv("CORVEL_UI_TEST_HOOKS", "1", 1);
    TWCRecordPerformanceTestEntry("cityAdded", "");
    // The third state to cover is an entry that refers to an earlier one: its second argument is
    // stored as deltaKey. Both entries end up under the one "cityAddTest" dictionary.
    TWCRecordPerformanceTestEntry("cityDisplayed", "cityAdded");
    Value plist = TWCReadPerformanceTestPlist(path);
    const Value *test = plist.get("cityAddTest");
    ASSERT_TRUE(test);
    EXPECT_TRUE(test->get("cityAdded") && test->get("cityAdded")->get("timestamp"));
    EXPECT_EQ(test->get("cityDisplayed")->get("deltaKey")->stringValue(), "cityAdded");
    // utc() counts from the start of 2001 and the stored timestamp from 1970; 978307200 is the
    // number of seconds between the two.
    EXPECT_NEAR(test->get("cityDisplayed")->get("timestamp")->realValue(), utc(2026, 6, 1, 16, 0) + 978307200.0, 1);

    // A link in its place is not read through.
    const std::string secret = root_.path() + "/secret.plist";
    // The valid file is moved aside and linked back under its old name. Its content would still
    // parse, so an empty result can only come from refusing the link.
    std::rename(path.c_str(), secret.c_str());
    ASSERT_EQ(symlink(secret.c_str(), path.c_str()), 0);
    EXPECT_TRUE(TWCReadPerformanceTestPlist(path).asDictionary()->empty());
    // Nor a file past the bound.
    std::remove(path.c_str());
    // One byte over the limit. The stream is a temporary and closes at the end of the statement,
    // so the file is complete before it is read.
    std::ofstream(path) << std::string(kTWCPerformanceTestPlistMaxSize + 1, ' ');
    EXPECT_TRUE(TWCReadPerformanceTestPlist(path).asDictionary()->empty());
    setenv("CORVEL_UI_TEST_HOOKS", "0", 1);
}

}  // namespace
