// The wired bus's port tree and what follows an authentication decision:
// masks, power, alerts, lock-outs, the time-out, stale results. The
// registry effects are recorded by a fake host; the dialogue is scripted.

#include "accessory/transport/ports/ovrin_id_bus.h"

#include <gtest/gtest.h>

#include "accessory/transport/ports/auth_cert_cache.h"
#include "accessory/transport/ports/tests/fake_bus_host.h"
#include "accessory/transport/ports/tests/test_host.h"
#include "platform/accauth/coprocessor_checks.h"
#include "platform/dispatch/clock.h"
#include "tests/support/test_support.h"

namespace accessory {
namespace {

namespace dr = platform::devreg;
using platform::dispatch::Queue;

// Handles no registry hands out: the tree only compares and keeps them.
constexpr dr::io_service_t kRootManager = 0x7A000001;
constexpr dr::io_service_t kAdapterManager = 0x7A000002;
constexpr dr::io_service_t kAccessoryManager = 0x7A000003;
constexpr dr::io_service_t kCoprocessor = 0x7A000010;

platform::Bytes capsWith(uint8_t grants) {
    platform::Bytes caps(32, 0);
    caps[0] = grants;
    return caps;
}

class OvrinIDBusTest : public ::testing::Test {
  protected:
    void SetUp() override {
        AcpTransportSetHost(link_);
        busQueue_ = Queue::createSerial("test.oidb.main");
    }
    void TearDown() override {
        onBus([&] {
            if (root_) CAcpPortOvrinIDBus::DeleteOvrinIDBusPort(root_);
        });
        AcpTransportSetHost(nullptr);
        ForgetAttachedOIDBAccessoriesCache();
    }

    // Runs on the tree's main queue and waits.
    void onBus(const std::function<void()> &work) { busQueue_->sync(work); }

    // A root on the connector attached to its manager, with an adapter
    // below it and an accessory below the adapter.
    void makeTree(AcpOIDBConnector connector) {
        data_.connector = connector;
        data_.mainQueue = busQueue_;
        onBus([&] {
            root_ = CAcpPortOvrinIDBus::CreateOvrinIDBusPort(host_, &data_);
            root_->HandleIOAccPortAttach(kRootManager, 1);
            adapter_ = root_->AddDownstreamPort(kAdapterManager, 2);
            accessory_ = adapter_->AddDownstreamPort(kAccessoryManager, 3);
            root_->AccessoryAttached();
            adapter_->m_bIsAccAttached = true;
        });
    }

    AuthProcessResult result(bool passed, uint8_t grants = platform::accauth::kCapabilityInductiveCharging) {
        AuthProcessResult r;
        r.passed = passed;
        r.authMajor = 3;
        r.caps = capsWith(grants);
        r.serial = "0A0B0C0D";
        r.upstream = kRootManager;
        return r;
    }

