#include <gtest/gtest.h>

#include <set>

#include "platform/extensions/extension_point.h"
#include "platform/log/log.h"
#include "software/extensions/ex_plugin_core.h"
#include "tests/support/test_support.h"

namespace software {
namespace {

using platform::Value;
using Dictionary = Value::Dictionary;

Dictionary infoWith(Dictionary extension, Dictionary extra = {}) {
    extra[kEXExtensionKey] = Value(std::move(extension));
    return extra;
}

Value minimalForm() {
    Value form = Value::dictionary();
    form.set("identifier", Value("com.ovrin.widget"));
    form.set("path", Value("/Apps/Host.app/PlugIns/Widget.appex"));
    return form;
}

TEST(PlugInCoreTest, FormHubVersionDefaultsToOneAndKeepsZero) {
    auto record = EXPlugInCore::createWithForm(minimalForm());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->hubProtocolVersion(), 1u);
    Value zero = minimalForm();
    zero.set("hubProtocolVersion", Value(uint64_t{0}));
    EXPECT_EQ(EXPlugInCore::createWithForm(zero)->hubProtocolVersion(), 0u);
}

TEST(PlugInCoreTest, FormsWithoutUuidAreNeverEqual) {
    auto a = EXPlugInCore::createWithForm(minimalForm());
    auto b = EXPlugInCore::createWithForm(minimalForm());
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(a->isEqual(*b));
    Value withUuid = minimalForm();
    withUuid.set("uuid", Value(a->uuid()->string()));
    auto c = EXPlugInCore::createWithForm(withUuid);
    EXPECT_TRUE(a->isEqual(*c));
    EXPECT_EQ(a->hash(), c->hash());
}

TEST(PlugInCoreTest, FormWithoutIdentifierOrPathIsRefused) {
    Value noId = minimalForm();
    noId.remove("identifier");
    platform::log::MemorySink sink;
    EXPECT_FALSE(EXPlugInCore::createWithForm(noId));
    EXPECT_TRUE(sink.contains("missing identifier in plug-in at /Apps/Host.app/PlugIns/Widget.appex"));
    Value noPath = minimalForm();
    noPath.set("path", Value(5));
    EXPECT_FALSE(EXPlugInCore::createWithForm(noPath));
    EXPECT_FALSE(EXPlugInCore::createWithForm(Value("not a dictionary")));
}

TEST(PlugInCoreTest, InfoDictionaryWithStringExtensionIsMalformed) {
    platform::log::MemorySink sink;
    Dictionary info{{kEXExtensionKey, Value("nope")}};
    EXPECT_FALSE(EXPlugInCore::createWithNameUrlBundleInfoInfoUuid("com.ovrin.w", "/x/W.appex", Value(info),
                                                                   std::nullopt, std::nullopt));
    EXPECT_TRUE(sink.contains("malformed plug-in dictionary in plug-in com.ovrin.w at /x/W.appex"));
}

TEST(PlugInCoreTest, InfoArgumentBecomesTheExtensionDictionaryWithoutInfoPlist) {
    Dictionary extension{{kEXProtocolKey, Value("P")}};
    auto record = EXPlugInCore::createWithNameUrlBundleInfoInfoUuid("com.ovrin.w", "/x/W.appex", std::nullopt,
                                                                    extension, std::nullopt);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->pluginKey(kEXProtocolKey), Value("P"));
}

TEST(PlugInCoreTest, SdkMergeUnitesSharedTakesCleanTimeoutAndKeepsPlugInValues) {
    Dictionary sdk{{"Shared", Value(Value::Array{Value("a"), Value("b")})},
                   {"CleanTimeout", Value(5)},
                   {"X", Value(1)},
                   {"Sub", Value(Dictionary{{"Y", Value(2)}})}};
    Dictionary info{{"Shared", Value(Value::Array{Value("b"), Value("c")})},
                    {"CleanTimeout", Value(9)},
                    {"X", Value(3)},
                    {"Sub", Value(Dictionary{{"Z", Value(4)}})}};
    EXPlugInCore record;
    Dictionary merged = record.mergeDictionaryInto(sdk, info);
    std::set<std::string> shared;
    for (const Value &v : *merged["Shared"].asArray()) shared.insert(v.stringValue());
    EXPECT_EQ(shared, (std::set<std::string>{"a", "b", "c"}));
    EXPECT_EQ(merged["Shared"].size(), 3u);
    EXPECT_EQ(merged["CleanTimeout"], Value(5));
    EXPECT_EQ(merged["X"], Value(3));
    EXPECT_EQ(merged["Sub"], Value(Dictionary{{"Y", Value(2)}, {"Z", Value(4)}}));
}

