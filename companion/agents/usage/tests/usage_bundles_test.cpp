// The usage bundles as the device settings service loads them: installed
// under a test root's /System/Library/UsageBundles, loaded once by the test
// loader, asked for their usage over stores made in each test's own root.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "companion/agents/usage/tus_wait.h"
#include "companion/agents/usage/tus_walk.h"
#include "platform/dispatch/clock.h"
#include "platform/health/directory_size.h"
#include "platform/log/log.h"
#include "platform/notify/center.h"
#include "platform/notify/named.h"
#include "platform/storedemo/store_demo.h"
#include "platform/softwareupdate/su_manager.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"
#include "tests/support/usage_bundle_loader.h"

namespace companion {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Value;
using corvel::testing::TempRoot;
using corvel::testing::UsageBundleLoader;

// Shares one loaded set of bundles between tests and gives each test its own root for its stores.
// file puts data at device paths, usage asks a bundle by identifier and returns its categories as
// a map, so a test is a few writes followed by a look at the totals.
class UsageBundlesTest : public ::testing::Test {
  protected:
    // The bundles are installed and loaded once per process; their folder
    // stays until it ends, as their strings are read from it.
    static void SetUpTestSuite() {
        static TempRoot installRoot;
        static UsageBundleLoader shared;
        // The derived fixture's suite runs this set-up again; the statics and this check keep the
        // bundles from being copied and loaded twice.
        if (loader) return;
        const fs::path target = installRoot.resolve("/System/Library/UsageBundles");
        fs::create_directories(target);
        for (const char *name : {"InboxStorageReport", "PeopleStorageReport", "AgendaStorageReport",
                                 "CallsStorageReport", "TicketsStorageReport", "ChatStorageReport",
                                 "VitalsStorageReport", "OsRefreshStorageReport"})
            fs::copy(fs::path(BUNDLES_DIR) / (std::string(name) + ".bundle"), target / (std::string(name) + ".bundle"),
                     fs::copy_options::recursive);
        // Loaded only after all eight copies are in place; loader is set last, so it stays null
        // until the bundles are there.
        shared.load();
        loader = &shared;
    }

    // A file of n bytes at the device path (folders made on the way).
    void file(const std::string &devicePath, size_t n) {
        const fs::path p = root.resolve(devicePath);
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << std::string(n, 'x');
    }
    // A bundle that reports nothing fails the test but still gives an empty map. As operator[] on
    // the map yields 0 for an absent category, an expected 0 does not tell "reported as 0" from
    // "not reported".
    std::map<std::string, uint64_t> usage(const std::string &identifier) {
        auto u = loader->usageOf(identifier);
        EXPECT_TRUE(u) << identifier;
        std::map<std::string, uint64_t> out;
        if (u)
            for (const auto &[name, bytes] : u->categories) out[name] = bytes;
        return out;
    }

