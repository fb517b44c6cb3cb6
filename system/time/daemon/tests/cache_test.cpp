// The daemon cache: written after state changes, loaded at start when it
// passes its checks, deleted when it does not, its stamp turned into a
// last-resort claim after an RTC reset, and its entries taken as outside
// input.

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "platform/value/plist.h"
#include "platform/paths/paths.h"
#include "system/time/common/time_utilities.h"
#include "system/time/daemon/tests/core_fixture.h"

namespace sys::testing {
namespace {

using platform::Value;
namespace fs = std::filesystem;

// Restarts the daemon core against a cache file that the tests first obtain from a real run and
// then alter, so each check is met by a file that is otherwise sound.
class CacheTest : public CoreFixture {
  protected:
    void SetUp() override {
        CoreFixture::SetUp();
        // Well past the RTC's first minutes, so a cache is not taken for
        // one written before an RTC reset.
        kernel->advance(5000);
    }
    std::string cachePath() {
        return platform::paths::resolve(kTMDaemonFolder) + "/com.ovrin.clocksyncd.plist";
    }
    // A cache as a previous run of the daemon on this host left it.
    Value writtenCache() {
        // The one command executed here is what later gives the cache a history of exactly one
        // entry.
        makeCore();
        execute(Value(Value::Dictionary{{"TMCommand", Value("TMSetAutomaticTimeEnabled")},
                                        {"TMAutomaticTimeEnabled", Value(true)}}));
        run([&] { core->setSystemTimeSet(true); core->cacheStateToDisk(); });
        // sync returns after the block has run, so the fixture has let go of the core before the
        // file is read back.
        queue->sync([&] { core.reset(); });
        auto read = platform::plist::readFile(cachePath());
        return read ? *read : Value();
    }
    void writeCache(const Value &cache, double mtimeAbsolute = 0) {
        ASSERT_TRUE(platform::plist::writeFileAtomically(cachePath(), cache, platform::plist::Format::Binary));
        // With the default of 0 the file keeps the time of its writing. Otherwise the stamp, given
        // in reference-date seconds, is moved to the Unix epoch for utimes, and the cast drops its
        // fraction.
        if (mtimeAbsolute > 0) {
            struct timeval tv[2] {};
            tv[0].tv_sec = tv[1].tv_sec = static_cast<time_t>(mtimeAbsolute + kTMUnixToReference);
            ASSERT_EQ(::utimes(cachePath().c_str(), tv), 0);
        }
    }
    const Value *storedClaim(const char *source) {
        // Static so that the returned pointer outlives the call. The next call replaces the value,
        // so a pointer from an earlier call must not be used after it.
        static Value sources;
        sources = onQueue([&] { return core->systemTimeManager()->getSources(); });
        const Value *s = sources.get("Sources");
        return s ? s->get(source) : nullptr;
    }
};

TEST_F(CacheTest, AWrittenCacheIsLoadedOnTheNextStart) {
    Value cache = writtenCache();
    ASSERT_TRUE(cache.isDictionary());
    EXPECT_EQ(cache.get("TMVersionKey")->intValue(), 10);
    EXPECT_EQ(*cache.get("UUID")->asData(), hostUUID);
    EXPECT_TRUE(cache.get("TMSystemTimeSet")->boolValue());
    EXPECT_TRUE(cache.get("TMTimeSynthesizer")->isData());
    EXPECT_EQ(cache.get("TMCommandHistory")->size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(platform::paths::resolve(kTMDaemonFolder).c_str(), &st), 0);
    // The mask leaves the permission bits alone: the daemon's folder is open to its owner and
    // nobody else.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Without the clear, a message from the run that wrote the cache could satisfy the check on
    // the second start.
    sink.clear();
    kernel->advance(10);
    makeCore();
    EXPECT_TRUE(sink.contains("Loading data from cache."));
    EXPECT_TRUE(core->systemTimeSet());
    EXPECT_EQ(core->commandHistory().size(), 1u);
    EXPECT_TRUE(fs::exists(cachePath()));
}

TEST_F(CacheTest, ACacheFailingACheckIsDeletedAndIgnored) {
    // The cache is written with version 10, so the cases around it show that an older version is
    // refused and a newer one still loads.
    const Value good = writtenCache();
    unregistered.clear();
    struct Case {
        const char *name;
        std::function<void(Value &)> change;
        bool loaded;
    } cases[] = {
        {"another host", [](Value &c) { c.set("UUID", Value(Value::Bytes(16, 1))); }, false},
        {"no host", [](Value &c) { c.remove("UUID"); }, false},
        {"version 9", [](Value &c) { c.set("TMVersionKey", Value(int64_t{9})); }, false},
        {"version 11", [](Value &c) { c.set("TMVersionKey", Value(int64_t{11})); }, true},
        {"no version", [](Value &c) { c.remove("TMVersionKey"); }, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes a fresh copy, so a refusal can be traced to that one change.
        Value cache = good;
        c.change(cache);
        writeCache(cache);
        sink.clear();
        makeCore();
        EXPECT_EQ(sink.contains("Loading data from cache."), c.loaded);
        EXPECT_EQ(core->systemTimeSet(), c.loaded);
        // A cache refused for its host or version gives no claim from its file stamp; that
        // fallback belongs to an RTC reset.
        EXPECT_EQ(storedClaim("FilesystemTimestamp"), nullptr);
        EXPECT_FALSE(sink.contains("Injecting filesystem timestamp"));
        if (!c.loaded) {
            EXPECT_FALSE(fs::exists(cachePath()));
            EXPECT_FALSE(unregistered.empty());
        }
        // The core has to go before the next pass writes its own file and starts another one.
        queue->sync([&] { core.reset(); });
        unregistered.clear();
    }
}

TEST_F(CacheTest, AnRtcResetTurnsTheStampIntoALastResortClaimWhenAllowed) {
    Value cache = writtenCache();
    // Two hours behind the true time, so a claim made from the stamp cannot be confused with one
    // made from the current time.
    const double stamp = kernel->trueTime() - 7200;
    for (bool allowed : {true, false}) {
        SCOPED_TRACE(allowed);
        setPreference("UseFilesystemTimestamp", Value(allowed));
        // The cache claims an RTC later than now: the RTC was reset.
        Value later = cache;
        later.set("TMLastRtcTime", Value(clock->coarseMonotonicTime() + 100000));
        writeCache(later, stamp);
        sink.clear();
        makeCore();
        EXPECT_TRUE(sink.contains("Current RTC value older than cache. RTC reset likely. Cache invalid."));
        EXPECT_FALSE(fs::exists(cachePath()));
        const Value *claim = storedClaim("FilesystemTimestamp");
        if (allowed) {
            ASSERT_NE(claim, nullptr);
            // The stamp was set in whole seconds, hence the floor.
            EXPECT_NEAR(claim->get("TMCurrentTime")->realValue(), std::floor(stamp), 1e-6);
            EXPECT_EQ(claim->get("TMTimeError")->realValue(), 60000.0);
            // The same 60000 s again in nanoseconds, 6e13, computed in 64 bits because it would
            // overflow a 32-bit integer.
            EXPECT_EQ(claim->get("TMNanoTimeError")->intValue(), int64_t{60000} * 1000000000);
            EXPECT_TRUE(sink.contains("Injecting filesystem timestamp"));
        } else {
            EXPECT_EQ(claim, nullptr);
        }
        queue->sync([&] { core.reset(); });
    }
    // No file at all: nothing to take a time from.
    setPreference("UseFilesystemTimestamp", Value(true));
    // The last pass ended with the cache deleted, so this start finds no file although the
    // preference allows the stamp.
    sink.clear();
    makeCore();
    EXPECT_TRUE(sink.contains("Cache is empty."));
    EXPECT_EQ(storedClaim("FilesystemTimestamp"), nullptr);
}

TEST_F(CacheTest, ASmallRtcInvalidatesTheCacheToo) {
    Value cache = writtenCache();
    // A last RTC time of 0 cannot be later than the current one, so the "older than cache" check
    // stays quiet and the smallness of the RTC alone decides.
    cache.set("TMLastRtcTime", Value(0.0));
    writeCache(cache, kernel->trueTime() - 60);
    // Takes away the whole current reading and adds 100, leaving the RTC at about 100 s.
    kernel->shiftRtc(-clock->coarseMonotonicTime() + 100);
    sink.clear();
    makeCore();
    EXPECT_TRUE(sink.contains("Current RTC value suspiciously small. RTC reset likely. Cache invalid."));
    EXPECT_FALSE(fs::exists(cachePath()));
}

TEST_F(CacheTest, EntriesOfTheWrongTypeCountAsAbsentAndTheHistoryIsCut) {
    Value cache = writtenCache();
    Value history = Value::array();
    for (int i = 0; i < 150; ++i)
        history.push(Value(Value::Dictionary{{"TMCommand", Value("TMSetSourceAvailable")}, {"n", Value(i)}}));
    // The array now holds 151 entries, the last of them no dictionary. After loading, 100 remain
    // and the newest is n = 149, so the string is dropped and the cut falls on the old end.
    history.push(Value("not a command"));
    cache.set("TMCommandHistory", history);
    cache.set("TMSystemSource", Value("junk"));
    cache.set("TMTimeZoneSources", Value(int64_t{3}));
    cache.set("TMLastSystemTime", Value::array());
    cache.set("TMTimeSynthesizer", Value("not an archive"));
    // NaN has the right type but is no usable time, so it too counts as absent and the last fetch
    // attempt reads 0.
    cache.set("TMLastNtpFetchAttempt", Value(std::nan("")));
    writeCache(cache);
    makeCore();
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(core->commandHistory().size(), 100u);
    EXPECT_EQ(core->commandHistory().back().get("n")->intValue(), 149);
    EXPECT_TRUE(core->lastSystemTime().isNull());
    EXPECT_EQ(core->ntpSource()->lastFetchAttempt(), 0.0);
    EXPECT_NE(core->timeSynthesizer(), nullptr);
    // Still a working core.
    execute(ntpClaim());
    EXPECT_NE(storedClaim("NTP"), nullptr);
}

TEST_F(CacheTest, AStepStampsTheCacheWithTheNewTime) {
    // Called for the file it leaves behind; the returned value is not needed.
    writtenCache();
    // An error of 500 s against a claim good to a millisecond makes the core step the clock rather
    // than slew it.
    kernel->setWallClockError(-500);
    makeCore();
    execute(ntpClaim(0.001));
    ASSERT_FALSE(kernel->steps().empty());
    const struct timeval step = kernel->steps().back();
    struct stat st {};
    ASSERT_EQ(::stat(cachePath().c_str(), &st), 0);
    // Whole seconds are compared, and the file is stamped slightly apart from the step, so 2 s of
    // slack are allowed.
    EXPECT_NEAR(static_cast<double>(st.st_mtim.tv_sec), static_cast<double>(step.tv_sec), 2.0);
    // The host's clock says otherwise, by the wall clock's error.
    EXPECT_GT(std::fabs(static_cast<double>(st.st_mtim.tv_sec) - static_cast<double>(::time(nullptr))), 100.0);
}

}  // namespace
}  // namespace sys::testing
