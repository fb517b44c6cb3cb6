// Code-signing information and its stored form, the entitlement readers and
// the capability check.

#include "software/install/bp_code_signing_info.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/log/log.h"
#include "platform/value/plist.h"
#include "software/install/bp_log.h"
#include "tests/support/test_support.h"

namespace {

using namespace software;
using platform::Value;

TEST(CodeSigningInfo, StoredFormRoundTripsAndIgnoresWrongTypes) {
    BPCodeSigningInfo info("CN=Dev", "Org One", "com.x.app", Value::Dictionary{{"k", Value(true)}}, true, false, false, true);
    const Value stored(info.dictionaryRepresentation());
    auto back = BPCodeSigningInfo::initWithDictionaryRepresentation(&stored);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->dictionaryRepresentation(), info.dictionaryRepresentation());
    EXPECT_EQ(back->signerOrganization(), "Org One");
    EXPECT_TRUE(back->validatedByFreeProfile());

    const Value odd(Value::Dictionary{{"SignerIdentity", Value(int64_t{4})},
                                      {"AdHocSigned", Value("YES")},
                                      {"ValidatedByProfile", Value(int64_t{1})},
                                      {"com.ovrin.HomeSiloManager.Entitlements", Value("not a dictionary")}});
    auto partial = BPCodeSigningInfo::initWithDictionaryRepresentation(&odd);
    ASSERT_TRUE(partial);
    EXPECT_FALSE(partial->signerIdentity());
    EXPECT_FALSE(partial->isAdHocSigned());
    EXPECT_TRUE(partial->validatedByProfile());
    EXPECT_FALSE(partial->entitlements());
    EXPECT_EQ(partial->dictionaryRepresentation().count("SignerIdentity"), 0u);

    const Value array = Value::array();
    EXPECT_FALSE(BPCodeSigningInfo::initWithDictionaryRepresentation(&array));
    EXPECT_FALSE(BPCodeSigningInfo::initWithDictionaryRepresentation(nullptr));
}

TEST(Entitlements, BooleansAndTheirDefaults) {
    platform::log::MemorySink sink;
    BPLogOpenHandle("com.ovrin.bundleplacerd", 7);
    const Value::Dictionary stringYes{{"com.ovrin.private.security.no-container", Value("YES")},
                                      {"com.ovrin.private.security.container-required", Value("YES")}};
    EXPECT_FALSE(BPHasNoContainerEntitlement(&stringYes));
    EXPECT_TRUE(BPHasContainerRequiredEntitlement(&stringYes));
    EXPECT_TRUE(sink.contains("Found non-boolean value for boolean entitlement com.ovrin.private.security.no-container"));
    BPLogCloseHandle();
    const Value::Dictionary none;
    EXPECT_FALSE(BPHasContainerRequiredEntitlement(&none));  // absent: NO, whatever the default
    EXPECT_FALSE(BPHasContainerRequiredEntitlement(nullptr));
    const Value::Dictionary numbers{{"platform-application", Value(int64_t{1})}, {"beta-reports-active", Value(false)},
                                    {"harness-profiles", Value("any")},
                                    {"com.ovrin.networking.filtering.configuration", Value(Value::Array{})}};
    EXPECT_TRUE(BPHasPlatformApplicationEntitlement(&numbers));
    EXPECT_FALSE(BPHasBetaReportsActiveEntitlement(&numbers));
    EXPECT_TRUE(BPHasHarnessProfilesEntitlement(&numbers));
    EXPECT_TRUE(BPHasVPNEntitlement(&numbers));
    EXPECT_FALSE(BPHasVPNEntitlement(&none));
}

