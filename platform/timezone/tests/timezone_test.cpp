#include "platform/timezone/timezone.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using namespace platform;
namespace tz = platform::timezone;

TEST(TimeZoneTest, OnlyZoneFilesOfTheDatabaseAreNames) {
    struct Case {
        const char *name;
        bool known;
    } cases[] = {
        {"Europe/Paris", true},
        {"UTC", true},
        {"America/Argentina/Buenos_Aires", true},
        {"Etc/GMT+5", true},
        {"", false},
        {"/etc/passwd", false},
        {"../../../etc/passwd", false},
        {"Europe/../Europe/Paris", false},
        {"./UTC", false},
        {"Europe//Paris", false},
        {"Europe/Paris/", false},
        {"Europe/Nowhere", false},
        {"Europe", false},        // a folder
        {"zone1970.tab", false},  // a file of the database that is no zone
        {"Europe/Paris\n", false},
        {"Europe/Paris x", false},
        {"posix/Europe/Paris", true},
        {"right/Europe/Paris", false},  // leap seconds counted: local time off
        {"right/UTC", false},
    };
    for (const auto &c : cases) EXPECT_EQ(tz::isKnownZoneName(c.name), c.known) << "'" << c.name << "'";
}

TEST(TimeZoneTest, OffsetsFollowTheZoneAndItsDaylightSaving) {
    // 2024-01-15 and 2024-07-15, 12:00 UTC, in seconds since 2001.
    const double january = 1705320000.0 - 978307200.0, july = 1721044800.0 - 978307200.0;
    auto paris = tz::offsetAt("Europe/Paris", january);
    ASSERT_TRUE(paris);
    EXPECT_EQ(paris->secondsFromGMT, 3600);
    EXPECT_FALSE(paris->daylightSaving);
    paris = tz::offsetAt("Europe/Paris", july);
    ASSERT_TRUE(paris);
    EXPECT_EQ(paris->secondsFromGMT, 7200);
    EXPECT_TRUE(paris->daylightSaving);
    EXPECT_EQ(tz::offsetAt("Asia/Kolkata", july)->secondsFromGMT, 19800);
    EXPECT_FALSE(tz::offsetAt("../UTC", july));
}

// The C library reads the same zone files; it is what the device's own
// local time follows. Zones whose rules changed lately are among them.
TEST(TimeZoneTest, OffsetsAreTheSystemDatabasesAsTheCLibraryReadsThem) {
    const char *zones[] = {
        "America/Mexico_City", "America/Merida", "America/Chihuahua", "America/Ojinaga", "America/Ciudad_Juarez",
        "America/Coyhaique", "America/Asuncion", "America/Nuuk", "America/Scoresbysund", "Africa/Cairo",
        "Antarctica/Casey", "Antarctica/Vostok", "Asia/Almaty", "Asia/Qostanay", "Pacific/Fiji", "Europe/Paris",
        "America/New_York", "America/Santiago", "Australia/Sydney", "Australia/Lord_Howe", "Pacific/Chatham",
        "Asia/Jerusalem", "Asia/Kolkata", "Asia/Tehran", "Europe/Dublin", "Africa/Casablanca", "Etc/GMT+5", "UTC",
    };
    // Dublin and Casablanca are marked in the database as saving backwards
    // in winter; their daylight saving is checked on its own below.
    auto backwards = [](std::string_view z) { return z == "Europe/Dublin" || z == "Africa/Casablanca"; };
    const char *old = getenv("TZ");
    const std::string saved = old ? old : "";
    for (const char *zone : zones) {
        if (!tz::isKnownZoneName(zone)) continue;  // older databases lack the newest zones
        setenv("TZ", (std::string(":") + tz::kZoneDatabaseFolder + "/" + zone).c_str(), 1);
        tzset();
        // The 15th of every month, 1970 to 2099, at 12:00 UTC.
        int wrong = 0;
        for (int year = 1970; year < 2100 && wrong < 3; ++year)
            for (int month = 0; month < 12; ++month) {
                struct tm utc {};
                utc.tm_year = year - 1900;
                utc.tm_mon = month;
                utc.tm_mday = 15;
                utc.tm_hour = 12;
                const time_t at = timegm(&utc);
                struct tm local {};
                localtime_r(&at, &local);
                const auto offset = tz::offsetAt(zone, double(at) - 978307200.0);
                ASSERT_TRUE(offset) << zone;
                const bool dstAgrees = backwards(zone) || offset->daylightSaving == (local.tm_isdst > 0);
                if (offset->secondsFromGMT != local.tm_gmtoff || !dstAgrees) {
                    ADD_FAILURE() << zone << " " << year << "-" << month + 1 << ": " << offset->secondsFromGMT
                                  << (offset->daylightSaving ? " saving" : "") << ", the C library "
                                  << local.tm_gmtoff << (local.tm_isdst > 0 ? " saving" : "");
                    ++wrong;
                }
            }
    }
    if (old) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
    // 2024-01-15 and 2024-07-15, 12:00 UTC: Dublin saves in summer, as its
    // people count it.
    const double january = 1705320000.0 - 978307200.0, july = 1721044800.0 - 978307200.0;
    EXPECT_FALSE(tz::offsetAt("Europe/Dublin", january)->daylightSaving);
    EXPECT_EQ(tz::offsetAt("Europe/Dublin", july)->secondsFromGMT, 3600);
    EXPECT_TRUE(tz::offsetAt("Europe/Dublin", july)->daylightSaving);
}