TEST(PlugInCoreTest, ResolveSdkMergesTheRegisteredPointAndCanonicalizes) {
    corvel::testing::TempRoot root;
    ASSERT_TRUE(platform::extensions::registerExtensionPoint(
        "com.ovrin.point", Dictionary{{kEXExtensionKey, Value(Dictionary{{kEXProtocolKey, Value("SDKProto")}})}}));
    Dictionary info = infoWith({{kEXPointIdentifierKey, Value("com.ovrin.point")}}, {{kEXShortVersionKey, Value("2.3")}});
    auto record = EXPlugInCore::createWithNameUrlBundleInfoInfoUuid("com.ovrin.w", "/x/W.appex", Value(info),
                                                                    std::nullopt, std::nullopt);
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->resolveSDK());
    EXPECT_EQ(record->protocolSpec(), Value("SDKProto"));
    EXPECT_EQ(record->version(), Value("2.3"));

    platform::log::MemorySink sink;
    auto unknown = EXPlugInCore::createWithNameUrlBundleInfoInfoUuid(
        "com.ovrin.v", "/x/V.appex", Value(infoWith({{kEXPointIdentifierKey, Value("com.ovrin.none")}})), std::nullopt,
        std::nullopt);
    EXPECT_TRUE(unknown->resolveSDK());
    EXPECT_TRUE(sink.contains("plug-in sdk \"com.ovrin.none\" not registered"));
    EXPECT_EQ(unknown->version(), Value("1"));

    auto bare = EXPlugInCore::createWithForm(minimalForm());
    EXPECT_FALSE(bare->resolveSDK());
}

TEST(PlugInCoreTest, ExportWritesNoneVersionAndLocalizedNameOnlyIntoTheForm) {
    Dictionary info = infoWith({}, {{kEXDisplayNameKey, Value("Old")}, {kEXInfoPlistURLKey, Value("file:///x")}});
    auto record = EXPlugInCore::createWithNameUrlBundleInfoInfoUuid("com.ovrin.w", "/x/W.appex", Value(info),
                                                                    std::nullopt, std::nullopt);
    ASSERT_TRUE(record);
    record->setLocalizedName("New");
    Dictionary form = record->exportForm();
    EXPECT_EQ(form["version"], Value("<none>"));
    EXPECT_EQ(form["localizedDisplayName"], Value("New"));
    EXPECT_EQ(*form["bundleInfo"].get(kEXDisplayNameKey), Value("New"));
    EXPECT_FALSE(form["bundleInfo"].contains(kEXInfoPlistURLKey));
    EXPECT_EQ((*record->bundleInfoDictionary())[kEXDisplayNameKey], Value("Old"));
    EXPECT_EQ(form["annotations"], Value(Dictionary{}));
    EXPECT_EQ(form["hubProtocolVersion"], Value(0u));
    EXPECT_FALSE(form.count("hash"));
}

