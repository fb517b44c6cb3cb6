// USB host mode against a registry-published primary accessory-port
// manager, cable type and card reader: what the accessory hears of the
// role and of the reader's reset need.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "accessory/features/usb_host_mode.h"
#include "accessory/identity/tests/identity_test_support.h"
#include "accessory/session/port_power.h"
#include "platform/devreg/accessory_port.h"
#include "platform/devreg/devreg.h"
#include "platform/devreg/publisher.h"
#include "platform/devreg/server/daemon.h"
#include "tests/support/test_support.h"

namespace accessory {
namespace {

using platform::Value;
using testing::TestIdentityConnection;
using testing::TestIdentityPort;
namespace devreg = platform::devreg;

// The parameter IDs of one 0x7E01.
using Notice = std::vector<uint16_t>;

// Drives the USB host mode feature of an identified test connection against entries that this same
// process publishes to an in-process daemon. The fixture publishes a manager and a cable, and the
// manager's handler records what is written to it in modes_ and sets_, both guarded by mutex_. A
// test feeds accessory messages in through receive, moves the port's role with roleChanges, and
// reads what went out to the accessory through notices. The entitlement policy has to be written
// before the daemon starts, and the entries have to exist before the connection that looks for
// them.
std::shared_ptr<devreg::PublishedEntry> publish(const std::string &cls, Value::Dictionary props,
                                                devreg::PublishedEntry::Handlers handlers = {}) {
    devreg::PublishSpec spec;
    spec.className = cls;
    spec.superclasses = {"IOService"};
    spec.properties = std::move(props);
    spec.userClients[0] = {};
    return devreg::PublishedEntry::publish(spec, std::move(handlers));
}

class USBHostModeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Value::Dictionary all;
        // Both entitlements go to the test's own executable, because one process publishes the
        // entries and, through the feature, also writes properties to them.
        for (const char *e : {devreg::kModifyEntitlement, devreg::kPublishEntitlement})
            all[e] = Value(true);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{std::filesystem::read_symlink("/proc/self/exe").string(), all}}));
        platform::Error error;
        daemon_ = devreg::server::Daemon::create({}, &error);
        ASSERT_TRUE(daemon_) << error.description();
        devreg::PublishedEntry::Handlers h;
        h.open = [](uint64_t, uint32_t, const devreg::EntryCaller &) { return devreg::kIOReturnSuccess; };
        h.close = [](uint64_t) {};
        // Each write lands in sets_ in arrival order, whatever its key; modes_ keeps the USB mode
        // values alone, so a test can ignore power writes. The lock pairs with the one in modes().
        h.setProperties = [this](const Value::Dictionary &props, const devreg::EntryCaller &) {
            std::lock_guard lock(mutex_);
            for (auto &[k, v] : props) {
                if (k == devreg::kAccPortUSBMode) modes_.push_back(v.intValue(-1));
                sets_.emplace_back(k, v.intValue(-1));
            }
            return devreg::kIOReturnSuccess;
        };
        // Connect type 2 is a port that is not the host, which is why a stop request right after
        // SetUp is answered without asking the manager.
        manager_ = publish(devreg::kAccessoryPortManagerClass,
                           {{devreg::kAccPortPortNumber, Value(1)}, {devreg::kAccPortUSBConnectType, Value(2)}}, h);
        cable_ = publish("OvrinUSBCable", {{devreg::kUSBCableTypeProperty, Value("USBDevice")}});
        port_ = std::make_shared<TestIdentityPort>(kAcp2PortTypeUSB);
        connection_ = TestIdentityConnection::create(port_, 1, Acp2MsgHandlerTable());
        connection_->admitAll = true;
        connection_->setIdentificationState(kAcp2IdentStateIdentified);
    }
    // The connection goes first, while the daemon that its feature talks to is still running.
    void TearDown() override {
        connection_->tearDown();
        daemon_->cancel();
    }

    // Runs the registered handler on the connection's main queue and returns its status. The
    // message carries parameter IDs without data. The block writes to a local by reference, so it
    // has to finish before onMainQueue returns; -1 is left if it never ran.
    int receive(uint16_t id, std::initializer_list<uint16_t> params = {}) {
        Acp2Message m(id);
        for (uint16_t p : params) m.createParamWithID(p);
        int result = -1;
        connection_->onMainQueue([&] {
            result = connection_->ControlSession()->getMsgHandlerForID(id)(&m, connection_->ControlSession().get());
        });
        return result;
    }
    std::vector<Notice> notices() {
        // An empty sync on the feature's queue waits for work already queued there, so a notice
        // about to be sent is counted. Without it a test could read the list too early.
        if (auto f = connection_->MsgUSBHostMode()) f->queue()->sync([] {});
        std::vector<Notice> out;
        for (auto &m : connection_->sent()) {
            if (m->getMsgID() != kAcp2MsgUSBHostModeNotification) continue;
            Notice n;
            // Only IDs are collected, so a notice reads as the set of things it states: {1} for
            // the host role, {0} for its absence, {0, 2} for no host role plus the reader's fault.
            // Returning 0 lets the walk go on to the next parameter.
            Acp2MsgForEachParam(
                m.get(),
                [&](Acp2Param *p, uint16_t, const uint8_t *, void *) {
                    n.push_back(p->getGrpParamID());
                    return 0;
                },
                nullptr);
            out.push_back(n);
        }
        return out;
    }
    // Polls, because a role change reaches the feature as a message from the manager. The whole
    // list is compared, so a surplus or repeated notice fails as surely as a lacking one.
    bool noticesBecome(const std::vector<Notice> &want) {
        return corvel::testing::waitUntil([&] { return notices() == want; });
    }
    // The manager's role changes and it says so.
    void roleChanges(int connectType) {
        // The property is updated before the message is sent, so a listener that reads the type on
        // hearing the message finds the new one.
        manager_->updateProperties({{devreg::kAccPortUSBConnectType, Value(connectType)}});
        manager_->sendMessage(devreg::kAccPortMessageUSBConnectChanged);
    }
    std::vector<int64_t> modes() {
        std::lock_guard lock(mutex_);
        return modes_;
    }

    corvel::testing::TempRoot root_;
    std::shared_ptr<devreg::server::Daemon> daemon_;
    std::shared_ptr<devreg::PublishedEntry> manager_, cable_;
    std::shared_ptr<TestIdentityPort> port_;
    std::shared_ptr<TestIdentityConnection> connection_;
    std::mutex mutex_;
    std::vector<int64_t> modes_;
    std::vector<std::pair<std::string, int64_t>> sets_;
};

