// A CON root following the connector's accessory managers in the registry
// daemon (in this process): publication builds the tree, the managers'
// messages drive attach, detach and the bus state accylinkd is told.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "accessory/transport/ports/auth_cert_cache.h"
#include "accessory/transport/ports/ovrin_id_bus.h"
#include "accessory/transport/ports/tests/fake_bus_host.h"
#include "accessory/transport/ports/tests/registry_daemon.h"
#include "accessory/transport/ports/tests/test_host.h"
#include "platform/devreg/accessory_manager.h"
#include "platform/devreg/server/daemon.h"
#include "platform/devreg/publisher.h"
#include "tests/support/test_support.h"

namespace accessory {
namespace {

using platform::Bytes;
using platform::Value;
using platform::dispatch::Queue;
namespace dr = platform::devreg;
using Call = test::FakeBusHost::Call;

class OvrinIDBusManagersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        daemon_ = test::startPublishingRegistry(tempRoot_);
        ASSERT_TRUE(daemon_);
        AcpTransportSetHost(link_);
        connector_ = manager(1, 0);
        ASSERT_TRUE(connector_);
        data_.connector = AcpOIDBConnector::CON;
        data_.mainQueue = busQueue_;
        onBus([&] {
            data_.rootService = dr::IOServiceGetMatchingService(
                dr::kIOMasterPortDefault, dr::IORegistryEntryIDMatching(connector_->entryID()));
            root_ = CAcpPortOvrinIDBus::CreateOvrinIDBusPort(host_, &data_);
            ASSERT_TRUE(root_->EnableIOAccMgrMatchNotifications());
        });
    }
    void TearDown() override {
        onBus([&] {
            if (root_) CAcpPortOvrinIDBus::DeleteOvrinIDBusPort(root_);
            if (data_.rootService) dr::IOObjectRelease(data_.rootService);
        });
        entries_.clear();
        connector_.reset();
        AcpTransportSetHost(nullptr);
        ForgetAttachedOIDBAccessoriesCache();
        if (daemon_) daemon_->cancel();
    }

