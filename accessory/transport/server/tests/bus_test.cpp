// The server's wired-bus roots against the registry daemon in this process:
// which roots a device gets, and the link's lock-outs reaching the bus port
// behind an accessory port's number, with the accessory-status
// notification an internal release posts.

#include <gtest/gtest.h>

#include <mutex>

#include "accessory/transport/ports/port_list.h"
#include "accessory/transport/server/tests/server_fixture.h"
#include "platform/devreg/accessory_port_service.h"
#include "platform/notify/distributed.h"

namespace {

using namespace accessory;
using namespace accessory::test;
using platform::Bytes;
using platform::Value;
namespace dr = platform::devreg;
using namespace std::chrono_literals;

TEST_F(ServerTest, WithoutTheSmallConnectorOnlyTheCONRootIsMade) {
    EXPECT_TRUE(server_->hasOvrinIDBusRoot(true));
    EXPECT_FALSE(server_->hasOvrinIDBusRoot(false));
    EXPECT_EQ(server_->hasQ31To30PinAdapter(), std::nullopt);
}

class BusTest : public ServerTest {
  protected:
    Value::Dictionary deviceFacts() override {
        return {{kACPPlenarCapabilityFact, true}, {"DeviceSupports9Pin", true}, {"ReleaseType", "Internal"}};
    }
    void SetUp() override {
        ServerTest::SetUp();
        token_ = platform::notify::DistributedCenter::defaultCenter().addObserver(
            kACPAccessoryStatusNotification, nullptr, [this](const platform::notify::Notification &n) {
                std::lock_guard lock(mutex_);
                statuses_.push_back(n.userInfo);
            });
        ASSERT_NE(token_, 0u);
        server_->enableOvrinIDBusManagerNotifications();
    }
    void TearDown() override {
        platform::notify::DistributedCenter::defaultCenter().removeObserver(token_);
        ports_.clear();
        ServerTest::TearDown();
    }
    std::vector<Value> statuses() {
        std::lock_guard lock(mutex_);
        return statuses_;
    }
    // An accessory behind the connector with its accessory port.
    std::shared_ptr<Manager> accessoryWithPort(int32_t managerPort, int32_t portNumber, std::optional<Bytes> id,
                                               const std::string &serial) {
        auto m = publishManager({.primaryPort = managerPort,
                                 .parentID = primary_->entryID(),
                                 .digitalID = id,
                                 .properties = {{dr::kAccMgrAccessorySerialNumberKey, Value(serial)}}});
        dr::SimulatedAccessoryPortService::Description d;
        d.portNumber = portNumber;
        d.transportType = 0;
        d.parentID = m->entryID();
        ports_.push_back(dr::SimulatedAccessoryPortService::publish(d));
        return m;
    }

    uint64_t token_ = 0;
    std::mutex mutex_;
    std::vector<Value> statuses_;
    std::vector<std::shared_ptr<dr::SimulatedAccessoryPortService>> ports_;
};

TEST_F(BusTest, ALockOutReachesTheBusPortBehindTheAccessoryPortsNumber) {
    EXPECT_TRUE(server_->hasOvrinIDBusRoot(false));
    EXPECT_EQ(server_->hasQ31To30PinAdapter(), std::optional<bool>(false));
    // Serial port 1 behind an accessory with bulk data; USB port 2 behind
    // one without.
    auto serial = accessoryWithPort(2, 1, Bytes{0x00, 0x00, 0x01}, "SER-1");
    auto usb = accessoryWithPort(3, 2, std::nullopt, "USB-2");

    // Until the tree has the accessory's port, a lock-out finds the root.
    ASSERT_TRUE(pumpUntil([&] {
        server_->AuthStateUpdateByPortID(kAcpPortTypeSerial, acp9PinAuthStateFail, std::nullopt);
        return server_->GetAuthStateByPortInstance(1).state == acp9PinAuthStateFail;
    }));
    // A pass from the link does not undo it.
    server_->AuthStateUpdateByPortID(kAcpPortTypeSerial, acp9PinAuthStatePass, AcpAuthCertCapsInt{1});
    EXPECT_EQ(server_->GetAuthStateByPortInstance(1).state, acp9PinAuthStateFail);

    // Without bulk data a port's state reads as not decided.
    auto told = [&](const char *serialNumber) {
        for (const Value &s : statuses())
            if (*s.get(kACPAccessoryStatusSerialKey) == Value(serialNumber)) return true;
        return false;
    };
    ASSERT_TRUE(pumpUntil([&] {
        server_->AuthStateUpdateByPortID(kAcpPortTypeUSB, acp9PinAuthStateFail, std::nullopt);
        return told("USB-2");
    }));
    EXPECT_EQ(server_->GetAuthStateByPortInstance(2).state, acp9PinAuthStateNone);
    // Other types and unknown numbers reach nothing.
    server_->AuthStateUpdateByPortID(kAcpPortTypeBluetooth, acp9PinAuthStateFail, std::nullopt);
    EXPECT_EQ(server_->GetAuthStateByPortInstance(9).state, acp9PinAuthStateNone);

    // Each decision told, with the accessory's serial; the small connector
    // revokes nothing.
    ASSERT_TRUE(pumpUntil([&] { return told("SER-1"); }));
    for (const Value &s : statuses()) {
        EXPECT_FALSE(s.get(kACPAccessoryStatusResultKey)->boolValue(true));
        EXPECT_EQ(*s.get(kACPAccessoryStatusTypeKey), Value(kACPAccessoryStatusTypeCoprocessor));
    }
    EXPECT_EQ(serial->revokedFeatures(), 0u);
    EXPECT_EQ(usb->revokedFeatures(), 0u);
}

}  // namespace
