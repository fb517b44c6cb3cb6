#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "platform/log/log.h"
#include "software/extensions/exd_plugin.h"
#include "software/extensions/tests/exd_fixture.h"

namespace software {
namespace {

using platform::Value;
using Dictionary = Value::Dictionary;
using test::lsData;

TEST(DaemonPlugInTest, RecordTakesTheRegistryReport) {
    auto record = EXDPlugIn::createWithLSData(lsData({{"QFExtensionVersion", Value("1.2")}}));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->identifier(), "com.ovrin.host.widget");
    EXPECT_EQ(record->uuid()->string(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(record->lastModified(), 1700000000);
    EXPECT_EQ(record->containingPath(), "/Apps/Host.app");
    EXPECT_EQ(record->version(), Value("1.2"));
    EXPECT_EQ(record->infoKey("CFBundleIdentifier"), Value("com.ovrin.host.widget"));
    EXPECT_EQ(record->hubProtocolVersion(), 2u);
}

TEST(DaemonPlugInTest, ARegistrationDatePastTheFieldIsHeldToItsEnds) {
    struct Case {
        double date;
        int32_t lastModified;
    } cases[] = {{2147483647.9, INT32_MAX}, {2147483648.0, INT32_MAX}, {4102444800.0, INT32_MAX},
                 {1e300, INT32_MAX},       {-2147483648.5, INT32_MIN}, {-1e300, INT32_MIN},
                 {-12.7, -12},             {std::nan(""), 0}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.date);
        auto data = lsData();
        data.registrationDate = k.date;
        auto record = EXDPlugIn::createWithLSData(data);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->lastModified(), k.lastModified);
    }
}

TEST(DaemonPlugInTest, HubProtocolVersionFromTheDictionaryOrTheStyle) {
    auto given = lsData({}, {{"HubProtocolVersion", Value(uint64_t{5})}});
    EXPECT_EQ(EXDPlugIn::createWithLSData(given)->hubProtocolVersion(), 5u);
    auto old = lsData({}, {}, {{"AddonIndex", Value(Dictionary{})}});
    EXPECT_EQ(EXDPlugIn::createWithLSData(old)->hubProtocolVersion(), 1u);
}

TEST(DaemonPlugInTest, RefusedConfigurationsGiveNoRecord) {
    platform::log::MemorySink sink;
    auto noUrl = lsData();
    noUrl.bundleURL.reset();
    EXPECT_FALSE(EXDPlugIn::createWithLSData(noUrl));

    auto noContainer = lsData();
    noContainer.dataContainerURL.reset();
    EXPECT_FALSE(EXDPlugIn::createWithLSData(noContainer));
    EXPECT_TRUE(sink.contains("ignoring mis-configured plug-in at /Apps/Host.app/PlugIns/Widget.appex: this plug-in has no sandbox data container"));

    auto data = lsData({}, {{kEXProtocolKey, Value("#Data")}});
    data.dataContainerURL.reset();
    EXPECT_TRUE(EXDPlugIn::createWithLSData(data));

    auto outside = lsData();
    outside.containingBundleURL.reset();
    EXPECT_FALSE(EXDPlugIn::createWithLSData(outside));
    EXPECT_TRUE(sink.contains("plug-ins outside containing apps must be in /System"));
    outside.bundleURL = "/System/Library/PlugIns/Widget.appex";
    EXPECT_TRUE(EXDPlugIn::createWithLSData(outside));

    // A registry record of neither configuration style is refused, not fatal.
    auto noStyle = lsData();
    noStyle.infoDictionary = Dictionary{{"CFBundleIdentifier", Value("x")}};
    EXPECT_FALSE(EXDPlugIn::createWithLSData(noStyle));
    EXPECT_EQ(sink.count("ignoring mis-configured plug-in"), 3u);
}

TEST(DaemonPlugInTest, AnnotationKeyIsAStringReplaceEntitlementElseTheIdentifier) {
    auto replacing = lsData();
    replacing.entitlements = Dictionary{{kEXDReplacePlugInEntitlement, Value("com.ovrin.other")}};
    EXPECT_EQ(EXDPlugIn::createWithLSData(replacing)->annotationKey(), "com.ovrin.other");
    replacing.entitlements = Dictionary{{kEXDReplacePlugInEntitlement, Value(Value::Array{Value("x")})}};
    EXPECT_EQ(EXDPlugIn::createWithLSData(replacing)->annotationKey(), "com.ovrin.host.widget");
}

TEST(DaemonPlugInTest, PrunedInfoDropsBuildKeys) {
    auto record = EXDPlugIn::createWithLSData(lsData());
    Dictionary pruned = record->prunedInfoDictionaryFor({{"DTSDKName", Value("x")}, {"CFBundleName", Value("y")}});
    EXPECT_EQ(Value(pruned), Value(Dictionary{{"CFBundleName", Value("y")}}));
}

}  // namespace
}  // namespace software