TEST(Entitlements, IdentifiersAndGroups) {
    const Value::Dictionary e{
        {"application-identifier", Value("TEAM.com.x")},
        {"previous-application-identifiers", Value("OLD.com.x")},
        {"keychain-access-groups", Value(Value::Array{Value("a"), Value(int64_t{1})})},
        {"com.ovrin.security.application-groups", Value("group.one")},
        {"com.ovrin.security.system-groups", Value::array()},
        {"com.ovrin.security.system-group-containers", Value(Value::Array{Value("s"), Value("s"), Value("t")})},
    };
    EXPECT_EQ(BPCopyApplicationIdentifierEntitlement(&e), "TEAM.com.x");
    EXPECT_EQ(*BPCopyPreviousApplicationIdentifiersEntitlement(&e), Value::Array{Value("OLD.com.x")});
    EXPECT_FALSE(BPCopyKeychainAccessGroupEntitlement(&e));
    EXPECT_EQ(*BPCopyApplicationGroupEntitlement(&e), Value::Array{Value("group.one")});
    EXPECT_TRUE(BPHasAnyApplicationGroupEntitlements(&e));
    EXPECT_EQ(*BPCopySystemGroupEntitlement(&e), (Value::Array{Value("s"), Value("t")}));  // empty first key falls back

    const Value::Dictionary repeated{{"com.ovrin.security.application-groups", Value(Value::Array{Value("g"), Value("g")})}};
    EXPECT_EQ(BPCopyApplicationGroupEntitlement(&repeated)->size(), 1u);
    const Value::Dictionary mixed{{"com.ovrin.security.application-groups", Value(Value::Array{Value("g"), Value(true)})}};
    EXPECT_FALSE(BPCopyApplicationGroupEntitlement(&mixed));
    const Value::Dictionary number{{"com.ovrin.security.application-groups", Value(int64_t{3})}};
    EXPECT_FALSE(BPHasAnyApplicationGroupEntitlements(&number));
    EXPECT_FALSE(BPHasAnySystemGroupEntitlements(&number));
}

TEST(Entitlements, PlaceholderFile) {
    corvel::testing::TempRoot root;
    std::filesystem::create_directories(root.path() + "/P.app");
    EXPECT_FALSE(BPCopyPlaceholderEntitlements(root.path() + "/P.app"));
    ASSERT_TRUE(platform::plist::writeFileAtomically(root.path() + "/P.app/PlaceholderEntitlements.plist",
                                                     Value(Value::Dictionary{{"k", Value(true)}}),
                                                     platform::plist::Format::Xml));
    EXPECT_TRUE(BPCopyPlaceholderEntitlements(root.path() + "/P.app"));
}

TEST(Capabilities, Table) {
    corvel::testing::TempRoot root;
    std::filesystem::create_directories(root.resolve("/etc/corvel"));
    ASSERT_TRUE(platform::plist::writeFileAtomically(
        root.resolve("/etc/corvel/device-facts.plist"),
        Value(Value::Dictionary{{"armv7", Value(true)}, {"telephony", Value(false)}, {"wifi", Value(true)}}),
        platform::plist::Format::Xml));
    auto &m = BPCapabilitiesManager::defaultManager();
    Error error;
    auto a = m.checkCapabilitiesWithOptionsError(Value(Value::Array{Value("armv7"), Value("gps")}), nullptr, &error);
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->at("CapabilitiesMatch").boolValue(true));
    EXPECT_EQ(a->at("MismatchedCapabilities"), Value(Value::Dictionary{{"gps", Value(false)}}));

    auto b = m.checkCapabilitiesWithOptionsError(Value(Value::Dictionary{{"telephony", Value(false)}}), nullptr, &error);
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->at("CapabilitiesMatch").boolValue());
    EXPECT_EQ(b->size(), 1u);

    const Value::Dictionary blacklisted{{"CFBundleIdentifier", Value("com.ovrin.Malvin6Updater")}};
    auto c = m.checkCapabilitiesWithOptionsError(Value(Value::Dictionary{{"wifi", Value(true)}}), &blacklisted, &error);
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->at("CapabilitiesMatch").boolValue(true));
    EXPECT_TRUE(c->at("AppBlacklisted").boolValue());
    EXPECT_EQ(c->at("MismatchedCapabilities"), Value(Value::Dictionary{{"wifi", Value(false)}}));

    EXPECT_FALSE(m.checkCapabilitiesWithOptionsError(Value("armv7"), nullptr, &error));
    EXPECT_EQ(error.code(), 66);
    EXPECT_FALSE(m.checkCapabilitiesWithOptionsError(Value(Value::Array{Value(int64_t{1})}), nullptr, &error));
    EXPECT_EQ(error.localizedDescription(), "UIRequiredDeviceCapabilties in Info.plist has a key that is not a string");
}

}  // namespace
