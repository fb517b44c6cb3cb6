// An accessory's Bluetooth transport component against the Bluetooth stack
// stand-in in process: status reports follow the stack's profiles, the
// module and the session, and the accessory's enable and disable reach the
// stack's accessory manager.

#include <gtest/gtest.h>

#include <filesystem>

#include "accessory/identity/device_notifications.h"
#include "accessory/identity/system_status.h"
#include "accessory/identity/tests/identity_test_support.h"
#include "platform/bluetooth/bluetooth_server.h"
#include "platform/dispatch/clock.h"
#include "platform/ipc/listener.h"
#include "tests/support/test_support.h"

namespace accessory {
namespace {

using platform::Bytes;
using testing::bluetoothComponent;
using testing::TestIdentityConnection;
using testing::TestIdentityPort;
namespace bt = platform::bluetooth;
using namespace std::chrono_literals;

// Drives an identified connection against a Bluetooth stack in the same process and looks at both
// ends: the status messages the connection has sent and the device state the stack keeps. Requests
// received on the connection reach the stack through the shared Acp2SystemStatus, and the stack's
// events come back through it as reports. That object outlives a test, so the fixture attaches it
// in SetUp() and clears and detaches it in TearDown(). Events arrive asynchronously, so tests wait
// until the whole history of reports matches.
const bt::Address kAccessory = {0xB7, 0xB7, 0xB7, 0xB7, 0xB7, 0xB7};
constexpr uint32_t kProfiles = bt::kServiceHandsFree | bt::kServiceAudioSink;

// The profile bits of a 0x4E04.
uint32_t maskOf(Acp2Message &m) {
    // Each sub-parameter ID becomes the bit at that position: sub-parameters 0 and 1 give 1 << 0 |
    // 1 << 1 = 0x3.
    uint32_t mask = 0;
    for (const Acp2ParamChild &child : m.getParamArray()) {
        auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child);
        if (!p || !*p || (*p)->getGrpParamID() != 1) continue;
        const Bytes *b = (*p)->getParamDataAsQFData(nullptr);
        // A parameter 1 without bytes carries no profile and adds no bit, so a message with
        // nothing connected reads as 0.
        if (!b || b->empty()) continue;
        // The profiles travel as a group inside parameter 1, held here as plain bytes, so they are
        // parsed once more before they can be walked.
        auto g = Acp2GroupParam::createWithGroupIDLen(1, static_cast<uint16_t>(b->size()));
        uint16_t used = 0;
        g->parseGroupParams(b->data(), static_cast<uint16_t>(b->size()), static_cast<uint16_t>(b->size()), &used);
        for (const Acp2ParamChild &sub : g->getParamArray())
            if (auto *q = std::get_if<std::shared_ptr<Acp2Param>>(&sub); q && *q) mask |= 1u << (*q)->getGrpParamID();
    }
    return mask;
}

class BluetoothComponentsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The policy is keyed by the path of the running executable, because the test process is
        // itself the client that opens the session and controls the device.
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{std::filesystem::read_symlink("/proc/self/exe").string(),
                     {{bt::kSessionEntitlement, true}, {bt::kControlEntitlement, true}}}}));
        auto listener = platform::ipc::Listener::create(bt::kServiceName, platform::dispatch::Queue::createSerial("test.bt"));
        ASSERT_TRUE(listener);
        stack_ = bt::BluetoothServer::createWithListener(listener);
        stack_->addDevice({kAccessory, "Accessory", kProfiles, true});

        connection_ = TestIdentityConnection::create(std::make_shared<TestIdentityPort>(), 1, Acp2MsgHandlerTable());
        connection_->admitAll = true;
        connection_->setIdentificationState(kAcp2IdentStateIdentified);
        auto info = connection_->IdentificationInfo();
        ASSERT_EQ(info->createRejectMessage(), 0);
        component_ = bluetoothComponent(2, kAccessory);
        ASSERT_TRUE(component_);
        ASSERT_EQ(info->addTransportComponent(component_), 0);

        // The pause before a new attach is cut to 20 ms, which the last test steps through in two
        // halves. The setting is static, so TearDown() sets 1000 ms again.
        Acp2SystemStatus::setReattachDelayForTesting(20ms);
        Acp2SystemStatus::sharedInstance().attachToBTServer();
        ASSERT_TRUE(corvel::testing::waitUntil([] { return Acp2SystemStatus::sharedInstance().hasBTSession(); }));
        // The attach reports every component registered by then: it is over
        // before the test registers its own.
        Acp2SystemStatus::sharedInstance().waitForBTEvents();
    }
    void TearDown() override {
        // Registrations are kept by connection ID in an object that outlives the fixture; left
        // there, they could still be reported on in a later test.
        Acp2SystemStatus::sharedInstance().clearRegisteredComponentsForConnectionID(connection_->ConnectionID());
        // Detached before the stack is cancelled: a session that ends while attached is attached
        // again after the pause.
        Acp2SystemStatus::sharedInstance().detachFromBTServer();
        Acp2SystemStatus::setReattachDelayForTesting(1000ms);
        connection_->tearDown();
        stack_->cancel();
    }
    // Picks the status notifications out of everything sent, oldest first, so other messages do
    // not disturb the sequence.
    std::vector<uint32_t> reports() {
        std::vector<uint32_t> out;
        for (auto &m : connection_->sent())
            if (m->getMsgID() == kAcp2MsgBluetoothConnectionStatusNotification) out.push_back(maskOf(*m));
        return out;
    }
    // Compares the entire history, not the last entry: a surplus or missing report fails the wait
    // even if the final mask is right. Each expectation therefore repeats the reports before it.
    bool reportsBecome(const std::vector<uint32_t> &want) {
        return corvel::testing::waitUntil([&] { return reports() == want; });
    }
    // The 2 is the component ID that SetUp() gave to bluetoothComponent().
    void startStatus() {
        auto m = Acp2Message::createMsgWithID(0x4E03);
        m->createParamWithIDAndDataU16(0, 2);
        connection_->receive(*m);
    }
    // Within group 0, sub-parameter 0 names the component and sub-parameter 1 says whether it is
    // enabled.
    void componentInformation(bool enabled) {
        auto m = Acp2Message::createMsgWithID(0x4E01);
        auto g = m->allocAndAddGroupWithID(0);
        g->allocAndAddParamIDWithU16Data(0, 2);
        g->allocAndAddParamIDWithBoolData(1, enabled ? 1 : 0);
        connection_->receive(*m);
    }

    corvel::testing::TempRoot root_;
    std::shared_ptr<bt::BluetoothServer> stack_;
    std::shared_ptr<TestIdentityConnection> connection_;
    std::shared_ptr<Acp2TransportComponent> component_;
};

