// A root on the CON connector watching the registry daemon (in this
// process) for coprocessors: a published coprocessor is authenticated by
// the real dialogue with the accessory test authorities, and the decision
// reaches the port it sits below.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "accessory/transport/ports/auth_cert_cache.h"
#include "accessory/transport/ports/ovrin_id_bus.h"
#include "accessory/transport/ports/tests/fake_bus_host.h"
#include "accessory/transport/ports/tests/registry_daemon.h"
#include "platform/accauth/coprocessor_checks.h"
#include "platform/accauth/tests/accessory_test_authorities.h"
#include "platform/devreg/server/daemon.h"
#include "platform/devreg/simulated_accessory.h"
#include "tests/support/test_support.h"

namespace accessory {
namespace {

using platform::Bytes;
using platform::dispatch::Queue;
namespace dr = platform::devreg;
namespace accauth = platform::accauth;
using accauth::testing::accessoryCertificateBytes;
using Call = test::FakeBusHost::Call;

class OvrinIDBusCoprocessorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        daemon_ = test::startPublishingRegistry(tempRoot_);
        ASSERT_TRUE(daemon_);
        ASSERT_TRUE(accauth::testing::installAccessoryAnchor());
        // The connector's accessory manager, and an adapter's below it.
        dr::PublishSpec spec;
        spec.className = kIOAccessoryManagerClass;
        rootManager_ = dr::PublishedEntry::publish(spec, {});
        ASSERT_TRUE(rootManager_);
        spec.parentID = rootManager_->entryID();
        adapterManager_ = dr::PublishedEntry::publish(spec, {});
        ASSERT_TRUE(adapterManager_);

        host_->realDialogue = true;
        data_.connector = AcpOIDBConnector::CON;
        data_.mainQueue = busQueue_;
        onBus([&] {
            root_ = CAcpPortOvrinIDBus::CreateOvrinIDBusPort(host_, &data_);
            rootService_ = serviceOf(*rootManager_);
            adapterService_ = serviceOf(*adapterManager_);
            root_->HandleIOAccPortAttach(rootService_, 1);
            adapter_ = root_->AddDownstreamPort(adapterService_, 2);
            adapter_->m_bIsAccAttached = true;
            ASSERT_TRUE(root_->EnableAuthCPServiceNotifications());
        });
    }
    void TearDown() override {
        onBus([&] {
            if (root_) CAcpPortOvrinIDBus::DeleteOvrinIDBusPort(root_);
            for (dr::io_service_t s : {rootService_, adapterService_})
                if (s) dr::IOObjectRelease(s);
        });
        coprocessor_.reset();
        adapterManager_.reset();
        rootManager_.reset();
        ForgetAttachedOIDBAccessoriesCache();
        if (daemon_) daemon_->cancel();
    }

    void onBus(const std::function<void()> &work) { busQueue_->sync(work); }

    static dr::io_service_t serviceOf(const dr::PublishedEntry &entry) {
        return dr::IOServiceGetMatchingService(dr::kIOMasterPortDefault, dr::IORegistryEntryIDMatching(entry.entryID()));
    }

    // A coprocessor below the adapter with the named certificate, signing
    // with the named key.
    void attach(const std::string &certificate, const std::string &key) {
        coprocessor_ = publishCoprocessor(certificate, key, adapterManager_->entryID());
        ASSERT_TRUE(coprocessor_);
    }
    static std::shared_ptr<dr::SimulatedCoprocessor> publishCoprocessor(const std::string &certificate,
                                                                        const std::string &key, uint64_t parentID) {
        dr::SimulatedCoprocessor::Description d;
        d.authMajorVersion = static_cast<uint8_t>(accauth::coprocessorCertificateVersion(accessoryCertificateBytes(certificate)));
        d.certificate = accessoryCertificateBytes(certificate);
        d.certificateSerialNumber =
            accauth::serialNumberString(*accauth::coprocessorCertificateSerialNumber(*d.certificate));
        d.parentID = parentID;
        auto signer = accauth::testing::authorityKey(key);
        d.signer = [signer](const Bytes &challenge) -> std::optional<Bytes> {
            if (!signer) return std::nullopt;
            return accauth::signChallenge(*signer, challenge);
        };
        return dr::SimulatedCoprocessor::publish(std::move(d));
    }

