// Identification components: filled from received groups and added under
// their rules.

#include <gtest/gtest.h>

#include <functional>

#include "accessory/identity/identification_components.h"
#include "accessory/identity/tests/identity_test_support.h"
#include "accessory/session/result_codes.h"
#include "tests/support/test_support.h"

namespace accessory {
namespace {

using platform::Bytes;
using testing::TestIdentityConnection;
using testing::TestIdentityPort;

// A group as the accessory sends it: built, encoded and parsed back, so its
// sub-parameters hold bytes as received ones do.
std::shared_ptr<Acp2GroupParam> received(uint16_t id, const std::function<void(Acp2GroupParam &)> &fill) {
    // The fill function works on the sending side's group; receivedGroup() then does the encoding
    // and parsing.
    auto built = Acp2GroupParam::allocGroupParamID(id);
    fill(*built);
    auto group = testing::receivedGroup(*built);
    EXPECT_TRUE(group);
    // A failed parse is already recorded by the line above. Handing back the built group keeps
    // filled(), which dereferences the result, from using a null pointer.
    return group ? group : built;
}

// Offers components to the identification info of a fresh connection. A component passes two
// stages: filling from a group, which gives a status, and adding, which gives a reject reason or
// 0. Many rules are applied only at the second stage, so a component with a bad value may well
// fill with status 0.
class ComponentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        port_ = std::make_shared<TestIdentityPort>();
        connection_ = TestIdentityConnection::create(port_, 1, {});
        info_ = connection_->IdentificationInfo();
        // Made before any component is added, as the tests read refusals back through
        // rejectString().
        ASSERT_EQ(info_->createRejectMessage(), 0);
    }
    void TearDown() override { connection_->tearDown(); }

    // Sends the group through received() and fills the component from it. expectStatus is the
    // status of filling only; the same component is returned either way, so the caller can go on
    // to add it and check the reason given there.
    template <class C>
    std::shared_ptr<C> filled(std::shared_ptr<C> c, uint16_t group, const std::function<void(Acp2GroupParam &)> &fill,
                              int expectStatus = 0) {
        EXPECT_EQ(Acp2FillComponentFromGroup(*c, *received(group, fill)), expectStatus);
        return c;
    }

    // Declared first and so destroyed last, after the port, the connection and the info.
    corvel::testing::TempRoot root_;
    std::shared_ptr<TestIdentityPort> port_;
    std::shared_ptr<TestIdentityConnection> connection_;
    std::shared_ptr<Acp2IdentificationInfo> info_;
};

TEST_F(ComponentTest, USBDeviceSampleRatesMustIncludeThe32To48KilohertzFamily) {
    struct Case {
        std::vector<uint8_t> rates;
        int reason;
    };
    // An empty list passes, so the rule applies only once a rate is named. Having 8 without 6 and
    // 7, or 6 and 7 without 8, is refused, each with its own reason.
    const Case cases[] = {{{0, 3, 8}, kAcp2RejectRequiredInfoMissing}, {{6, 7, 8}, 0}, {{}, 0}, {{6, 7}, 2}};
    // Every case gets a new ID, so that no refusal can come from a duplicate.
    uint16_t id = 1;
    for (const Case &c : cases) {
        auto usb = filled(std::make_shared<Acp2TransportComponent>(kAcp2TransportTypeUSBDevice), 15,
                          [&](Acp2GroupParam &g) {
                              g.allocAndAddParamIDWithU16Data(0, id);
                              g.allocAndAddParamIDWithQFString(1, "USB");
                              g.allocAndAddParamID(2);
                              // Parameter 3 is repeated, once for each rate, and is absent
                              // altogether for the empty list.
                              for (uint8_t r : c.rates) g.allocAndAddParamIDWithU8Data(3, r);
                          });
        EXPECT_EQ(info_->addTransportComponent(usb), c.reason) << c.rates.size();
        ++id;
    }
    // The first case was refused and must not have been stored, so the first one found is the
    // second case, with rates 6, 7 and 8.
    auto usb = info_->findFirstTransportComponentWithType(kAcp2TransportTypeUSBDevice);
    ASSERT_TRUE(usb);
    // Bits 6, 7 and 8: 0x40 + 0x80 + 0x100 = 0x1C0.
    EXPECT_EQ(usb->sampleRateBitmask(), 0x1C0u);
    EXPECT_TRUE(usb->isSampleRateBitSet(sampleRateEnumFromValue(44100)));
    // The rate must match exactly; the enum's count stands for a value that is no known rate.
    EXPECT_EQ(sampleRateEnumFromValue(44101), kAcp2SampleRateEnumCount);
    // In the other direction an enum value without a rate gives 0, both as value and as mask.
    EXPECT_EQ(sampleRateValueFromEnum(9), 0u);
    EXPECT_EQ(sampleRateMaskFromEnum(9), 0u);
}