    static inline UsageBundleLoader *loader = nullptr;
    TempRoot root;  // the stores of this test
};

TEST_F(UsageBundlesTest, EveryBundleLoadsWithItsIdentifierAndName) {
    // Keyed by identifier, so load order does not matter. The software update usage,
    // com.ovrin.TikoSettings, is not expected here, as this test's root holds no manager record.
    std::map<std::string, std::string> names;
    for (const auto &u : loader->usages()) names[u.bundleIdentifier] = u.name;
    EXPECT_EQ(names, (std::map<std::string, std::string>{{"com.ovrin.TikoMail", "com.ovrin.TikoMail"},
                                                         {"com.ovrin.PeopleApp", "Contacts"},
                                                         {"com.ovrin.TikoCalendar", "Calendar"},
                                                         {"com.ovrin.CallsApp", "Voicemail"},
                                                         {"com.ovrin.TicketFolderApp", "com.ovrin.TicketFolderApp"},
                                                         {"com.ovrin.ChatApp", "com.ovrin.ChatApp"},
                                                         {"com.ovrin.FitRingsApp", "com.ovrin.FitRingsApp"}}));
    auto purge = loader->purge("com.ovrin.CallsApp");
    EXPECT_TRUE(purge.found);
    EXPECT_FALSE(purge.purgeable);
}

TEST_F(UsageBundlesTest, VoicemailCountsFromTwoItems) {
    // A single file of 10 bytes still reports 0; the second lifts the total to 10 + 20 = 30, so
    // the first is counted from then on too.
    EXPECT_EQ(usage("com.ovrin.CallsApp")["Voicemail"], 0u);  // no store
    file("/var/mobile/Library/Voicemail/1.amr", 10);
    EXPECT_EQ(usage("com.ovrin.CallsApp")["Voicemail"], 0u);  // one file
    file("/var/mobile/Library/Voicemail/2.amr", 20);
    EXPECT_EQ(usage("com.ovrin.CallsApp")["Voicemail"], 30u);
}

TEST_F(UsageBundlesTest, MessagesAreRoundedUpToWholeMebibytes) {
    // One byte past a mebibyte is reported as two: 1048577 becomes 2097152, while an exact 1048576
    // stays.
    const std::pair<size_t, uint64_t> cases[] = {{0, 0}, {1048576, 1048576}, {1048577, 2097152}};
    for (auto [bytes, reported] : cases) {
        // A root per case, so the sms.db of the case before does not add to this one; for 0 bytes
        // the folder exists but is empty.
        TempRoot fresh;
        fs::create_directories(fresh.resolve("/var/mobile/Library/SMS"));
        if (bytes) {
            std::ofstream(fresh.resolve("/var/mobile/Library/SMS/sms.db"), std::ios::binary) << std::string(bytes, 'm');
        }
        EXPECT_EQ(usage("com.ovrin.ChatApp")["Messages (Saved)"], reported) << bytes;
    }
}

TEST_F(UsageBundlesTest, ContactsCountTheirStoreOnlyWhenItIsAFolderAndTheirCachesAsEntries) {
    file("/var/mobile/Library/AddressBook", 500);  // a file where the folder should be
    file("/var/mobile/Library/TwinsyncCaches/com.ovrin.private.fusel.addressbooksync.low", 7);
    auto u = usage("com.ovrin.PeopleApp");
    // The 500 bytes of the plain file are not counted, while the cache entry is measured on its
    // own and gives its 7.
    EXPECT_EQ(u["Contacts & Images"], 0u);
    EXPECT_EQ(u["Twinsync"], 7u);
    fs::remove(root.resolve("/var/mobile/Library/AddressBook"));
    file("/var/mobile/Library/AddressBook/AddressBook.sqlitedb", 100);
    file("/var/mobile/Library/AddressBook/Images/1.jpg", 50);
    EXPECT_EQ(usage("com.ovrin.PeopleApp")["Contacts & Images"], 150u);
}

TEST_F(UsageBundlesTest, WalksFollowNoLinksAndPassesCountRegularFilesOnly) {
    file("/var/mobile/Library/Passes/a.pkpass/pass.json", 40);
    file("/var/mobile/Library/Passes/b.pkpass/logo.png", 2);
    // A loop and a link out of the store: neither is entered nor counted.
    ASSERT_EQ(::symlink("..", root.resolve("/var/mobile/Library/Passes/a.pkpass/loop").c_str()), 0);
    file("/var/mobile/Library/Elsewhere/big", 100000);
    ASSERT_EQ(::symlink(root.resolve("/var/mobile/Library/Elsewhere").c_str(),
                        root.resolve("/var/mobile/Library/Passes/out").c_str()),
              0);
    // 40 + 2: the 100000 bytes behind the link and the links' own sizes stay out.
    EXPECT_EQ(usage("com.ovrin.TicketFolderApp")["Stubfold"], 42u);
    ASSERT_EQ(::symlink("..", root.resolve("/var/mobile/Library/Passes/a.pkpass/loop2").c_str()), 0);
    // Written under /private/var while the link below is made under /var: both have to resolve to
    // one folder, or symlink finds no parent folder and the assertion fails.
    file("/private/var/mobile/Library/TikoMailKit/Mailboxes/INBOX/1.emlx", 300);
    // The link leads from Mailboxes up to Library, so a walk that entered it would come round to
    // the mail store again.
    ASSERT_EQ(::symlink("../..", root.resolve("/var/mobile/Library/TikoMailKit/Mailboxes/up").c_str()), 0);
    EXPECT_EQ(usage("com.ovrin.TikoMail")["Mail"], 300u);
}

TEST_F(UsageBundlesTest, TheMailDeviceTellsTheProcessOfLockAndStoreDemoChanges) {
    ASSERT_TRUE(loader->usageOf("com.ovrin.TikoMail"));  // the mail device exists from here on
    struct Seen {
        std::mutex mutex;
        std::vector<std::string> names;
    };
    // Shared with the observer's closure, so a notification delivered late still finds the list
    // and its mutex alive.
    auto seen = std::make_shared<Seen>();
    auto &center = platform::notify::Center::defaultCenter();
    // Registered without a name, so the prefix test is what keeps the list to the mail device's
    // notifications.
    const auto token = center.addObserver(std::nullopt, nullptr, nullptr, [seen](const platform::notify::Notification &n) {
        if (n.name.rfind("TTMKDevice", 0) != 0) return;
        std::lock_guard lock(seen->mutex);
        seen->names.push_back(n.name);
    });
    auto has = [seen](const std::string &name) {
        std::lock_guard lock(seen->mutex);
        return std::find(seen->names.begin(), seen->names.end(), name) != seen->names.end();
    };
    // Each named notification posted here has to come out of the default center under the device's
    // own name; the test waits for it, since delivery may come on another thread.
    platform::notify::post("com.ovrin.mobile.protclassd.lock_status");
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return has("TTMKDeviceLockStatusChangedNotification"); }));
    platform::notify::post(platform::storedemo::kStoreDemoMovieDidStartNotification);
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return has("TTMKDeviceStoreDemoVideoDidStartNotification"); }));
    platform::notify::post(platform::storedemo::kStoreDemoMovieDidStopNotification);
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return has("TTMKDeviceStoreDemoVideoDidStopNotification"); }));
    center.removeObserver(token);
}

