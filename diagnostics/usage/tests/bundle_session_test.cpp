#include "diagnostics/usage/bundle_session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <optional>

#include "diagnostics/usage/session_persistence_manager.h"
#include "platform/analytics/analytics.h"
#include "platform/log/log.h"

#include "tests/support/app_bundles.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform;
using diagnostics::ADBundleExtension;
using diagnostics::ADBundleSession;
using diagnostics::ADSessionEvent;
using diagnostics::AppRecord;

constexpr const char *kApp = "com.example.usage";

class BundleSessionTest : public ::testing::Test {
  protected:
    // What a case gathered goes to its own root, not the next case's.
    void TearDown() override { analytics::flush(); }
    void SetUp() override {
        diagnostics::ADSessionPersistenceManager::resetKeys();
        auto bundle = corvel::testing::simpleAppBundle(kApp, "Usage");
        ASSERT_TRUE(corvel::testing::writeAppBundle(bundle));
        record_.bundleID = kApp;
        record_.bundleFolder = bundle.folder;
    }

    AppRecord proxy(const std::string &type = appregistry::kBundleTypeUser) const {
        auto r = record_;
        r.bundleType = type;
        return AppRecord(r);
    }

    static int64_t scalar(const std::string &key) {
        EXPECT_TRUE(analytics::flush());
        return analytics::scalarValue(key).value_or(-1);
    }
    static std::vector<Value> sent(const char *name) {
        EXPECT_TRUE(analytics::flush());
        return analytics::events(name);
    }
    static Value usage(const char *position, std::optional<uint32_t> duration = std::nullopt) {
        Value::Dictionary d{{"bundleID", Value(kApp)}, {"position", Value(position)}, {"count", Value(1)}};
        if (duration) d["duration"] = Value(*duration);
        return Value(std::move(d));
    }

    corvel::testing::TempRoot root_;
    appregistry::ApplicationRecord record_;
};

TEST_F(BundleSessionTest, AFirstForegroundReportCountsALaunchAndAnActivation) {
    ADBundleSession session(kApp, proxy());
    EXPECT_EQ(session.appstate().state, diagnostics::kAppStateTerminated);
    session.updateStateAtFromPid(diagnostics::kAppStateForegroundRunning, 500.0, getpid());
    EXPECT_EQ(scalar(std::string("appLaunchCount.") + kApp), 1);
    EXPECT_EQ(scalar(std::string("appActivationCount.") + kApp), 1);
    EXPECT_EQ(scalar(std::string("appActiveTime.") + kApp), -1);  // the time since 0 is never counted
    EXPECT_EQ(sent("com.ovrin.appUsage.activation"), std::vector<Value>{usage("foreground")});
    EXPECT_EQ(sent("com.ovrin.appUsage.launch"), std::vector<Value>{usage("foreground")});
    EXPECT_TRUE(sent("com.ovrin.appUsage.session").empty());
    // The launch read the process's image.
    EXPECT_EQ(session.appstate().arch, sizeof(void *) == 8 ? 2 : 1);
    EXPECT_NE(session.appstate().uuid, Value::Uuid{});
    EXPECT_FALSE(session.active_since_last_check());
}

TEST_F(BundleSessionTest, ForegroundToBackgroundAddsTheActiveTimeWithItsEvents) {
    ADBundleSession session(kApp, proxy());
    session.updateStateAtFromPid(diagnostics::kAppStateForegroundRunning, 100.0, 0);
    session.updateStateAtFromPid(diagnostics::kAppStateBackgroundRunning, 112.6, 0);
    EXPECT_EQ(scalar(std::string("appActiveTime.") + kApp), 13);
    EXPECT_EQ(scalar(std::string("appLaunchCount.") + kApp), 1);
    EXPECT_EQ(scalar(std::string("appLaunchBackgroundCount.") + kApp), -1);
    EXPECT_EQ(sent("com.ovrin.appUsage.activation"), (std::vector<Value>{usage("foreground"), usage("background")}));
    EXPECT_EQ(sent("com.ovrin.appUsage.session"), std::vector<Value>{usage("foreground", 13)});
    EXPECT_EQ(sent("com.ovrin.appUsage.launch").size(), 1u);
    EXPECT_TRUE(session.active_since_last_check());
    EXPECT_EQ(session.eventCount(), 0u);  // the event list is the session log reader's

    // A repeated state restarts the time base and counts nothing.
    session.updateStateAtFromPid(diagnostics::kAppStateBackgroundRunning, 120.0, 0);
    EXPECT_EQ(sent("com.ovrin.appUsage.activation").size(), 2u);
    session.updateStateAtFromPid(diagnostics::kAppStateTerminated, 125.0, 0);
    EXPECT_EQ(scalar(std::string("appBackgroundActiveTime.") + kApp), 5);
    EXPECT_EQ(sent("com.ovrin.appUsage.session").back(), usage("background", 5));
    EXPECT_EQ(sent("com.ovrin.appUsage.activation").size(), 2u);  // terminated has no position
}