// Where the database marks a season as saving, the saving counts from the
// standard time it lies between; only a winter below the standard times on
// both sides of it is saving backwards, and only a stretch between two such
// winters is a summer.
TEST(TimeZoneTest, StandardTimeAndSavingAreSplitAsTheZonesCountThem) {
    struct Case {
        const char *zone;
        int64_t unixTime;  // the 15th, 12:00 UTC
        int32_t offset;
        bool saving;
    } cases[] = {
        {"Africa/Windhoek", 1815652800, 7200, false},   // 2027-07: standard all year since 2017
        {"Africa/Windhoek", 1800014400, 7200, false},   // 2027-01
        {"Africa/Windhoek", 1279195200, 3600, false},   // 2010-07: the winter of those years
        {"Africa/Windhoek", 1263556800, 7200, true},    // 2010-01: their summer
        {"Europe/Kiev", -1087646400, 10800, false},     // 1935-07: Moscow time, kept all year
        {"Europe/Kiev", -866721600, 7200, true},        // 1942-07: summer time of the standard time after it
        {"America/Iqaluit", -1245412800, 0, false},     // 1930-07: no time kept yet
        {"Europe/Prague", -729864000, 3600, false},     // 1946-11: standard time before a winter set back
        {"Europe/Dublin", 1815652800, 3600, true},      // 2027-07
        {"Africa/Casablanca", 1815652800, 3600, true},  // 2027-07
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.unixTime));
        const auto offset = tz::offsetAt(c.zone, double(c.unixTime) - 978307200.0);
        ASSERT_TRUE(offset);
        EXPECT_EQ(offset->secondsFromGMT, c.offset);
        EXPECT_EQ(offset->daylightSaving, c.saving);
        std::unique_ptr<icu::TimeZone> zone = tz::icuTimeZone(c.zone);
        ASSERT_TRUE(zone);
        UErrorCode status = U_ZERO_ERROR;
        int32_t raw = 0, dst = 0;
        zone->getOffset(double(c.unixTime) * 1000.0, false, raw, dst, status);
        EXPECT_TRUE(U_SUCCESS(status));
        EXPECT_EQ(raw + dst, c.offset * 1000);
        EXPECT_EQ(dst != 0, c.saving);
        EXPECT_EQ(dst, c.saving ? 3600 * 1000 : 0);
    }
}