TEST_F(BluetoothComponentsTest, ReportsFollowTheStacksProfilesAndModule) {
    startStatus();
    // At once, the profiles the stack has connected on the component's address.
    EXPECT_EQ(reports(), std::vector<uint32_t>{kProfiles});
    // Only the status request has been received by now, so registration is expected without any
    // enable.
    EXPECT_TRUE(bt::deviceState(kAccessory)->registered);
    // Both profiles go down together and give a single report of 0, whereas their return gives two
    // reports.
    ASSERT_TRUE(bt::setModulePower(false));
    ASSERT_TRUE(reportsBecome({kProfiles, 0}));
    ASSERT_TRUE(bt::setModulePower(true));
    // One report per profile that came back, each with what is connected then.
    ASSERT_TRUE(reportsBecome({kProfiles, 0, kProfiles, kProfiles}));
    // A profile going down is reported.
    ASSERT_TRUE(bt::setConnectedServices(kAccessory, bt::kServiceHandsFree));
    // The new entry holds the service that is left, not the one that went away.
    ASSERT_TRUE(reportsBecome({kProfiles, 0, kProfiles, kProfiles, bt::kServiceHandsFree}));
}

TEST_F(BluetoothComponentsTest, EnablingAndDisablingReachTheAccessoryManager) {
    componentInformation(true);
    auto state = bt::deviceState(kAccessory);
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->registered);
    EXPECT_TRUE(state->plugged);
    // The stack's request counters add up over the test, so 1 means that enabling asked for one
    // connection and no more.
    EXPECT_EQ(state->connectRequests, 1u);
    EXPECT_TRUE(component_->needToUnplugBTDevice());
    componentInformation(false);
    state = bt::deviceState(kAccessory);
    EXPECT_FALSE(state->plugged);
    EXPECT_EQ(state->disconnectRequests, 1u);
    // The device was added with kProfiles, so disabling has to take the services down as well.
    EXPECT_EQ(state->connectedServices, 0u);
    EXPECT_FALSE(component_->needToUnplugBTDevice());
    // With the module off the stack is only told of the device.
    ASSERT_TRUE(bt::setModulePower(false));
    componentInformation(true);
    // Still the 1 from the first enable: this one added no request.
    EXPECT_EQ(bt::deviceState(kAccessory)->connectRequests, 1u);
}

TEST_F(BluetoothComponentsTest, AnEndedSessionReportsAllOffAndIsAttachedAgainOnlyAfterAPause) {
    startStatus();
    ASSERT_EQ(reports(), std::vector<uint32_t>{kProfiles});
    // Installed after the attach and the first report, so only the pause is stepped by hand.
    auto clock = platform::dispatch::TestClock::install();
    ASSERT_TRUE(bt::endSessions());
    ASSERT_TRUE(reportsBecome({kProfiles, 0}));
    EXPECT_FALSE(Acp2SystemStatus::sharedInstance().hasBTSession());
    clock->advance(10ms);
    // 10 of the 20 ms have passed, so the pause is not over yet.
    EXPECT_FALSE(Acp2SystemStatus::sharedInstance().hasBTSession());
    clock->advance(10ms);
    // Attached again: the components of connected devices are reported.
    ASSERT_TRUE(reportsBecome({kProfiles, 0, kProfiles}));
    EXPECT_TRUE(Acp2SystemStatus::sharedInstance().hasBTSession());
}

}  // namespace
}  // namespace accessory