TEST_F(UsageBundlesTest, CalendarReportsItsStoreUnderItsDisplayNameAndItsCaches) {
    file("/var/mobile/Library/Calendar/Calendar.sqlitedb", 64);
    file("/var/mobile/Library/TwinsyncCaches/com.ovrin.private.fusel.calendarsync.low", 3);
    file("/var/mobile/Library/TwinsyncCaches/com.ovrin.private.fusel.calendarsync.high", 4);
    auto u = usage("com.ovrin.TikoCalendar");
    EXPECT_EQ(u["Calendar"], 64u);
    // The low and high caches are added together: 3 + 4.
    EXPECT_EQ(u["Twinsync"], 7u);
}

// Runs fn on its own thread while the test clock moves the given time, once
// fn waits on a deadline.
template <class F>
void whileTimePasses(std::chrono::seconds passing, F fn) {
    // Installed before the thread starts, so the time-outs fn sets are on the test clock.
    auto clock = platform::dispatch::TestClock::install();
    // Deadlines left from before are not fn's; the wait below is for two more, the bounded wait's
    // time-out and the delayed answer. If the clock moved earlier, a deadline could be set from
    // the moved time and join might never return.
    const size_t before = clock->pendingDeadlines();
    std::thread t(fn);
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return clock->pendingDeadlines() >= before + 2; }, 10s));
    clock->advance(passing);
    // fn must be done before the clock moves on, so its outcome rests on the first advance alone.
    t.join();
    clock->advance(60s);  // what answers late, answers now, and is dropped
}