// The saving's share of the offset, for those who must tell it apart from
// the standard time: half an hour at Lord Howe, two hours at Troll, none in
// a winter the database marks as saving backwards.
TEST(TimeZoneTest, TheSavingsShareOfTheOffsetIsItsOwn) {
    struct Case {
        const char *zone;
        int64_t unixTime;  // the 15th, 12:00 UTC
        int32_t saving;
    } cases[] = {
        {"Australia/Lord_Howe", 1800014400, 1800},  // 2027-01
        {"Australia/Lord_Howe", 1815652800, 0},     // 2027-07
        {"Antarctica/Troll", 1815652800, 7200},     // 2027-07
        {"Europe/Dublin", 1800014400, 0},           // 2027-01
        {"Europe/Dublin", 1815652800, 3600},        // 2027-07
        {"America/St_Johns", 1815652800, 3600},     // 2027-07
        {"Asia/Kathmandu", 1815652800, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.unixTime));
        const auto offset = tz::offsetAt(c.zone, double(c.unixTime) - 978307200.0);
        ASSERT_TRUE(offset);
        EXPECT_EQ(offset->savingSeconds, c.saving);
        EXPECT_EQ(offset->daylightSaving, c.saving != 0);
    }
}

TEST(TimeZoneTest, IcuZonesFollowTheDatabase) {
    // 2027-07-01 12:00 UTC: Mexico City keeps standard time all year now.
    const UDate july2027 = 1814529600000.0;
    std::unique_ptr<icu::TimeZone> mexico = tz::icuTimeZone("America/Mexico_City");
    ASSERT_TRUE(mexico);
    UErrorCode status = U_ZERO_ERROR;
    int32_t raw = 0, dst = 0;
    mexico->getOffset(july2027, false, raw, dst, status);
    EXPECT_EQ(raw + dst, -6 * 3600 * 1000);
    EXPECT_EQ(dst, 0);
    icu::UnicodeString id;
    EXPECT_EQ(mexico->getID(id), icu::UnicodeString("America/Mexico_City"));
    // From local time, as calendars ask: 02:30 on the morning Paris skips.
    std::unique_ptr<icu::TimeZone> paris = tz::icuTimeZone("Europe/Paris");
    ASSERT_TRUE(paris);
    paris->getOffset(1711848600000.0 /* 2024-03-31 01:30 UTC */, false, raw, dst, status);
    EXPECT_EQ(raw, 3600 * 1000);
    EXPECT_EQ(dst, 3600 * 1000);
    EXPECT_TRUE(U_SUCCESS(status));
    EXPECT_FALSE(tz::icuTimeZone("Nowhere/City"));
    EXPECT_FALSE(tz::icuTimeZone("../UTC"));
}