    void onBus(const std::function<void()> &work) { busQueue_->sync(work); }
    // Polls the tree on its queue until the condition holds (10 s at most).
    bool waitTree(const std::function<bool()> &condition) {
        for (int i = 0; i < 2000; ++i) {
            bool done = false;
            onBus([&] { done = condition(); });
            if (done) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    std::shared_ptr<dr::PublishedEntry> manager(int32_t port, uint64_t parent) {
        dr::PublishSpec spec;
        spec.className = dr::kAccessoryManagerClass;
        spec.parentID = parent;
        spec.properties[dr::kAccMgrPrimaryPortKey] = Value(int64_t(port));
        auto entry = dr::PublishedEntry::publish(spec, {});
        if (entry && parent) entries_.push_back(entry);
        return entry;
    }
    // The requests sent to accylinkd with that type.
    std::vector<Value> linkMessages(const std::string &type) {
        std::vector<Value> out;
        for (const Value &m : link_->messages())
            if (m.get("requestType")->stringValue() == type) out.push_back(m);
        return out;
    }

    corvel::testing::TempRoot tempRoot_;
    std::shared_ptr<dr::server::Daemon> daemon_;
    std::shared_ptr<dr::PublishedEntry> connector_;
    std::vector<std::shared_ptr<dr::PublishedEntry>> entries_;
    std::shared_ptr<test::RecordingHost> link_ = std::make_shared<test::RecordingHost>();
    std::shared_ptr<test::FakeBusHost> host_ = std::make_shared<test::FakeBusHost>();
    std::shared_ptr<Queue> busQueue_ = Queue::createSerial("test.oidb.main");
    AcpOIDBStaticData data_;
    CAcpPortOvrinIDBus *root_ = nullptr;
};

TEST_F(OvrinIDBusManagersTest, PublishedManagersBuildTheTreeAndTerminationRemovesThem) {
    EXPECT_TRUE(waitTree([&] { return root_->m_ioAccMgrPrimaryPortID == 1; }));
    // The root's own port ID again, and a manager of another connector,
    // make no port; a new ID below the root does.
    manager(1, connector_->entryID());
    auto elsewhere = manager(5, 0);
    auto adapter = manager(2, connector_->entryID());
    auto behind = manager(3, adapter->entryID());
    ASSERT_TRUE(waitTree([&] {
        auto *a = root_->FindPortInTree([](const CAcpPortOvrinIDBus &p) { return p.m_ioAccMgrPrimaryPortID == 2; });
        return a && a->DownstreamPortCount() == 1;
    }));
    onBus([&] {
        EXPECT_EQ(root_->DownstreamPortCount(), 1u);
        EXPECT_FALSE(root_->FindPortInTree([](const CAcpPortOvrinIDBus &p) { return p.m_ioAccMgrPrimaryPortID == 5; }));
    });

    adapter->terminate();
    EXPECT_TRUE(waitTree([&] { return root_->DownstreamPortCount() == 0; }));
}

TEST_F(OvrinIDBusManagersTest, MessagesDriveAttachDetachAndTheBusState) {
    auto adapter = manager(2, connector_->entryID());
    CAcpPortOvrinIDBus *port = nullptr;
    ASSERT_TRUE(waitTree([&] {
        port = root_->FindPortInTree([](const CAcpPortOvrinIDBus &p) { return p.m_ioAccMgrPrimaryPortID == 2; });
        return port != nullptr;
    }));

    // A digital ID: attached, the time-out armed, the state told once.
    ASSERT_EQ(adapter->updateProperties({{dr::kAccMgrDigitalIDKey, Value(Bytes{0x20, 0x00, 0x40})}}), dr::kIOReturnSuccess);
    ASSERT_EQ(adapter->sendMessage(dr::kAccMgrMessageDigitalID), dr::kIOReturnSuccess);
    ASSERT_TRUE(link_->waitMessages(1));
    const Bytes expected{1, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    EXPECT_EQ(*linkMessages("ACPDigitalIDState").at(0).get("ACPDigitalIDData")->asData(), expected);
    onBus([&] {
        EXPECT_TRUE(port->m_bIsAccAttached);
        EXPECT_TRUE(port->m_bAuthTimerRunning);
    });
    // A configuration change with the same ID tells nothing and changes no
    // attach state; the battery-pack mode followed the first ID.
    ASSERT_EQ(adapter->sendMessage(dr::kAccMgrMessageConfigChange), dr::kIOReturnSuccess);
    ASSERT_TRUE(host_->waitCall("battery"));

    // Detach: the root's generation and the port's own both move on.
    uint8_t rootGeneration = 0, portGeneration = 0;
    onBus([&] {
        rootGeneration = root_->m_oidbAttachUID;
        portGeneration = port->m_oidbAttachUID;
    });
    ASSERT_EQ(adapter->sendMessage(dr::kAccMgrMessageDetach), dr::kIOReturnSuccess);
    ASSERT_TRUE(link_->waitMessages(2));
    onBus([&] {
        EXPECT_EQ(linkMessages("ACPDigitalIDState").size(), 2u);
        EXPECT_FALSE(port->m_bIsAccAttached);
        EXPECT_FALSE(port->m_bAuthTimerRunning);
        EXPECT_EQ(root_->m_oidbAttachUID, static_cast<uint8_t>(rootGeneration + 1));
        EXPECT_EQ(port->m_oidbAttachUID, static_cast<uint8_t>(portGeneration + 1));
    });

    // An accessory the bus cannot read fails at once, with its alert.
    ASSERT_EQ(adapter->sendMessage(dr::kAccMgrMessageDigitalUnsupported), dr::kIOReturnSuccess);
    ASSERT_TRUE(host_->waitCall("revoke"));
    onBus([&] {
        EXPECT_EQ(port->m_authState, acp9PinAuthStateFail);
        EXPECT_TRUE(port->m_bIsAccAttached);
        EXPECT_EQ(host_->alerts, (std::vector<std::string>{"ACCESSORY_NOCHARGE_ZIDIZ/OKAY_STRING"}));
    });
    // A wrong orientation is only reported on an internal build.
    ASSERT_EQ(adapter->sendMessage(dr::kAccMgrMessageDetach), dr::kIOReturnSuccess);
    ASSERT_TRUE(waitTree([&] { return !port->m_bIsAccAttached && port->m_authState == acp9PinAuthStateNone; }));
    ASSERT_EQ(adapter->sendMessage(dr::kAccMgrMessageDigitalWrongOrientation), dr::kIOReturnSuccess);
    ASSERT_TRUE(waitTree([&] { return port->m_bIsAccAttached; }));
    onBus([&] { EXPECT_EQ(port->m_authState, acp9PinAuthStateNone); });
}

}  // namespace
}  // namespace accessory