TEST_F(ComponentTest, BluetoothAddressesMustBeSixBytes) {
    auto bt = filled(std::make_shared<Acp2TransportComponent>(kAcp2TransportTypeBluetooth), 17, [](Acp2GroupParam &g) {
        g.allocAndAddParamIDWithU16Data(0, 3);
        g.allocAndAddParamIDWithQFString(1, "BT");
        g.allocAndAddParamIDWithQFData(3, Bytes(5, 0xAB));
    });
    // Filling ended with status 0, so the five bytes were taken as they came and the length is
    // judged only on adding.
    EXPECT_EQ(info_->addTransportComponent(bt), kAcp2RejectInvalidLength);
    EXPECT_NE(info_->rejectString().find("BluetoothTransportComponent ID: 0x0003 Reason: InvalidLength"),
              std::string::npos);
    // Bluetooth LE reads the address as it comes: five bytes are unreadable.
    filled(std::make_shared<Acp2TransportComponent>(kAcp2TransportTypeBluetoothLE), 26,
           [](Acp2GroupParam &g) {
               g.allocAndAddParamIDWithU16Data(0, 4);
               g.allocAndAddParamIDWithQFString(1, "BLE");
               g.allocAndAddParamIDWithQFData(3, Bytes(5, 0xAB));
           },
           kAcp2ENODATA);
}

TEST_F(ComponentTest, DuplicatesAndRangesOfHIDAndAppProtocols) {
    // Every call makes a new object, so a duplicate is recognised by its ID and not by the
    // pointer.
    auto hid = [&](uint16_t id) {
        return filled(std::make_shared<Acp2HIDComponent>(0), 18, [&](Acp2GroupParam &g) {
            g.allocAndAddParamIDWithU16Data(0, id);
            g.allocAndAddParamIDWithQFString(1, "Keys");
            g.allocAndAddParamIDWithU8Data(2, 1);
        });
    };
    EXPECT_EQ(info_->addHIDComponent(hid(9)), 0);
    EXPECT_EQ(info_->addHIDComponent(hid(9)), kAcp2RejectDuplicateID);
    EXPECT_NE(info_->rejectString().find("Param: AcpHIDComponent ID: 0x0009 Reason: DuplicateID"), std::string::npos);
    // The refused duplicate left the first component in place and added nothing to the list.
    EXPECT_EQ(info_->nativeAcpHIDComponents().size(), 1u);
    EXPECT_TRUE(info_->USBHostHIDComponents().empty());

    // A function type that cannot be read counts as out of range.
    auto odd = filled(std::make_shared<Acp2HIDComponent>(0), 18, [](Acp2GroupParam &g) {
        g.allocAndAddParamIDWithU16Data(0, 10);
        g.allocAndAddParamIDWithQFString(1, "Odd");
        // Two bytes where hid() sends one, which is what makes the type unreadable.
        g.allocAndAddParamIDWithU16Data(2, 1);
    });
    // The failure does not show in the fill status. It is kept as 11, a type outside the range, so
    // that adding can refuse it with a reason.
    EXPECT_EQ(odd->hidComponentFunctionType(), 11);
    EXPECT_EQ(info_->addHIDComponent(odd), kAcp2RejectOutOfRange);

    auto protocol = [&](uint8_t match) {
        return filled(std::make_shared<Acp2SupportedEAProtocol>(), 10, [&](Acp2GroupParam &g) {
            g.allocAndAddParamIDWithU8Data(0, 1);
            g.allocAndAddParamIDWithQFString(1, "com.example.protocol");
            g.allocAndAddParamIDWithU8Data(2, match);
        });
    };
    // The refused protocol must leave no trace: the next one has the same ID 1 and is accepted,
    // and only the third is a duplicate.
    EXPECT_EQ(info_->addSupportedEAProtocol(protocol(4)), kAcp2RejectOutOfRange);
    EXPECT_EQ(info_->addSupportedEAProtocol(protocol(3)), 0);
    EXPECT_EQ(info_->addSupportedEAProtocol(protocol(3)), kAcp2RejectDuplicateID);
}

