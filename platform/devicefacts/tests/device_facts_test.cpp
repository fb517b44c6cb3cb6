#include "platform/devicefacts/device_facts.h"
#include "platform/devicefacts/os_variant.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace df = platform::devicefacts;
using platform::Value;

namespace {

class DeviceFactsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "devicefacts-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        setenv("CORVEL_ROOT", root_.c_str(), 1);
        platform::log::setStderrEnabled(false);
    }
    void TearDown() override {
        platform::log::setStderrEnabled(true);
        std::filesystem::remove_all(root_);
        unsetenv("CORVEL_ROOT");
    }
    void writeFacts(const Value &facts) {
        std::string path = df::factsFilePath();
        ASSERT_TRUE(platform::paths::makeDirectories(std::filesystem::path(path).parent_path()));
        ASSERT_TRUE(platform::plist::writeFileAtomically(path, facts, platform::plist::Format::Xml));
    }
    std::string root_;
};

TEST_F(DeviceFactsTest, BuiltInAnswersDescribeAWristDevice) {
    EXPECT_EQ(df::factsFilePath(), root_ + "/etc/corvel/device-facts.plist");
    EXPECT_EQ(df::stringAnswer("DeviceClass"), df::kWristDeviceClass);
    for (const char *key : {"ProductType", "ProductVersion", "BuildVersion", "DeviceName",
                            "UserAssignedDeviceName", "SerialNumber", "UniqueDeviceID",
                            "CPUArchitecture", "RegionInfo", "ModelNumber"}) {
        std::optional<std::string> s = df::stringAnswer(key);
        ASSERT_TRUE(s) << key;
        EXPECT_FALSE(s->empty()) << key;
    }
    EXPECT_EQ(df::boolAnswer("InternalBuild"), false);
    EXPECT_EQ(df::boolAnswer("HasBaseband"), false);
    EXPECT_GT(df::intAnswer("main-screen-width").value_or(0), 0);
    EXPECT_GT(df::realAnswer("main-screen-scale").value_or(0), 0);
    EXPECT_EQ(df::copyAnswer("WifiAddressData").size(), 6u);

    // Measured on the volume that holds the root.
    Value usage = df::copyAnswer("DiskUsage");
    ASSERT_TRUE(usage.isDictionary());
    uint64_t capacity = usage.get("TotalDataCapacity") ? usage.get("TotalDataCapacity")->uintValue() : 0;
    uint64_t available = usage.get("AmountDataAvailable") ? usage.get("AmountDataAvailable")->uintValue() : 0;
    EXPECT_GT(capacity, 0u);
    EXPECT_LE(available, capacity);
}

TEST_F(DeviceFactsTest, UnknownKeysHaveNoAnswer) {
    platform::Error error;
    EXPECT_TRUE(df::copyAnswer("NoSuchFact", &error).isNull());
    EXPECT_EQ(error.domain(), df::kErrorDomain);
    EXPECT_EQ(error.code(), df::kErrorNoAnswer);
    EXPECT_EQ(df::stringAnswer("NoSuchFact"), std::nullopt);
    EXPECT_EQ(df::boolAnswer(""), std::nullopt);
    // A typed question about an answer of another type has no answer either.
    EXPECT_EQ(df::boolAnswer("DeviceClass"), std::nullopt);
    EXPECT_EQ(df::stringAnswer("InternalBuild"), std::nullopt);

    Value some = df::copyAnswers({"ProductType", "NoSuchFact", "BuildVersion"});
    ASSERT_TRUE(some.isDictionary());
    EXPECT_EQ(some.size(), 2u);
    EXPECT_FALSE(some.contains("NoSuchFact"));
    EXPECT_EQ(*some.get("ProductType"), df::copyAnswer("ProductType"));
}

TEST_F(DeviceFactsTest, FileOverridesAndAddsAndIsReloadedWhenItChanges) {
    std::string builtInSerial = df::stringAnswer("SerialNumber").value();
    Value facts = Value::dictionary();
    facts.set("DeviceClass", "NonUI");
    facts.set("ReleaseType", "Internal");
    facts.set("InternalBuild", true);
    writeFacts(facts);

    EXPECT_EQ(df::stringAnswer("DeviceClass"), "NonUI");
    EXPECT_EQ(df::stringAnswer("ReleaseType"), "Internal");
    EXPECT_EQ(df::boolAnswer("InternalBuild"), true);
    EXPECT_EQ(df::stringAnswer("SerialNumber"), builtInSerial);  // untouched keys keep their answer

    facts.set("DeviceClass", "Slatrel");
    facts.remove("ReleaseType");
    writeFacts(facts);
    EXPECT_EQ(df::stringAnswer("DeviceClass"), "Slatrel");
    EXPECT_TRUE(df::copyAnswer("ReleaseType").isNull());

    std::filesystem::remove(df::factsFilePath());
    EXPECT_EQ(df::stringAnswer("DeviceClass"), df::kWristDeviceClass);
}

TEST_F(DeviceFactsTest, TheSystemVersionDictionaryFollowsTheBuildFacts) {
    auto built = df::systemVersionDictionary();
    ASSERT_TRUE(built);
    EXPECT_EQ(Value(*built).get("ProductBuildVersion")->stringValue(), "1A100");
    EXPECT_EQ(Value(*built).get("ProductVersion")->stringValue(), "1.0");
    EXPECT_FALSE(Value(*built).get("ReleaseType"));
    Value facts = Value::dictionary();
    facts.set("BuildVersion", "2B7");
    facts.set("ReleaseType", "Beta");
    writeFacts(facts);
    auto changed = df::systemVersionDictionary();
    ASSERT_TRUE(changed);
    EXPECT_EQ(Value(*changed).get("ProductBuildVersion")->stringValue(), "2B7");
    EXPECT_EQ(Value(*changed).get("ReleaseType")->stringValue(), "Beta");
    facts.set("BuildVersion", int64_t{7});  // no build string: no dictionary
    writeFacts(facts);
    EXPECT_FALSE(df::systemVersionDictionary());
}

