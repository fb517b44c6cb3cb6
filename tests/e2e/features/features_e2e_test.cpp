// Route guidance, vehicle information and camera requests across the real
// daemons: a vehicle accessory identifies with navigation display and
// vehicle information components (identification claims none of the
// feature messages, so the accessory declares none), and this test, as an
// app, reads what accylinkd keeps for it and sends it guidance.

#include <gtest/gtest.h>

#include <filesystem>

#include "accessory/session/message.h"
#include "platform/archive/value_objects.h"
#include "platform/ipc/connection.h"
#include "tests/support/accessory_rig.h"

namespace {

using namespace corvel::testing;

// Runs a car accessory against accylinkd and checks what an app can read from it and which
// requests are turned away. The declaration built here is sent by each test, either through
// identify(), which completes the handshake and yields a connection ID, or directly when
// identification is expected to fail. Later requests name the car by that ID, so the handshake has
// to come first. Outcomes are read from replies, from the messages the accessory received, or from
// the daemon's log. The derived fixture withdraws the camera entitlement before set-up.
std::shared_ptr<Acp2Message> vehicleDeclaration(Bytes sent = {}, Bytes received = {}) {
    auto m = clientPortDeclaration("Road Car", std::move(sent), std::move(received));
    for (uint16_t id : {1, 2}) {
        auto display = m->allocAndAddGroupWithID(30);
        display->allocAndAddParamIDWithU16Data(0, id);
        display->allocAndAddParamIDWithQFString(1, id == 1 ? "Cluster" : "Head-up");
        // Each limit is 10 * id + its parameter number, so no two limits of the two displays are
        // equal. Display 2 gets 22 for parameter 2 and 26 for parameter 6, and a limit stored
        // under the wrong key or display shows up as a wrong number.
        for (uint16_t limit = 2; limit <= 6; ++limit) display->allocAndAddParamIDWithU16Data(limit, 10 * id + limit);
    }
    auto info = m->allocAndAddGroupWithID(20);
    info->allocAndAddParamIDWithU16Data(0, 3);
    info->allocAndAddParamIDWithQFString(1, "Vehicle");
    info->allocAndAddParamIDWithQFString(4, "Roadster");
    info->allocAndAddParamIDWithQFString(5, "RS-1");
    return m;
}

class FeaturesEndToEndTest : public AccessoryEndToEndTest {
  protected:
    FeaturesEndToEndTest() : AccessoryEndToEndTest(PortKind::ClientPort, "FEATURES-1") {}

    // The policy is keyed by the path of the running test binary, since this process is itself the
    // client that asks accylinkd. Without the camera flag the test contributes no entry at all.
    std::map<std::string, Value::Dictionary> extraPolicy() const override {
        if (!cameraEntitled) return {};
        return {{std::filesystem::read_symlink("/proc/self/exe").string(), {{"com.ovrin.accylinkd.camera", true}}}};
    }
    // Identified and authenticated; the connection ID accylinkd gave it.
    uint32_t identify(std::shared_ptr<Acp2Message> declaration) {
        // EXPECT is used because a function that returns a value cannot use ASSERT. A failed
        // handshake can therefore reach the return, which gives 0 when no connection is found, so
        // callers must stop on 0.
        plugAccessory(2);
        identifyThenAuthenticate(*declaration);
        EXPECT_TRUE(awaitFromDevice(0x4E0C));
        auto ids = connectionAndPort();
        EXPECT_TRUE(ids);
        return ids ? ids->first : 0;
    }

    // Has to be settled in a constructor, as the derived fixture does, so that it holds before
    // SetUp runs.
    bool cameraEntitled = true;
};

TEST_F(FeaturesEndToEndTest, AppsReadTheDisplaysAndTheVehicleAndGuidanceIsNotTaken) {
    const uint32_t id = identify(vehicleDeclaration());
    ASSERT_NE(id, 0u);

    Value ask = Value::dictionary();
    ask.set("requestType", "nav_requestConnectedAccessories");
    Value reply = askAccylinkd(ask);
    ASSERT_TRUE(reply.get("nav_accessoriesConnected")) << reply.get("nav_accessoriesConnected");
    const Value::Array *accessories = reply.get("nav_accessoriesConnected")->asArray();
    ASSERT_TRUE(accessories);
    ASSERT_EQ(accessories->size(), 1u);
    const Value &car = (*accessories)[0];
    EXPECT_EQ(car.get("identifier")->uintValue(), id);
    const Value::Array *components = car.get("components")->asArray();
    ASSERT_TRUE(components);
    ASSERT_EQ(components->size(), 2u);
    const Value &headUp = (*components)[1];
    EXPECT_EQ(headUp.get("name")->stringValue(), "Head-up");
    EXPECT_FALSE(headUp.get("isEnabled")->boolValue(true));
    // The second display has id 2, so its limits are 20 plus the parameter number: 22 from
    // parameter 2, 25 from 5 and 26 from 6.
    EXPECT_EQ(headUp.get("maxLength_CurrentRoadName")->uintValue(), 22u);
    EXPECT_EQ(headUp.get("maxLength_ManeuverDescription")->uintValue(), 25u);
    EXPECT_EQ(headUp.get("maxCapacity_GuidanceManeuver")->uintValue(), 26u);

    ask = Value::dictionary();
    ask.set("requestType", "ACPVehicleStatusGetData");
    ask.set("connectionID", static_cast<uint64_t>(id));
    reply = askAccylinkd(ask);
    EXPECT_TRUE(reply.get("result")->boolValue());
    const Value *vehicle = reply.get("ACPVehicleStatusDictionary");
    ASSERT_TRUE(vehicle && vehicle->isDictionary());
    // Exactly two entries: the component's identifier and its name "Vehicle" must not turn up
    // beside make and model.
    EXPECT_EQ(vehicle->asDictionary()->size(), 2u);
    EXPECT_EQ(vehicle->get("EAVehicleInfoMakeKey")->stringValue(), "Roadster");
    EXPECT_EQ(vehicle->get("EAVehicleInfoModelKey")->stringValue(), "RS-1");

    // The accessory declared no guidance messages: the update is not sent.
    Value guidance = Value::dictionary();
    guidance.set("1", uint64_t{1});
    guidance.set("3", "Main Street");
    auto archive = platform::archive::archiveValue(guidance);
    ASSERT_TRUE(archive);
    ask = Value::dictionary();
    ask.set("requestType", "nav_sendGuidanceUpdate");
    ask.set("nav_accessoryIdentifier", static_cast<uint64_t>(id));
    ask.set("nav_payload", *archive);
    reply = askAccylinkd(ask);
    ASSERT_TRUE(reply.get("result"));
    EXPECT_FALSE(reply.get("result")->boolValue(true));
    // Taken after the reply has arrived, when accylinkd has already decided about the update.
    const auto sent = deviceIDs();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), 0x5201), 0);
    quit();
}