TEST_F(ComponentTest, VehicleLocationAndNavigationComponents) {
    // Filling itself ends with status 1 here, so this component is not offered to the info at all.
    filled(std::make_shared<Acp2VehicleStatus>(), 21,
           [](Acp2GroupParam &g) {
               g.allocAndAddParamIDWithU16Data(0, 1);
               g.allocAndAddParamIDWithQFString(1, "Status");
               g.allocAndAddParamID(2);
           },
           1);

    auto vehicle = filled(std::make_shared<Acp2VehicleInfo>(), 20, [](Acp2GroupParam &g) {
        g.allocAndAddParamIDWithU16Data(0, 1);
        g.allocAndAddParamIDWithQFString(1, "Car");
        for (uint8_t engine : {0, 3, 7}) g.allocAndAddParamIDWithU8Data(2, engine);
    });
    // Engine types 0 and 3 give 1 << 0 | 1 << 3 = 0x9; the 7 sets no bit and does not make filling
    // fail.
    EXPECT_EQ(vehicle->engineTypeBitmask(), 0x9u);
    // Asked by parameter ID, not by engine type: parameter 2 was in the group, while 3 occurred
    // only as a value.
    EXPECT_TRUE(vehicle->isVehicleInfoSupported(2));
    EXPECT_FALSE(vehicle->isVehicleInfoSupported(3));
    EXPECT_EQ(info_->addVehicleInfo(vehicle), 0);

    auto location = filled(std::make_shared<Acp2LocationInfo>(), 22, [](Acp2GroupParam &g) {
        g.allocAndAddParamIDWithU16Data(0, 1);
        g.allocAndAddParamIDWithQFString(1, "GPS");
        g.allocAndAddParamID(17);
        g.allocAndAddParamID(23);
    });
    // Sentence parameters count from 16: 17 sets bit 1 and 23 sets bit 7, so 0x02 + 0x80 = 0x82.
    EXPECT_EQ(location->sentenceTypesBitmask(), 0x82u);
    EXPECT_EQ(info_->addLocationInfo(location), 0);
    auto noSentences = filled(std::make_shared<Acp2LocationInfo>(), 22, [](Acp2GroupParam &g) {
        g.allocAndAddParamIDWithU16Data(0, 1);
        g.allocAndAddParamIDWithQFString(1, "GPS");
    });
    // ID 1 is taken as well, yet the missing sentences are the reason given.
    EXPECT_EQ(info_->addLocationInfo(noSentences), kAcp2RejectRequiredInfoMissing);

    // Without identifiers both displays are display 0.
    auto display = [&] {
        return filled(std::make_shared<Acp2NavigationDisplayComponent>(), 30,
                      [](Acp2GroupParam &g) { g.allocAndAddParamIDWithU16Data(3, 40); });
    };
    auto first = display();
    EXPECT_EQ(first->maxDestinationRoadNameLength(), 40);
    EXPECT_EQ(first->paramCount(3), 0u);  // the display counts nothing
    EXPECT_EQ(info_->addNavigationDisplayComponent(first), 0);
    EXPECT_EQ(info_->addNavigationDisplayComponent(display()), kAcp2RejectDuplicateID);
    EXPECT_EQ(first->dictionaryRepresentation().get("MaxDestinationRoadNameLength")->stringValue(), "40");
}

