// An accessory's Bluetooth transport component across the real daemons:
// corvel-btd is the Bluetooth stack, accycarrierd and accylinkd run as
// processes, a client-port app carries the bytes, and this test is the
// accessory behind the app (and drives the stack as its control tool does).

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <iostream>

#include "accessory/session/message.h"
#include "platform/bluetooth/bluetooth.h"
#include "platform/devreg/control.h"
#include "platform/devreg/devreg.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "tests/support/accessory_rig.h"

namespace {

using namespace corvel::testing;
using accessory::Acp2GroupParam;
namespace bt = platform::bluetooth;

const bt::Address kRadio = {0x00, 0x1b, 0xdc, 0x0a, 0x11, 0x07};
constexpr uint32_t kProfiles = bt::kServiceHandsFree | bt::kServiceHeadset | bt::kServiceAudioSink;
constexpr uint16_t kComponent = 7;

std::string self() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// The profile bits of a 0x4E04 (its group 1, one parameter per bit).
uint32_t profileMask(const Acp2Message &m) {
    auto bytes = paramBytes(m, 1);
    if (!bytes || bytes->empty()) return 0;
    auto g = Acp2GroupParam::createWithGroupIDLen(1, static_cast<uint16_t>(bytes->size()));
    uint16_t used = 0;
    g->parseGroupParams(bytes->data(), static_cast<uint16_t>(bytes->size()), static_cast<uint16_t>(bytes->size()),
                        &used);
    uint32_t mask = 0;
    for (const accessory::Acp2ParamChild &child : g->getParamArray())
        if (auto *p = std::get_if<std::shared_ptr<accessory::Acp2Param>>(&child); p && *p)
            mask |= 1u << (*p)->getGrpParamID();
    return mask;
}

class BluetoothEndToEndTest : public AccessoryEndToEndTest {
  protected:
    BluetoothEndToEndTest() : AccessoryEndToEndTest(PortKind::ClientPort, "BLUETOOTH-1") {}
    // The stack first, so accylinkd finds it as it starts.
    void beforeCarrier() override {
        startDaemon("corvel-btd", BTD_PATH);
        ASSERT_TRUE(waitUntil([] { return bt::addDevice({kRadio, "Car", kProfiles, true}); }));
    }
    std::map<std::string, Value::Dictionary> extraPolicy() const override {
        return {{ACCYLINKD_PATH, {{bt::kSessionEntitlement, true}}},
                {self(), {{bt::kControlEntitlement, true}}},
                {BTD_PATH, {}}};
    }
    // A Bluetooth transport component and the Bluetooth status messages.
    static std::shared_ptr<Acp2Message> declaration(Bytes alsoSent = {}) {
        Bytes sent = messageIDs({0x4E01, 0x4E03, 0x4E05});
        sent.insert(sent.end(), alsoSent.begin(), alsoSent.end());
        auto m = clientPortDeclaration("Car", sent, messageIDs({0x4E04}));
        auto radio = m->allocAndAddGroupWithID(17);
        radio->allocAndAddParamIDWithU16Data(0, kComponent);
        radio->allocAndAddParamIDWithQFString(1, "Car Bluetooth");
        radio->allocAndAddParamID(2);
        radio->allocAndAddParamIDWithQFData(3, Bytes(kRadio.begin(), kRadio.end()));
        return m;
    }
    // Identified so, then authenticated: the component is on the stack.
    // The connection takes the accessory's messages only once the last
    // authentication message has gone out and the device tells it its name.
    void identify() {
        plugAccessory(2);
        identifyThenAuthenticate(*declaration());
        ASSERT_TRUE(awaitFromDevice(0x4E09));
        ASSERT_TRUE(waitUntil([&] { return link_.logged("attached to the Bluetooth stack"); }));
    }
    void componentInformation(bool enabled) {
        Acp2Message m(0x4E01);
        auto g = m.allocAndAddGroupWithID(0);
        g->allocAndAddParamIDWithU16Data(0, kComponent);
        g->allocAndAddParamIDWithBoolData(1, enabled ? 1 : 0);
        send(m);
    }
};

TEST_F(BluetoothEndToEndTest, TheAccessoryHearsTheStacksProfilesAndItsWishesReachTheStack) {
    identify();

    Acp2Message start(0x4E03);
    start.createParamWithIDAndDataU16(0, kComponent);
    send(start);
    auto status = awaitFromDevice(0x4E04);
    ASSERT_TRUE(status);
    EXPECT_EQ(paramU16(*status, 0), kComponent);
    EXPECT_EQ(profileMask(*status), kProfiles);

    // The module off: every profile down.
    ASSERT_TRUE(bt::setModulePower(false));
    status = awaitFromDevice(0x4E04, 2);
    ASSERT_TRUE(status);
    EXPECT_EQ(profileMask(*status), 0u);
    ASSERT_TRUE(bt::setModulePower(true));

    // The accessory disables its component: the stack is asked to disconnect it.
    componentInformation(false);
    ASSERT_TRUE(waitUntil([] {
        auto s = bt::deviceState(kRadio);
        return s && s->disconnectRequests == 1;
    }));
    EXPECT_TRUE(bt::deviceState(kRadio)->registered);

    // An app asks the component's mode by address.
    Value ask = Value::dictionary();
    ask.set("requestType", "ACPBluetoothDeviceMode");
    ask.set("MACAddress", Bytes(kRadio.begin(), kRadio.end()));
    Value reply = askAccylinkd(ask);
    ASSERT_TRUE(reply.get("result")) << platform::ipc::errorDescription(reply);
    EXPECT_EQ(reply.get("result")->uintValue(99), 0u);
    quit();
}

TEST_F(BluetoothEndToEndTest, DeclaringLocationInformationIsRefused) {
    plugAccessory(2);
    ASSERT_TRUE(awaitFromDevice(0x1D00));
    send(*declaration(messageIDs({0xFFFB})));
    auto rejected = awaitFromDevice(0x1D03);
    ASSERT_TRUE(rejected);
    EXPECT_EQ(paramBytes(*rejected, 6), (Bytes{0xFF, 0xFB}));
    quit();
}

// With the device registry too: the system's sleep is acknowledged while
// the client port's accessory stays connected and answered (a client port
// never sleeps).
class BluetoothSleepEndToEndTest : public BluetoothEndToEndTest {
  protected:
    // The registry first, so accylinkd registers for its power messages as it starts.
    BluetoothSleepEndToEndTest() { withRegistry_ = true; }
};

TEST_F(BluetoothSleepEndToEndTest, TheSystemSleepsAtOnceAndTheClientPortsAccessoryIsStillAnswered) {
    identify();

    const pid_t linkd = link_.process.pid();
    Value reply = sleepAcknowledgedBy(linkd);
    ASSERT_TRUE(replyHolds(reply, "acknowledged", linkd));
    EXPECT_EQ(reply.get("status")->intValue(-1), platform::devreg::kIOReturnSuccess);
    // Asleep, the link still carries the accessory's request and the answer.
    Acp2Message start(0x4E03);
    start.createParamWithIDAndDataU16(0, kComponent);
    send(start);
    auto status = awaitFromDevice(0x4E04);
    ASSERT_TRUE(status);
    EXPECT_EQ(profileMask(*status), kProfiles);
    platform::devreg::control::requestWake();
    quit();
}

}  // namespace
