// Bluetooth pairing over the wired link: which accessories qualify, the
// device-side commands, and what reaches entitled apps of what the
// accessory sends (and nothing of it reaches others).

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "accessory/features/bt_pairing.h"
#include "accessory/identity/identification_components.h"
#include "accessory/identity/tests/identity_test_support.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/listener.h"
#include "tests/support/test_support.h"

namespace accessory {
namespace {

using platform::Bytes;
using platform::Value;
using testing::TestIdentityConnection;
using testing::TestIdentityPort;
namespace ipc = platform::ipc;

std::shared_ptr<Acp2TransportComponent> component(int type, uint16_t id, std::optional<Bytes> pairingTypes) {
    auto c = std::make_shared<Acp2TransportComponent>(type);
    auto g = Acp2GroupParam::allocGroupParamID(0);
    g->allocAndAddParamIDWithU16Data(0, id);
    g->allocAndAddParamIDWithQFString(1, "radio");
    g->allocAndAddParamID(2);
    g->allocAndAddParamIDWithQFData(3, Bytes(6, static_cast<uint8_t>(0xC0 + id)));
    if (pairingTypes) g->allocAndAddParamIDWithQFData(4, *pairingTypes);
    auto parsed = testing::receivedGroup(*g);
    EXPECT_TRUE(parsed && Acp2FillComponentFromGroup(*c, *parsed) == 0);
    return c;
}

class BTPairingTest : public ::testing::Test {
  protected:
    void SetUp() override { grant(true); }
    void grant(bool pairing) {
        Value::Dictionary e;
        if (pairing) e[kAcp2BTPairingEntitlement] = true;
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{std::filesystem::read_symlink("/proc/self/exe").string(), e}}));
    }
    void TearDown() override {
        if (connection_) connection_->tearDown();
        if (app_) app_->cancel();
        if (listener_) listener_->cancel();
    }
    // An accessory on a port of the type with these Bluetooth LE pairing
    // types per component, declaring the pairing messages, authenticated
    // with a certificate serial.
    void connect(std::vector<std::optional<Bytes>> le, int32_t portType = kAcp2PortTypeUSB) {
        if (connection_) connection_->tearDown();
        connection_ = TestIdentityConnection::create(std::make_shared<TestIdentityPort>(portType), 1,
                                                     Acp2MsgHandlerTable());
        connection_->admitAll = true;
        connection_->setIdentificationState(kAcp2IdentStateIdentified);
        connection_->AuthStatus()->setCertificateSerial(Bytes{0x5E, 0x71, 0xA1});
        auto info = connection_->IdentificationInfo();
        ASSERT_EQ(info->createRejectMessage(), 0);
        info->setAccManufacturer("Corvel Test");
        info->setAccModel("Pairer");
        Acp2Message m(kAcp2MsgIdentificationInfo);
        m.createParamWithIDAndQFData(6, testing::messageIDs({0xB102, 0xB103, 0xB105}));
        m.createParamWithIDAndQFData(7, testing::messageIDs({0xB100, 0xB101, 0xB104, 0xB106, 0xB107}));
        for (const Acp2ParamChild &child : m.getParamArray())
            if (auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child)) {
                ASSERT_EQ(info->processParam(**p), 0);
            }
        uint16_t id = 1;
        for (auto &types : le) ASSERT_EQ(info->addTransportComponent(component(kAcp2TransportTypeBluetoothLE, id++, types)), 0);
    }
    // An app connected to a service of ours, listening for pairing notifications.
    void appListens() {
        listener_ = ipc::Listener::create("com.corvel.test.pairing", platform::dispatch::Queue::createSerial("test.l"));
        ASSERT_TRUE(listener_);
        listener_->setEventHandler([this](const ipc::ListenerEvent &e) {
            if (!e.peer) return;
            e.peer->setEventHandler([](const Value &) {});
            e.peer->activate();
            Acp2AddBTPairingListener(e.peer);
            std::lock_guard lock(mutex_);
            peer_ = e.peer;
        });
        listener_->activate();
        app_ = ipc::Connection::createForService("com.corvel.test.pairing", nullptr);
        app_->setEventHandler([this](const Value &m) {
            if (!m.isDictionary() || !m.get("requestType")) return;
            std::lock_guard lock(mutex_);
            heard_.push_back(m);
        });
        app_->activate();
        app_->send(Value::dictionary());
        ASSERT_TRUE(corvel::testing::waitUntil([&] {
            std::lock_guard lock(mutex_);
            return peer_ != nullptr;
        }));
    }
    std::vector<std::string> heardNames() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (auto &m : heard_) out.push_back(*m.get("requestType")->asString());
        return out;
    }
    Value lastHeard() {
        std::lock_guard lock(mutex_);
        return heard_.empty() ? Value() : heard_.back();
    }
    bool hears(size_t n) {
        return corvel::testing::waitUntil([&] { return heardNames().size() >= n; });
    }
    int receive(Acp2Message &m) {
        int result = -1;
        connection_->onMainQueue([&] {
            result = connection_->ControlSession()->getMsgHandlerForID(m.getMsgID())(&m,
                                                                                   connection_->ControlSession().get());
        });
        return result;
    }
    std::vector<uint16_t> sentIDs(uint16_t msgID) {
        std::vector<uint16_t> ids;
        for (auto &m : connection_->sent())
            if (m->getMsgID() == msgID)
                Acp2MsgForEachParam(
                    m.get(),
                    [&](Acp2Param *p, uint16_t, const uint8_t *, void *) {
                        ids.push_back(p->getGrpParamID());
                        return 0;
                    },
                    nullptr);
        return ids;
    }

    corvel::testing::TempRoot root_;
    std::shared_ptr<TestIdentityConnection> connection_;
    std::shared_ptr<ipc::Listener> listener_;
    std::shared_ptr<ipc::Connection> app_;
    std::mutex mutex_;
    std::shared_ptr<ipc::Connection> peer_;
    std::vector<Value> heard_;
};