TEST_F(UsageBundlesTest, HealthReportsItsDirectoryAndNothingWhenItAnswersTooLate) {
    file("/var/mobile/Library/Health/healthdb.sqlite3", 4096);
    file("/var/mobile/Library/Health/healthdb.sqlite3-wal", 100);
    EXPECT_EQ(usage("com.ovrin.FitRingsApp")["Fitness"], 4196u);

    platform::log::MemorySink sink;
    // The answer is due at 15 s and the clock moves 10 s, so the time-out comes first; the answer
    // arrives within the 60 s added afterwards.
    platform::health::setDirectorySizeAnswerDelay(15s);
    std::map<std::string, uint64_t> late;
    whileTimePasses(10s, [&] { late = usage("com.ovrin.FitRingsApp"); });
    // Set back, or the requests of later tests would wait for it too.
    platform::health::setDirectorySizeAnswerDelay(0s);
    EXPECT_EQ(late["Fitness"], 0u);
    EXPECT_TRUE(sink.contains("Failed to get Health directory size: timed out"));
}

// Puts the update manager's state into a record file under the test's root and reads it back after
// a purge, so the tests see what the bundle did to it.
class SoftwareUpdateBundleTest : public UsageBundlesTest {
  protected:
    // An ASSERT in a helper leaves only the helper: after a failed write the test itself goes on.
    void manager(int64_t state, const std::string &marketing, const std::string &product, int64_t size,
                 double delay = 0) {
        Value d = Value::dictionary();
        d.set("marketingVersion", marketing);
        d.set("productVersion", product);
        d.set("preparationSize", size);
        Value r = Value::dictionary();
        r.set("state", state);
        r.set("descriptor", d);
        if (delay > 0) r.set("answerDelay", delay);
        const std::string path = root.resolve(platform::softwareupdate::kManagerRecordPath);
        fs::create_directories(fs::path(path).parent_path());
        ASSERT_TRUE(platform::plist::writeFileAtomically(path, r, platform::plist::Format::Xml));
    }
    Value record() {
        auto v = platform::plist::readFile(root.resolve(platform::softwareupdate::kManagerRecordPath));
        return v ? *v : Value();
    }
};

TEST_F(SoftwareUpdateBundleTest, APendingUpdateIsReportedUnderItsVersionAndPurged) {
    manager(2, "9.1", "21A100", 734003200);
    auto u = loader->usageOf("com.ovrin.TikoSettings");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->name, "Software Update");
    EXPECT_TRUE(u->purgeable);
    EXPECT_EQ(u->categories, (std::vector<std::pair<std::string, uint64_t>>{{"Corvel 9.1", 734003200}}));
    // With an empty marketing version the product version takes its place in the name.
    manager(7, "", "21A100", 5);
    EXPECT_EQ(loader->usageOf("com.ovrin.TikoSettings")->categories,
              (std::vector<std::pair<std::string, uint64_t>>{{"Corvel 21A100", 5}}));
    auto purged = loader->purge("com.ovrin.TikoSettings");
    EXPECT_TRUE(purged.found && purged.purgeable && purged.implementsPurge);
    EXPECT_FALSE(purged.error);
    EXPECT_EQ(record().get("state")->intValue(), 0);
    EXPECT_FALSE(record().contains("descriptor"));
}

TEST_F(SoftwareUpdateBundleTest, AnUpdateQueuedForDownloadIsNeitherReportedNorPurged) {
    manager(3, "9.1", "21A100", 100);
    EXPECT_FALSE(loader->usageOf("com.ovrin.TikoSettings").has_value());
    // Purging here succeeds without doing anything: no error, and the descriptor is still there.
    EXPECT_FALSE(loader->purge("com.ovrin.TikoSettings").error);
    EXPECT_TRUE(record().contains("descriptor"));
}