TEST_F(USBHostModeTest, AskingForTheRoleThePortHasAnswersAtOnceAndOtherwiseAsksTheManager) {
    // Not the host: leaving answers at once, entering asks for mode 2.
    EXPECT_EQ(receive(kAcp2MsgStopUSBHostMode), 0);
    EXPECT_EQ(notices(), (std::vector<Notice>{{0}}));
    EXPECT_EQ(receive(kAcp2MsgStartUSBHostMode), 0);
    // The request alone produces one mode write and no new notice; the accessory hears of the role
    // once the manager reports it.
    EXPECT_EQ(modes(), (std::vector<int64_t>{2}));
    EXPECT_EQ(notices(), (std::vector<Notice>{{0}}));
    // The manager takes the role: the accessory hears it (a device-side cable).
    roleChanges(4);
    ASSERT_TRUE(noticesBecome({{0}, {1}}));
    // Already the host: entering answers at once; leaving asks for mode 0.
    EXPECT_EQ(receive(kAcp2MsgStartUSBHostMode), 0);
    EXPECT_EQ(notices(), (std::vector<Notice>{{0}, {1}, {1}}));
    EXPECT_EQ(receive(kAcp2MsgStopUSBHostMode), 0);
    // No notice is expected for this stop, since the manager here records mode 0 but does not
    // change its connect type.
    EXPECT_EQ(modes(), (std::vector<int64_t>{2, 0}));
}

// Becoming host (2 to 4) is heard with a device cable, and giving the role up (4 to 3) with a host
// cable. The remaining pairs must stay silent.
TEST_F(USBHostModeTest, ARoleChangeIsHeardOnlyWithACableOfTheOtherSide) {
    struct Case {
        const char *cable;
        int from, to;
        bool heard;
    };
    const Case cases[] = {
        {"USBDevice", 2, 4, true},
        {"USB3DeviceNeedsAuthentication", 2, 4, true},  // the manager's path counts USB 3.0 cables
        {"USBHost", 2, 4, false},
        {"Detached", 2, 4, false},
        {"USBHostAltConfig", 4, 3, true},
        {"USBDevice", 4, 3, false},
    };
    auto feature = connection_->MsgUSBHostMode();
    ASSERT_TRUE(feature);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cable);
        cable_->updateProperties({{devreg::kUSBCableTypeProperty, Value(c.cable)}});
        manager_->updateProperties({{devreg::kAccPortUSBConnectType, Value(c.from)}});
        // Asking for the role it has stores the type it reads.
        EXPECT_EQ(receive(c.from == 4 ? kAcp2MsgStartUSBHostMode : kAcp2MsgStopUSBHostMode), 0);
        // Drops the answer to the request above, so that the list compared below starts with the
        // role change.
        connection_->clearSent();
        // The notice expected for the new type: 4 gives {1}, and 3 gives {0}.
        const Notice role{static_cast<uint16_t>(c.to == 4 ? 1 : 0)};
        roleChanges(c.to);
        if (!c.heard) {
            // The same change again with a cable of the other side is heard,
            // and only it: the first was not.
            cable_->updateProperties({{devreg::kUSBCableTypeProperty, Value(c.to == 4 ? "USBDevice" : "USBHost")}});
            roleChanges(c.to);
        }
        EXPECT_TRUE(noticesBecome({role}));
        EXPECT_EQ(feature->connectType(), c.to);
    }
}