TEST_F(ComponentTest, AppProtocolsCarriedNativelyNeedAUSBHostTransport) {
    port_ = std::make_shared<TestIdentityPort>(kAcp2PortTypeUSB, 0x77);  // the device is USB host
    // The fixture's connection is torn down here because TearDown() only reaches the one that
    // connection_ holds at the end.
    connection_->tearDown();
    connection_ = TestIdentityConnection::create(port_, 1, {});
    info_ = connection_->IdentificationInfo();
    ASSERT_EQ(info_->createRejectMessage(), 0);
    // Parameter 3 ties the protocol to a transport component by that component's ID.
    auto protocol = [&](uint8_t id, uint16_t transport) {
        return filled(std::make_shared<Acp2SupportedEAProtocol>(), 10, [&](Acp2GroupParam &g) {
            g.allocAndAddParamIDWithU8Data(0, id);
            g.allocAndAddParamIDWithQFString(1, "com.example.native");
            g.allocAndAddParamIDWithU8Data(2, 1);
            g.allocAndAddParamIDWithU16Data(3, transport);
        });
    };
    auto host = filled(std::make_shared<Acp2TransportComponent>(kAcp2TransportTypeUSBHost), 16, [](Acp2GroupParam &g) {
        g.allocAndAddParamIDWithU16Data(0, 5);
        g.allocAndAddParamIDWithQFString(1, "Host");
        g.allocAndAddParamID(2);
        g.allocAndAddParamIDWithU8Data(3, 2);  // a network interface
    });
    auto serial = filled(std::make_shared<Acp2TransportComponent>(kAcp2TransportTypeSerial), 14, [](Acp2GroupParam &g) {
        g.allocAndAddParamIDWithU16Data(0, 6);
        g.allocAndAddParamIDWithQFString(1, "Serial");
    });
    ASSERT_EQ(info_->addTransportComponent(host), 0);
    ASSERT_EQ(info_->addTransportComponent(serial), 0);
    // All three are accepted on adding, even the one naming transport 99, which no component has.
    // The tie to a transport is judged by checkIdentificationInfo(), when all components are in.
    ASSERT_EQ(info_->addSupportedEAProtocol(protocol(1, 5)), 0);
    ASSERT_EQ(info_->addSupportedEAProtocol(protocol(2, 6)), 0);
    ASSERT_EQ(info_->addSupportedEAProtocol(protocol(3, 99)), 0);
    info_->checkIdentificationInfo(connection_);
    const std::string text = info_->rejectString();
    // Transport 5 is the USB host, so protocol 1 is not mentioned. Transport 6 exists but is
    // serial, and 99 does not exist, which gives two different reasons.
    EXPECT_EQ(text.find("SupportedEAProtocol ID: 0x0001"), std::string::npos);
    EXPECT_NE(text.find("SupportedEAProtocol ID: 0x0002 Reason: NotValidWithoutRequiredTransport"), std::string::npos);
    EXPECT_NE(text.find("SupportedEAProtocol ID: 0x0003 Reason: NotValidWithoutAssociatedData"), std::string::npos);

    // Told to the port with the network interface of the host transport.
    info_->processAuthAndIdentificationPassedForTransport(connection_);
    // The port's record is read under its mutex. The lock ends with the test body, before
    // TearDown() tears the connection down.
    std::lock_guard lock(port_->mutex);
    ASSERT_EQ(port_->passed.size(), 1u);
    EXPECT_TRUE(port_->passed[0].hasNCM);
    // The 2 is the value of parameter 3 in the host component's group.
    EXPECT_EQ(port_->passed[0].interfaceNumber, 2u);
}

}  // namespace
}  // namespace accessory
