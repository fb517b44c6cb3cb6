// The voice-assistant feature through a control session that admits every
// message: availability from the assistant preference and the network,
// status only while asked for and only on a change, and the mode request.

#include "accessory/features/veyra.h"

#include <gtest/gtest.h>

#include "accessory/features/tests/periphery_test_support.h"
#include "accessory/identity/system_status.h"
#include "platform/assistant/assistant_preferences.h"
#include "platform/log/log.h"
#include "platform/urlload/network_conditions.h"
#include "tests/support/test_support.h"

namespace accessory {
namespace {

using platform::urlload::NetworkConditions;
using testing::deliver;
using testing::msg;
using testing::TestIdentityConnection;
using testing::TestIdentityPort;

// Tests the voice-assistant feature by setting its inputs, the assistant preference and the
// network conditions, and reading the status messages it sends. start() sets the inputs and then
// makes a new connection over them; statuses() decodes what went out on that connection. Network
// conditions, preferences and registered components are shared by the process, so tests reset or
// clear what they set where it could reach the next one. The last test covers the mode request,
// which depends on transport components rather than on availability.
class VeyraTest : public ::testing::Test {
  protected:
    void SetUp() override { NetworkConditions::reset(); }
    void TearDown() override {
        // The connection goes before the conditions are reset, so the reset does not reach a live
        // feature. It is null when a test has already dropped it.
        if (connection_) connection_->tearDown();
        NetworkConditions::reset();
    }

    // A fresh connection over the given inputs.
    void start(bool enabled, bool reachable, bool wifi) {
        // The inputs come before the connection, so that the feature finds them when it first
        // works out its availability.
        ASSERT_TRUE(platform::assistant::AssistantPreferences::setAssistantIsEnabled(enabled));
        NetworkConditions::setReachable(reachable);
        NetworkConditions::setWifiEnabled(wifi);
        connection_ = TestIdentityConnection::create(std::make_shared<TestIdentityPort>(), 2, Acp2MsgHandlerTable());
        connection_->admitAll = true;
        connection_->setIdentificationState(5);
    }
    // The values of the status messages sent so far.
    std::vector<bool> statuses() {
        std::vector<bool> out;
        for (auto &m : connection_->sent()) {
            if (m->getMsgID() != kAcp2MsgVeyraStatus) continue;
            // A status carries its value in the first parameter. An entry that is a group, or does
            // not decode as a bool, is recorded as false.
            auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&m->getParamArray().at(0));
            int err = 0;
            out.push_back(p && (*p)->getParamDataAsBool(&err) && err == 0);
        }
        return out;
    }

    corvel::testing::TempRoot root_;
    std::shared_ptr<TestIdentityConnection> connection_;
};

// Available means the assistant is enabled and the network is either reachable or has Wi-Fi on.
// Enabled with Wi-Fi alone gives true; disabled with both gives false.
TEST_F(VeyraTest, StartSendsTheAvailabilityAtOnce) {
    struct Case {
        bool enabled, reachable, wifi, available;
    };
    const Case cases[] = {
        {true, true, true, true},   {true, true, false, true},   {true, false, true, true},
        {true, false, false, false}, {false, true, true, false}, {false, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "enabled=" << c.enabled << " reachable=" << c.reachable
                                          << " wifi=" << c.wifi);
        start(c.enabled, c.reachable, c.wifi);
        EXPECT_EQ(deliver(*connection_, msg(kAcp2MsgStartVeyraStatus)), 0);
        // Exactly one status is expected for the start, with no second one for the same value.
        EXPECT_EQ(statuses(), std::vector<bool>{c.available});
        connection_->tearDown();
        // Dropping the pointer keeps TearDown from closing this connection a second time.
        connection_.reset();
    }
}

TEST_F(VeyraTest, OnlyAnAvailabilityChangeIsSentAndOnlyWhileAskedFor) {
    start(true, true, true);
    auto veyra = connection_->MsgVeyra();
    // Off: a change is remembered, not sent.
    NetworkConditions::setReachable(false);
    // Both inputs have to be off before availability falls, since either is enough. The check that
    // follows does not wait, so the feature must have handled the change by the time the setter
    // returns.
    NetworkConditions::setWifiEnabled(false);
    EXPECT_FALSE(veyra->lastKnownAvailability());
    EXPECT_TRUE(statuses().empty());
    EXPECT_EQ(deliver(*connection_, msg(kAcp2MsgStartVeyraStatus)), 0);
    // The start reports the value remembered while reporting was off, here false.
    EXPECT_EQ(statuses(), std::vector<bool>{false});
    // On: Wi-Fi back makes it available; reachability on top changes nothing.
    NetworkConditions::setWifiEnabled(true);
    NetworkConditions::setReachable(true);
    // Reachability still holds when Wi-Fi goes off, so availability stays true. Three changes of
    // input therefore add a single status.
    NetworkConditions::setWifiEnabled(false);
    EXPECT_EQ(statuses(), (std::vector<bool>{false, true}));
    // The preference reaches the feature through its change notification.
    ASSERT_TRUE(platform::assistant::AssistantPreferences::setAssistantIsEnabled(false));
    // Unlike the network setters above, the preference arrives as a notification, so the result
    // has to be waited for.
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return statuses().size() == 3; }));
    EXPECT_EQ(statuses(), (std::vector<bool>{false, true, false}));
    EXPECT_EQ(deliver(*connection_, msg(kAcp2MsgStopVeyraStatus)), 0);
    ASSERT_TRUE(platform::assistant::AssistantPreferences::setAssistantIsEnabled(true));
    // After the stop the feature still tracks availability. Waiting for it to turn true first
    // gives the count below its meaning: the change was seen and not sent.
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return veyra->lastKnownAvailability(); }));
    EXPECT_EQ(statuses().size(), 3u);
}