// The fault is tracked in both runs, but parameter 2 appears in the notice only after a start
// message that carried parameter 2.
TEST_F(USBHostModeTest, ACardReadersResetNeedIsReportedOnlyWhenAsked) {
    for (bool asked : {true, false}) {
        SCOPED_TRACE(asked);
        // A new connection: the faults asked for are the connection's.
        connection_->tearDown();
        connection_ = TestIdentityConnection::create(port_, 1, Acp2MsgHandlerTable());
        connection_->admitAll = true;
        connection_->setIdentificationState(kAcp2IdentStateIdentified);
        EXPECT_EQ(receive(kAcp2MsgStopUSBHostMode, {}), 0);
        if (asked) {
            // The port is at type 2, so this start is not answered with the role; what matters
            // here is that its parameter 2 subscribes to the fault.
            EXPECT_EQ(receive(kAcp2MsgStartUSBHostMode, {2}), 0);
        }
        connection_->clearSent();
        auto reader = publish(devreg::kUSBCardReaderClass, {{devreg::kUSBCardReaderNeedsAccessoryReset, Value(true)}});
        // The reader's message: it needs a reset.
        ASSERT_TRUE(corvel::testing::waitUntil([&] {
            // The message is repeated on every poll, since the feature may not be watching the
            // newly published reader yet. Several notices can result, so the check below looks at
            // the first one alone.
            reader->sendMessage(devreg::kUSBCardReaderMessagePropertyChanged);
            return !notices().empty();
        }));
        EXPECT_EQ(notices().front(), (asked ? Notice{0, 2} : Notice{0}));
        EXPECT_TRUE(connection_->MsgUSBHostMode()->getFaultState(kAcp2USBFaultCardReaderNeedsReset));
        connection_->clearSent();
        // The reader goes: the accessory hears it without the fault.
        reader->terminate();
        ASSERT_TRUE(noticesBecome({{0}}));
        EXPECT_FALSE(connection_->MsgUSBHostMode()->getFaultState(kAcp2USBFaultCardReaderNeedsReset));
    }
}

// The expected writes, in order, are USB mode 4, power mode 1, power mode 3, then the mode that
// fits the connect type read from the manager. For connect type 2 the last write is 0; for type 7
// it is 4 again.
TEST_F(USBHostModeTest, AWiredResetPowerCyclesTheAccessoryAndRestoresTheUSBMode) {
    // The pause setting outlives the fixture, so the test ends by setting 1250 ms again for
    // whatever runs next in this process.
    SetResetACPConnectionPauseForTesting(std::chrono::milliseconds(1));
    struct Case {
        int connectType;
        int64_t restored;
    };
    for (const Case &c : {Case{2, 0}, Case{3, 1}, Case{4, 3}, Case{7, 4}}) {
        {
            // This lock has its own scope because the reset writes properties, and the manager's
            // handler takes the same mutex. Holding it across resetACPConnection would block those
            // writes.
            std::lock_guard lock(mutex_);
            sets_.clear();
        }
        manager_->updateProperties({{devreg::kAccPortUSBConnectType, Value(c.connectType)}});
        resetACPConnection();
        std::lock_guard lock(mutex_);
        EXPECT_EQ(sets_, (std::vector<std::pair<std::string, int64_t>>{{devreg::kAccPortUSBMode, 4},
                                                                        {devreg::kAccPortAccessoryPowerMode, 1},
                                                                        {devreg::kAccPortAccessoryPowerMode, 3},
                                                                        {devreg::kAccPortUSBMode, c.restored}}))
            << c.connectType;
    }
    SetResetACPConnectionPauseForTesting(std::chrono::milliseconds(1250));
}

}  // namespace
}  // namespace accessory
