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

using accessory::Acp2GroupParam;
using accessory::Acp2Message;
using corvel::testing::messageIDs;
using corvel::testing::paramBytes;
using corvel::testing::waitUntil;
using platform::Bytes;
using platform::Value;
namespace bt = platform::bluetooth;
using namespace std::chrono_literals;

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

class BluetoothEndToEndTest : public corvel::testing::AccessoryEndToEndTest {
  protected:
    BluetoothEndToEndTest() : AccessoryEndToEndTest("BLUETOOTH-1") {}
    void SetUp() override {
        // The stack first, so accylinkd finds it as it starts.
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, {{self(), {{bt::kControlEntitlement, true}}}}));
        btd_ = corvel::testing::LoggedProcess::start(root_, "corvel-btd", BTD_PATH);
        ASSERT_TRUE(waitUntil([] { return bt::addDevice({kRadio, "Car", kProfiles, true}); }));
        AccessoryEndToEndTest::SetUp();
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "--- corvel-btd's log ---\n" << btd_.text() << "\n";
        AccessoryEndToEndTest::TearDown();
    }
    std::map<std::string, Value::Dictionary> extraPolicy() const override {
        return {{ACCYLINKD_PATH, {{bt::kSessionEntitlement, true}}},
                {self(), {{bt::kControlEntitlement, true}}},
                {BTD_PATH, {}}};
    }
    // Identified with a Bluetooth transport component and the Bluetooth
    // status messages, then authenticated.
    void identify(Bytes alsoSent = {}) {
        plugAccessory(2);
        ASSERT_TRUE(awaitFromDevice(0x1D00));
        Bytes sent = messageIDs({0x4E01, 0x4E03, 0x4E05});
        sent.insert(sent.end(), alsoSent.begin(), alsoSent.end());
        auto m = corvel::testing::clientPortDeclaration("Car", sent, messageIDs({0x4E04}));
        auto radio = m->allocAndAddGroupWithID(17);
        radio->allocAndAddParamIDWithU16Data(0, kComponent);
        radio->allocAndAddParamIDWithQFString(1, "Car Bluetooth");
        radio->allocAndAddParamID(2);
        radio->allocAndAddParamIDWithQFData(3, Bytes(kRadio.begin(), kRadio.end()));
        send(*m);
    }
    void componentInformation(bool enabled) {
        Acp2Message m(0x4E01);
        auto g = m.allocAndAddGroupWithID(0);
        g->allocAndAddParamIDWithU16Data(0, kComponent);
        g->allocAndAddParamIDWithBoolData(1, enabled ? 1 : 0);
        send(m);
    }

    corvel::testing::LoggedProcess btd_;
};

TEST_F(BluetoothEndToEndTest, TheAccessoryHearsTheStacksProfilesAndItsWishesReachTheStack) {
    identify();
    ASSERT_TRUE(awaitFromDevice(0x1D02));
    ASSERT_TRUE(awaitFromDevice(0xAA00));
    authenticate("accessory-v2", "accessory-v2");
    ASSERT_TRUE(awaitFromDevice(0xAA05));
    ASSERT_TRUE(waitUntil([&] { return link_.logged("attached to the Bluetooth stack"); }));

    Acp2Message start(0x4E03);
    start.createParamWithIDAndDataU16(0, kComponent);
    send(start);
    auto status = awaitFromDevice(0x4E04);
    ASSERT_TRUE(status);
    EXPECT_EQ(corvel::testing::paramU16(*status, 0), kComponent);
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
    auto client = platform::ipc::Connection::createForService("com.ovrin.accylinkd.nbx", nullptr);
    client->setEventHandler([](const Value &) {});
    client->activate();
    Value ask = Value::dictionary();
    ask.set("requestType", "ACPBluetoothDeviceMode");
    ask.set("MACAddress", Bytes(kRadio.begin(), kRadio.end()));
    Value reply = client->sendWithReplySync(ask, 10s);
    client->cancel();
    ASSERT_TRUE(reply.get("result")) << platform::ipc::errorDescription(reply);
    EXPECT_EQ(reply.get("result")->uintValue(99), 0u);
    quit();
}

TEST_F(BluetoothEndToEndTest, DeclaringLocationInformationIsRefused) {
    identify(messageIDs({0xFFFB}));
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
    void SetUp() override {
        // The registry first, so accylinkd registers for its power messages as it starts.
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, {}));
        registry_ = corvel::testing::LoggedProcess::start(root_, "corvel-devregd", DEVREGD_PATH);
        ASSERT_TRUE(waitUntil([] {
            platform::devreg::mach_port_t master = 0;
            return platform::devreg::IOMasterPort(platform::devreg::MACH_PORT_NULL, &master) ==
                   platform::devreg::kIOReturnSuccess;
        }));
        BluetoothEndToEndTest::SetUp();
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "--- corvel-devregd's log ---\n" << registry_.text() << "\n";
        BluetoothEndToEndTest::TearDown();
        registry_.process.signal(SIGTERM);
        registry_.process.wait(10s);
    }
    std::map<std::string, Value::Dictionary> extraPolicy() const override {
        auto policy = BluetoothEndToEndTest::extraPolicy();
        policy[self()][platform::devreg::kControlEntitlement] = true;
        return policy;
    }
    corvel::testing::LoggedProcess registry_;
};

TEST_F(BluetoothSleepEndToEndTest, TheSystemSleepsAtOnceAndTheClientPortsAccessoryIsStillAnswered) {
    identify();
    ASSERT_TRUE(awaitFromDevice(0x1D02));
    ASSERT_TRUE(awaitFromDevice(0xAA00));
    authenticate("accessory-v2", "accessory-v2");
    ASSERT_TRUE(awaitFromDevice(0xAA05));
    ASSERT_TRUE(waitUntil([&] { return link_.logged("attached to the Bluetooth stack"); }));

    const pid_t linkd = link_.process.pid();
    auto acknowledged = [&](const Value &reply) {
        const Value *list = reply.get("acknowledged");
        if (!list || !list->asArray()) return false;
        for (const Value &v : *list->asArray())
            if (v.intValue(-1) == linkd) return true;
        return false;
    };
    Value reply;
    ASSERT_TRUE(waitUntil([&] {
        reply = platform::devreg::control::requestSleep(false, 20.0);
        if (acknowledged(reply)) return true;
        platform::devreg::control::requestWake();
        return false;
    }, 20s));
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