TEST_F(VeyraTest, ModeRequestNeedsARegisteredBluetoothComponentAndAModeUpToTwo) {
    start(true, true, true);
    auto info = connection_->IdentificationInfo();
    const platform::Bytes mac = {1, 2, 3, 4, 5, 6};
    // Each component isolates one condition: 7 is Bluetooth and registered, 8 is registered but
    // not Bluetooth, and 9 is Bluetooth but only listed in the identification information.
    auto bt = testing::transportComponent(kAcp2TransportTypeBluetooth, 7, mac);
    auto usb = testing::transportComponent(kAcp2TransportTypeUSBHost, 8);
    auto unregistered = testing::transportComponent(kAcp2TransportTypeBluetooth, 9, {9, 9, 9, 9, 9, 9});
    ASSERT_EQ(info->addTransportComponent(bt), 0);
    ASSERT_EQ(info->addTransportComponent(usb), 0);
    ASSERT_EQ(info->addTransportComponent(unregistered), 0);
    // Registration is kept in a shared instance by connection ID, so it is cleared at the end of
    // the test.
    Acp2SystemStatus::sharedInstance().registerComponentForConnectionID(bt, connection_->ConnectionID());
    Acp2SystemStatus::sharedInstance().registerComponentForConnectionID(usb, connection_->ConnectionID());

    // Parameters are big-endian on the wire: component 8 becomes the bytes 0, 8.
    auto u16 = [](uint16_t v) { return platform::Bytes{static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; };
    struct Case {
        const char *name;
        std::shared_ptr<Acp2Message> message;
        int status;
        const char *logged;
    };
    // Parameter 0 names the component and parameter 1 the mode. An unusable component is logged
    // just like an absent parameter, while mode 3 with a good component is an invalid state. The
    // accepted message has its parameters out of order and an extra parameter 5, neither of which
    // matters.
    const Case cases[] = {
        {"USB component", msg(0x5303, {{0, u16(8)}, {1, {1}}}), -1, "ERROR: missing required parameter!"},
        {"not registered", msg(0x5303, {{0, u16(9)}, {1, {1}}}), -1, "ERROR: missing required parameter!"},
        {"no mode", msg(0x5303, {{0, u16(7)}}), -1, "ERROR: missing required parameter!"},
        {"no parameters", msg(0x5303), -1, "ERROR: missing required parameter!"},
        {"mode 3", msg(0x5303, {{0, u16(7)}, {1, {3}}}), -1, "ERROR: invalid state!"},
        {"mode 2", msg(0x5303, {{1, {2}}, {5, {0}}, {0, u16(7)}}), 0, "setting mode 2 for MAC address 01:02:03:04:05:06"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new sink for each case, so an error logged by an earlier case cannot satisfy this one.
        platform::log::MemorySink sink;
        EXPECT_EQ(deliver(*connection_, c.message), c.status);
        EXPECT_TRUE(sink.contains(c.logged));
    }
    EXPECT_EQ(bt->getMode(), 2);
    Acp2SystemStatus::sharedInstance().clearRegisteredComponentsForConnectionID(connection_->ConnectionID());
}

}  // namespace
}  // namespace accessory
