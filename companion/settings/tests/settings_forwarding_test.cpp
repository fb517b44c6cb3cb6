// Wrist settings handed to the phone through the preference-sync manager:
// which notification makes which call, only while paired.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "companion/settings/tss_server.h"
#include "platform/dispatch/queue.h"
#include "platform/launch/launch_description.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"
#include "platform/prefs/prefs.h"
#include "companion/settings/tests/settings_test_support.h"
#include "tests/support/test_support.h"

using namespace companion;
using platform::Value;
using settings_testing::RecordingRelay;

namespace {

class SettingsForwardingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        device.isPaired = [this] { return paired.load(); };
        device.synchronizeUserDefaultsDomainKeys = [this](const std::string &domain, const std::set<std::string> &keys) {
            record("sync " + domain, keys);
        };
        device.backupUserDefaultsDomainKeys = [this](const std::string &domain, const std::set<std::string> &keys) {
            record("backup " + domain, keys);
        };
        device.brightnessTransactionCreate = [this]() -> platform::devreg::BDSDisplayBrightnessTransactionRef {
            if (!backlight) return nullptr;
            // A handle the registry never gave: releasing it does nothing.
            return std::make_shared<platform::devreg::BDSDisplayBrightnessTransaction>(0);
        };
        device.brightnessCurveSet = [this](const platform::devreg::BDSDisplayBrightnessTransactionRef &, int64_t level) {
            record("curve " + std::to_string(level), {});
        };
        device.setBoolValueForSetting = [this](const std::string &setting, bool value) {
            record("bool " + setting + " " + (value ? "YES" : "NO"), {});
        };
        device.setValueForSetting = [this](const std::string &setting, const Value &value) {
            record("value " + setting + " " + value.description(), {});
        };
        device.stopLaunchJob = [this](const std::string &label, bool *wasRunning, platform::Error *error) {
            record("stop " + label, {});
            if (wasRunning) *wasRunning = jobRunning.load();
            if (stopError.load() == 0) return true;
            if (error) *error = platform::Error::make(platform::launch::kErrorDomain, stopError.load(), "refused");
            return false;
        };
        auto options = testServerOptions(relay, device);
        server = TSSQuibServer::create(options);
        ASSERT_TRUE(server);
    }
    void record(std::string call, const std::set<std::string> &keys) {
        for (const auto &k : keys) call += " " + k;
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }

    corvel::testing::TempRoot root;
    std::shared_ptr<RecordingRelay> relay = std::make_shared<RecordingRelay>();
    TSSDevicePort device;
    std::shared_ptr<TSSQuibServer> server;
    std::atomic<bool> paired{true};
    std::atomic<bool> backlight{true};
    std::atomic<bool> jobRunning{true};
    std::atomic<int64_t> stopError{0};
    std::mutex mutex;
    std::vector<std::string> calls;
};

}  // namespace

TEST_F(SettingsForwardingTest, EachNotificationMakesItsManagerCallOnlyWhilePaired) {
    struct Case {
        const char *notification;
        std::string call;
    } cases[] = {
        {"com.ovrin.tiko.invertUIChangedNotification", "sync com.ovrin.tiko invertUI"},
        {"com.ovrin.orbiton.uservolumepreferenceschanged",
         "backup com.ovrin.orbiton vibeIntensity volumeMultiplier volumes"},
        {"TikoSelectedKeyboardLanguageChangedNotification",
         "sync com.ovrin.Preferences DictationLanguagesEnabled DictationLanguagesLastUsed KeyboardLastUsed "
         "KeyboardsCurrentAndNext"},
    };
    for (const auto &c : cases) {
        paired = true;
        EXPECT_TRUE(server->handlePellowNotification(c.notification));
        EXPECT_EQ(taken(), std::vector<std::string>{c.call}) << c.notification;
        paired = false;
        EXPECT_TRUE(server->handlePellowNotification(c.notification));
        EXPECT_TRUE(taken().empty()) << c.notification;
    }
    paired = true;
    EXPECT_FALSE(server->handlePellowNotification("com.example.other"));
    EXPECT_TRUE(taken().empty());
}

