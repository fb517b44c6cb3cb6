// NetPrefsMover over a seeded wireless store: the version ladder from no
// version and from 6, hidden networks by last use, LEAP kept for profiles,
// internal settings, and airplane mode keeping the radio off.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "platform/devicefacts/device_facts.h"
#include "platform/log/log.h"
#include "platform/prefs/prefs.h"
#include "platform/sysconfig/sysconfig.h"
#include "platform/value/plist.h"
#include "platform/wifi/wifi.h"
#include "software/migration/plugins/NetPrefsMover/net_prefs_mover.h"
#include "tests/support/test_support.h"

namespace {

using platform::Value;
namespace wifi = platform::wifi;
namespace fs = std::filesystem;

wifi::Network network(const std::string &ssid, Value::Dictionary extra) {
    Value::Dictionary record{{wifi::kSSIDKey, Value(ssid)}};
    for (auto &[k, v] : extra) record[k] = v;
    return wifi::Network::fromRecord(Value(std::move(record)));
}

Value lastUsed(double unix) { return Value(Value::Date::fromUnixTime(unix)); }

class NetPrefsMoverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        manager_ = wifi::Client::create(wifi::kClientTypeNormal);
        ASSERT_TRUE(manager_);
        setInternal(false);
        ASSERT_TRUE(manager_->setDevicePower(wifi::kDeviceName, false));
    }
    void setInternal(bool internal) {
        const std::string path = root_.resolve(platform::devicefacts::kFactsFile);
        fs::create_directories(fs::path(path).parent_path());
        ASSERT_TRUE(platform::plist::writeFileAtomically(
            path, Value(Value::Dictionary{{"ovrin-internal-install", Value(internal)}}), platform::plist::Format::Xml));
    }
    void add(const wifi::Network &n) { ASSERT_TRUE(manager_->addKnownNetwork(n, std::nullopt)); }
    wifi::Network known(const std::string &ssid) {
        for (auto &n : manager_->knownNetworks())
            if (n.ssid == ssid) return n;
        ADD_FAILURE() << ssid;
        return {};
    }
    void seed() {
        add(network("adhoc", {{wifi::kAPModeKey, Value(int64_t(wifi::kAPModeAdHoc))}, {wifi::kChannelListKey, Value("1,6")}}));
        add(network("eap", {{wifi::kEnterpriseProfileKey, Value::dictionary()},
                            {wifi::kAcceptEAPTypesKey, Value(Value::Array{Value(int64_t(25)), Value(int64_t(17)), Value(int64_t(17))})},
                            {wifi::kCaptiveBypassKey, Value(true)}}));
        add(network("profile-eap", {{wifi::kEnterpriseProfileKey, Value::dictionary()}, {wifi::kProfileKey, Value("P-1")},
                                    {wifi::kAcceptEAPTypesKey, Value(Value::Array{Value(int64_t(17))})},
                                    {wifi::kCaptiveBypassKey, Value(true)},
                                    {wifi::kNetworkSetKey, Value("work")}}));
        // Five hidden networks, last used h1 (oldest) to h5 (newest).
        for (int i = 1; i <= 5; ++i)
            add(network("h" + std::to_string(i), {{wifi::kDirectedKey, Value(true)}, {wifi::kLastUsedKey, lastUsed(1e9 + i)}}));
        manager_->setProperty(wifi::kEnhancedWoWProperty, Value(true));
        manager_->setProperty(wifi::kLoggingEnabledProperty, Value(true));
        manager_->setProperty(wifi::kNetworkSetsProperty, Value(Value::Array{Value("work"), Value("old")}));
        platform::prefs::setValue(software::kNetPrefsDomain, "WiFiSettingsLogging", Value(true));
        platform::prefs::setValue(software::kNetPrefsDomain, "HDWiFiDontAskShown", Value(false));
        platform::prefs::setValue(software::kNetPrefsDomain, "WiFiKnownNetworks", Value("x"));
        platform::prefs::setValue(software::kHomeDeckDomain, "HDShowRSSI", Value(true));
    }

    corvel::testing::TempRoot root_;
    std::shared_ptr<wifi::Client> manager_;
    platform::log::MemorySink sink_;
};