TEST_F(DeviceFactsTest, UnreadableFileFallsBackToBuiltInAnswersAndIsLogged) {
    struct Case {
        const char *name;
        std::string contents;
    };
    for (const Case &c : {Case{"garbage", "not a property list \x01\x02"},
                          Case{"not a dictionary", "<?xml version=\"1.0\"?><plist version=\"1.0\">"
                                                   "<array><string>x</string></array></plist>"},
                          Case{"empty", ""}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(df::factsFilePath());
        EXPECT_EQ(df::stringAnswer("DeviceClass"), df::kWristDeviceClass);
        platform::paths::makeDirectories(std::filesystem::path(df::factsFilePath()).parent_path());
        platform::log::MemorySink sink;
        std::ofstream(df::factsFilePath(), std::ios::binary) << c.contents;
        EXPECT_EQ(df::stringAnswer("DeviceClass"), df::kWristDeviceClass);
        EXPECT_TRUE(sink.contains("device-facts.plist")) << c.name;
    }
}

}  // namespace

namespace {

TEST_F(DeviceFactsTest, TheBatteryFollowsThePowerSourceWhileItKeepsOne) {
    writeFacts(Value(Value::Dictionary{{"BatteryCurrentCapacity", Value(77)}}));
    EXPECT_EQ(df::intAnswer("BatteryCurrentCapacity"), 77);
    std::string state = platform::paths::resolve(df::kBatteryStateFile);
    ASSERT_TRUE(platform::paths::makeDirectories(std::filesystem::path(state).parent_path()));
    ASSERT_TRUE(platform::plist::writeFileAtomically(
        state, Value(Value::Dictionary{{"CurrentCapacity", Value(1)}, {"MaxCapacity", Value(3)}, {"IsCharging", Value(true)}}),
        platform::plist::Format::Binary));
    EXPECT_EQ(df::intAnswer("BatteryCurrentCapacity"), 33);
    EXPECT_EQ(df::boolAnswer("BatteryIsCharging"), true);
    // A state that makes no sense is passed over.
    ASSERT_TRUE(platform::plist::writeFileAtomically(
        state, Value(Value::Dictionary{{"CurrentCapacity", Value(1)}, {"MaxCapacity", Value(0)}}),
        platform::plist::Format::Binary));
    EXPECT_EQ(df::intAnswer("BatteryCurrentCapacity"), 77);
    EXPECT_EQ(df::boolAnswer("BatteryIsCharging"), false);
}

TEST_F(DeviceFactsTest, BatteryCapacitiesOfAnySizeGiveTheirShareOrArePassedOver) {
    writeFacts(Value(Value::Dictionary{{"BatteryCurrentCapacity", Value(77)}}));
    std::string state = platform::paths::resolve(df::kBatteryStateFile);
    ASSERT_TRUE(platform::paths::makeDirectories(std::filesystem::path(state).parent_path()));
    constexpr int64_t kBig = std::numeric_limits<int64_t>::max();
    const struct {
        int64_t current, max, answer;
    } cases[] = {
        {kBig, kBig, 100},          // the share of two huge numbers
        {kBig / 2, kBig, 50},
        {kBig, 1, 77},              // no integer holds it: the file's answer stands
        {-kBig, 1, 77},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(platform::plist::writeFileAtomically(
            state, Value(Value::Dictionary{{"CurrentCapacity", Value(c.current)}, {"MaxCapacity", Value(c.max)}}),
            platform::plist::Format::Binary));
        EXPECT_EQ(df::intAnswer("BatteryCurrentCapacity"), c.answer) << c.current << " of " << c.max;
    }
}

TEST_F(DeviceFactsTest, TheOsVariantFollowsTheInternalBuildFact) {
    namespace ov = platform::osvariant;
    EXPECT_FALSE(ov::hasInternalContent("com.ovrin.test"));
    EXPECT_FALSE(ov::allowsInternalSecurityPolicies("com.ovrin.test"));
    writeFacts(Value(Value::Dictionary{{"AllowsInternalSecurityPolicies", Value(true)}}));
    EXPECT_FALSE(ov::hasInternalContent("com.ovrin.test"));
    EXPECT_TRUE(ov::allowsInternalSecurityPolicies("com.ovrin.test"));
    writeFacts(Value(Value::Dictionary{{"InternalBuild", Value(true)}}));
    EXPECT_TRUE(ov::hasInternalContent("com.ovrin.test"));
    EXPECT_TRUE(ov::allowsInternalSecurityPolicies("com.ovrin.test"));
}

TEST_F(DeviceFactsTest, CPUGradesFollowTheCPUFacts) {
    EXPECT_EQ(df::gradeCPUType(12, 12), 2);
    EXPECT_EQ(df::gradeCPUType(12, 0), 1);
    EXPECT_EQ(df::gradeCPUType(12, 9), 0);
    EXPECT_EQ(df::gradeCPUType(7, 3), 0);
    writeFacts(Value(Value::Dictionary{{"CPUType", Value(16777228)}, {"CPUSubtype", Value(0)}}));
    EXPECT_EQ(df::gradeCPUType(16777228, 0), 2);
    EXPECT_EQ(df::gradeCPUType(12, 12), 0);
}

}  // namespace
