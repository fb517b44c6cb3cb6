/*
 * Checks how TMPreferences turns stored settings, device facts and the NTP configuration file into
 * the values it hands out. A test writes its settings or facts first, then builds the object
 * through make() and compares what the getters return. The migration and device class tests build
 * a new object after each change, while the scheduling interval and the server address are
 * expected to follow a change through the object already built. The settings go into the same
 * preference domain that the object is opened on.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "platform/devicefacts/device_facts.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"
#include "system/time/daemon/preferences.h"
#include "tests/support/test_support.h"

namespace {

using namespace sys;
using platform::Value;
namespace prefs = platform::prefs;

class PreferencesTest : public ::testing::Test {
  protected:
    // The queue is serial, so the empty sync block returns only after whatever initWithDefaults
    // has already put on it. Without that wait a test could read a value before such work has run.
    std::shared_ptr<TMPreferences> make() {
        auto queue = platform::dispatch::Queue::createSerial("com.ovrin.test.prefs");
        auto p = TMPreferences::initWithDefaults(kTMPreferencesDomain, queue);
        queue->sync([] {});
        return p;
    }
    // A failed ASSERT_TRUE here leaves only this helper: the test is marked as failed but goes on
    // to its next line.
    static void set(const char *key, Value v) { ASSERT_TRUE(prefs::setValue(kTMPreferencesDomain, key, std::move(v))); }
    // Starts from the wrist device's answers each time and lays the extra ones over them, so facts
    // given in an earlier call do not carry over to the next.
    void deviceFacts(Value::Dictionary extra) {
        Value::Dictionary answers = platform::devicefacts::wristDeviceAnswers();
        for (auto &[k, v] : extra) answers[k] = v;
        const std::string path = platform::devicefacts::factsFilePath();
        ASSERT_TRUE(platform::paths::makeDirectories(path.substr(0, path.rfind('/'))));
        ASSERT_TRUE(platform::plist::writeFileAtomically(path, Value(answers), platform::plist::Format::Xml));
    }
    corvel::testing::TempRoot root;
};

TEST_F(PreferencesTest, TheWristDevicesDefaults) {
    auto p = make();
    EXPECT_TRUE(p->isWristlet());
    EXPECT_FALSE(p->isHearthbox());
    EXPECT_TRUE(p->isAutomaticTimeEnabled());
    EXPECT_TRUE(p->isAutomaticTimeZoneEnabled());
    EXPECT_EQ(p->NTPSchedulingInterval(), 900);
    EXPECT_EQ(p->NTPUnsetSchedulingInterval(), 300);
    EXPECT_EQ(p->NTPBurstRetryAttempts(), 3);
    EXPECT_EQ(p->NTPBurstRetryInterval(), 2);
    EXPECT_TRUE(p->NTPUseServicePort());
    EXPECT_EQ(p->NTPServicePortMaxRetries(), 3);
    EXPECT_EQ(p->NTPServerPort(), "123");
    EXPECT_FALSE(p->shouldFetchOnWake());
    EXPECT_TRUE(p->shouldCorrectOnWake());
    EXPECT_TRUE(p->shouldKeepAlive());
    EXPECT_TRUE(p->shouldUseFilesystemTimestamp());
    EXPECT_FALSE(p->shouldCorroborateTimeZones());
    EXPECT_DOUBLE_EQ(p->settimeofdayThreshold(), 0.05);
    EXPECT_EQ(p->providerName(), "Filtered");
    EXPECT_EQ(p->commandHistorySizeKey(), 0);
    EXPECT_DOUBLE_EQ(p->NTPNeededThreshold(), 0.075);
    EXPECT_DOUBLE_EQ(p->NTPWantedThreshold(), 0.05);
    EXPECT_TRUE(std::isinf(p->basebandWantedThreshold()));  // no baseband time sync here
    EXPECT_TRUE(p->shouldAuthorizeRootClients());
    EXPECT_FALSE(p->areTimeZonePopupsEnabled());
    // A stored value wins over the registered one, read at once.
    set("NtpSchedulingInterval", Value(60.0));
    EXPECT_EQ(p->NTPSchedulingInterval(), 60);
}

// Both new flags are stored as true, so the two false answers can only come from
// DisableAutomaticTime overriding them.
TEST_F(PreferencesTest, DisableAutomaticTimeTurnsBothFlagsOff) {
    set("TMAutomaticTimeOnlyEnabled", Value(true));
    set("TMAutomaticTimeZoneEnabled", Value(true));
    set("DisableAutomaticTime", Value(true));
    auto p = make();
    EXPECT_FALSE(p->isAutomaticTimeEnabled());
    EXPECT_FALSE(p->isAutomaticTimeZoneEnabled());
}

TEST_F(PreferencesTest, TheOldCoupledFlagIsMigratedWhereNoNewOneIsSet) {
    set("TMAutomaticTimeEnabled", Value(false));
    auto p = make();
    EXPECT_FALSE(p->isAutomaticTimeEnabled());
    EXPECT_FALSE(p->isAutomaticTimeZoneEnabled());
    // The migration moves the value: once both flags have taken it over, the old key is gone from
    // the domain.
    EXPECT_TRUE(prefs::copyValue(kTMPreferencesDomain, "TMAutomaticTimeEnabled").isNull());

    set("TMAutomaticTimeEnabled", Value(false));
    set("TMAutomaticTimeZoneEnabled", Value(true));
    set("TMAutomaticTimeOnlyEnabled", Value(true));
    // The old flag says false and both new ones say true, so a true answer shows that migration
    // leaves a key alone when it already has a value. The sink is set up just before make() to
    // catch the messages logged while the object is built.
    platform::log::MemorySink sink;
    p = make();
    EXPECT_TRUE(p->isAutomaticTimeZoneEnabled());
    EXPECT_TRUE(p->isAutomaticTimeEnabled());
    EXPECT_TRUE(sink.contains("Time zone key present"));
    EXPECT_TRUE(sink.contains("Time key present"));
}

TEST_F(PreferencesTest, ForcedThresholdsAndTheDevicesClass) {
    set("ForceAccurateTime", Value(false));
    auto p = make();
    // With accurate time forced off, the needed threshold rises from the wrist default of 0.075 to
    // 10, and correcting on wake and keeping alive both go off.
    EXPECT_DOUBLE_EQ(p->NTPNeededThreshold(), 10);
    EXPECT_TRUE(std::isinf(p->basebandWantedThreshold()));
    EXPECT_FALSE(p->shouldCorrectOnWake());
    EXPECT_FALSE(p->shouldKeepAlive());
    // The forced setting has to go before the next parts, which look at what the device facts
    // alone decide.
    prefs::removeValue(kTMPreferencesDomain, "ForceAccurateTime");

    // A device with baseband time sync wants baseband time at 48 ms; a
    // set-top device has its own defaults.
    deviceFacts({{kTMBasebandTimeSyncCapability, Value(true)}, {"InternalBuild", Value(true)}});
    p = make();
    EXPECT_DOUBLE_EQ(p->basebandWantedThreshold(), 0.048);
    EXPECT_EQ(p->commandHistorySizeKey(), 1500);
    deviceFacts({{"DeviceClass", Value(kTMHearthboxDeviceClass)}});
    p = make();
    EXPECT_TRUE(p->isHearthbox());
    EXPECT_FALSE(p->isAutomaticTimeZoneEnabled());
    EXPECT_EQ(p->NTPSchedulingInterval(), 10);
    EXPECT_EQ(p->NTPBurstRetryAttempts(), 0);
    EXPECT_TRUE(p->shouldCorroborateTimeZones());
    EXPECT_FALSE(p->shouldCorrectOnWake());  // not a wrist device: not accurate
}

TEST_F(PreferencesTest, TheNtpServerComesFromTheSettingOrTheFirstLineOfNtpConf) {
    const std::string fallback = TMPreferences::defaultNTPServer();
    // No value means that the text gives no server line to use; an empty string means that the
    // line was recognised but no name follows the first space. Thus two spaces after "server" give
    // "", while a comment on the first line gives no value even though a server line follows it.
    struct Case {
        std::string text;
        std::optional<std::string> server;
    } cases[] = {
        {"server time.example.net iburst\n", "time.example.net"},
        {"server  time.example.net\n", ""},
        {"# a comment\nserver time.example.net\n", std::nullopt},
        {"pool time.example.net\n", std::nullopt},
        {"server\n", ""},
        {"server eu.ovrin.com", fallback},
        {"server time.example.net\xff", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &c : cases) EXPECT_EQ(TMParseNtpConf(c.text, fallback), c.server) << c.text;

    auto p = make();
    EXPECT_EQ(p->NTPServerAddress(), fallback);  // no file
    ASSERT_TRUE(platform::paths::makeDirectories(platform::paths::resolve("/etc")));
    // The stream is a temporary, so it is closed and its text written out by the end of this
    // statement, before the next line reads the address.
    std::ofstream(platform::paths::resolve("/etc/ntp.conf")) << "server time.example.net\n";
    EXPECT_EQ(p->NTPServerAddress(), "time.example.net");
    set("NtpTimeServer", Value("ntp.example.org"));
    EXPECT_EQ(p->NTPServerAddress(), "ntp.example.org");
}

}  // namespace