TEST_F(SoftwareUpdateBundleTest, AManagerThatDoesNotAnswerInTenSecondsGivesNothingAndFailsThePurge) {
    // The answer takes 30 s against a wait of 10 s. Both calls run into the time-out, and the 60 s
    // at the end of the first let its late answer pass before the second starts.
    manager(2, "9.1", "21A100", 100, 30);
    std::optional<UsageBundleLoader::Usage> usage;
    whileTimePasses(10s, [&] { usage = loader->usageOf("com.ovrin.TikoSettings"); });
    EXPECT_FALSE(usage.has_value());
    UsageBundleLoader::PurgeOutcome purge;
    whileTimePasses(10s, [&] { purge = loader->purge("com.ovrin.TikoSettings"); });
    EXPECT_TRUE(purge.error.has_value());
    EXPECT_TRUE(record().contains("descriptor"));
}

TEST(TUSWaitTest, TheVersionFormatTakesOneTextOrGivesTheVersionAlone) {
    // In "trailing %" nothing follows the sign, and "%@ %@" would take two texts; neither fits, so
    // the bare version comes back.
    const std::pair<const char *, const char *> cases[] = {
        {"Corvel %@", "Corvel 9.1"}, {"%@ (100%%)", "9.1 (100%)"}, {"%@ %@", "9.1"}, {"Corvel %s", "9.1"},
        {"Corvel %d%@", "9.1"},      {"Corvel", "9.1"},           {"", "9.1"},      {"trailing %", "9.1"},
    };
    for (auto [format, out] : cases) EXPECT_EQ(TUSFormatVersion(format, "9.1"), out) << format;
}

TEST(TUSWalkTest, RoundingToMebibytes) {
    EXPECT_EQ(TUSRoundUpToMebibytes(0), 0u);
    EXPECT_EQ(TUSRoundUpToMebibytes(1), 1048576u);
    EXPECT_EQ(TUSRoundUpToMebibytes(3145728), 3145728u);
    EXPECT_EQ(TUSRoundUpToMebibytes(3145729), 4194304u);
    // The last whole mebibyte of the range stays; past it the count is held
    // at the end instead of wrapping to nothing.
    constexpr uint64_t kLastWhole = UINT64_MAX - 1048575;
    EXPECT_EQ(TUSRoundUpToMebibytes(kLastWhole), kLastWhole);
    EXPECT_EQ(TUSRoundUpToMebibytes(kLastWhole - 1), kLastWhole);
    EXPECT_EQ(TUSRoundUpToMebibytes(kLastWhole + 1), UINT64_MAX);
    EXPECT_EQ(TUSRoundUpToMebibytes(UINT64_MAX), UINT64_MAX);
}

// Files may claim sizes whose sum passes 64 bits (sparse files of the largest
// size a memory file system allows): the sums are held at the largest count.
TEST(TUSWalkTest, SumsPastTheLargestCountAreHeldThere) {
    // Many disk file systems refuse a file of INT64_MAX bytes, so the test runs on the memory one
    // or not at all.
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no memory file system to hold files of that size";
    const char *oldTmp = getenv("TMPDIR");
    // Copied, since setenv may invalidate the text getenv returned.
    const std::optional<std::string> saved = oldTmp ? std::optional<std::string>(oldTmp) : std::nullopt;
    setenv("TMPDIR", "/dev/shm", 1);
    TempRoot root;
    // TMPDIR matters only while root is made; it is put back before anything below can skip the
    // test.
    if (saved) setenv("TMPDIR", saved->c_str(), 1);
    else unsetenv("TMPDIR");
    const fs::path store = root.resolve("/var/mobile/Library/SMS");
    fs::create_directories(store / "sub");
    for (const char *name : {"a", "sub/b"}) {
        std::ofstream(store / name).close();
        if (::truncate((store / name).c_str(), INT64_MAX) != 0) GTEST_SKIP() << "files cannot be that large here";
    }
    // Two files of INT64_MAX add up to UINT64_MAX - 1, which still fits; these 3 bytes take the
    // sum past the end.
    std::ofstream(store / "c", std::ios::binary) << "xyz";
    EXPECT_EQ(TUSSumFileSizes("/var/mobile/Library/SMS/").bytes, UINT64_MAX);
    EXPECT_EQ(TUSSumNonDirectorySizes("/var/mobile/Library/SMS/").bytes, UINT64_MAX);
}

}  // namespace
}  // namespace companion
