/*
 * Writes allow-list property lists into a temporary root and checks what ADConfig makes of them:
 * the options a scalar or distribution key gets, the groups taken for a device kind and a set of
 * switches, and the digest of the file. The look-up tests put the file and any preferences in
 * place first, because the configuration is built from them in initWithInternalDevice and queried
 * afterwards. The sigFig helper reduces a look-up to one number, so that a key that is not allowed
 * stays distinct from one allowed without options.
 */
#include "diagnostics/dailystats/ad_config.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace {

using namespace diagnostics;
using platform::Value;

Value options(std::initializer_list<std::pair<const std::string, Value>> entries) {
    return Value(Value::Dictionary(entries));
}

Value group(const char *list, std::initializer_list<std::pair<const std::string, Value>> entries) {
    return Value(Value::Dictionary{{list, Value(Value::Dictionary(entries))}});
}

class ADConfigTest : public ::testing::Test {
  protected:
    void write(const Value &root) {
        auto bytes = platform::plist::serialize(root, platform::plist::Format::Xml);
        // A failed ASSERT in a helper returns from the helper only, so the test itself goes on and
        // stops at its own check of the configuration.
        ASSERT_TRUE(bytes);
        writeBytes(std::string(bytes->begin(), bytes->end()));
    }
    void writeBytes(const std::string &bytes) {
        const std::string path = root_.resolve(kAllowListPath);
        // An ofstream creates a file but not its parent directories, so the part of the path
        // before the last slash has to exist first.
        ASSERT_TRUE(platform::paths::makeDirectories(path.substr(0, path.rfind('/'))));
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
    // Gives nullopt for a key that was not found, -1 for options without "sig_fig", and the figure
    // itself otherwise.
    static std::optional<int64_t> sigFig(const Value::Dictionary *found) {
        if (!found) return std::nullopt;
        auto it = found->find("sig_fig");
        return it == found->end() ? -1 : it->second.intValue();
    }
    corvel::testing::TempRoot root_;
};

TEST_F(ADConfigTest, LookUpsTakeTheExactKeyBeforeAPrefixAndTheLaterGroupWins) {
    // "k.exact" matches both its own entry (1) and the prefix "k." (2), and 1 is expected;
    // "k.shared" is in A with 1 and in B with 3, and 3 is expected. "Other" holds a number instead
    // of a dictionary and must not stop the file from loading.
    write(Value(Value::Dictionary{
        {"A", Value(Value::Dictionary{
                  {"ScalarKeys", options({{"k.exact", options({{"sig_fig", Value(1)}})},
                                          {"k.shared", options({{"sig_fig", Value(1)}})}})},
                  {"ScalarKeyPrefixes", options({{"k.", options({{"sig_fig", Value(2)}})}})},
                  {"Other", Value(7)}})},
        {"B", group("ScalarKeys", {{"k.shared", options({{"sig_fig", Value(3)}})}})},
        {"C", group("DistributionKeyPrefixes", {{"d.", options({})}})},
    }));
    auto config = ADConfig::initWithInternalDevice(false);
    ASSERT_TRUE(config);
    EXPECT_EQ(sigFig(config->configOptionsForScalarKey("k.exact")), 1);
    EXPECT_EQ(sigFig(config->configOptionsForScalarKey("k.other")), 2);
    EXPECT_EQ(sigFig(config->configOptionsForScalarKey("k.shared")), 3);
    EXPECT_FALSE(config->configOptionsForScalarKey("z.none"));
    EXPECT_FALSE(config->configOptionsForScalarKey("d.scalar"));
    EXPECT_EQ(sigFig(config->configOptionsForDistributionKey("d.x")), -1);
    EXPECT_FALSE(config->configOptionsForDistributionKey("k.exact"));
}

TEST_F(ADConfigTest, GroupsAreTakenByTheirSwitchesAndTheDeviceKind) {
    write(Value(Value::Dictionary{
        {"On", group("ScalarKeys", {{"on.key", options({})}})},
        {"Off", group("ScalarKeys", {{"off.key", options({})}})},
        {"Unset", group("ScalarKeys", {{"unset.key", options({})}})},
        {kInternalTestingGroup, group("ScalarKeys", {{"internal.key", options({{"sig_fig", Value(4)}})}})},
    }));
    ASSERT_TRUE(platform::prefs::setValue(kAnalyticsSettingsDomain, "On", Value(true)));
    ASSERT_TRUE(platform::prefs::setValue(kAnalyticsSettingsDomain, "Off", Value(false)));
    ASSERT_TRUE(platform::prefs::setValue(kAnalyticsSettingsDomain, kInternalTestingGroup, Value(true)));
    // An expected -1 means allowed without a figure, nullopt means not allowed. The internal group
    // stays out on an ordinary device although its switch is true, while an internal device gets
    // options even for "other.key", which no group lists.
    struct Case {
        bool internal;
        const char *key;
        std::optional<int64_t> sigFig;
    } cases[] = {
        {false, "on.key", -1},     {false, "unset.key", -1},   {false, "off.key", std::nullopt},
        {false, "internal.key", std::nullopt},                 {false, "other.key", std::nullopt},
        {true, "off.key", -1},     {true, "internal.key", 4},  {true, "other.key", -1},
    };
    for (const auto &c : cases) {
        auto config = ADConfig::initWithInternalDevice(c.internal);
        ASSERT_TRUE(config);
        EXPECT_EQ(sigFig(config->configOptionsForScalarKey(c.key)), c.sigFig) << c.key << " internal " << c.internal;
    }
}

TEST_F(ADConfigTest, TheDigestIsTheFilesMD5AndAnUnreadableFileGivesNoConfiguration) {
    EXPECT_FALSE(ADConfig::initWithInternalDevice(true));
    writeBytes("not a property list");
    EXPECT_FALSE(ADConfig::initWithInternalDevice(true));
    const std::string file = "<plist version=\"1.0\"><dict/></plist>";
    writeBytes(file);
    auto config = ADConfig::initWithInternalDevice(false);
    ASSERT_TRUE(config);
    const std::string first = config->configFileDigest();
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The added space leaves the parsed content the same, so a changed digest shows that it is
    // taken over the file's bytes.
    writeBytes(file + " ");
    config = ADConfig::initWithInternalDevice(false);
    ASSERT_TRUE(config);
    EXPECT_NE(config->configFileDigest(), first);
    writeBytes("");  // MD5 of nothing
    EXPECT_FALSE(ADConfig::initWithInternalDevice(false));
}

}  // namespace