TEST_F(SettingsForwardingTest, SettingsAppliedOnTheWristFromTheDaemonsDomain) {
    constexpr const char *domain = "com.ovrin.tikosystemsettings";
    std::atomic<int> curveChanged{0};
    int token = -1;
    ASSERT_EQ(platform::notify::registerDispatch("TikoBrightnessCurveChangedNotification", &token,
                                                 platform::dispatch::Queue::createSerial("test.curve"),
                                                 [&](int) { ++curveChanged; }),
              platform::notify::kStatusOK);
    struct Case {
        const char *notification, *key;
        Value value;
        std::string call;
    } cases[] = {
        {"TikoBrightnessCurveUserDefaultsChangedNotification", "brightness-curve", Value(), "curve 1"},
        {"TikoBrightnessCurveUserDefaultsChangedNotification", "brightness-curve", Value("2"), "curve 1"},
        {"TikoBrightnessCurveUserDefaultsChangedNotification", "brightness-curve", Value(2), "curve 2"},
        {"TikoContinuityChangedNotification", "continuity-enabled", Value(), "bool allowActivityContinuation YES"},
        {"TikoContinuityChangedNotification", "continuity-enabled", Value(false), "bool allowActivityContinuation NO"},
        {"TikoContinuityChangedNotification", "continuity-enabled", Value(1), "bool allowActivityContinuation YES"},
        {"TikoSimplePasscodeSettingChangedNotification", "simple-passcode", Value(), "value passcodeKeyboardComplexity 0"},
        {"TikoSimplePasscodeSettingChangedNotification", "simple-passcode", Value(true), "value passcodeKeyboardComplexity 0"},
        {"TikoSimplePasscodeSettingChangedNotification", "simple-passcode", Value(false), "value passcodeKeyboardComplexity 1"},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(platform::prefs::setValue(domain, c.key, c.value));
        EXPECT_TRUE(server->handlePellowNotification(c.notification));
        EXPECT_EQ(taken(), std::vector<std::string>{c.call}) << c.notification << " " << c.value.description();
    }
    // Each curve change is announced.
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return curveChanged.load() == 3; }));
    // Without a transaction the curve stays and nothing is announced.
    backlight = false;
    EXPECT_TRUE(server->handlePellowNotification("TikoBrightnessCurveUserDefaultsChangedNotification"));
    EXPECT_TRUE(taken().empty());
    platform::notify::cancel(token);
    EXPECT_EQ(curveChanged.load(), 3);
}

// A restore asks the launcher to end the media server, which it starts again
// on demand; one that is not there is only logged.
TEST_F(SettingsForwardingTest, AVolumeRestoreAsksTheLauncherToStopTheMediaServer) {
    struct Case {
        bool running;
        int64_t error;
        const char *logged;
    } cases[] = {
        {true, 0, nullptr},
        {false, 0, "Did not find process: (avhostd)"},
        {false, platform::launch::kErrorNoSuchJob, "Did not find process: (avhostd)"},
        {false, platform::launch::kErrorRefused, "Failed to stop process: (avhostd); error: refused"},
    };
    for (const auto &c : cases) {
        platform::log::MemorySink sink;
        jobRunning = c.running;
        stopError = c.error;
        // Paired or not: the restore came to this wrist.
        paired = c.running;
        EXPECT_TRUE(server->handlePellowNotification("com.ovrin.tikosystemsettings.volumeRestored"));
        EXPECT_EQ(taken(), std::vector<std::string>{"stop com.ovrin.avhostd"}) << c.error;
        if (c.logged) EXPECT_TRUE(sink.contains(c.logged)) << c.logged;
        else EXPECT_FALSE(sink.contains("avhostd"));
    }
}
