// The accessory record of a USB audio accessory across the real daemon:
// accylinkd runs as a process, this test plays accycarrierd (the
// accessory's link arrives on a USB port in device role), the accessory
// behind the link, and an app registered with accylinkd that listens on the
// accessory framework's notification centre. Identification claims no
// digital audio message, so the audio itself (0xDA00, 0xDA02) cannot be
// declared here; what it publishes is tested in process
// (accessory_features_test, DigitalAudioTest).

#include <gtest/gtest.h>

#include <mutex>

#include "accessory/session/message.h"
#include "platform/accessoryfw/accessory_framework.h"
#include "platform/base/format.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/service_address.h"
#include "platform/notify/distributed.h"
#include "platform/value/plist.h"
#include "tests/support/accessory_rig.h"
#include "tests/support/test_support.h"

namespace {

using namespace corvel::testing;

constexpr const char *kProtocol = "com.corvel.test.dock";

// An audio dock: its app protocol (with the session messages) and a USB
// device transport at 32, 44.1 and 48 kHz.
std::shared_ptr<Acp2Message> declaration() {
    auto m = identificationDeclaration("Audio Dock", "AD-1", "AD0001", messageIDs({0xEA03}),
                                       messageIDs({0x4E09, 0x4E0A, 0x4E0B, 0x4E0C, 0xEA00, 0xEA01}), "1.0", "A");
    auto usb = m->allocAndAddGroupWithID(15);
    usb->allocAndAddParamIDWithU16Data(0, 1);
    usb->allocAndAddParamIDWithQFString(1, "USB");
    usb->allocAndAddParamID(2);
    for (uint8_t rate : {6, 7, 8}) usb->allocAndAddParamIDWithU8Data(3, rate);
    auto protocol = m->allocAndAddGroupWithID(10);
    protocol->allocAndAddParamIDWithU8Data(0, 3);
    protocol->allocAndAddParamIDWithQFString(1, kProtocol);
    protocol->allocAndAddParamIDWithU8Data(2, 0);
    return m;
}

class AccessoryRecordEndToEndTest : public AccessoryEndToEndTest {
  protected:
    // A USB port in device role: no registry entry, no device ID.
    AccessoryRecordEndToEndTest() : AccessoryEndToEndTest(PortKind::USBHost, "com.ovrin.test.dock", Carrier::ThisTest) {
        withRegistry_ = false;
        playedPort_.portID = 0x7A01;
        playedPort_.portNumber = 2;
    }
    void beforeCarrier() override {
        // The user allowed this accessory before.
        ASSERT_TRUE(allowAccessoryBefore("accessory-v3", "Audio Dock"));
    }
    void SetUp() override {
        AccessoryEndToEndTest::SetUp();
        // The app listens where apps hear of their accessories; nothing may
        // come on the default centre.
        observer_ = centre().addObserver("AccessoryUpdatedNotification", nullptr,
                                         [this](const platform::notify::Notification &n) {
                                             std::lock_guard lock(mutex_);
                                             heard_.push_back(n.userInfo);
                                         });
        ASSERT_NE(observer_, 0u);
        stray_ = platform::notify::DistributedCenter::defaultCenter().addObserver(
            "AccessoryUpdatedNotification", nullptr, [this](const platform::notify::Notification &n) {
                std::lock_guard lock(mutex_);
                strays_.push_back(n.userInfo);
            });
        ASSERT_NE(stray_, 0u);
    }
    void TearDown() override {
        centre().removeObserver(observer_);
        platform::notify::DistributedCenter::defaultCenter().removeObserver(stray_);
        AccessoryEndToEndTest::TearDown();
    }
    static platform::notify::DistributedCenter &centre() {
        return platform::notify::DistributedCenter::centerNamed(platform::accessoryfw::AccessoryAppNotificationCenterName);
    }
    // This test is the app, a client of accylinkd.
    Value request(const Value &m) { return askAccylinkd(m); }
    // The app's copy of the accessory's record, as accylinkd lists it.
    Value appsRecord(uint64_t clientID) {
        Value ask = Value::dictionary();
        ask.set("requestType", "ACPAppConnectedAccessories");
        ask.set("eaClientID", clientID);
        const Value reply = request(ask);
        const Value *data = reply.get("plistData");
        auto list = data && data->asData() ? platform::plist::parse(*data->asData()) : std::nullopt;
        if (!list || !list->isArray() || list->asArray()->size() != 1) return {};
        return list->asArray()->front();
    }
    // Its USB audio port.
    static Value usbAudioPort(const Value &record) {
        const Value *id = record.get("EAAccessoryConnectionID");
        const Value *ports = record.get("AccessoryPorts");
        const Value *mine = ports && id ? ports->get(platform::format("%X", static_cast<unsigned>(id->uintValue())))
                                        : nullptr;
        const Value *out = mine ? mine->get("AccessoryPortUSBOut") : nullptr;
        return out ? *out : Value();
    }
    std::vector<Value> heard() {
        std::lock_guard lock(mutex_);
        return heard_;
    }

    std::mutex mutex_;
    std::vector<Value> heard_, strays_;
    platform::notify::DistributedCenter::Token observer_ = 0, stray_ = 0;
};

TEST_F(AccessoryRecordEndToEndTest, AnAppReadsTheUSBAudioPortAndHearsUpdatesOnTheFrameworksCentre) {
    plugAccessory();
    authenticateThenIdentify(*declaration());
    ASSERT_TRUE(awaitFromDevice(0x1D02));

    Value reg = Value::dictionary();
    reg.set("requestType", "ACPAppRegisterClient");
    reg.set("eaClientCapabilities", uint64_t{0});
    reg.set("eaClientID", uint64_t{0});
    reg.set("eaClientSupportedProtocols", Value(Value::Array{Value(kProtocol)}));
    reg.set("eaClientHasCheckedForConnectedAccessories", false);
    reg.set("eaClientBundleID", "");
    const Value registered = request(reg);
    const Value *id = registered.get("eaClientID");
    ASSERT_TRUE(id && id->uintValue() != 0) << registered.description();
    const uint64_t clientID = id->uintValue();

    // The record lists the USB audio port with the accessory's rates.
    Value record = appsRecord(clientID);
    ASSERT_TRUE(record.isDictionary());
    EXPECT_FALSE(record.get("AccessoryPortType"));
    const Value port = usbAudioPort(record);
    ASSERT_TRUE(port.isDictionary());
    EXPECT_EQ(port.get("PortPropertyIsConnected")->uintValue(), 1u);
    EXPECT_EQ(port.get("PortPropertyCurrentSampleRate")->uintValue(), 0u);
    EXPECT_EQ(*port.get("PortPropertySupportedSampleRatesInHz"),
              Value(Value::Array{Value(uint64_t{32000}), Value(uint64_t{44100}), Value(uint64_t{48000})}));

    // A new name from the accessory reaches the app on the framework's centre.
    auto rename = Acp2Message::createMsgWithID(0x1D06);
    rename->createParamWithIDAndQFString(0, "Renamed Dock");
    send(*rename);
    ASSERT_TRUE(waitUntil([&] { return !heard().empty(); }, 20s));
    EXPECT_EQ(heard().front().get("AccessoryName")->stringValue(), "Renamed Dock");
    EXPECT_FALSE(heard().front().get("EAManagerAccessorySessions"));
    EXPECT_EQ(appsRecord(clientID).get("AccessoryName")->stringValue(), "Renamed Dock");
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(strays_.empty());
}

}  // namespace