TEST(PlugInCoreTest, FormRoundTripKeepsEveryField) {
    Value form = minimalForm();
    form.set("uuid", Value("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
    form.set("original-identifier", Value("com.ovrin.orig"));
    form.set("lastmodified", Value(int64_t{1700000000}));
    form.set("systemResident", Value(true));
    form.set("containingPath", Value("/Apps/Host.app"));
    form.set("annotations", Value(Dictionary{{"election", Value(1)}}));
    form.set("entitlements", Value(Dictionary{{"e", Value(true)}}));
    form.set("localizedShortName", Value("W"));
    form.set("localizedContainingDisplayName", Value("Host"));
    form.set("info", Value(Dictionary{{kEXAttributesKey, Value(Dictionary{{kEXVersionKey, Value("3")}})}}));
    form.set("hash", Value(platform::Bytes{1, 2}));
    auto record = EXPlugInCore::createWithForm(form);
    ASSERT_TRUE(record);
    EXPECT_EQ(*record->cdhash(), (platform::Bytes{1, 2}));
    Dictionary out = record->exportForm();
    for (const char *key : {"uuid", "original-identifier", "lastmodified", "systemResident", "containingPath",
                            "annotations", "entitlements", "localizedShortName", "localizedContainingDisplayName",
                            "info", "identifier", "path"})
        EXPECT_EQ(out[key], *form.get(key)) << key;
    EXPECT_EQ(out["version"], Value("3"));
    EXPECT_FALSE(out.count("bundleInfo"));
}

TEST(PlugInCoreTest, DiagnoseNamesTheFirstConfigurationFault) {
    struct Case {
        const char *path;
        Dictionary extension;
        const char *message;
    } cases[] = {
        {"/x/W.bundle", {}, "missing \"QFExtensionProtocol\" key in Info.plist or SDK"},
        {"/x/W.bundle", {{kEXProtocolKey, Value("P")}}, "missing \"QFExtensionAttributes\" key in Info.plist or SDK"},
        {"/x/W.appex",
         {{kEXAttributesKey, Value(Dictionary{})}, {kEXPrincipalClassKey, Value("Mine")}},
         "Application Extensions may not use the \"PrincipalClass\" key"},
        {"/x/W.appex",
         {{kEXAttributesKey, Value(Dictionary{})}, {kEXPassProxyKey, Value(true)}},
         "the \"PassProxy\" key is not supported on this platform"},
        {"/x/W.appex",
         {{kEXAttributesKey, Value(Dictionary{})}, {kEXEmbeddedCodeKey, Value(true)}},
         "hybrid plug-ins are not supported on this platform"},
        {"/x/W.appex", {{kEXAttributesKey, Value(Dictionary{})}}, nullptr},
    };
    for (const Case &c : cases) {
        auto record = EXPlugInCore::createWithNameUrlBundleInfoInfoUuid("com.ovrin.w", c.path, Value(infoWith(c.extension)),
                                                                        std::nullopt, std::nullopt);
        ASSERT_TRUE(record);
        auto error = record->diagnose();
        if (!c.message) {
            EXPECT_FALSE(error) << error->description();
            continue;
        }
        ASSERT_TRUE(error) << c.message;
        EXPECT_EQ(error->code(), 12);
        EXPECT_EQ(error->localizedDescription(), c.message);
    }
}

TEST(PlugInCoreTest, InfoDictionaryOfNoStyleIsRefusedNotFatal) {
    auto record = std::make_shared<EXPlugInCore>();
    record->setBundleInfoDictionary(Dictionary{{"CFBundleIdentifier", Value("x")}});
    record->setIdentifier("com.ovrin.w");
    record->setUrl("/x/W.appex");
    record->setPlugInDictionary(Dictionary{{kEXAttributesKey, Value(Dictionary{})}});
    EXPECT_FALSE(record->oldStyle());
    auto error = record->diagnose();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->localizedDescription(), "unknown plug-in configuration style");
    record->setBundleInfoDictionary(Dictionary{{kEXOldStyleKey, Value(Dictionary{})}});
    EXPECT_EQ(record->oldStyle(), true);
}

TEST(PlugInCoreTest, LocalizedValuesPreferLocalizedNamesAndNeedAnInfoDictionary) {
    Dictionary info = infoWith({}, {{kEXBundleNameKey, Value("Plain")}, {"Other", Value(7)}});
    auto record = EXPlugInCore::createWithNameUrlBundleInfoInfoUuid("com.ovrin.w", "/x/W.appex", Value(info),
                                                                    std::nullopt, std::nullopt);
    record->setLocalizedName("Shown");
    int calls = 0;
    record->localizedInfoDictionaryForKeysCompletion(
        {kEXBundleNameKey, kEXDisplayNameKey, "Other", "Missing"},
        [&](std::optional<Dictionary> values, std::optional<platform::Error> error) {
            ++calls;
            ASSERT_TRUE(values);
            EXPECT_FALSE(error);
            EXPECT_EQ((*values)[kEXBundleNameKey], Value("Plain"));
            EXPECT_EQ((*values)[kEXDisplayNameKey], Value("Shown"));
            EXPECT_EQ((*values)["Other"], Value(7));
            EXPECT_FALSE(values->count("Missing"));
        });
    EXPECT_EQ(calls, 1);
    auto bare = EXPlugInCore::createWithForm(minimalForm());
    bare->localizedInfoDictionaryForKeysCompletion({kEXDisplayNameKey}, [&](auto values, auto error) {
        ++calls;
        EXPECT_FALSE(values);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), -1);
        EXPECT_EQ(error->localizedDescription(), "Unable to resolve plugin for com.ovrin.widget");
    });
    EXPECT_EQ(calls, 2);
}

TEST(PlugInCoreTest, AnnotationChangesReplaceTheDictionary) {
    auto record = EXPlugInCore::createWithForm(minimalForm());
    record->setAnnotationValue("election", Value(1));
    record->setAnnotationValue("other", Value("x"));
    EXPECT_EQ(record->annotations()->size(), 2u);
    Value form = Value::dictionary();
    form.set("annotations", Value(Dictionary{{"election", Value(2)}}));
    record->updateFromForm(form);
    EXPECT_EQ(Value(*record->annotations()), Value(Dictionary{{"election", Value(2)}}));
}

TEST(PlugInCoreTest, KindsFollowTheExtensionDictionary) {
    auto record = EXPlugInCore::createWithNameUrlBundleInfoInfoUuid(
        "com.ovrin.w", "/x/W.appex",
        Value(infoWith({{kEXDedicatedKey, Value(true)}, {kEXProtocolKey, Value("#Data")}})), std::nullopt,
        std::nullopt);
    EXPECT_TRUE(record->isAppExtension());
    EXPECT_TRUE(record->isDedicated());
    EXPECT_TRUE(record->isData());
    EXPECT_FALSE(record->isHybrid());
    EXPECT_EQ(record->principalSpec(), Value("QFObject"));
    EXPECT_EQ(record->embeddedProtocolSpec(), Value("#Data"));
    EXPECT_EQ(record->oldStyle(), false);
}

}  // namespace
}  // namespace software
