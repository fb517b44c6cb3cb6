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
    EXPECT_EQ(std::string(getenv("TZ")), tz::tzEnvironmentValue());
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
