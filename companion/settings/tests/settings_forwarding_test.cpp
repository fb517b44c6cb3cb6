// Wrist settings handed to the phone through the preference-sync manager:
// which notification makes which call, only while paired.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "companion/settings/tss_server.h"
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
        TSSServer::Options options;
        options.relay = relay;
        options.listen = false;
        options.launchEvents = false;
        options.device = device;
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
    // The settings applied on the wrist hand nothing to the phone.
    paired = true;
    EXPECT_TRUE(server->handlePellowNotification("TikoContinuityChangedNotification"));
    EXPECT_FALSE(server->handlePellowNotification("com.example.other"));
    EXPECT_TRUE(taken().empty());
}