TEST_F(BundleSessionTest, ZeroSecondPeriods) {
    ADBundleSession session(kApp, proxy());
    session.updateStateAtFromPid(diagnostics::kAppStateBackgroundRunning, 10.0, 0);
    EXPECT_EQ(scalar(std::string("appLaunchBackgroundCount.") + kApp), 1);
    session.updateStateAtFromPid(diagnostics::kAppStateForegroundRunning, 10.2, 0);
    EXPECT_EQ(scalar(std::string("appBackgroundActiveTime.") + kApp), -1);
    EXPECT_EQ(scalar(std::string("appLaunchCount.") + kApp), -1);  // not from terminated
    EXPECT_FALSE(session.active_since_last_check());
    session.updateStateAtFromPid(diagnostics::kAppStateBackgroundRunning, 10.4, 0);
    EXPECT_EQ(scalar(std::string("appActiveTime.") + kApp), 0);
    EXPECT_TRUE(session.active_since_last_check());
}

TEST_F(BundleSessionTest, TheAppInfoComesOnceAfterActivity) {
    ADBundleSession session(kApp, proxy());
    EXPECT_FALSE(session.copyBasicInfoSinceLastCheckAsNbxObject());
    session.addEventDurationAt(diagnostics::kAppStateForegroundRunning, 3, 1000);
    auto info = session.copyBasicInfoSinceLastCheckAsNbxObject();
    ASSERT_TRUE(info);
    EXPECT_EQ(*info, Value(Value::Dictionary{{"bundle_id", Value(kApp)},
                                             {"version", Value("1 (1.0)")},
                                             {"adam_id", Value(0)},
                                             {"uuid", Value(Value::Uuid{})},
                                             {"arch", Value(0)}}));
    EXPECT_FALSE(session.copyBasicInfoSinceLastCheckAsNbxObject());
}

