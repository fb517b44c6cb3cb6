// Vehicle status of a vehicle declaring the three messages: the start
// request built from its supported types, what its updates store and
// post to apps, and what is dropped.

#include <gtest/gtest.h>

#include "accessory/features/accessory_description.h"
#include "accessory/features/tests/accessory_feature_fixture.h"
#include "accessory/features/vehicle_status.h"

namespace accessory {
namespace {

using platform::Value;
using testing::be;
using testing::msg;
using testing::NotificationRecorder;
using testing::P;
using testing::paramBytes;
using Bytes = platform::Bytes;

// Connects an accessory whose identification message declares a vehicle information group and a
// vehicle status group, then checks what the feature makes of them. The declared status types
// decide what the start request lists and which updates are kept. Updates count only after the
// start; each accepted one is merged into the feature's dictionary and posted to apps. The last
// tests look at the accessory description built from the same data and at the table of keys. The
// fixture holds the feature in vehicle_, which SetUp takes from the new connection.
class VehicleStatusTest : public testing::AccessoryFeatureFixture {
  protected:
    void SetUp() override {
        // The first list names what the accessory sends, the second what it accepts, here the
        // start and the stop.
        connect({0xA101}, {0xA100, 0xA102}, [](Acp2Message &m) {
            // Group 20 is the vehicle's information. Its parameters 4 and 5 come back as make and
            // model; the name in parameter 1 does not reach the status dictionary.
            auto info = m.allocAndAddGroupWithID(20);
            info->allocAndAddParamIDWithU16Data(0, 1);
            info->allocAndAddParamIDWithQFString(1, "Vehicle");
            info->allocAndAddParamIDWithQFString(4, "Make");
            info->allocAndAddParamIDWithQFString(5, "Model");
            auto status = m.allocAndAddGroupWithID(21);
            status->allocAndAddParamIDWithU16Data(0, 2);
            status->allocAndAddParamIDWithQFString(1, "Status");
            // Supported types are bare parameters without data. They are added as 3, 7, 4, out of
            // order, and the start request is expected to list them in ascending order.
            status->allocAndAddParamID(3);
            status->allocAndAddParamID(7);
            status->allocAndAddParamID(4);
        });
        vehicle_ = connection_->MsgVehicleStatus();
        ASSERT_TRUE(vehicle_);
    }
    std::shared_ptr<Acp2MsgVehicleStatus> vehicle_;
};

TEST_F(VehicleStatusTest, TheStartAsksForTheSupportedTypesAndTheInformationIsKept) {
    // Before any update the dictionary already holds the declared make and model, and nothing
    // else.
    Value expected = Value::dictionary();
    expected.set(kEAVehicleInfoMakeKey, "Make");
    expected.set(kEAVehicleInfoModelKey, "Model");
    EXPECT_EQ(vehicle_->vehicleStatusDictionary(), expected);

    ASSERT_EQ(startMsgVehicleStatusIfSupported(connection_), 0);
    EXPECT_TRUE(vehicle_->isVehicleStatusStarted());
    auto start = sentOf(kAcp2MsgStartVehicleStatusUpdates);
    ASSERT_EQ(start.size(), 1u);
    // One empty parameter for each supported type: 3, 4 and 7.
    EXPECT_EQ(paramBytes(*start[0]), (std::vector<std::pair<uint16_t, Bytes>>{{3, {}}, {4, {}}, {7, {}}}));

    // Each supported type is listed under its app key with the value 1; type 7, for example,
    // becomes the parked key.
    Value types = vehicle_->supportedTypesDictionary();
    EXPECT_EQ(types.asDictionary()->size(), 3u);
    EXPECT_EQ(types.get("EAVehicleInfoIsVehicleParkedKey")->intValue(), 1);

    ASSERT_EQ(vehicle_->sendStopVehicleStatusUpdates(), 0);
    EXPECT_FALSE(vehicle_->isVehicleStatusStarted());
    EXPECT_EQ(sentOf(kAcp2MsgStopVehicleStatusUpdates).size(), 1u);
}

TEST_F(VehicleStatusTest, UpdatesMergeAndReachAppsUnlessMalformed) {
    // The recorder has to be observing before the first update, otherwise the post awaited below
    // could be missed.
    NotificationRecorder apps("ACPVehicleStatusUpdatedNotification", testing::kAppsCentre);
    ASSERT_TRUE(apps.observing());
    struct Case {
        const char *what;
        std::shared_ptr<Acp2Message> update;
        int status;
        bool posted;
    };
    // An update before the start returns 0 yet has no effect. Had its range of 5 been posted, it
    // would be the first notification, and that one is checked to hold -10.
    const Case before{"before the start", msg(kAcp2MsgVehicleStatusUpdate, {{3, be(5, 2)}}), 0, false};
    EXPECT_EQ(receive(before.update), before.status);
    ASSERT_EQ(startMsgVehicleStatusIfSupported(connection_), 0);
    // The cases run in order on one feature, so later ones build on earlier ones. Type 4 needs two
    // bytes, so three bytes fail the whole message with 96, including its valid range of 1. In the
    // next case 0xFFF6 is read as a signed 16-bit number: 65526 - 65536 = -10.
    const Case cases[] = {
        {"a short temperature drops the range too", msg(kAcp2MsgVehicleStatusUpdate, {{3, be(1, 2)}, {4, {1, 2, 3}}}),
         96, false},
        {"unsupported and unknown types are left out",
         msg(kAcp2MsgVehicleStatusUpdate, {{5, be(20, 2)}, {3, be(0xFFF6, 2)}, {40, {1}}, {7, {1}}}), 0, true},
        {"a later value replaces", msg(kAcp2MsgVehicleStatusUpdate, {{4, be(21, 2)}, {7, {0}}}), 0, true},
    };
    for (const Case &c : cases) EXPECT_EQ(receive(c.update), c.status) << c.what;

    auto first = apps.wait(1);
    ASSERT_TRUE(first);
    // A post carries what its own update brought plus the connection ID. Make and model are
    // absent, and so are type 5, which was not declared, and the unknown type 40.
    Value expected = Value::dictionary();
    expected.set("EAVehicleInfoRangeKey", int64_t{-10});
    expected.set("EAVehicleInfoIsVehicleParkedKey", true);
    expected.set("NotificationConnectionIDKey", uint64_t{connection_->ConnectionID()});
    EXPECT_EQ(*first, expected);
    ASSERT_TRUE(apps.wait(2));

    // The kept dictionary is the merge: range -10 from the second case, temperature 21 and parked
    // false from the third, and the declared make still in place.
    Value kept = vehicle_->vehicleStatusDictionary();
    EXPECT_EQ(kept.get("EAVehicleInfoRangeKey")->intValue(), -10);
    EXPECT_EQ(kept.get("EAVehicleInfoOutsideTemperatureKey")->intValue(), 21);
    // The fallback passed is true, so a value that is not a bool cannot pass for false here.
    EXPECT_FALSE(kept.get("EAVehicleInfoIsVehicleParkedKey")->boolValue(true));
    EXPECT_FALSE(kept.contains("EAVehicleInfoInsideTemperatureKey"));
    EXPECT_EQ(kept.get(kEAVehicleInfoMakeKey)->stringValue(), "Make");
}

// The description takes both dictionaries over unchanged. It has no camera key, since this
// accessory declared no camera.
TEST_F(VehicleStatusTest, TheAccessoryDescriptionCarriesTheVehicleData) {
    Value description = Value::dictionary();
    Acp2AddFeaturesToAccessoryDescription(connection_, description);
    EXPECT_EQ(*description.get(kACPAccessoryVehicleInitialDataKey), vehicle_->vehicleStatusDictionary());
    EXPECT_EQ(*description.get(kACPAccessoryVehicleSupportedTypesKey), vehicle_->supportedTypesDictionary());
    EXPECT_FALSE(description.contains(kACPAccessoryCameraComponentsKey));
}

// A vehicle that declared only its information, or only its status: the
// description carries the key of what it declared, not the other.
class VehicleDescriptionTest : public testing::AccessoryFeatureFixture {
  protected:
    // Connects with just the groups asked for and returns the description built from them. The
    // three message IDs are declared either way, so the groups alone make the difference.
    Value describe(bool information, bool status) {
        connect({0xA101}, {0xA100, 0xA102}, [&](Acp2Message &m) {
            if (information) {
                auto info = m.allocAndAddGroupWithID(20);
                info->allocAndAddParamIDWithU16Data(0, 1);
                info->allocAndAddParamIDWithQFString(1, "Vehicle");
                info->allocAndAddParamIDWithQFString(4, "Make");
            }
            if (status) {
                auto group = m.allocAndAddGroupWithID(21);
                group->allocAndAddParamIDWithU16Data(0, 2);
                group->allocAndAddParamIDWithQFString(1, "Status");
                group->allocAndAddParamID(3);
            }
        });
        Value description = Value::dictionary();
        // Without the feature the description stays empty, and the caller's check for an expected
        // key then fails instead of the test crashing.
        if (!connection_->MsgVehicleStatus()) return description;
        Acp2AddFeaturesToAccessoryDescription(connection_, description);
        return description;
    }
};

TEST_F(VehicleDescriptionTest, OnlyDeclaredInformationGivesOnlyTheInitialData) {
    const Value description = describe(true, false);
    EXPECT_TRUE(description.contains(kACPAccessoryVehicleInitialDataKey));
    EXPECT_FALSE(description.contains(kACPAccessoryVehicleSupportedTypesKey));
}

TEST_F(VehicleDescriptionTest, OnlyDeclaredStatusGivesOnlyTheSupportedTypes) {
    const Value description = describe(false, true);
    EXPECT_FALSE(description.contains(kACPAccessoryVehicleInitialDataKey));
    // An ASSERT, because the next line dereferences the value under this key.
    ASSERT_TRUE(description.contains(kACPAccessoryVehicleSupportedTypesKey));
    EXPECT_EQ(description.get(kACPAccessoryVehicleSupportedTypesKey)->get("EAVehicleInfoRangeKey")->intValue(), 1);
}

// The table runs from type 3 to type 16. Its two neighbours, 2 and 17, get a fixed placeholder
// string, never a null pointer.
TEST(VehicleStatusKeys, TypesOutsideTheTableHaveNoKey) {
    EXPECT_STREQ(Acp2VehicleStatusKeyForType(3), "EAVehicleInfoRangeKey");
    EXPECT_STREQ(Acp2VehicleStatusKeyForType(16), "EAVehicleInfoHasLowDistanceRangeCNGKey");
    EXPECT_STREQ(Acp2VehicleStatusKeyForType(2), "UnknownVehicleStatusType");
    EXPECT_STREQ(Acp2VehicleStatusKeyForType(17), "UnknownVehicleStatusType");
}

}  // namespace
}  // namespace accessory
