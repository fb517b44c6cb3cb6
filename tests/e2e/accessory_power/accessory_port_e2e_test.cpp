// A wired port reaches its accessory-port manager across the real
// processes: corvel-devregd runs the registry, corvel-accportsim publishes
// the primary port's manager, accylinkd runs as a process, and the test is
// accycarrierd (it hands accylinkd the port's bytes with the port manager's
// number) and the accessory behind the port. The system's sleep then
// switches the accessory's power off on the manager, unless the port keeps
// it during sleep.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <algorithm>
#include <iostream>
#include <mutex>

#include "accessory/link/packet.h"
#include "accessory/link/tests/queued_link_peer.h"
#include "platform/devreg/accessory_port.h"
#include "platform/devreg/control.h"
#include "platform/devreg/devreg.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/service_address.h"
#include "tests/support/test_support.h"

namespace {

using corvel::testing::LoggedProcess;
using corvel::testing::waitUntil;
using platform::Bytes;
using platform::Value;
using platform::dispatch::Queue;
namespace devreg = platform::devreg;
namespace ipc = platform::ipc;
using namespace std::chrono_literals;

constexpr uint64_t kPortID = 0x7701;
constexpr uint64_t kWiredBusPortType = 9;

bool listening(const char *service) { return corvel::testing::socketAccepting(ipc::serviceSocketPath(service)); }

devreg::io_service_t primaryPortManager() {
    Value matching = devreg::IOServiceMatching(devreg::kAccessoryPortManagerClass);
    matching.set(devreg::kAccPortPortNumber, Value(1));
    return devreg::IOServiceGetMatchingService(devreg::kIOMasterPortDefault, matching);
}

bool holds(const Value &reply, const char *key, pid_t pid) {
    const Value *list = reply.get(key);
    if (!list || !list->asArray()) return false;
    for (const Value &v : *list->asArray())
        if (v.intValue(-1) == pid) return true;
    return false;
}

class AccessoryPortEndToEndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{ACCYLINKD_PATH,
                     {{"com.ovrin.accycarrierd.transport-client", true}, {devreg::kModifyEntitlement, true}}},
                    {ACCPORTSIM_PATH, {{devreg::kPublishEntitlement, true}}},
                    {self,
                     {{"com.ovrin.accylinkd.transport", true},
                      {devreg::kControlEntitlement, true},
                      {devreg::kModifyEntitlement, true}}}}));
        registry_ = LoggedProcess::start(root_, "corvel-devregd", DEVREGD_PATH);
        ASSERT_TRUE(waitUntil([] {
            devreg::mach_port_t master = 0;
            return devreg::IOMasterPort(devreg::MACH_PORT_NULL, &master) == devreg::kIOReturnSuccess;
        }));
        simulator_ = LoggedProcess::start(root_, "corvel-accportsim", ACCPORTSIM_PATH);
        ASSERT_TRUE(waitUntil([&] { return (manager_ = primaryPortManager()) != 0; }, 20s));
        serveAsTransportDaemon();
        link_ = LoggedProcess::start(root_, "accylinkd", ACCYLINKD_PATH);
        ASSERT_TRUE(waitUntil([] { return listening("com.ovrin.accylinkd.nbx"); }));
        accylinkd_ = ipc::Connection::createForService("com.ovrin.accylinkd.nbx", nullptr);
        ASSERT_TRUE(accylinkd_);
        accylinkd_->setEventHandler([](const Value &) {});
        accylinkd_->activate();
    }
    void TearDown() override {
        accessory_.reset();
        if (accylinkd_) accylinkd_->cancel();
        if (HasFailure())
            for (const LoggedProcess *p : {&registry_, &simulator_, &link_})
                std::cerr << "--- " << p->name << "'s log ---\n" << p->text() << "\n";
        for (LoggedProcess *p : {&link_, &simulator_, &registry_}) {
            p->process.signal(SIGTERM);
            auto status = p->process.wait(10s);
            EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << p->name;
        }
        if (listener_) listener_->cancel();
        queue_->sync([&] {
            for (auto &p : peers_) p->cancel();
        });
        if (manager_) devreg::IOObjectRelease(manager_);
    }

    // What accycarrierd serves accylinkd: every request answered with
    // success, the port's outgoing bytes handed to the accessory.
    void serveAsTransportDaemon() {
        listener_ = ipc::Listener::create("com.ovrin.accycarrierd.nbx", queue_);
        ASSERT_TRUE(listener_);
        listener_->setEventHandler([this](const ipc::ListenerEvent &e) {
            if (!e.peer) return;
            std::weak_ptr<ipc::Connection> weak = e.peer;
            e.peer->setEventHandler([this, weak](const Value &m) {
                auto peer = weak.lock();
                if (!peer || ipc::isErrorEvent(m)) return;
                const Value *type = m.get("requestType");
                if (type && type->stringValue() == "transmitData")
                    if (const Value *data = m.get("data"); data && data->asData())
                        accessory_.receiveLater(*data->asData());
                {
                    std::lock_guard lock(mutex_);
                    if (type) requests_.push_back(type->stringValue());
                }
                Value reply = ipc::createReply(m);
                if (reply.isNull()) return;
                reply.set("result", int64_t{0});
                peer->send(reply);
            });
            e.peer->activate();
            peers_.push_back(e.peer);
        });
        listener_->activate();
    }
    size_t requestCount(const std::string &type) {
        std::lock_guard lock(mutex_);
        return static_cast<size_t>(std::count(requests_.begin(), requests_.end(), type));
    }
    // The accessory on the wired port, its link up and its control session heard.
    void plugAccessory() {
        accessory::test::PeerConfig config;
        config.sendDetect = false;
        config.sessions = {{1, accessory::kAcp2ServiceTypeControl, 1, false}};
        accessory_.start(config, [this](const Bytes &bytes) {
            Value m = Value::dictionary();
            m.set("requestType", "dataArrived");
            m.set("portID", kPortID);
            m.set("portNumber", uint64_t{1});
            m.set("portManagerNumber", uint64_t{1});
            m.set("portType", kWiredBusPortType);
            m.set("data", bytes);
            accylinkd_->send(m);
        });
        ASSERT_TRUE(waitUntil([&] {
            return accessory_.with([](accessory::test::LinkPeer &a) { return a.connected() && a.received.count(1) > 0; });
        }, 20s));
    }
    int64_t accessoryPowerMode() {
        return devreg::IORegistryEntryCreateCFProperty(manager_, devreg::kAccPortAccessoryPowerMode).intValue(-1);
    }
    // A sleep accylinkd acknowledged (it registers for the registry's power
    // messages as it starts), then the wake.
    void sleepAndWake() {
        const pid_t linkd = link_.process.pid();
        Value reply;
        ASSERT_TRUE(waitUntil([&] {
            reply = devreg::control::requestSleep(false, 20.0);
            if (holds(reply, "acknowledged", linkd)) return true;
            devreg::control::requestWake();
            return false;
        }, 20s));
        devreg::control::requestWake();
    }

    corvel::testing::TempRoot root_;
    LoggedProcess registry_, simulator_, link_;
    devreg::io_service_t manager_ = 0;
    std::shared_ptr<Queue> queue_ = Queue::createSerial("test.accycarrierd");
    std::shared_ptr<ipc::Listener> listener_;
    std::vector<std::shared_ptr<ipc::Connection>> peers_;  // queue_
    std::shared_ptr<ipc::Connection> accylinkd_;
    accessory::test::QueuedLinkPeer accessory_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

TEST_F(AccessoryPortEndToEndTest, SleepSwitchesTheAccessorysPowerOffUnlessThePortKeepsItDuringSleep) {
    plugAccessory();
    ASSERT_EQ(accessoryPowerMode(), 3);

    // Kept during sleep: the power stays on.
    ASSERT_EQ(devreg::IORegistryEntrySetCFProperty(manager_, devreg::kAccPortPowerDuringSleep, Value(true)),
              devreg::kIOReturnSuccess);
    sleepAndWake();
    EXPECT_EQ(accessoryPowerMode(), 3);
    EXPECT_EQ(requestCount("accessoryPowerDisable"), 0u);

    ASSERT_EQ(devreg::IORegistryEntrySetCFProperty(manager_, devreg::kAccPortPowerDuringSleep, Value(false)),
              devreg::kIOReturnSuccess);
    sleepAndWake();
    EXPECT_EQ(accessoryPowerMode(), 1);
    ASSERT_TRUE(waitUntil([&] { return requestCount("accessoryPowerDisable") == 1; }));
}

}  // namespace
