#include "accessory/session/shared_helpers.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "accessory/session/acp2_platform.h"
#include "accessory/session/tests/test_support.h"
#include "accessory/session/uid_manager.h"
#include "platform/prefs/prefs.h"

namespace accessory {
namespace {

using testing::ScopedRoot;

TEST(SharedHelpersTest, HexConversions) {
    struct Case {
        const char *text;
        platform::Bytes bytes;
    } cases[] = {
        {"0aFf", {0x0A, 0xFF}}, {"abc", {0xAB}}, {"zz", {0x00}}, {"", {}}, {"1G2", {0x10}},
    };
    for (const Case &c : cases) {
        std::string text = c.text;
        EXPECT_EQ(convertQFStringToQFData(&text), c.bytes) << c.text;
    }
    platform::log::MemorySink sink;
    EXPECT_EQ(convertQFStringToQFData(nullptr), std::nullopt);
    EXPECT_TRUE(sink.contains("ERROR: convertQFStringToQFData called with nil string"));

    EXPECT_EQ(convertQFDataToHexString({0x01, 0xAB}, "%02X"), "01AB");
    EXPECT_EQ(convertQFDataToHexString({0x01, 0xAB}, "%02x:"), "01:ab:");
    EXPECT_EQ(convertQFDataToHexString({}, "%02X"), "");
}

TEST(SharedHelpersTest, HiddenModelsMatchIgnoringCase) {
    EXPECT_TRUE(shouldHideAccessoryFromSettings("OVR1001"));
    EXPECT_TRUE(shouldHideAccessoryFromSettings("ovr1017"));
    EXPECT_FALSE(shouldHideAccessoryFromSettings("OVR1018"));
    EXPECT_FALSE(shouldHideAccessoryFromSettings("OVR100"));
    EXPECT_FALSE(shouldHideAccessoryFromSettings(""));
    EXPECT_FALSE(shouldHideAccessoryFromSettings(nullptr));
}

TEST(SharedHelpersTest, ConnectionIDsKeepTheirLow24BitsNonzeroAndCarryTheTag) {
    EXPECT_EQ(Acp2ConnectionIDAfter(0x12FFFFFF, 2), 0x02000001u);
    EXPECT_EQ(Acp2ConnectionIDAfter(0x02000001, 2), 0x02000002u);
    EXPECT_EQ(Acp2ConnectionIDAfter(0xFFFFFFFE, 1), 0x01FFFFFFu);
    EXPECT_EQ(Acp2ConnectionIDAfter(0xFFFFFFFF, 0xFF), 0xFF000001u);

    platform::log::MemorySink sink;
    EXPECT_EQ(Acp2ConnectionIDTagForDaemon("COM.OVRIN.ACPD"), 1);
    EXPECT_EQ(Acp2ConnectionIDTagForDaemon("com.ovrin.accylinkd"), 2);
    EXPECT_EQ(Acp2ConnectionIDTagForDaemon("com.ovrin.other"), 0xFF);
    EXPECT_TRUE(sink.contains("Generate32BitConnectionID unknown daemon com.ovrin.other creating connectionID"));

    // Connections are made from several queues at once: no ID twice.
    constexpr int kThreads = 8, kEach = 5000;
    std::vector<std::vector<uint32_t>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&ids, t] {
            for (int i = 0; i < kEach; ++i) ids[t].push_back(Generate32BitConnectionID());
        });
    for (auto &th : threads) th.join();
    std::set<uint32_t> all;
    for (const auto &v : ids)
        for (uint32_t id : v) {
            EXPECT_EQ(id >> 24, 0x02u);
            EXPECT_NE(id & 0xFFFFFF, 0u);
            all.insert(id);
        }
    EXPECT_EQ(all.size(), size_t{kThreads} * kEach);
}

TEST(ACPUIDManagerTest, UIDsCountUpAndSkipZero) {
    ACPUIDManager manager(0xFFFFFFFE);
    auto a = std::make_shared<int>(1), b = std::make_shared<int>(2);
    EXPECT_EQ(manager.acpUID(a), 0xFFFFFFFFu);
    EXPECT_EQ(manager.acpUID(b), 1u);
    EXPECT_TRUE(manager.isACPUIDPresent(1));
    EXPECT_FALSE(manager.isACPUIDPresent(0));
    EXPECT_EQ(manager.objectForACPUID(0xFFFFFFFF), a);
    EXPECT_TRUE(manager.removeACPUID(0xFFFFFFFF));
    EXPECT_FALSE(manager.removeACPUID(0xFFFFFFFF));
    EXPECT_EQ(manager.objectForACPUID(0xFFFFFFFF), nullptr);
    ACPUIDManager &shared = ACPUIDManager::sharedACPUIDManager();
    EXPECT_EQ(&shared, &ACPUIDManager::sharedACPUIDManager());
    uint32_t uid = shared.acpUID(a);
    EXPECT_NE(uid, 0u);
    EXPECT_EQ(shared.objectForACPUID(uid), a);
    EXPECT_TRUE(shared.removeACPUID(uid));
}

TEST(PreferenceHelpersTest, IntegerAndBooleanPreferences) {
    ScopedRoot root;
    platform::log::setStderrEnabled(false);
    EXPECT_EQ(getPreferenceIntegerValue("com.ovrin.accylinkd", "LoggingOverride"), 0);
    ASSERT_TRUE(platform::prefs::setValue("com.ovrin.accylinkd", "LoggingOverride", 3));
    ASSERT_TRUE(platform::prefs::setValue("com.ovrin.accylinkd", "Text", "7"));
    EXPECT_EQ(getPreferenceIntegerValue("com.ovrin.accylinkd", "LoggingOverride"), 3);
    EXPECT_EQ(getPreferenceIntegerValue("com.ovrin.accylinkd", "Text"), 0);

    EXPECT_FALSE(isAccessoryUsageLoggingEnabled());
    ASSERT_TRUE(platform::prefs::setValue("com.ovrin.accycarrierd", "Verdessa", true));
    EXPECT_TRUE(isAccessoryUsageLoggingEnabled());

    // The debug switch comes from the daemon's defaults, else the shared suite.
    EXPECT_FALSE(Acp2Platform().ACPLoggingEnabled());
    ASSERT_TRUE(platform::prefs::setValue("com.ovrin.Preferences", "ACPLogging", true));
    EXPECT_TRUE(Acp2Platform().ACPLoggingEnabled());
    ASSERT_TRUE(platform::prefs::setValue("com.ovrin.accylinkd", "ACPLogging", false));
    EXPECT_FALSE(Acp2Platform().ACPLoggingEnabled());
    platform::log::setStderrEnabled(true);
}

TEST(Acp2PlatformTest, FixedAnswersAndDeviceFacts) {
    ScopedRoot root;
    Acp2Platform p;
    EXPECT_FALSE(p.SupportsDisplayPortToHDMI());
    EXPECT_TRUE(p.SupportsUSBHostModeAudioInput());
    EXPECT_FALSE(p.HasLineIn());
    EXPECT_TRUE(p.OSVersion().has_value());
    EXPECT_FALSE(Acp2Platform::IsSlatrel());
    EXPECT_EQ(Acp2Platform::accessoryHomeDirectory(), root.path() + "/var/mobile/Media/Melisto_Control/Device");
}

}  // namespace
}  // namespace accessory
