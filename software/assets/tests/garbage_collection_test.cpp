/*
 * Checks how installed assets are ranked for deletion, how much space that ranking would free, and
 * which assets a collection then removes. The tests seed the fixture's repository with entries
 * dated a chosen number of days back, then call the collector, which reaches the same repository
 * through a global set in SetUp. Outcomes are mostly read back from the installed list, since an
 * entry held by a test does not follow later changes. Ordinary entries are 1000 bytes, so a total
 * tells how many were counted.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "platform/prefs/prefs.h"
#include "software/assets/daemon.h"
#include "software/assets/garbage_collection.h"
#include "software/assets/tests/assets_fixture.h"

namespace software {
namespace {

using corvel::testing::waitUntil;
using platform::Value;
using testing::AssetsTest;
using testing::dict;

const std::string kType = "com.ovrin.FetchAsset.Collected";
constexpr double kDay = 86400;

Value ago(double days) { return Value(Value::Date{Value::Date::now().secondsSinceReference - days * kDay}); }

// Gives the id of a process that has ended. The wait matters: until it is reaped, the child stays
// a zombie whose id still exists, and a liveness probe by id could take it for running.
pid_t deadPid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

class GarbageCollectionTest : public AssetsTest {
  protected:
    void SetUp() override {
        AssetsTest::SetUp();
        ASSetGarbageCollectionRepository(repo_);
    }
    void TearDown() override {
        // Detached before the base fixture tears down, so the global does not outlast the test
        // with this repository in it.
        ASSetGarbageCollectionRepository(nullptr);
        AssetsTest::TearDown();
    }
    // An installed asset of this name, size and extra attributes.
    Value install(const std::string &name, Value::Dictionary extra, bool sized = true) {
        extra["Name"] = Value(name);
        extra["__DownloadState"] = Value("Downloaded");
        // A caller's own value wins, even one that is not a date.
        if (!extra.count("__InstallDate")) extra["__InstallDate"] = ago(100);
        // Overwrites any size in extra, so a test that supplies its own must pass sized as false.
        if (sized) extra["_UnarchivedSize"] = Value(int64_t(1000));
        Value e(std::move(extra));
        EXPECT_TRUE(repo_->writeAssetIntoInstalledAssetMetadataAssetType(e, kType));
        return e;
    }
    std::set<std::string> remaining() {
        std::set<std::string> names;
        auto list = repo_->installedAndDownloadingAssetsOfAssetType(kType);
        for (const auto &e : *list->asArray()) names.insert(e.get("Name")->stringValue());
        return names;
    }
    // Ranks the entry as passed, not as stored. The results used below are 0 for collectable now,
    // 1 for only under critical need, 2 for not at present, 3 for never and 4 for at once.
    int priority(const Value &entry) {
        return _ASAssetDeletionPriorityAtDate(FetchAssetCreateForType(Value(kType), entry), Value::Date::now());
    }
};

TEST_F(GarbageCollectionTest, PrioritiesFollowRequirementUseBehaviourAndLifetime) {
    const Value live(Value::Array{Value(int64_t(::getpid()))});
    // Behaviour 4 alone asks for immediate collection, yet a required asset still gives 3 and one
    // in use gives 2, so those checks come first. Behaviour 2 prolongs the stay: at 20 days it
    // gives 2 where the default gives 0. An unreadable install date gives 2, so an asset of
    // unknown age is kept.
    struct Case {
        const char *what;
        Value::Dictionary attributes;
        int expected;
    } cases[] = {
        {"required by the OS", {{"__RequiredByOS", Value(true)}, {"__GarbageCollectionBehavior", Value(4)}}, 3},
        {"required by an internal OS", {{"__RequiredOnlyByInternalOS", Value(1)}}, 3},
        {"never collected", {{"__AssetDefaultGarbageCollectionBehavior", Value("NeverCollected")}}, 3},
        {"in use by a live process", {{"__AccessingClients", live}, {"__GarbageCollectionBehavior", Value(4)}}, 2},
        {"collect immediately", {{"__AssetDefaultGarbageCollectionBehavior", Value("CollectImmediately")}, {"__InstallDate", ago(0)}}, 4},
        {"default, 20 days", {{"__LastAccessDate", ago(20)}}, 0},
        {"default, 10 days", {{"__LastAccessDate", ago(10)}}, 2},
        {"precious, 20 days", {{"__LastAccessDate", ago(20)}, {"__GarbageCollectionBehavior", Value(2)}}, 2},
        {"precious, 40 days", {{"__LastAccessDate", ago(40)}, {"__GarbageCollectionBehavior", Value(2)}}, 1},
        {"minimum lifetime 30, 20 days", {{"__LastAccessDate", ago(20)}, {"__MinimumLifetime", Value(30)}}, 2},
        {"no date", {{"__InstallDate", Value("yesterday")}}, 2},
    };
    int i = 0;
    for (const auto &c : cases) EXPECT_EQ(priority(install("p" + std::to_string(i++), c.attributes)), c.expected) << c.what;
}

// Four of the five assets have a size. Only default counts at first, giving 1000; critical need
// adds precious, giving 2000. Moving the clock 14 days on makes young 15 days old, which is past
// the default lifetime, while precious still needs the critical case.
TEST_F(GarbageCollectionTest, TheSpaceReportCountsEachClass) {
    install("required", {{"__RequiredByOS", Value(true)}});
    install("precious", {{"__LastAccessDate", ago(40)}, {"__GarbageCollectionBehavior", Value(2)}});
    install("default", {{"__LastAccessDate", ago(20)}});
    install("young", {{"__LastAccessDate", ago(1)}});
    install("unsized", {{"__LastAccessDate", ago(20)}}, false);
    Error e;
    EXPECT_EQ(ASHandleComputeReclaimableSpace(false, &e, 0), 1000u);
    EXPECT_EQ(ASHandleComputeReclaimableSpace(true, &e, 0), 2000u);
    // Ten days on, the young one's lifetime is over too.
    EXPECT_EQ(ASHandleComputeReclaimableSpace(false, &e, 14 * kDay), 2000u);
    const Value normal = ASHandleComputeReclaimableSpaceReturningInfo(false, &e, 0);
    EXPECT_EQ(normal.get("nowCollectable")->uintValue(), 1000u);
    // Young and precious together. The critical report below moves the 1000 bytes of precious to
    // criticalOnlyCollectable.
    EXPECT_EQ(normal.get("notCollectable")->uintValue(), 2000u);
    EXPECT_EQ(normal.get("criticalOnlyCollectable")->uintValue(), 0u);
    EXPECT_EQ(normal.get("neverCollectable")->uintValue(), 1000u);
    EXPECT_EQ(normal.get("totalSpaceUsed")->uintValue(), 4000u);
    EXPECT_TRUE(normal.get("result")->boolValue());
    const Value critical = ASHandleComputeReclaimableSpaceReturningInfo(true, &e, 0);
    EXPECT_EQ(critical.get("criticalOnlyCollectable")->uintValue(), 1000u);
    EXPECT_EQ(critical.get("notCollectable")->uintValue(), 1000u);
}

TEST_F(GarbageCollectionTest, ASizeNoByteCountCanHoldIsUnknown) {
    // The catalog's figure, out of any byte count's range: such an asset is
    // as one without a size, not one of a made-up count.
    install("default", {{"__LastAccessDate", ago(20)}});
    // Converting any of these to an integer is undefined in C++. NaN also compares false with
    // every bound, so a plain range check can miss it.
    for (double size : {1e300, -1e300, std::nan("")})
        install("huge" + std::to_string(size), {{"__LastAccessDate", ago(20)}, {"_UnarchivedSize", Value(size)}}, false);
    Error e;
    EXPECT_EQ(ASHandleComputeReclaimableSpace(false, &e, 0), 1000u);
    EXPECT_EQ(ASHandleCollectGarbage(false, 1 << 30, &e, 0), 1000u);
    EXPECT_EQ(remaining().size(), 3u);
}

TEST_F(GarbageCollectionTest, SizesPastTheSignedRangeAddUpToItsEndNotAroundIt) {
    // Each a byte count, together past what the totals are answered in.
    const Value big(uint64_t{10'000'000'000'000'000'000u});
    install("big", {{"__LastAccessDate", ago(365)}, {"_UnarchivedSize", big}}, false);
    install("bigger", {{"__LastAccessDate", ago(300)}, {"_UnarchivedSize", Value(1.5e19)}}, false);
    install("small", {{"__LastAccessDate", ago(20)}});
    // The true sum is about 2.5e19. Wrapped at 64 bits it would read about 6.55e18, plausible but
    // false; clamped it is 9223372036854775807.
    constexpr uint64_t kMost = std::numeric_limits<int64_t>::max();
    Error e;
    EXPECT_EQ(ASHandleComputeReclaimableSpace(false, &e, 0), kMost);
    const Value report = ASHandleComputeReclaimableSpaceReturningInfo(false, &e, 0);
    for (const char *key : {"nowCollectable", "totalSpaceUsed"}) EXPECT_EQ(report.get(key)->uintValue(), kMost) << key;
    // The daemon's own answer is a count, not the failure a negative one means.
    EXPECT_EQ(_ASDaemonSeams().computeReclaimableSpace(false, 0, &e), int64_t(kMost));
    // The oldest alone covers what is asked: the others stay.
    EXPECT_EQ(ASHandleCollectGarbage(false, 1 << 30, &e, 0), kMost);
    // big was last used 365 days ago and bigger 300, so big goes first and alone exceeds the
    // 1073741824 bytes asked.
    EXPECT_EQ(remaining(), (std::set<std::string>{"bigger", "small"}));
}

TEST_F(GarbageCollectionTest, CollectionTakesImmediateAssetsThenTheLeastRecentlyUsed) {
    install("now1", {{"__AssetDefaultGarbageCollectionBehavior", Value("CollectImmediately")}});
    install("now2", {{"__GarbageCollectionBehavior", Value(4)}});
    install("yesterday", {{"__LastAccessDate", ago(15)}});
    install("year", {{"__LastAccessDate", ago(365)}});
    // Has only the default install date of 100 days ago, yet goes before the asset last used a
    // year ago: no access at all ranks as least recent.
    install("never", {});
    install("unsized", {{"__LastAccessDate", ago(365)}}, false);
    install("kept", {{"__LastAccessDate", ago(1)}});
    Error e;
    // One byte asked: every immediate asset goes, though one would do.
    EXPECT_EQ(ASHandleCollectGarbage(false, 1, &e, 0), 2000u);
    EXPECT_EQ(remaining(), (std::set<std::string>{"yesterday", "year", "never", "unsized", "kept"}));
    // Then one at a time: never accessed, a year ago, yesterday.
    EXPECT_EQ(ASHandleCollectGarbage(false, 1, &e, 0), 1000u);
    EXPECT_EQ(remaining(), (std::set<std::string>{"yesterday", "year", "unsized", "kept"}));
    EXPECT_EQ(ASHandleCollectGarbage(false, 1, &e, 0), 1000u);
    EXPECT_EQ(remaining(), (std::set<std::string>{"yesterday", "unsized", "kept"}));
    EXPECT_EQ(ASHandleCollectGarbage(false, 1 << 30, &e, 0), 1000u);
    // Without a size an asset is never collected.
    EXPECT_EQ(remaining(), (std::set<std::string>{"unsized", "kept"}));
}

TEST_F(GarbageCollectionTest, DeadClientsCountOnceAndTheCheckRunsEveryTwelveHours) {
    const pid_t dead = deadPid();
    const Value entry = install("used", {{"__AccessingClients", Value(Value::Array{Value(int64_t(dead))})},
                                         {"__LastAccessDate", ago(20)}});
    EXPECT_EQ(priority(entry), 2);  // the list as read still names it
    // The dead client is cleared from the repository some time after the ranking, hence the wait.
    // The attribute stays, as an empty array.
    ASSERT_TRUE(waitUntil([&] {
        auto list = repo_->installedAndDownloadingAssetsOfAssetType(kType);
        const Value *c = list->at(0)->get("__AccessingClients");
        return c && c->isArray() && c->asArray()->empty();
    }));
    auto list = repo_->installedAndDownloadingAssetsOfAssetType(kType);
    EXPECT_FALSE(_ASCheckAccessingClients(FetchAssetCreateForType(Value(kType), *list->at(0))));

    // A string does not stop the check; a recent date does.
    ASSERT_TRUE(_ASSetPreferenceValue("LastDanglingReferenceCheck", Value("soon")));
    // The unreadable stamp is replaced by a date. The next run finds that date recent and leaves
    // it as it is.
    ASRemoveDanglingAccess();
    const Value stamped = _ASCopyPreferenceValue("LastDanglingReferenceCheck");
    ASSERT_TRUE(stamped.asDate());
    ASRemoveDanglingAccess();
    EXPECT_EQ(_ASCopyPreferenceValue("LastDanglingReferenceCheck"), stamped);
}

// old, idle for 20 days, is collectable and goes at once. busy, used a day ago, is not, so it
// stays and is marked for the next collection.
TEST_F(GarbageCollectionTest, AnObsoleteAssetGoesNowOrIsMarkedToGoFirst) {
    const Value old = install("old", {{"__LastAccessDate", ago(20)}});
    const Value busy = install("busy", {{"__LastAccessDate", ago(1)}});
    ASMarkAssetObsolete(kType, old);
    ASMarkAssetObsolete(kType, busy);
    EXPECT_EQ(remaining(), (std::set<std::string>{"busy"}));
    auto list = repo_->installedAndDownloadingAssetsOfAssetType(kType);
    EXPECT_EQ(list->at(0)->get("__AssetDefaultGarbageCollectionBehavior")->stringValue(), "CollectImmediately");
}

}  // namespace
}  // namespace software