TEST_F(BundleSessionTest, TheRecordArrayRoundTrips) {
    ADBundleSession full(kApp, proxy());
    full.setVendorID(Value::Uuid::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
    full.setAdamID(4242);
    full.setCohort("cohort-a");
    full.setStoreFront(143441);
    full.setIsBeta(true);
    full.updateStateAtFromPid(diagnostics::kAppStateForegroundRunning, 1.0, getpid());
    auto array = full.recordArray();
    ASSERT_EQ(array.size(), 11u);
    ADBundleSession back(array);
    EXPECT_EQ(back.recordArray(), array);
    EXPECT_EQ(back.appstate().state, diagnostics::kAppStateUnknown);
    EXPECT_EQ(back.appstate().uuid, full.appstate().uuid);
    EXPECT_EQ(back.key(), full.key());
    EXPECT_EQ(back.description(), full.description());

    // Zero store values are absent when read back.
    ADBundleSession bare(kApp, proxy());
    auto plain = bare.recordArray();
    EXPECT_EQ(plain[5], Value(""));
    EXPECT_EQ(plain[6], Value(0));
    ADBundleSession again(plain);
    EXPECT_FALSE(again.adamID());
    EXPECT_FALSE(again.storeFront());
    EXPECT_FALSE(again.vendorID());
    EXPECT_EQ(again.cohort(), "");
    EXPECT_EQ(again.shortVers(), "1.0");

    // The state path without a registry to ask: identity only.
    log::MemorySink sink;
    ADBundleSession unknown(kApp, true);
    EXPECT_TRUE(sink.contains("Tracking com.example.usage (via activity)"));
    EXPECT_TRUE(unknown.is_extension());
    EXPECT_FALSE(unknown.bundleVers());
    EXPECT_EQ(unknown.recordArray()[3], Value(""));

    ADBundleSession nothing(Value::Array{});
    EXPECT_TRUE(nothing.recordArray().empty());
}

TEST_F(BundleSessionTest, StoredNumbersComeBackAsTheIntegersTheyHold) {
    // Store identifiers past what a double holds exactly.
    ADBundleSession full(kApp, proxy());
    full.setAdamID((int64_t{1} << 53) + 1);
    full.setStoreFront(std::numeric_limits<int64_t>::max());
    ADBundleSession back(full.recordArray());
    EXPECT_EQ(back.adamID(), (int64_t{1} << 53) + 1);
    EXPECT_EQ(back.storeFront(), std::numeric_limits<int64_t>::max());

    // A store file may hold any number: reals are truncated and held to the range.
    const std::string uuid = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    struct Case {
        Value arch, adam, front;
        int32_t wantArch;
        std::optional<int64_t> wantAdam, wantFront;
    };
    const Case cases[] = {
        {Value(1e20), Value(1e300), Value(-1e300), INT32_MAX, std::numeric_limits<int64_t>::max(),
         std::numeric_limits<int64_t>::min()},
        {Value(-1e20), Value(std::numeric_limits<uint64_t>::max()), Value(0.5), INT32_MIN,
         std::numeric_limits<int64_t>::max(), std::nullopt},
        {Value(2.0), Value(std::nan("")), Value(-7.9), 2, std::nullopt, -7},
    };
    for (const Case &c : cases) {
        ADBundleSession s(Value::Array{Value(kApp), c.arch, Value(uuid), Value("1"), Value("1.0"), Value(""), c.adam,
                                       Value(""), c.front, Value(false), Value(3)});
        EXPECT_EQ(s.appstate().arch, c.wantArch) << c.arch.description();
        EXPECT_EQ(s.adamID(), c.wantAdam) << c.adam.description();
        EXPECT_EQ(s.storeFront(), c.wantFront) << c.front.description();
        EXPECT_EQ(s.key(), 3u);
    }
}

TEST_F(BundleSessionTest, AValueOfTheWrongKindLeavesItsFieldAndPassesTheSlotOn) {
    log::MemorySink sink;
    // No arch and no UUID text: the version strings move up into their places.
    ADBundleSession s(Value::Array{Value(kApp), Value("2.0"), Value("2"), Value(""), Value(7), Value("c"), Value(9),
                                   Value(true), Value(5)});
    EXPECT_TRUE(sink.contains("Error while trying to fill up appstate.uuid for 2.0"));
    EXPECT_EQ(s.bundleID(), kApp);
    EXPECT_EQ(s.appstate().arch, 0);
    EXPECT_EQ(s.bundleVers(), "2");  // "2.0" was taken as the UUID text
    EXPECT_EQ(s.shortVers(), "");
    EXPECT_FALSE(s.vendorID());
    EXPECT_EQ(s.adamID(), 7);
    EXPECT_EQ(s.cohort(), "c");
    EXPECT_EQ(s.storeFront(), 9);
    EXPECT_TRUE(s.isBeta());
    EXPECT_EQ(s.key(), 5u);
}

TEST_F(BundleSessionTest, TheSessionLogEntryHasOneDictionaryPerEventKind) {
    ADBundleSession session(kApp, proxy());
    session.setAdamID(77);
    const uint32_t fg = diagnostics::kAppStateForegroundRunning;
    session.appendEvent(ADSessionEvent(fg, 30, 1000));
    session.appendEvent(ADSessionEvent((1u << 16) | (1u << 15) | 1, 0, 2000));
    session.appendEvent(ADSessionEvent((2u << 16) | (1u << 13), 0, 3000));
    session.appendEvent(ADSessionEvent(2u << 16, 0, 3001));
    session.appendEvent(ADSessionEvent((3u << 16) | (1u << 14) | 9, 0, 4000));
    session.appendEvent(ADSessionEvent(4u << 16, 0, 5000));
    session.appendEvent(ADSessionEvent(5u << 16, 0, 6000));
    session.appendEvent(ADSessionEvent(6u << 16, 0, 7000));
    EXPECT_EQ(session.description(),
              "<1>com.example.usage:1:1.0\r    8:30\r    18001:0\r    22000:0\r    20000:0\r    34009:0\r    40000:0\r"
              "    50000:0\r    60000:0\r");
    auto info = session.getInfoWithFormatter([](double at) { return std::to_string(int64_t(at)); });
    EXPECT_EQ(session.eventCount(), 0u);
    auto dict = [](Value::Dictionary d) { return Value(std::move(d)); };
    const Value::Array expected{
        dict({{"type", Value("app_session")}, {"duration", Value(30u)}, {"date", Value("970")},
              {"state", Value("foregroundRunning")}}),
        dict({{"type", Value("app_install")}, {"install_type", Value("storeDownload")}, {"is_update", Value(true)},
              {"is_redownload", Value(false)}, {"date", Value("2000")}}),
        dict({{"type", Value("app_uninstall")}, {"date", Value("3000")}}),
        dict({{"type", Value("app_uninstall")}, {"date", Value("3001")}, {"not_user_initiated", Value(true)}}),
        dict({{"type", Value("app_start_install")}, {"install_type", Value("<unknown-9>")}, {"is_update", Value(false)},
              {"is_redownload", Value(true)}, {"date", Value("4000")}}),
        dict({{"type", Value("app_install_fail")}, {"date", Value("5000")}}),
        dict({{"type", Value("app_install_cancel")}, {"date", Value("6000")}}),
    };
    EXPECT_EQ(*info.get("app_events"), Value(expected));
    EXPECT_EQ(*info.get("app_adamid"), Value(77));
    EXPECT_EQ(*info.get("app_storefront"), Value(""));
    EXPECT_EQ(*info.get("app_build_version"), Value("1"));
    EXPECT_EQ(*info.get("app_is_beta"), Value(false));
    EXPECT_FALSE(info.contains("slice_uuid"));  // arch unknown
}

TEST_F(BundleSessionTest, ThirdPartyIsAUserTypeAndARefreshOnChangeDrawsANewKey) {
    for (const auto &[type, third] : std::vector<std::pair<std::string, bool>>{
             {"User", true}, {"System", false}, {"Internal", false}, {"Hidden", false}})
        EXPECT_EQ(ADBundleExtension::is3rdParty(proxy(type)), third) << type;
    EXPECT_EQ(ADBundleExtension::versionedKey(proxy()), "com.example.usage:1:1.0");

    ADBundleSession session(kApp, proxy());
    EXPECT_EQ(session.key(), 1u);
    EXPECT_EQ(session.versionKey(), "com.example.usage:1:1.0");
    EXPECT_TRUE(session.isSameVersion(&session));
    EXPECT_FALSE(session.isSameVersion(nullptr));
    session.refreshWithAppProxy(proxy("System"));  // a record without a vendor identifier always differs
    EXPECT_EQ(session.key(), 2u);
    EXPECT_FALSE(session.is3rdParty());
}

// The store's folder is the mobile user's: a pipe put where a file goes is
// neither read nor written, and nothing waits for its other end.
TEST(SessionStore, APipeWhereAFileGoesIsRefusedNotWaitedOn) {
    corvel::testing::TempRoot root;
    using Store = diagnostics::ADSessionPersistenceManager;
    const std::string events = root.resolve(diagnostics::kSessionEventsPath);
    const std::string bundles = root.resolve(diagnostics::kSessionBundlesPath);
    std::filesystem::create_directories(std::filesystem::path(events).parent_path());
    ASSERT_EQ(::mkfifo(events.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(bundles.c_str(), 0600), 0);
    struct Case {
        const char *name;
        std::string pipe;
        std::function<void()> step;
    } cases[] = {
        {"reading events", events, [] { Store::readEventEntriesUsingBlock([](std::string_view, bool *) {}); }},
        {"reading bundles", bundles, [] { Store::readBundleEntriesUsingBlock([](std::string_view, bool *) {}); }},
        {"saving an event", events, [] { Store::saveEventRecord("k w 1 2\n"); }},
        {"saving a bundle", bundles, [] { Store::saveBundleRecord("{}"); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto done = std::async(std::launch::async, c.step);
        if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "the pipe was waited on";
            // Both ends opened and let go, so whatever waits can end.
            const int reader = ::open(c.pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            do {
                const int writer = ::open(c.pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (writer >= 0) ::close(writer);
            } while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready);
            if (reader >= 0) ::close(reader);
        }
    }
    Store::truncateEventLogWithBundleLog(true);
}

}  // namespace