TEST_F(BTPairingTest, OnlyAWiredAccessoryWithOneGoodBluetoothLEComponentQualifies) {
    struct Case {
        const char *what;
        std::vector<std::optional<Bytes>> le;
        int32_t port;
        int reason;
    };
    const Case cases[] = {
        {"one with types 0 and 1", {Bytes{0, 1}}, kAcp2PortTypeUSB, 0},
        {"two", {Bytes{0}, Bytes{1}}, kAcp2PortTypeUSB, 12},
        {"none", {}, kAcp2PortTypeUSB, 12},
        {"no types", {std::nullopt}, kAcp2PortTypeUSB, 14},
        {"a type above 1", {Bytes{0, 2}}, kAcp2PortTypeUSB, 6},
        {"wireless", {Bytes{0}}, kAcp2PortTypeBluetooth, 13},
    };
    for (const Case &c : cases) {
        connect(c.le, c.port);
        EXPECT_EQ(checkBTPairingComponents(connection_, *connection_->IdentificationInfo()), c.reason) << c.what;
        EXPECT_EQ(startMsgBTPairingIfSupported(connection_), c.reason == 0 ? 0 : 19) << c.what;
    }
}

TEST_F(BTPairingTest, EntitledAppsHearTheAccessoryAndTheirCommandsReachIt) {
    appListens();
    connect({Bytes{0, 1}});
    ASSERT_EQ(startMsgBTPairingIfSupported(connection_), 0);
    ASSERT_TRUE(hears(1));
    Value connected = lastHeard();
    EXPECT_EQ(*connected.get("requestType")->asString(), "ACPAppBTPairingDidConnectKey");
    EXPECT_EQ(*connected.get("ACPAppBTPairingUUIDKey"), Value(Bytes{0x5E, 0x71, 0xA1}));
    EXPECT_EQ(*connected.get("ACPAppBTPairingTypesSupportedKey"), Value(Bytes{0, 1}));
    auto pairing = connection_->MsgBTPairing();

    // Before the app starts a session the accessory is not heard, nor the device's commands sent.
    Acp2Message state(kAcp2MsgAccessoryStateUpdate);
    state.createParamWithIDAndDataBool(0, 1);
    EXPECT_EQ(receive(state), 19);
    EXPECT_EQ(pairing->deviceUpdateBTRadio(true, 0, false, false), 45);
    EXPECT_EQ(pairing->deviceStartBLEUpdates(2, true, true), 22);
    ASSERT_EQ(pairing->deviceStartBLEUpdates(1, true, true), 0);
    EXPECT_EQ(sentIDs(kAcp2MsgStartBLEUpdates), (std::vector<uint16_t>{0, 1, 2}));

    // The state update sends what changed; force resends the radio only.
    EXPECT_EQ(pairing->deviceUpdateBTRadio(true, 1, false, false), 0);
    EXPECT_EQ(pairing->deviceUpdateBTRadio(true, 1, false, false), 45);
    EXPECT_EQ(pairing->deviceUpdateBTRadio(true, 1, false, true), 0);
    EXPECT_EQ(pairing->deviceUpdateBTRadio(true, 1, true, false), 0);
    EXPECT_EQ(sentIDs(kAcp2MsgDeviceStateUpdate), (std::vector<uint16_t>{0, 1, 0, 2}));
    EXPECT_EQ(pairing->devicePairingData({}), 45);
    EXPECT_EQ(pairing->devicePairingData({1, 2}), 0);
    EXPECT_EQ(pairing->deviceUpdatePairInfo({3}), 0);

    // What the accessory sends, as the app hears it.
    EXPECT_EQ(receive(state), 0);
    ASSERT_TRUE(hears(2));
    EXPECT_EQ(*lastHeard().get("ACPAppBTPairingRadioStateKey"), Value(true));
    Acp2Message wrongType(kAcp2MsgAccessoryPairingInfo);
    wrongType.createParamWithIDAndDataU8(0, 0);
    wrongType.createParamWithIDAndQFData(1, Bytes{9});
    receive(wrongType);
    Acp2Message info(kAcp2MsgAccessoryPairingInfo);
    info.createParamWithIDAndDataU8(0, 1);
    info.createParamWithIDAndQFData(1, Bytes{7, 7});
    info.createParamWithIDAndQFData(1, Bytes{});
    info.createParamWithIDAndQFData(1, Bytes{8});
    receive(info);
    ASSERT_TRUE(hears(3));
    EXPECT_EQ(*lastHeard().get("ACPAppBTPairingPairInfoArrayKey"), Value(Value::Array{Value(Bytes{7, 7}), Value(Bytes{8})}));
    Acp2Message noData(kAcp2MsgAccessoryPairingData);
    noData.createParamWithIDAndDataU8(0, 1);
    receive(noData);
    Acp2Message data(kAcp2MsgAccessoryPairingData);
    data.createParamWithIDAndDataU8(0, 1);
    data.createParamWithIDAndQFData(1, Bytes{0xDA});
    receive(data);
    ASSERT_TRUE(hears(4));
    EXPECT_EQ(*lastHeard().get("ACPAppBTPairingPairDataKey"), Value(Bytes{0xDA}));

    EXPECT_EQ(pairing->deviceStopBLEUpdates(), 0);
    EXPECT_EQ(pairing->deviceStopBLEUpdates(), 45);
    connection_->tearDown();
    connection_.reset();
    ASSERT_TRUE(hears(5));
    EXPECT_EQ(heardNames(), (std::vector<std::string>{"ACPAppBTPairingDidConnectKey", "ACPAppBTPairingDidUpdateStateKey",
                                                      "ACPAppBTPairingDidSendPairInfoKey",
                                                      "ACPAppBTPairingDidSendPairDataKey",
                                                      "ACPAppBTPairingDidDisconnectKey"}));
}

TEST_F(BTPairingTest, AnAppWithoutTheEntitlementHearsNothing) {
    grant(false);
    appListens();
    connect({Bytes{0}});
    ASSERT_EQ(startMsgBTPairingIfSupported(connection_), 0);
    // Entitled later, it hears the next one only (one connection keeps order).
    grant(true);
    Acp2AddBTPairingListener(peer_);
    ASSERT_EQ(startMsgBTPairingIfSupported(connection_), 0);
    ASSERT_TRUE(hears(1));
    EXPECT_EQ(heardNames().size(), 1u);
}

}  // namespace
}  // namespace accessory