    std::shared_ptr<test::RecordingHost> link_ = std::make_shared<test::RecordingHost>();
    std::shared_ptr<test::FakeBusHost> host_ = std::make_shared<test::FakeBusHost>();
    std::shared_ptr<Queue> busQueue_;
    AcpOIDBStaticData data_;
    CAcpPortOvrinIDBus *root_ = nullptr;
    CAcpPortOvrinIDBus *adapter_ = nullptr;
    CAcpPortOvrinIDBus *accessory_ = nullptr;
    corvel::testing::TempRoot tempRoot_;
};

using test::FakeBusHost;
using Call = FakeBusHost::Call;

TEST(OvrinIDBusStateTest, DigitalIDUnpacksIntoTenFields) {
    struct Case {
        uint8_t d0, d1, d2;
        AcpOvrinIDBusState state;
    };
    const Case cases[] = {
        {0x00, 0x00, 0x00, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {0x20, 0x00, 0x00, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {0x18, 0x00, 0x00, {0, 3, 0, 0, 0, 0, 0, 0, 0, 0}},
        {0x07, 0x00, 0x00, {0, 0, 1, 3, 0, 0, 0, 0, 0, 0}},
        {0x00, 0xF3, 0x00, {0, 0, 0, 0, 15, 1, 1, 0, 0, 0}},
        {0x00, 0x0C, 0x00, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},  // d1 bits 3..2 carry nothing
        {0x00, 0x00, 0xD0, {0, 0, 0, 0, 0, 0, 0, 1, 1, 1}},
        {0xC0, 0x00, 0x2F, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},  // nor d0 bits 7..6, d2 bits 5 and 3..0
    };
    for (const Case &c : cases)
        EXPECT_EQ(AcpUnpackDigitalID(c.d0, c.d1, c.d2), c.state) << int(c.d0) << " " << int(c.d1) << " " << int(c.d2);
}

TEST_F(OvrinIDBusTest, TreeSearchFlagsAndRemoval) {
    makeTree(AcpOIDBConnector::CON);
    onBus([&] {
        EXPECT_EQ(root_->FindPortByService(kAccessoryManager), accessory_);
        EXPECT_EQ(root_->FindPortInTree({}), nullptr);
        auto isAccessory = [](const CAcpPortOvrinIDBus &p) { return p.m_ioAccMgrPrimaryPortID == 3; };
        // Children only: the accessory is a grandchild.
        EXPECT_EQ(root_->FindPortInTree(isAccessory, CAcpPortOvrinIDBus::kFindChildrenOnly), nullptr);
        auto any = [](const CAcpPortOvrinIDBus &) { return true; };
        EXPECT_EQ(root_->FindPortInTree(any), root_);
        EXPECT_EQ(root_->FindPortInTree(any, CAcpPortOvrinIDBus::kFindSkipStart), adapter_);
        EXPECT_EQ(accessory_->m_ioServiceUpstream, kAdapterManager);
        EXPECT_EQ(accessory_->PortName(), "OVRINIDBUS");
        EXPECT_EQ(accessory_->PortTransmitData(reinterpret_cast<const uint8_t *>("x"), 1, false, {}),
                  kOIDBTransmitRefused);

        accessory_->m_bIsQ31To30PinAdapter = true;
        EXPECT_TRUE(root_->HasQ31To30PinAdapter());
        // Removal finds the port below the root's own list.
        root_->RemoveDownstreamPort(accessory_);
        EXPECT_EQ(adapter_->DownstreamPortCount(), 0u);
        EXPECT_FALSE(root_->HasQ31To30PinAdapter());
    });
}

// The decision's effects on each connector, by outcome and charging grant.
TEST_F(OvrinIDBusTest, FinishSetsMasksPowerAndAlertsByConnectorAndOutcome) {
    const uint8_t charging = platform::accauth::kCapabilityInductiveCharging;
    struct Case {
        AcpOIDBConnector connector;
        bool passed;
        uint8_t grants;
        int32_t state;
        std::vector<Call> calls;
        std::vector<std::string> alerts;
        size_t downstreamLeft;
    };
    const std::vector<Case> cases = {
        {AcpOIDBConnector::CON, true, charging, acp9PinAuthStatePass,
         {{"revoke", kRootManager, 0x0041}, {"allow", kRootManager, 0xFFBE}, {"power", kAccessoryManager, 3},
          {"serial", 0, 1}, {"power", kAdapterManager, 3}},
         {},
         1},
        {AcpOIDBConnector::CON, true, 0, acp9PinAuthStatePass,
         {{"revoke", kRootManager, 0x0051}, {"allow", kRootManager, 0xFFAE}, {"power", kAccessoryManager, 3},
          {"serial", 0, 1}, {"power", kAdapterManager, 3}},
         {},
         1},
        {AcpOIDBConnector::CON, false, charging, acp9PinAuthStateFail,
         {{"revoke", kRootManager, 0xFFFF}},
         {"ACCESSORY_NOCHARGE_ZIDIZ/DISMISS_STRING"},
         0},
        // The small connector is exempt from masks.
        {AcpOIDBConnector::Q31, true, charging, acp9PinAuthStatePass,
         {{"power", kAccessoryManager, 3}, {"serial", 0, 1},
          {"power", kAdapterManager, 3}},
         {},
         1},
        {AcpOIDBConnector::Q31, false, charging, acp9PinAuthStateFail, {}, {"ACCESSORY_NOCHARGE_ZIDIZ/DISMISS_STRING"},
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "CON " << (c.connector == AcpOIDBConnector::CON) << " passed "
                                          << c.passed << " grants " << int(c.grants));
        if (root_) onBus([&] { CAcpPortOvrinIDBus::DeleteOvrinIDBusPort(root_); });
        data_.root = nullptr;
        data_.rootService = 0;
        host_->takeCalls();
        host_->alerts.clear();
        makeTree(c.connector);
        AuthProcessResult r = result(c.passed, c.grants);
        r.authMajor = 1;  // no wired lock-out here
        onBus([&] {
            root_->AuthProcessFinish(kCoprocessor, r, root_->m_oidbAttachUID);
            EXPECT_EQ(root_->m_authState, c.state);
            EXPECT_EQ(root_->DownstreamPortCount(), c.downstreamLeft);
            EXPECT_FALSE(root_->m_bAuthTimerRunning);
            if (c.passed) {
                // The coprocessor belongs to the first port below the root
                // without one, which gets power; the root keeps the serial.
                EXPECT_EQ(adapter_->m_authCPService, kCoprocessor);
                EXPECT_TRUE(adapter_->m_bAccPowerEnabled);
                EXPECT_EQ(root_->GetAuthState().serial, "0A0B0C0D");
                EXPECT_EQ(root_->GetAuthState().caps[0], c.grants);
            }
        });
        EXPECT_EQ(host_->takeCalls(), c.calls);
        EXPECT_EQ(host_->alerts, c.alerts);
    }
}

// The first decision stands: a time-out that fails the port is not undone
// by a pass that arrives later, which gives no power and no features.
TEST_F(OvrinIDBusTest, TimeOutDecidesAndALatePassChangesNothing) {
    auto clock = platform::dispatch::TestClock::install();
    makeTree(AcpOIDBConnector::CON);
    host_->scripted = result(true);
    onBus([&] { root_->AuthProcessStart(kCoprocessor); });
    ASSERT_TRUE(host_->waitDialogue());

    clock->advance(kOIDBAuthTimeoutCON - std::chrono::seconds(1));
    onBus([&] { EXPECT_EQ(root_->m_authState, acp9PinAuthStateNone); });
    clock->advance(std::chrono::seconds(2));
    onBus([&] { EXPECT_EQ(root_->m_authState, acp9PinAuthStateFail); });
    EXPECT_EQ(host_->takeCalls(), (std::vector<Call>{{"revoke", kRootManager, 0xFFFF}}));
    EXPECT_EQ(host_->alerts, (std::vector<std::string>{"ACCESSORY_NOCHARGE_ZIDIZ/DISMISS_STRING"}));

    host_->release();
    // The dialogue ends, then its finish runs on the bus queue.
    data_.authQueue->barrierSync([] {});
    onBus([] {});
    onBus([&] {
        EXPECT_EQ(root_->m_authState, acp9PinAuthStateFail);
        EXPECT_FALSE(adapter_->m_bAccPowerEnabled);
        EXPECT_FALSE(root_->GetAuthState().serial);
    });
    EXPECT_TRUE(host_->takeCalls().empty());
}

// A result for an attach that ended meanwhile is cancelled on the CON tree.
TEST_F(OvrinIDBusTest, ResultOfAnEarlierAttachIsCancelled) {
    makeTree(AcpOIDBConnector::CON);
    host_->scripted = result(true);
    onBus([&] { root_->AuthProcessStart(kCoprocessor); });
    ASSERT_TRUE(host_->waitDialogue());
    onBus([&] {
        root_->HandleIOAccPortDetach();
        root_->AccessoryAttached();
    });
    host_->release();
    data_.authQueue->barrierSync([] {});
    onBus([] {});  // the finish, queued by the dialogue
    onBus([&] {
        EXPECT_EQ(root_->m_authState, acp9PinAuthStateNone);
        EXPECT_FALSE(root_->m_bAuthTimerRunning);
        EXPECT_EQ(adapter_->m_authCPService, 0u);
    });
    EXPECT_TRUE(host_->takeCalls().empty());
}

// A service failure after the time-out was disarmed cancels without a
// decision; with the time-out armed it fails the port.
TEST_F(OvrinIDBusTest, ServiceFailureCancelsOnlyWhenTheTimeOutIsDisarmed) {
    makeTree(AcpOIDBConnector::CON);
    AuthProcessResult r = result(false);
    r.authMajor = 1;
    r.serviceFailed = true;
    onBus([&] {
        root_->AuthProcessFinish(kCoprocessor, r, root_->m_oidbAttachUID);
        EXPECT_EQ(root_->m_authState, acp9PinAuthStateFail);  // armed at attach
        root_->HandleIOAccPortDetach();
        root_->AuthProcessFinish(kCoprocessor, r, root_->m_oidbAttachUID);
        EXPECT_EQ(root_->m_authState, acp9PinAuthStateNone);
    });
}

// A fail on the root locks out the serial and USB ports and tells
// accylinkd they left; on a downstream port it does not.
TEST_F(OvrinIDBusTest, RootFailLocksOutWiredPortTypes) {
    auto clock = platform::dispatch::TestClock::install();
    makeTree(AcpOIDBConnector::CON);
    test::TestPort serial(kAcpPortTypeSerial);
    test::TestPort client(kAcpPortTypeClientPort);
    serial.m_bACP2 = true;
    AddPortToList(&serial);
    AddPortToList(&client);

    // The coprocessor below the adapter: the adapter decides.
    AuthProcessResult downstream = result(false);
    downstream.upstream = kAdapterManager;
    onBus([&] {
        adapter_->m_authCPService = kCoprocessor;
        adapter_->m_bIsAccAttached = true;
        root_->AuthProcessFinish(kCoprocessor, downstream, root_->m_oidbAttachUID);
        EXPECT_EQ(adapter_->m_authState, acp9PinAuthStateFail);
        adapter_->m_authCPService = 0;
    });
    EXPECT_FALSE(IsPortTypeLockedOut(kAcpPortTypeSerial));
    EXPECT_TRUE(IsPortInList(&serial));

    // Only versions 2 and 3 lock out: a version 1 fail on the root does not.
    onBus([&] {
        root_->DeleteDownstreamPorts();
        AuthProcessResult v1 = result(false);
        v1.authMajor = 1;
        root_->AuthProcessFinish(kCoprocessor, v1, root_->m_oidbAttachUID);
        EXPECT_EQ(root_->m_authState, acp9PinAuthStateFail);
        root_->HandleIOAccPortDetach();  // undecided again
    });
    EXPECT_FALSE(IsPortTypeLockedOut(kAcpPortTypeSerial));
    EXPECT_FALSE(IsPortTypeLockedOut(kAcpPortTypeUSB));
    EXPECT_TRUE(IsPortInList(&serial));

    // With no port below it, the root itself decides.
    onBus([&] {
        root_->DeleteDownstreamPorts();
        root_->AuthProcessFinish(kCoprocessor, result(false), root_->m_oidbAttachUID);
        EXPECT_EQ(root_->m_authState, acp9PinAuthStateFail);
    });
    EXPECT_TRUE(IsPortTypeLockedOut(kAcpPortTypeSerial));
    EXPECT_TRUE(IsPortTypeLockedOut(kAcpPortTypeUSB));
    EXPECT_FALSE(IsPortInList(&serial));
    EXPECT_TRUE(IsPortInList(&client));
    ASSERT_EQ(link_->messages().size(), 1u);
    EXPECT_EQ(link_->messages()[0].get("requestType")->stringValue(), "transportLeft");
    EXPECT_EQ(link_->messages()[0].get("portID")->asUInt(), serial.portID());
    RemovePortFromList(&client);
    clock->advance(std::chrono::seconds(kAcpLockoutSeconds + 1));
    EXPECT_FALSE(IsPortTypeLockedOut(kAcpPortTypeSerial));
}

// The link's pass report for a decided port goes to the first undecided
// port below it; power then reaches that port and the ports below it.
TEST_F(OvrinIDBusTest, LinkReportsGoToTheFirstUndecidedPort) {
    makeTree(AcpOIDBConnector::Q31);
    onBus([&] {
        root_->AuthStateUpdate(acp9PinAuthStateFail, false, std::nullopt);
        adapter_->AuthStateUpdate(acp9PinAuthStatePass, false, std::nullopt);
        host_->takeCalls();
        root_->AuthStateUpdateForManager(kRootManager, acp9PinAuthStatePass, AcpAuthCertCapsInt{7});
        EXPECT_EQ(accessory_->m_authState, acp9PinAuthStatePass);
        EXPECT_EQ(accessory_->GetAuthState().caps[0], 7);
        EXPECT_EQ(root_->m_authState, acp9PinAuthStateFail);
        // Everything decided: nothing happens.
        root_->AuthStateUpdateForManager(kRootManager, acp9PinAuthStateFail, std::nullopt);
        EXPECT_EQ(accessory_->m_authState, acp9PinAuthStatePass);
    });
    // The adapter passed before (its power below it: the accessory); the
    // link's report adds nothing more.
    EXPECT_TRUE(host_->takeCalls().empty());

    // A port that failed stays failed: a later pass gives no power below it.
    onBus([&] {
        root_->HandleIOAccPortDetach();
        accessory_->m_bAccPowerEnabled = false;
        root_->AuthStateUpdate(acp9PinAuthStateFail, true, std::nullopt);
        root_->AuthStateUpdate(acp9PinAuthStatePass, true, std::nullopt);
        EXPECT_EQ(root_->m_authState, acp9PinAuthStateFail);
        EXPECT_FALSE(accessory_->m_bAccPowerEnabled);
    });
    EXPECT_TRUE(host_->takeCalls().empty());
}

// A decision whose accessory manager cannot be opened is kept, with no
// masks sent.
TEST_F(OvrinIDBusTest, AManagerThatCannotBeOpenedGetsNoMasks) {
    makeTree(AcpOIDBConnector::CON);
    host_->openStatus = dr::kIOReturnNotReady;
    onBus([&] {
        root_->AuthStateUpdate(acp9PinAuthStatePass, false, AcpAuthCertCapsInt{});
        EXPECT_EQ(root_->m_authState, acp9PinAuthStatePass);
    });
    for (const Call &c : host_->takeCalls()) EXPECT_TRUE(c.what != "revoke" && c.what != "allow") << c.what;
    host_->openStatus = 0;
    onBus([&] {
        adapter_->AuthStateUpdate(acp9PinAuthStateFail, false, std::nullopt);
        EXPECT_EQ(adapter_->m_authState, acp9PinAuthStateFail);
    });
    EXPECT_EQ(host_->takeCalls(), (std::vector<Call>{{"revoke", kAdapterManager, 0xFFFF}}));
}

// The coprocessor's departure undoes the decision of the port it
// authenticated, and on the CON tree detaches that port.
TEST_F(OvrinIDBusTest, CoprocessorDepartureClearsItsPort) {
    makeTree(AcpOIDBConnector::CON);
    onBus([&] {
        root_->AuthProcessFinish(kCoprocessor, result(true), root_->m_oidbAttachUID);
        const uint8_t generation = adapter_->m_oidbAttachUID;
        adapter_->m_bIsAccAttached = true;
        root_->AuthCPServiceTerminate(kCoprocessor);
        EXPECT_EQ(adapter_->m_authCPService, 0u);
        EXPECT_EQ(adapter_->m_authState, acp9PinAuthStateNone);
        EXPECT_FALSE(adapter_->m_bIsAccAttached);
        EXPECT_EQ(adapter_->m_oidbAttachUID, static_cast<uint8_t>(generation + 1));
        // The root passed; an unknown coprocessor's departure clears it.
        EXPECT_EQ(root_->m_authState, acp9PinAuthStatePass);
        root_->AuthCPServiceTerminate(kCoprocessor + 1);
        EXPECT_EQ(root_->m_authState, acp9PinAuthStateNone);
        EXPECT_FALSE(root_->GetAuthState().serial);
    });
}

// An unknown coprocessor leaving a Q31 tree clears the CON root when the
// server has one, and this tree's root otherwise.
TEST_F(OvrinIDBusTest, AnUnknownCoprocessorsDepartureFallsBackToTheCONRoot) {
    makeTree(AcpOIDBConnector::Q31);
    AcpOIDBStaticData con;
    con.connector = AcpOIDBConnector::CON;
    con.mainQueue = busQueue_;
    CAcpPortOvrinIDBus *conRoot = nullptr;
    onBus([&] {
        conRoot = CAcpPortOvrinIDBus::CreateOvrinIDBusPort(host_, &con);
        conRoot->HandleIOAccPortAttach(kAdapterManager + 0x100, 1);
        conRoot->AccessoryAttached();
        for (CAcpPortOvrinIDBus *r : {root_, conRoot}) r->AuthStateUpdate(acp9PinAuthStatePass, false, std::nullopt);

        data_.conRecord = &con;
        root_->AuthCPServiceTerminate(kCoprocessor + 1);
        EXPECT_EQ(conRoot->m_authState, acp9PinAuthStateNone);
        EXPECT_FALSE(conRoot->m_bIsAccAttached);  // detached: it is the CON tree
        EXPECT_EQ(root_->m_authState, acp9PinAuthStatePass);

        data_.conRecord = nullptr;
        root_->AuthCPServiceTerminate(kCoprocessor + 1);
        EXPECT_EQ(root_->m_authState, acp9PinAuthStateNone);
        EXPECT_TRUE(root_->m_bIsAccAttached);  // the Q31 tree is not detached
        CAcpPortOvrinIDBus::DeleteOvrinIDBusPort(conRoot);
    });
}

}  // namespace
}  // namespace accessory
