/*
 * Checks the consent service table through its two lookups: service_names() yields the
 * identifiers, and service_info() turns one into its dictionary row or into null. The first tests
 * pin the size of the list, the exactness of the lookup and the values of sample rows. The last
 * test walks the same list against the English strings file, so a new service that can prompt also
 * needs its header text there.
 */
#include <gtest/gtest.h>

#include "system/consent/service_table.h"

namespace sys {
namespace {

TEST(ServiceTable, KnowsItsTwentyFourServicesAndNothingElse) {
    EXPECT_EQ(service_names().size(), 24u);
    for (const auto &name : service_names()) EXPECT_TRUE(service_info(name)) << name;
    // The lookup respects case and accepts no near match: two of these names differ from
    // kCNSServiceCamera in case alone, and they give null just as the empty string does.
    for (const char *unknown : {kCNSServiceAll, kCNSClientAll, "kcnsservicecamera", "KCNSServiceCamera", ""})
        EXPECT_FALSE(service_info(unknown)) << unknown;
}

TEST(ServiceTable, RowsCarryTheirKeys) {
    const platform::Value *camera = service_info("kCNSServiceCamera");
    ASSERT_TRUE(camera);
    EXPECT_EQ(camera->get(kServicePurposeKey)->stringValue(), "QFCameraUsageDescription");
    EXPECT_EQ(camera->get(kServiceSandboxOperationForDelegation)->stringValue(), "device-camera");
    // This flag counts by its presence: the strings test below skips a row on contains() alone,
    // whatever value the key holds.
    EXPECT_FALSE(camera->contains(kServiceDisableAlert));

    const platform::Value *add = service_info("kCNSServicePhotosAdd");
    ASSERT_TRUE(add);
    EXPECT_EQ(add->get(kServiceMinimumSDKVersion)->uintValue(), 0xb0000u);
    EXPECT_EQ(add->get(kServiceSecondaryPurposeKey)->stringValue(), "QFPhotoLibraryUsageDescription");

    const platform::Value *dockley = service_info("kCNSServiceDockley");
    ASSERT_TRUE(dockley);
    EXPECT_TRUE(dockley->contains(kServiceDefaultAllow));
    EXPECT_TRUE(dockley->contains(kServiceDisableAlert));
    EXPECT_TRUE(dockley->contains(kServiceRevocable));

    const platform::Value *mirrin = service_info("kCNSServiceMirrin");
    ASSERT_TRUE(mirrin);
    EXPECT_EQ(mirrin->get(kServiceMinimumSDKVersion)->uintValue(), 0xFFFFFFFFu);
    // Asserted first, because the next two lines dereference what get() returned.
    ASSERT_TRUE(mirrin->get(kServiceDefaultAllowWhitelist));
    EXPECT_EQ(mirrin->get(kServiceDefaultAllowWhitelist)->size(), 4u);
    EXPECT_EQ(mirrin->get(kServiceDefaultAllowWhitelist)->at(0)->stringValue(), "com.ovrin.Quavery");
}

}  // namespace
}  // namespace sys

#include "platform/value/plist.h"

namespace sys {
namespace {

TEST(ServiceTable, EveryServiceThatPromptsHasItsShippedHeaderText) {
    auto table = platform::plist::readFile(std::string(CNS_FRAMEWORK_SOURCE) + "/en.lproj/Localizable.strings");
    ASSERT_TRUE(table && table->isDictionary());
    for (const auto &name : service_names()) {
        // A row with this key, such as kCNSServiceDockley, needs no header text. The others need
        // the prefix plus the full name, for example REQUEST_ACCESS_SERVICE_kCNSServiceCamera.
        if (service_info(name)->contains(kServiceDisableAlert)) continue;
        EXPECT_TRUE(table->get("REQUEST_ACCESS_SERVICE_" + name)) << name;
    }
    EXPECT_TRUE(table->get("REQUEST_ACCESS_ALLOW"));
    EXPECT_TRUE(table->get("REQUEST_ACCESS_DENY"));
    auto j8q = platform::plist::readFile(std::string(CNS_FRAMEWORK_SOURCE) + "/en.lproj/Localizable-J8Q.strings");
    ASSERT_TRUE(j8q && j8q->get("REQUEST_ACCESS_SERVICE_kCNSServiceMirrin"));
}

}  // namespace
}  // namespace sys
