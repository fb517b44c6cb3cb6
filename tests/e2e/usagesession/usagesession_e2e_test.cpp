// App usage as the system counts it: the launcher starts the shell and the
// analytics daemon, which loads the installed UsageSessionPlugin; an app
// set foreground, background and terminated through the shell's control
// becomes launch, activation and active-time counters and usage events in
// the aggregation store, and dailystatsd's logging notification brings the
// app's info to dailystatsd's service (played here by the test); thermal
// levels go to their distribution.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "platform/analytics/analytics.h"
#include "platform/analytics/diagnostic_submission.h"
#include "platform/devreg/thermal.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/service_address.h"
#include "platform/notify/named.h"
#include "platform/prefs/prefs.h"
#include "platform/shell/app_states.h"
#include "platform/value/plist.h"
#include "tests/support/deliverable_entitlements.h"
#include "tests/support/launched_system.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using corvel::testing::TempRoot;
using corvel::testing::waitUntil;
using platform::Value;
namespace fs = std::filesystem;

namespace {

// Generous: CI runs every test program at once under the sanitizers.
constexpr auto kWait = 60s;
constexpr const char *kApp = "com.example.counted";

class UsageSessionE2ETest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{fs::canonical(SHELLD_PATH).string(), corvel::testing::deliverableEntitlements(DELIVERABLES_DIR, "corvel-shelld")},
                    {fs::canonical(ANALYTICSD_PATH).string(), corvel::testing::deliverableEntitlements(DELIVERABLES_DIR, "corvel-analyticsd")},
                    {fs::read_symlink("/proc/self/exe").string(),
                     {{platform::shell::kControlEntitlement, Value(true)}}}}));
        const fs::path installed = root_.resolve("/System/Library/Analytics/EventModules/UsageSessionPlugin.bundle");
        fs::create_directories(installed);
        fs::copy(USAGESESSION_BUNDLE, installed, fs::copy_options::recursive);
        for (const char *name : {"corvel-shelld", "corvel-analyticsd"})
            ASSERT_TRUE(corvel::testing::installLaunchDescription(
                root_, name, std::string(DELIVERABLES_DIR) + "/" + name + "/launch.plist",
                std::string(name) == "corvel-shelld" ? SHELLD_PATH : ANALYTICSD_PATH));
        serveDailyStats();
        // The module's counts reach the store a tenth of a second after they change.
        ASSERT_TRUE(corvel::testing::setKeyInPropertyList(
            platform::prefs::pathForDomain(platform::analytics::kDiagnosticsPreferencesDomain),
            platform::analytics::kFlushDelayKey, Value(0.1)));
        log_ = root_.path() + "/launcher.log";
        launcher_ = corvel::testing::startLauncher(LAUNCHD_PATH, log_);
        ASSERT_TRUE(waitUntil([&] { return readFile(log_).find("hosting 1 event modules") != std::string::npos; }, kWait))
            << readFile(log_);
        ASSERT_TRUE(waitUntil([] {
            return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath("com.ovrin.corvel-shelld"));
        }, kWait));
        // The plug-in watches the shell once its monitor has connected: a
        // warm-up app goes foreground until the store shows it counted.
        ASSERT_TRUE(waitUntil([&] {
            set("com.example.warmup", 8);
            set("com.example.warmup", 1);
            return platform::analytics::scalarValue("appActivationCount.com.example.warmup").value_or(0) > 0;
        }, kWait)) << readFile(log_);
    }
    void TearDown() override {
        if (launcher_.running()) {
            launcher_.signal(SIGTERM);
            EXPECT_TRUE(launcher_.wait(30s));
        }
        if (dailyStats_) dailyStats_->cancel();
        if (queue_) queue_->sync([] {});
    }
    static void set(const std::string &app, uint32_t state) {
        ASSERT_TRUE(platform::shell::setApplicationState({app, state, static_cast<int32_t>(getpid())}));
    }
    void serveDailyStats() {
        queue_ = platform::dispatch::Queue::createSerial("usage.e2e.dailystatsd");
        dailyStats_ = platform::ipc::Listener::create("com.ovrin.aggregated.dailystatsd", queue_);
        ASSERT_TRUE(dailyStats_);
        dailyStats_->setEventHandler([this](const platform::ipc::ListenerEvent &e) {
            if (!e.peer) return;
            e.peer->setEventHandler([this](const Value &event) {
                if (platform::ipc::isErrorEvent(event)) return;
                std::lock_guard lock(mutex_);
                received_.push_back(event);
            });
            e.peer->activate();
        });
        dailyStats_->activate();
    }
    std::optional<Value> appInfo(const std::string &app) {
        std::lock_guard lock(mutex_);
        for (const auto &message : received_)
            if (const Value *apps = message.get("app_data"); apps && apps->asArray())
                for (const auto &info : *apps->asArray())
                    if (info.get("bundle_id") && info.get("bundle_id")->stringValue() == app) return info;
        return std::nullopt;
    }

    TempRoot root_;
    std::string log_;
    ChildProcess launcher_;
    std::shared_ptr<platform::dispatch::Queue> queue_;
    std::shared_ptr<platform::ipc::Listener> dailyStats_;
    std::mutex mutex_;
    std::vector<Value> received_;
};

TEST_F(UsageSessionE2ETest, AnAppsUseBecomesCountersEventsAndItsInfoForDailystatsd) {
    namespace analytics = platform::analytics;
    set(kApp, 8);
    set(kApp, 4);
    set(kApp, 1);
    const std::string launches = std::string("appLaunchCount.") + kApp;
    ASSERT_TRUE(waitUntil([&] { return analytics::scalarValue(std::string("appActiveTime.") + kApp).has_value(); }, kWait))
        << readFile(log_);
    EXPECT_EQ(analytics::scalarValue(launches), 1);
    EXPECT_EQ(analytics::scalarValue(std::string("appActivationCount.") + kApp), 1);
    auto ofApp = [](const std::vector<Value> &events) {
        size_t n = 0;
        for (const auto &e : events) n += e.get("bundleID") && e.get("bundleID")->stringValue() == kApp;
        return n;
    };
    ASSERT_TRUE(waitUntil([&] { return ofApp(analytics::events("com.ovrin.appUsage.session")) == 2; }, kWait));
    EXPECT_EQ(ofApp(analytics::events("com.ovrin.appUsage.launch")), 1u);
    EXPECT_EQ(ofApp(analytics::events("com.ovrin.appUsage.activation")), 2u);

    ASSERT_EQ(platform::notify::post("com.ovrin.aggregated.dailystatsd.logging"), platform::notify::kStatusOK);
    ASSERT_TRUE(waitUntil([&] { return appInfo(kApp).has_value(); }, kWait)) << readFile(log_);
    const Value info = *appInfo(kApp);
    EXPECT_EQ(*info.get("arch"), Value(sizeof(void *) == 8 ? 2 : 1));  // this test's process ran as the app
    EXPECT_NE(info.get("uuid")->asUuid(), Value::Uuid{});
}

TEST_F(UsageSessionE2ETest, ThermalLevelsGoToTheirDistribution) {
    ASSERT_TRUE(platform::devreg::setThermalLevel(3));
    ASSERT_TRUE(waitUntil([] {
        auto values = platform::analytics::distributionValues("com.ovrin.homedeck.thermalLevels");
        return std::find(values.begin(), values.end(), 3.0) != values.end();
    }, kWait)) << readFile(log_);
}

}  // namespace
