// App-protocol interfaces on the wired bus, with the registry daemon in
// this process: an interface published below an accessory's manager is
// recorded on its bus port and starts the manager's serial ports, and is
// announced to accylinkd only once the port has passed; its departure is
// announced too.

#include <gtest/gtest.h>

#include <filesystem>

#include "accessory/transport/ports/auth_cert_cache.h"
#include "accessory/transport/ports/ovrin_id_bus.h"
#include "accessory/transport/ports/tests/fake_bus_host.h"
#include "accessory/transport/ports/tests/registry_daemon.h"
#include "accessory/transport/ports/tests/test_host.h"
#include "platform/accauth/coprocessor_checks.h"
#include "platform/devreg/accessory_manager.h"
#include "platform/devreg/ea_interface.h"
#include "platform/devreg/server/daemon.h"
#include "tests/support/test_support.h"

namespace accessory {
namespace {

using platform::Value;
using platform::dispatch::Queue;
namespace dr = platform::devreg;
using Call = test::FakeBusHost::Call;
using corvel::testing::waitUntil;

constexpr dr::io_service_t kCoprocessor = 0x7A000010;
constexpr int32_t kAccessoryPort = 7;

struct Announcement {
    bool connected;
    uint64_t entryID, upstreamID;
    bool operator==(const Announcement &) const = default;
};

class OvrinIDBusEATest : public ::testing::Test {
  protected:
    void SetUp() override {
        daemon_ = test::startPublishingRegistry(tempRoot_);
        ASSERT_TRUE(daemon_);
        AcpTransportSetHost(link_);
        // The connector's accessory manager and an accessory's below it.
        dr::PublishSpec spec;
        spec.className = dr::kAccessoryManagerClass;
        connector_ = dr::PublishedEntry::publish(spec, {});
        ASSERT_TRUE(connector_);
        spec.parentID = connector_->entryID();
        accessoryManager_ = dr::PublishedEntry::publish(spec, {});
        ASSERT_TRUE(accessoryManager_);

        data_.connector = AcpOIDBConnector::CON;
        data_.mainQueue = busQueue_;
        onBus([&] {
            root_ = CAcpPortOvrinIDBus::CreateOvrinIDBusPort(host_, &data_);
            connectorService_ = serviceOf(*connector_);
            accessoryService_ = serviceOf(*accessoryManager_);
            root_->HandleIOAccPortAttach(connectorService_, 1);
            accessory_ = root_->AddDownstreamPort(accessoryService_, kAccessoryPort);
            accessory_->m_bIsAccAttached = true;
        });
    }
    void TearDown() override {
        onBus([&] {
            if (root_) CAcpPortOvrinIDBus::DeleteOvrinIDBusPort(root_);
            for (dr::io_service_t s : {connectorService_, accessoryService_})
                if (s) dr::IOObjectRelease(s);
        });
        interfaces_.clear();
        accessoryManager_.reset();
        connector_.reset();
        AcpTransportSetHost(nullptr);
        ForgetAttachedOIDBAccessoriesCache();
        if (daemon_) daemon_->cancel();
    }

    void onBus(const std::function<void()> &work) { busQueue_->sync(work); }
    static dr::io_service_t serviceOf(const dr::PublishedEntry &entry) {
        return dr::IOServiceGetMatchingService(dr::kIOMasterPortDefault, dr::IORegistryEntryIDMatching(entry.entryID()));
    }

    void follow() {
        onBus([&] { ASSERT_TRUE(root_->EnableEAServiceNotifications()); });
    }
    std::shared_ptr<dr::SimulatedEAInterface> publishInterface(uint64_t parent, const std::string &model = "A1") {
        auto i = dr::SimulatedEAInterface::publish(
            {.protocol = "com.ovrin.test.protocol",
             .parentID = parent,
             .identity = {{dr::kEAInterfaceModelNumberKey, Value(model)}}});
        EXPECT_TRUE(i);
        interfaces_.push_back(i);
        return i;
    }
    // The port below whose manager the coprocessor sat passes.
    void pass(dr::io_service_t upstream) {
        AuthProcessResult r;
        r.passed = true;
        r.authMajor = 3;
        r.caps = platform::Bytes(32, 0);
        (*r.caps)[0] = platform::accauth::kCapabilityInductiveCharging;
        r.upstream = upstream;
        onBus([&] { root_->AuthProcessFinish(kCoprocessor, r, root_->m_oidbAttachUID); });
    }
    std::vector<Announcement> announcements() {
        std::vector<Announcement> out;
        for (const Value &m : link_->messages()) {
            if (m.get("requestType")->stringValue() != kEAProtocolTransportNotification) continue;
            out.push_back({m.get("EAProtocolTransportConnectedState")->boolValue(false),
                           m.get("EAProtocolTransportRegistryID")->uintValue(0),
                           m.get("EAProtocolTransportUpstreamRegistryID")->uintValue(0)});
        }
        return out;
    }
    size_t countCalls(const std::string &what) {
        size_t n = 0;
        for (const Call &c : host_->takeCalls()) n += c.what == what;
        return n;
    }