TEST(TimeZoneTest, TheLinkLivesUnderTheDataRootAndTheCLibraryReadsIt) {
    corvel::testing::TempRoot root;
    EXPECT_FALSE(tz::systemTimeZoneName());
    EXPECT_EQ(tz::readZoneLink(), "");

    ASSERT_EQ(tz::setSystemTimeZone("Asia/Kolkata"), 0);
    EXPECT_EQ(tz::systemTimeZoneName(), "Asia/Kolkata");
    EXPECT_EQ(tz::readZoneLink(), std::string(tz::kZoneDatabaseFolder) + "/Asia/Kolkata");
    struct stat st {};
    ASSERT_EQ(lstat(root.resolve(tz::kZoneLinkPath).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    // A name outside the database leaves the link as it was.
    EXPECT_EQ(tz::setSystemTimeZone("../../../../etc/passwd"), EINVAL);
    EXPECT_EQ(tz::setSystemTimeZone("Nowhere/City"), EINVAL);
    EXPECT_EQ(tz::systemTimeZoneName(), "Asia/Kolkata");

    const char *old = getenv("TZ");
    std::string saved = old ? old : "";
    tz::useSystemTimeZone();
    EXPECT_EQ(std::filesystem::path(getenv("TZ") + 1).lexically_normal(),
              std::filesystem::path(tz::tzEnvironmentValue().substr(1)).lexically_normal());
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    EXPECT_EQ(local.tm_gmtoff, 19800);
    ASSERT_EQ(tz::setSystemTimeZone("UTC"), 0);
    tz::useSystemTimeZone();
    localtime_r(&now, &local);
    EXPECT_EQ(local.tm_gmtoff, 0);
    if (old) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();

    // A link that points outside the database names no zone.
    std::filesystem::remove(root.resolve(tz::kZoneLinkPath));
    std::filesystem::create_symlink("/etc/hostname", root.resolve(tz::kZoneLinkPath));
    EXPECT_FALSE(tz::systemTimeZoneName());
}

// Taking the zone up again never leaves another thread's local time in
// some other zone meanwhile.
TEST(TimeZoneTest, TakingTheZoneUpAgainShowsNoOtherZoneMeanwhile) {
    corvel::testing::TempRoot root;
    ASSERT_EQ(tz::setSystemTimeZone("Asia/Kolkata"), 0);
    const char *old = getenv("TZ");
    const std::string saved = old ? old : "";
    tz::useSystemTimeZone();
    std::atomic<bool> done{false};
    std::atomic<long> otherOffset{19800};
    std::thread reader([&] {
        const time_t now = time(nullptr);
        while (!done) {
            struct tm local {};
            localtime_r(&now, &local);
            if (local.tm_gmtoff != 19800) otherOffset = local.tm_gmtoff;
        }
    });
    for (int i = 0; i < 5000 && otherOffset == 19800; ++i) tz::useSystemTimeZone();
    done = true;
    reader.join();
    EXPECT_EQ(otherOffset, 19800);
    if (old) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

// Reading the zone again follows a link changed under an unchanged "TZ",
// and leaves a "TZ" that is not the link as it is.
TEST(TimeZoneTest, ReadingTheZoneAgainFollowsTheLinkAndKeepsAnotherTZ) {
    corvel::testing::TempRoot root;
    const char *old = getenv("TZ");
    const std::string saved = old ? old : "";
    const auto offsetNow = [] {
        const time_t now = time(nullptr);
        struct tm local {};
        localtime_r(&now, &local);
        return local.tm_gmtoff;
    };
    ASSERT_EQ(tz::setSystemTimeZone("Asia/Kolkata"), 0);
    tz::useSystemTimeZone();
    ASSERT_EQ(offsetNow(), 19800);
    ASSERT_EQ(tz::setSystemTimeZone("Asia/Tokyo"), 0);
    tz::readTimeZoneAgain();
    EXPECT_EQ(offsetNow(), 32400);

    setenv("TZ", "XYZ3:30", 1);
    tz::readTimeZoneAgain();
    EXPECT_STREQ(getenv("TZ"), "XYZ3:30");
    EXPECT_EQ(offsetNow(), -12600);
    if (old) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

// A data root named relative to the working folder still gives the C
// library the link, not a name it looks up in its own zone folder.
TEST(TimeZoneTest, UnderARelativeDataRootTheCLibraryReadsTheLink) {
    corvel::testing::TempRoot root;
    // From the root's parent, the root is its bare name.
    const std::filesystem::path folder = std::filesystem::current_path();
    const std::filesystem::path given(root.path());
    std::filesystem::current_path(given.parent_path());
    setenv("CORVEL_ROOT", given.filename().c_str(), 1);
    const char *old = getenv("TZ");
    const std::string saved = old ? old : "";
    const int set = tz::setSystemTimeZone("Asia/Kolkata");
    tz::useSystemTimeZone();
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    std::filesystem::current_path(folder);
    if (old) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
    ASSERT_EQ(set, 0);
    EXPECT_EQ(local.tm_gmtoff, 19800);
}

// Threads that set the zone together each replace the link whole: every
// one succeeds, and the link names one of their zones.
TEST(TimeZoneTest, ThreadsSettingTheZoneTogetherEachSucceed) {
    corvel::testing::TempRoot root;
    const char *zones[] = {"Asia/Kolkata", "Europe/Paris", "America/New_York", "UTC"};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                if (tz::setSystemTimeZone(zones[(t + i) % 4]) != 0) ++failures;
        });
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    const auto name = tz::systemTimeZoneName();
    ASSERT_TRUE(name);
    EXPECT_NE(std::find(std::begin(zones), std::end(zones), *name), std::end(zones)) << *name;
    // No temporary link is left beside it.
    size_t entries = 0;
    for (const auto &entry : std::filesystem::directory_iterator(
             std::filesystem::path(root.resolve(tz::kZoneLinkPath)).parent_path())) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

}  // namespace