// Identification claims neither list: the declared IDs come back refused.
TEST_F(FeaturesEndToEndTest, DeclaringTheCameraMessagesFailsIdentification) {
    plugAccessory(2);
    ASSERT_TRUE(awaitFromDevice(0x1D00));
    send(*vehicleDeclaration(messageIDs({0xCC03}), messageIDs({0xCC00, 0xCC01, 0xCC02, 0xCC04, 0xCC05})));
    auto rejected = awaitFromDevice(0x1D03);
    ASSERT_TRUE(rejected);
    // The rejection names the ID from the first list passed to the declaration. The five IDs of
    // the second list are not compared here.
    EXPECT_EQ(paramBytes(*rejected, 6), messageIDs({0xCC03}));
    quit();
}

TEST_F(FeaturesEndToEndTest, DeclaringTheWiFiMessagesFailsIdentification) {
    plugAccessory(2);
    ASSERT_TRUE(awaitFromDevice(0x1D00));
    send(*vehicleDeclaration(messageIDs({0x5703}), messageIDs({0x5702})));
    auto rejected = awaitFromDevice(0x1D03);
    ASSERT_TRUE(rejected);
    // As with the camera messages, parameter 6 carries back the first list, here the single ID
    // 0x5703.
    EXPECT_EQ(paramBytes(*rejected, 6), messageIDs({0x5703}));
    quit();
}

class UnentitledFeaturesTest : public FeaturesEndToEndTest {
  protected:
    // The base constructor has already run with the flag at true. extraPolicy() reads the flag
    // when called, so this later assignment is enough.
    UnentitledFeaturesTest() { cameraEntitled = false; }
};

TEST_F(UnentitledFeaturesTest, CameraRequestsNeedTheCameraEntitlement) {
    const uint32_t id = identify(vehicleDeclaration());
    ASSERT_NE(id, 0u);
    Value ask = Value::dictionary();
    ask.set("requestType", "ACPCameraSendStartCamera");
    ask.set("connectionID", static_cast<uint64_t>(id));
    ask.set("ACPCameraIds", Value(Value::Array{Value(uint64_t{1})}));
    accylinkd().send(ask);
    // The request is sent without waiting for a reply, so the refusal is observed in the daemon's
    // log, which may lag the send.
    EXPECT_TRUE(waitUntil([&] { return link_.logged("missing entitlement 'com.ovrin.accylinkd.camera'"); }));
    quit();
}

TEST_F(UnentitledFeaturesTest, WiFiRequestsNeedTheWiFiEntitlement) {
    const uint32_t id = identify(vehicleDeclaration());
    ASSERT_NE(id, 0u);
    Value ask = Value::dictionary();
    ask.set("requestType", "ACPRequestAccessoryWiFiCredentials");
    ask.set("connectionID", static_cast<uint64_t>(id));
    accylinkd().send(ask);
    // Neither fixture's policy grants this entitlement, so the result does not hang on the camera
    // flag.
    EXPECT_TRUE(waitUntil([&] { return link_.logged("missing entitlement 'com.ovrin.accylinkd.wifi'"); }));
    quit();
}

TEST_F(UnentitledFeaturesTest, PairingRequestsNeedThePairingEntitlement) {
    const uint32_t id = identify(vehicleDeclaration());
    ASSERT_NE(id, 0u);
    Value ask = Value::dictionary();
    ask.set("requestType", "ACPAppBeginOOBPairingStr");
    ask.set("connectionID", static_cast<uint64_t>(id));
    accylinkd().send(ask);
    // The connection ID is a valid one from a finished handshake, which leaves the entitlement as
    // the reason the log must give.
    EXPECT_TRUE(waitUntil([&] { return link_.logged("missing entitlement 'com.ovrin.accylinkd.oob-pairing'"); }));
    quit();
}

}  // namespace