    corvel::testing::TempRoot tempRoot_;
    std::shared_ptr<dr::server::Daemon> daemon_;
    std::shared_ptr<dr::PublishedEntry> rootManager_, adapterManager_;
    std::shared_ptr<dr::SimulatedCoprocessor> coprocessor_;
    std::shared_ptr<test::FakeBusHost> host_ = std::make_shared<test::FakeBusHost>();
    std::shared_ptr<Queue> busQueue_ = Queue::createSerial("test.oidb.main");
    AcpOIDBStaticData data_;
    CAcpPortOvrinIDBus *root_ = nullptr;
    CAcpPortOvrinIDBus *adapter_ = nullptr;
    dr::io_service_t rootService_ = 0, adapterService_ = 0;
};

TEST_F(OvrinIDBusCoprocessorTest, AGenuineCoprocessorPassesItsPortAndItsDepartureClearsIt) {
    attach("accessory-cp-v3", "accessory-cp-v3");
    ASSERT_TRUE(host_->waitCall("allow"));
    onBus([&] {
        EXPECT_EQ(adapter_->m_authState, acp9PinAuthStatePass);
        EXPECT_TRUE(adapter_->m_bAccPowerEnabled);
        EXPECT_TRUE(adapter_->m_authCPService != 0);
        EXPECT_EQ(adapter_->GetAuthState().serial,
                  accauth::serialNumberString(
                      *accauth::coprocessorCertificateSerialNumber(accessoryCertificateBytes("accessory-cp-v3"))));
        EXPECT_EQ(root_->m_authState, acp9PinAuthStateNone);
    });
    std::vector<Call> calls = host_->takeCalls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], (Call{"revoke", adapterService_, 0x0041}));
    EXPECT_EQ(calls[1], (Call{"allow", adapterService_, 0xFFBE}));
    EXPECT_EQ(coprocessor_->challenges(), 1);

    coprocessor_->terminate();
    bool cleared = false;
    for (int i = 0; i < 2000 && !cleared; ++i) {
        onBus([&] { cleared = adapter_->m_authCPService == 0; });
        if (!cleared) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(cleared);
    onBus([&] {
        EXPECT_EQ(adapter_->m_authState, acp9PinAuthStateNone);
        EXPECT_FALSE(adapter_->m_bIsAccAttached);
    });
}

TEST_F(OvrinIDBusCoprocessorTest, ACoprocessorSigningWithAnotherKeyFailsAfterEveryTry) {
    attach("accessory-cp-v3", "accessory-cp-v2");
    ASSERT_TRUE(host_->waitCall("revoke"));
    onBus([&] {
        EXPECT_EQ(adapter_->m_authState, acp9PinAuthStateFail);
        EXPECT_FALSE(adapter_->m_bAccPowerEnabled);
        EXPECT_EQ(adapter_->m_authCPService, 0u);
    });
    EXPECT_EQ(host_->takeCalls(), (std::vector<Call>{{"revoke", adapterService_, 0xFFFF}}));
    EXPECT_EQ(host_->alerts, (std::vector<std::string>{"ACCESSORY_NOCHARGE_ZIDIZ/DISMISS_STRING"}));
    EXPECT_EQ(coprocessor_->challenges(), kOvrinIDAuthDefaultMaxTryCount);
    // Below a port: the wired port types stay open.
    EXPECT_FALSE(IsPortTypeLockedOut(kAcpPortTypeSerial));
}

// While no Q31 tree follows coprocessors, the CON root takes one from below
// any connector; while one does, only those below its own connector.
TEST_F(OvrinIDBusCoprocessorTest, ACoprocessorElsewhereIsTakenOnlyWhileNoQ31TreeFollows) {
    dr::PublishSpec spec;
    spec.className = kIOAccessoryManagerClass;
    auto elsewhere = dr::PublishedEntry::publish(spec, {});
    ASSERT_TRUE(elsewhere);
    AcpOIDBStaticData q31;
    q31.authCPSourceRegistered = true;
    onBus([&] { data_.q31Record = &q31; });
    auto ignored = publishCoprocessor("accessory-cp-v3", "accessory-cp-v3", elsewhere->entryID());
    ASSERT_TRUE(ignored);
    attach("accessory-cp-v3", "accessory-cp-v3");  // below this connector: taken
    ASSERT_TRUE(host_->waitCall("allow"));
    EXPECT_EQ(host_->dialogues(), 1);

    onBus([&] { q31.authCPSourceRegistered = false; });
    auto taken = publishCoprocessor("accessory-cp-v3", "accessory-cp-v3", elsewhere->entryID());
    ASSERT_TRUE(taken);
    EXPECT_TRUE(host_->waitDialogue(2));
    onBus([&] { data_.q31Record = nullptr; });
}

}  // namespace
}  // namespace accessory
