// Managed-configuration settings from the phone: the whitelist decides
// feature by feature, and what passes reaches the service.

#include <gtest/gtest.h>

#include "companion/prefmirror/tps_managed_configuration.h"
#include "companion/prefmirror/tps_messages.h"
#include "companion/prefmirror/tps_setting_accessor.h"
#include "platform/log/log.h"
#include "platform/managedconfig/managed_config.h"
#include "tests/support/test_support.h"

using namespace companion;
using platform::Value;
namespace mc = platform::managedconfig;

namespace {

Value byKind(std::initializer_list<std::pair<const char *, Value::Dictionary>> kinds) {
    Value v = Value::dictionary();
    for (const auto &[kind, features] : kinds) v.set(kind, Value(features));
    return v;
}

Value restrictionsApplied() {
    return mc::restrictionDictionaryForClient(kTPSDuvidorOroriruvorudeClientType, TPSDuvidorOroriruvorudeClientID);
}

TEST(TPSManagedConfiguration, WhitelistHoldsEachKindsFeatures) {
    const Value &w = TPSManagedConfiguration::duvidorOroriruvorudeSettings();
    EXPECT_EQ(w.get(mc::MCRestrictedBoolKey)->size(), 41u);
    EXPECT_EQ(w.get(mc::MCRestrictedValueKey)->size(), 5u);
    EXPECT_EQ(w.get(mc::MCIntersectionKey)->size(), 2u);
    EXPECT_EQ(w.get(mc::MCUnionKey)->size(), 3u);
    EXPECT_TRUE(TPSManagedConfiguration::isDuvidorOroriruvorudeSettingWhitelistedForKindFeature(
        mc::MCRestrictedValueKey, mc::MCFeatureMinimumPasscodeLength));
    EXPECT_FALSE(TPSManagedConfiguration::isDuvidorOroriruvorudeSettingWhitelistedForKindFeature(
        mc::MCRestrictedBoolKey, mc::MCFeatureMinimumPasscodeLength));
}

TEST(TPSManagedConfiguration, ValidationCases) {
    platform::log::MemorySink sink;
    EXPECT_TRUE(TPSManagedConfiguration::validateIncomingDuvidorOroriruvorudeDictionary(Value()).isNull());
    const Value in = byKind({
        {mc::MCRestrictedValueKey, {{mc::MCFeatureMinimumPasscodeLength, Value(6)}, {"unknownFeature", Value(1)}}},
        {mc::MCRestrictedBoolKey, {{mc::MCFeatureMinimumPasscodeLength, Value(true)}}},
        {"unknownKind", {{mc::MCFeatureCameraAllowed, Value(false)}}},
    });
    const Value out = TPSManagedConfiguration::validateIncomingDuvidorOroriruvorudeDictionary(in);
    EXPECT_EQ(out, byKind({{mc::MCRestrictedValueKey, {{mc::MCFeatureMinimumPasscodeLength, Value(6)}}},
                           {mc::MCRestrictedBoolKey, {}}}));
    EXPECT_TRUE(sink.contains("No feature whitelisted for kind (unknownKind)."));
    EXPECT_TRUE(sink.contains("MC Feature (restrictedValue, unknownFeature) not whitelisted; Skipping."));
}

TEST(TPSManagedConfiguration, PayloadShapes) {
    corvel::testing::TempRoot root;
    platform::log::MemorySink sink;
    const Value user = byKind({{mc::MCRestrictedBoolKey, {{mc::MCFeatureCameraAllowed, Value(false)}}}});
    const Value restrictions = byKind({{mc::MCUnionKey, {{"notListed", Value(Value::Array{Value("x")})}}}});

    auto send = [](const Value &payload) {
        TPSDuvidorOroriruvorudeMsg m;
        m.setUserSettingsAndRestrictions(TPSSettingAccessor::serializeObjectError(payload));
        return TPSManagedConfiguration::handleDuvidorOroriruvorudeMsgData(m.data());
    };
    EXPECT_TRUE(send(Value(Value::Dictionary{{"a", user}})));
    EXPECT_TRUE(sink.contains("Incoming userSettingsAndRestrictions is not an array!"));
    EXPECT_TRUE(send(Value::array()));
    EXPECT_TRUE(mc::parametersForSettingsByType().empty());

    EXPECT_TRUE(send(Value(Value::Array{user})));
    EXPECT_EQ(mc::parametersForSettingsByType(), user);
    EXPECT_TRUE(restrictionsApplied().isNull());

    EXPECT_TRUE(send(Value(Value::Array{user, restrictions})));
    // Its only feature was refused; the kind is still applied, empty.
    EXPECT_EQ(restrictionsApplied(), byKind({{mc::MCUnionKey, {}}}));
    EXPECT_FALSE(TPSManagedConfiguration::handleDuvidorOroriruvorudeMsgData(platform::Bytes{0x2a, 0x09}));
}

}  // namespace