    corvel::testing::TempRoot tempRoot_;
    std::shared_ptr<dr::server::Daemon> daemon_;
    std::shared_ptr<dr::PublishedEntry> connector_, accessoryManager_;
    std::vector<std::shared_ptr<dr::SimulatedEAInterface>> interfaces_;
    std::shared_ptr<test::RecordingHost> link_ = std::make_shared<test::RecordingHost>();
    std::shared_ptr<test::FakeBusHost> host_ = std::make_shared<test::FakeBusHost>();
    std::shared_ptr<Queue> busQueue_ = Queue::createSerial("test.oidb.main");
    AcpOIDBStaticData data_;
    CAcpPortOvrinIDBus *root_ = nullptr;
    CAcpPortOvrinIDBus *accessory_ = nullptr;
    dr::io_service_t connectorService_ = 0, accessoryService_ = 0;
};

TEST_F(OvrinIDBusEATest, AnInterfaceBeforeThePassStartsTheSerialPathAndIsAnnouncedAtThePass) {
    follow();
    auto first = publishInterface(accessoryManager_->entryID());
    ASSERT_TRUE(host_->waitCall("interface-serial"));
    // Not passed yet: nothing announced, nothing recorded.
    onBus([&] { EXPECT_EQ(accessory_->m_eaFunctGrpDevID, 0u); });
    EXPECT_TRUE(announcements().empty());

    pass(accessoryService_);
    const uint64_t manager = accessoryManager_->entryID();
    ASSERT_EQ(announcements(), (std::vector<Announcement>{{true, first->entryID(), manager}}));
    onBus([&] {
        EXPECT_EQ(accessory_->m_eaDeviceID, manager);
        EXPECT_EQ(accessory_->m_eaFunctGrpDevID, first->entryID());
        EXPECT_EQ(accessory_->m_eaUpstreamRegistryID, manager);
    });
    // The pass starts the serial port of the upstream port's manager.
    const std::vector<Call> calls = host_->takeCalls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), Call{"serial", 0, kAccessoryPort}), calls.end());

    // A second interface of the same accessory is skipped: neither
    // announced nor starting anything.
    publishInterface(manager);

    // The departure carries what was recorded; the port forgets it.
    first->terminate();
    ASSERT_TRUE(waitUntil([&] { return announcements().size() >= 2; }));
    EXPECT_EQ(announcements(), (std::vector<Announcement>{{true, first->entryID(), manager},
                                                          {false, first->entryID(), manager}}));
    // The first started the serial path at its publication and at the pass.
    EXPECT_EQ(host_->interfaceModels().size(), 2u);
    onBus([&] { EXPECT_EQ(accessory_->m_eaFunctGrpDevID, 0u); });
}

TEST_F(OvrinIDBusEATest, AfterThePassAnInterfaceIsAnnouncedAtOnceAndAnUnannouncedOneLeavesWithoutIDs) {
    follow();
    pass(accessoryService_);
    auto i = publishInterface(accessoryManager_->entryID());
    ASSERT_TRUE(waitUntil([&] { return announcements().size() == 1; }));
    EXPECT_EQ(announcements()[0], (Announcement{true, i->entryID(), accessoryManager_->entryID()}));

    // An interface of another connector is not this root's.
    dr::PublishSpec other;
    other.className = dr::kAccessoryManagerClass;
    auto elsewhere = dr::PublishedEntry::publish(other, {});
    ASSERT_TRUE(elsewhere);
    auto foreign = publishInterface(elsewhere->entryID());
    // Below the connector itself while the root has not passed: kept back.
    auto onRoot = publishInterface(connector_->entryID());

    // Never announced, so their departures name only themselves.
    foreign->terminate();
    onRoot->terminate();
    ASSERT_TRUE(waitUntil([&] { return announcements().size() >= 3; }));
    const std::vector<Announcement> all = announcements();
    ASSERT_EQ(all.size(), 3u);
    for (const auto &left : {Announcement{false, foreign->entryID(), 0}, Announcement{false, onRoot->entryID(), 0}})
        EXPECT_NE(std::find(all.begin(), all.end(), left), all.end());
    // Only the announced one started serial ports.
    EXPECT_EQ(host_->interfaceModels().size(), 1u);
}

TEST_F(OvrinIDBusEATest, ARootThatPassedCarriesItsInterfaceWithTheMarkerDeviceID) {
    onBus([&] {
        root_->RemoveDownstreamPort(accessory_);
        accessory_ = nullptr;
    });
    follow();
    pass(connectorService_);
    auto i = publishInterface(connector_->entryID());
    ASSERT_TRUE(waitUntil([&] { return announcements().size() == 1; }));
    // The message names the real interface and manager.
    EXPECT_EQ(announcements()[0], (Announcement{true, i->entryID(), connector_->entryID()}));
    onBus([&] {
        EXPECT_EQ(root_->m_eaDeviceID, kOIDBRootEADeviceID);
        EXPECT_EQ(root_->m_eaFunctGrpDevID, 0u);
    });
}

// Only the two 30-pin adapters' whole model numbers mark the port.
TEST_F(OvrinIDBusEATest, TheAdapterFlagFollowsTheWholeModelNumber) {
    follow();
    const struct {
        const char *model;
        bool adapter;
    } cases[] = {{"B9326", false}, {"B93270", false}, {"B9327", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.model);
        host_->takeCalls();
        publishInterface(accessoryManager_->entryID(), c.model);
        ASSERT_TRUE(waitUntil([&] {
            auto models = host_->interfaceModels();
            return !models.empty() && models.back() == c.model;
        }));
        onBus([&] { EXPECT_EQ(accessory_->m_bIsQ31To30PinAdapter, c.adapter); });
        EXPECT_EQ(countCalls("interface-serial-adapter"), c.adapter ? 1u : 0u);
    }
    onBus([&] { EXPECT_TRUE(root_->HasQ31To30PinAdapter()); });
}

}  // namespace
}  // namespace accessory
