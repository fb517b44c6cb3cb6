#include <gtest/gtest.h>

#include "system/consent/service_table.h"

namespace sys {
namespace {

TEST(ServiceTable, KnowsItsTwentyFourServicesAndNothingElse) {
    EXPECT_EQ(service_names().size(), 24u);
    for (const auto &name : service_names()) EXPECT_TRUE(service_info(name)) << name;
    for (const char *unknown : {kCNSServiceAll, kCNSClientAll, "kcnsservicecamera", "KCNSServiceCamera", ""})
        EXPECT_FALSE(service_info(unknown)) << unknown;
}

TEST(ServiceTable, RowsCarryTheirKeys) {
    const platform::Value *camera = service_info("kCNSServiceCamera");
    ASSERT_TRUE(camera);
    EXPECT_EQ(camera->get(kServicePurposeKey)->stringValue(), "QFCameraUsageDescription");
    EXPECT_EQ(camera->get(kServiceSandboxOperationForDelegation)->stringValue(), "device-camera");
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
    ASSERT_TRUE(mirrin->get(kServiceDefaultAllowWhitelist));
    EXPECT_EQ(mirrin->get(kServiceDefaultAllowWhitelist)->size(), 4u);
    EXPECT_EQ(mirrin->get(kServiceDefaultAllowWhitelist)->at(0)->stringValue(), "com.ovrin.Quavery");
}

}  // namespace
}  // namespace sys