TEST_F(NetPrefsMoverTest, WithoutAVersionEveryRowRunsAndSixIsWritten) {
    seed();
    software::NetPrefsMover mover;
    EXPECT_EQ(mover.dataClassName(), "WiFiManager");
    EXPECT_TRUE(mover.performMigration());
    EXPECT_TRUE(sink_.contains("NetPrefsMover: updated preferences version from 0 to 6"));
    EXPECT_EQ(manager_->copyProperty(wifi::kPreferencesVersionProperty), Value(int64_t(6)));
    EXPECT_EQ(known("adhoc").state(), 0);
    EXPECT_EQ(known("eap").state(), 1);
    EXPECT_EQ(manager_->associationMode(), 1);
    EXPECT_TRUE(manager_->copyProperty(wifi::kEnhancedWoWProperty).isNull());
    EXPECT_TRUE(known("adhoc").property(wifi::kChannelListKey).isNull());
    // Only the first LEAP goes, and only where no profile set the network up.
    EXPECT_EQ(known("eap").property(wifi::kAcceptEAPTypesKey), Value(Value::Array{Value(int64_t(25)), Value(int64_t(17))}));
    EXPECT_EQ(known("profile-eap").property(wifi::kAcceptEAPTypesKey), Value(Value::Array{Value(int64_t(17))}));
    // The three most recently used hidden networks stay hidden.
    EXPECT_TRUE(sink_.contains("-[NetPrefsMover patchHiddenNetworks:] #5"));
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(known("h" + std::to_string(i)).isDirected(), i >= 3) << i;
    EXPECT_EQ(manager_->copyProperty(wifi::kSettingsLoggingEnabledProperty), Value());  // moved, then reset
    EXPECT_EQ(manager_->copyProperty(wifi::kATJPickerDontAskShownProperty), Value());   // false is not moved
    EXPECT_TRUE(platform::prefs::copyAll(software::kNetPrefsDomain).empty());
    EXPECT_EQ(manager_->copyProperty(wifi::kNetworkSetsProperty), Value(Value::Array{Value("work")}));
    EXPECT_TRUE(known("eap").property(wifi::kCaptiveBypassKey).isNull());
    EXPECT_EQ(known("profile-eap").property(wifi::kCaptiveBypassKey), Value(true));
    // Customer install: internal settings cleared.
    EXPECT_TRUE(manager_->copyProperty(wifi::kLoggingEnabledProperty).isNull());
    EXPECT_TRUE(platform::prefs::copyValue(software::kHomeDeckDomain, "HDShowRSSI").isNull());
    EXPECT_TRUE(manager_->devicePower(wifi::kDeviceName));
}

TEST_F(NetPrefsMoverTest, AtSixOrAboveOnlyTheResetAndThePowerRun) {
    for (int64_t stored : {6, 9}) {
        SCOPED_TRACE(stored);
        seed();
        setInternal(stored == 9);
        ASSERT_TRUE(manager_->setProperty(wifi::kPreferencesVersionProperty, Value(stored)));
        EXPECT_TRUE(software::NetPrefsMover().performMigration());
        EXPECT_EQ(manager_->copyProperty(wifi::kPreferencesVersionProperty), Value(stored));
        EXPECT_EQ(known("adhoc").property(wifi::kChannelListKey), Value("1,6"));
        EXPECT_EQ(known("h1").isDirected(), true);
        EXPECT_EQ(manager_->associationMode(), 0);
        // Internal installs keep their settings.
        EXPECT_EQ(manager_->copyProperty(wifi::kLoggingEnabledProperty).isNull(), stored == 6);
        EXPECT_EQ(sink_.contains("-[NetPrefsMover resetInternalSettings:]: skip it for internal builds..."), stored == 9);
        EXPECT_TRUE(manager_->devicePower(wifi::kDeviceName));
        ASSERT_TRUE(manager_->setDevicePower(wifi::kDeviceName, false));
    }
}

TEST_F(NetPrefsMoverTest, AStoredRealVersionCountsAsTheIntegerItTruncatesTo) {
    const struct {
        double stored;
        const char *logged;
    } cases[] = {
        {3.0, "from 3 to 6"},
        {5.9, "from 5 to 6"},
        {4294967298.0, "from 2 to 6"},  // low 32 bits, as for an integer
        {std::nan(""), "from 0 to 6"},
        {1e300, "from 0 to 6"},
        {-std::numeric_limits<double>::infinity(), "from 0 to 6"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.logged);
        sink_.clear();
        seed();
        ASSERT_TRUE(manager_->setProperty(wifi::kPreferencesVersionProperty, Value(c.stored)));
        EXPECT_TRUE(software::NetPrefsMover().performMigration());
        EXPECT_TRUE(sink_.contains(std::string("NetPrefsMover: updated preferences version ") + c.logged));
        EXPECT_EQ(manager_->copyProperty(wifi::kPreferencesVersionProperty), Value(int64_t(6)));
    }
}

TEST_F(NetPrefsMoverTest, AirplaneModeKeepsTheRadioOff) {
    auto radios = platform::sysconfig::Preferences::create("test", wifi::kRadiosStoreFile);
    ASSERT_TRUE(radios && radios->lock(true));
    ASSERT_TRUE(radios->setValue(wifi::kAirplaneModeKey, Value(true)) && radios->commitChanges());
    radios->unlock();
    EXPECT_TRUE(software::NetPrefsMover().performMigration());
    EXPECT_TRUE(sink_.contains("NetPrefsMover: in airplane mode, not turning WiFi on"));
    EXPECT_FALSE(manager_->devicePower(wifi::kDeviceName));
}

}  // namespace
