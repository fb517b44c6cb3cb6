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
#include "platform/accauth/accauth.h"
#include "platform/accauth/tests/accessory_test_authorities.h"
#include "platform/accessoryfw/accessory_framework.h"
#include "platform/base/format.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/service_address.h"
#include "platform/notify/distributed.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"
#include "tests/support/accessory_rig.h"
#include "tests/support/test_support.h"

namespace {

using accessory::Acp2Message;
using corvel::testing::AccessoryEndToEndTest;
using corvel::testing::Carrier;
using corvel::testing::messageIDs;
using corvel::testing::PortKind;
using corvel::testing::waitUntil;
using platform::Value;
namespace ipc = platform::ipc;
namespace auth_testing = platform::accauth::testing;
using namespace std::chrono_literals;

constexpr const char *kProtocol = "com.corvel.test.dock";

// An audio dock: its app protocol (with the session messages) and a USB
// device transport at 32, 44.1 and 48 kHz.
std::shared_ptr<Acp2Message> declaration() {
    auto m = Acp2Message::createMsgWithID(0x1D01);
    m->createParamWithIDAndQFString(0, "Audio Dock");
    m->createParamWithIDAndQFString(1, "AD-1");
    m->createParamWithIDAndQFString(2, "Corvel Test");
    m->createParamWithIDAndQFString(3, "AD0001");
    m->createParamWithIDAndQFString(4, "1.0");
    m->createParamWithIDAndQFString(5, "A");
    m->createParamWithIDAndQFData(6, messageIDs({0xEA03}));
    m->createParamWithIDAndQFData(7, messageIDs({0x4E09, 0x4E0A, 0x4E0B, 0x4E0C, 0xEA00, 0xEA01}));
    m->createParamWithIDAndDataU8(8, 0);
    m->createParamWithIDAndDataU16(9, 100);
    m->createParamWithIDAndQFString(12, "en");
    m->createParamWithIDAndQFString(13, "en");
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
        auto certificate =
            platform::accauth::AccessoryCertificate::parse(auth_testing::accessoryCertificateBytes("accessory-v3"));
        ASSERT_TRUE(certificate);
        Value known = Value::dictionary();
        known.set(platform::accauth::serialNumberString(certificate->serialNumber()),
                  Value(Value::Dictionary{{"displayName", Value("Audio Dock")}, {"authorized", Value(true)}}));
        ASSERT_TRUE(platform::prefs::setValue("com.ovrin.acpd", "KnownAccessories", known));
        ASSERT_TRUE(platform::prefs::synchronize("com.ovrin.acpd"));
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
        app_ = ipc::Connection::createForService("com.ovrin.accylinkd.nbx", nullptr);
        ASSERT_TRUE(app_);
        app_->setEventHandler([](const Value &) {});
        app_->activate();
    }
    void TearDown() override {
        centre().removeObserver(observer_);
        platform::notify::DistributedCenter::defaultCenter().removeObserver(stray_);
        if (app_) app_->cancel();
        AccessoryEndToEndTest::TearDown();
    }
    static platform::notify::DistributedCenter &centre() {
        return platform::notify::DistributedCenter::centerNamed(platform::accessoryfw::AccessoryAppNotificationCenterName);
    }
    Value request(const Value &m) { return app_->sendWithReplySync(m, 10s); }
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

    std::shared_ptr<ipc::Connection> app_;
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
