// Serial accessory ports on the registry daemon run in process: a simulated
// accessory port publishes a pty, and the port follows its messages.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>

#include "accessory/transport/ports/devreg_port.h"
#include "accessory/transport/ports/tests/test_host.h"
#include "accessory/transport/ports/tests/registry_daemon.h"
#include "platform/devreg/server/daemon.h"
#include "platform/dispatch/clock.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace accessory {
namespace {

namespace dr = platform::devreg;
using corvel::testing::waitUntil;
using platform::Value;
using platform::dispatch::Queue;
using test::Bytes;

class DevRegPortTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(platform::paths::makeDirectories(root_.resolve("/etc/corvel")));
        Value facts = Value::dictionary();
        facts.set(kAcp2CapabilityFact, true);
        ASSERT_TRUE(platform::plist::writeFileAtomically(root_.resolve("/etc/corvel/device-facts.plist"), facts,
                                                         platform::plist::Format::Binary));
        daemon_ = test::startPublishingRegistry(root_);
        ASSERT_TRUE(daemon_);
        AcpTransportSetHost(host_);
        DevRegPortServer s;
        s.mainQueue = main_;
        s.setPortManagerPower = [this](const AcpTransport *, int32_t mode) { power_.push_back(mode); };
        s.detachDevRegPort = [this](CAcpPortDevReg *p) {
            ++detaches_;
            NotifyTransportLeft(p);
        };
        s.acpdAvailability = [] { return uint64_t{0}; };
        s.inCarDisplayAllowed = [this] { return inCarAllowed_.load(); };
        s.postPlenarUSBSwitch = [this] { ++roleSwitchPosts_; };
        DevRegPortsConfigure(s);
    }
    void TearDown() override {
        onMain([&] {
            for (auto *p : ports_) delete p;
        });
        ports_.clear();
        main_->sync([] {});
        DevRegPortsConfigure({});
        AcpTransportSetHost(nullptr);
        simulated_.clear();
        published_.clear();
        if (daemon_) daemon_->cancel();
    }

    void onMain(const std::function<void()> &work) { main_->sync(work); }
    // A published port and ours on it (kept for the tear-down).
    CAcpPortDevReg *port(int32_t portNumber, int32_t manager = 1) {
        auto sim = dr::SimulatedSerialAccessoryPort::publish({portNumber, manager, 0, 0});
        EXPECT_TRUE(sim);
        if (!sim) return nullptr;
        simulated_[portNumber] = sim;
        published_.push_back(sim);  // a replaced one would go, and take its port
        CAcpPortDevReg *p = nullptr;
        onMain([&] { p = new CAcpPortDevReg(portNumber, manager); });
        EXPECT_TRUE(p->created());
        ports_.push_back(p);
        return p;
    }
    size_t transportLeftCount() {
        size_t n = 0;
        for (auto &m : host_->messages())
            if (m.get("requestType")->stringValue() == "transportLeft") ++n;
        return n;
    }
    // Waits until blocks submitted after `delay` from now have run.
    void drainAfter(std::chrono::milliseconds delay) {
        std::atomic<bool> ran{false};
        main_->after(delay, [&] { ran = true; });
        ASSERT_TRUE(waitUntil([&] { return ran.load(); }));
        main_->sync([] {});
    }
    static void writeAll(int fd, const Bytes &b) { ASSERT_EQ(write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size())); }

    corvel::testing::TempRoot root_;
    std::shared_ptr<dr::server::Daemon> daemon_;
    std::shared_ptr<test::RecordingHost> host_ = std::make_shared<test::RecordingHost>();
    std::shared_ptr<Queue> main_ = Queue::createSerial("test.devreg.main");
    std::map<int32_t, std::shared_ptr<dr::SimulatedSerialAccessoryPort>> simulated_;
    std::vector<std::shared_ptr<dr::SimulatedSerialAccessoryPort>> published_;
    std::vector<CAcpPortDevReg *> ports_;
    std::vector<int32_t> power_;  // on main_
    std::atomic<int> detaches_{0}, roleSwitchPosts_{0};
    std::atomic<bool> inCarAllowed_{true};
};

TEST_F(DevRegPortTest, BytesWaitForTheStartAndWritesGoOutOnlyOnceStarted) {
    CAcpPortDevReg *p = port(3);
    const Bytes syn = test::synPacket();
    writeAll(simulated_[3]->deviceEnd(), syn);
    drainAfter(std::chrono::milliseconds(20));
    ASSERT_TRUE(waitUntil([&] {
        size_t n = 0;
        onMain([&] { n = p->m_pendingData.size(); });
        return n == syn.size();
    }));
    EXPECT_TRUE(host_->messages().empty());
    EXPECT_EQ(p->PortTransmitData(syn.data(), syn.size(), false, Value()), 6);

    onMain([&] { StartPort(p, false); });
    ASSERT_TRUE(host_->waitMessages(1));
    EXPECT_EQ(*host_->messages()[0].get("data")->asData(), syn);
    onMain([&] { StartPort(p, true); });
    onMain([&] { EXPECT_EQ(power_, std::vector<int32_t>{3}); });
    EXPECT_EQ(host_->adaptorChanges(), std::vector<bool>{true});

    EXPECT_EQ(p->PortTransmitData(nullptr, 4, false, Value()), 22);
    const Bytes reply = {0xFF, 0x5A, 0x00, 0x09, 0xC0, 0x2B, 0x30, 0x00, 0x01};
    EXPECT_EQ(p->PortTransmitData(reply.data(), reply.size(), true, Value()), 0);
    Bytes got(reply.size());
    pollfd fd{simulated_[3]->deviceEnd(), POLLIN, 0};
    ASSERT_EQ(poll(&fd, 1, 10000), 1);
    ASSERT_EQ(read(fd.fd, got.data(), got.size()), static_cast<ssize_t>(got.size()));
    EXPECT_EQ(got, reply);
}

TEST_F(DevRegPortTest, TypeAndTransienceFollowTheNumbers) {
    struct Case {
        int32_t portNumber, manager;
        int type;
        bool transient;
    } cases[] = {{2, 1, kAcpPortTypeUSB, false},     {2, 256, kAcpPortTypeUSB, false},
                 {3, 256, kAcpPortTypeDevRegManager256, false}, {4, 1, kAcpPortTypeSerial, false},
                 {5, 7, kAcpPortTypeSerial, true},   {21, 1, kAcpPortTypeSerial, true},
                 {22, 22, kAcpPortTypeSerial, false}};
    for (const Case &c : cases) {
        CAcpPortDevReg *p = port(c.portNumber, c.manager);
        EXPECT_EQ(p->GetPortType(), c.type) << c.portNumber << "/" << c.manager;
        EXPECT_EQ(p->IsTransientPort(), c.transient) << c.portNumber << "/" << c.manager;
    }
}

TEST_F(DevRegPortTest, ADetachIsReportedOnceAndNotWhenAResistorFollowsWithinTheDebounce) {
    CAcpPortDevReg *p = port(3);
    onMain([&] {
        StartPort(p, false);
        p->m_bACP2 = true;
        p->m_bACPVersionDetermined = true;
    });
    // The debounces run on the test clock, moved by the test.
    auto clock = platform::dispatch::TestClock::install();
    const auto debounce = DevRegPortServer{}.detachDebounce;

    // Through the registry: one report, and detection starts afresh. The
    // report is armed once the registry's message is in: time moves on a
    // debounce at a look until it comes.
    ASSERT_EQ(simulated_[3]->sendMessage(dr::kAccPortMessageDetach), dr::kIOReturnSuccess);
    ASSERT_TRUE(waitUntil([&] {
        if (transportLeftCount() == 1) return true;
        clock->advance(debounce);
        return false;
    }));
    main_->sync([] {});
    EXPECT_EQ(transportLeftCount(), 1u);
    EXPECT_FALSE(p->m_bACP2);

    // Two detaches 50 ms apart: the second reports at once, the first's check finds nothing.
    p->m_bACP2 = true;
    onMain([&] { PortNotifyEvent(p, p->service(), dr::kAccPortMessageDetach); });
    main_->after(std::chrono::milliseconds(50), [&] {
        p->m_bACP2 = true;
        PortNotifyEvent(p, p->service(), dr::kAccPortMessageDetach);
    });
    // The second runs (and arms its report) before time moves past the first's check.
    clock->advance(std::chrono::milliseconds(50));
    main_->sync([] {});
    clock->advance(debounce);
    main_->sync([] {});
    EXPECT_EQ(transportLeftCount(), 2u);

    // A resistor ID within the debounce cancels the report.
    p->m_bACP2 = true;
    onMain([&] {
        PortNotifyEvent(p, 8, 0);
        PortNotifyEvent(p, 128, 5);
    });
    main_->sync([] {});
    clock->advance(debounce);
    main_->sync([] {});
    EXPECT_EQ(transportLeftCount(), 2u);
    EXPECT_TRUE(p->m_bACP2);
}

TEST_F(DevRegPortTest, TheInCarRoleSwitchIsPostedOnlyForTheUSBPathWithAWholeArgument) {
    CAcpPortDevReg *usb = port(2), *serial = port(3);
    auto arg = [](Bytes b) { return Value(b); };
    const Bytes good = {0, 0, 1, 0, 0, 0};
    struct Case {
        CAcpPortDevReg *port;
        Value argument;
        bool allowed;
        int posts;
    } cases[] = {
        {usb, arg(good), true, 1},
        {serial, arg(good), true, 0},
        {usb, arg({0, 0, 1, 0, 0}), true, 0},          // short: not read
        {usb, arg({0, 0, 1, 0, 0, 0, 0}), true, 0},    // long: not read
        {usb, arg({0, 0, 1, 0, 1, 0}), true, 0},       // a state other than 0
        {usb, arg({0, 0, 2, 0, 0, 0}), true, 0},       // another role
        {usb, Value(), true, 0},                       // no argument
        {usb, arg(good), false, 0},                    // not allowed
    };
    for (const Case &c : cases) {
        roleSwitchPosts_ = 0;
        inCarAllowed_ = c.allowed;
        onMain([&] {
            PortNotifyEvent(c.port, c.port->service(), dr::kAccPortMessageRoleSwitch,
                            c.argument.isNull() ? nullptr : &c.argument);
        });
        EXPECT_EQ(roleSwitchPosts_.load(), c.posts) << "case " << (&c - cases);
    }
    // From the registry, with the argument on the entry.
    roleSwitchPosts_ = 0;
    inCarAllowed_ = true;
    ASSERT_EQ(simulated_[2]->updateProperties({{dr::kAccPortRoleSwitchArgumentKey, Value(good)}}), dr::kIOReturnSuccess);
    ASSERT_EQ(simulated_[2]->sendMessage(dr::kAccPortMessageRoleSwitch), dr::kIOReturnSuccess);
    EXPECT_TRUE(waitUntil([&] { return roleSwitchPosts_.load() == 1; }));
}

TEST_F(DevRegPortTest, TheServiceGoingDetachesOnceAndDeletesThePort) {
    CAcpPortDevReg *gone = port(4), *twice = port(5);
    AddPortToList(gone);
    AddPortToList(twice);
    ports_.clear();  // each is deleted by its detach
    auto listed = [](int32_t n) {
        std::lock_guard lock(AcpPortListLock());
        return FindDevRegPortByPortNumber(n) != nullptr;
    };
    // The deletions wait on the test clock, moved by the test: for the
    // service going, a delay at a look until the port is gone.
    auto clock = platform::dispatch::TestClock::install();
    simulated_[4]->terminate();
    ASSERT_TRUE(waitUntil([&] {
        if (!listed(4)) return true;
        clock->advance(DevRegPortServer{}.deleteDelay);
        return false;
    }));
    // A second detach neither detaches nor deletes again: on the test clock
    // a second deletion would come with the first.
    onMain([&] {
        DetachPort(twice);
        DetachPort(twice);
    });
    clock->advance(DevRegPortServer{}.deleteDelay);
    ASSERT_TRUE(waitUntil([&] { return !listed(5); }));
    main_->sync([] {});
    EXPECT_EQ(detaches_.load(), 2);
}

TEST_F(DevRegPortTest, LookupsSeeOnlyTheirClass) {
    test::TestPort other(kAcpPortTypeSerial, 6, 9);
    AddPortToList(&other);
    CAcpPortDevReg *a = port(7, 9), *b = port(8, 9);
    AddPortToList(a);
    AddPortToList(b);
    std::lock_guard lock(AcpPortListLock());
    EXPECT_EQ(FindDevRegPortByManager(9), nullptr);  // the first with manager 9 is another class
    EXPECT_EQ(FindDevRegPortByPortNumber(8), b);
    EXPECT_EQ(FindDevRegPortByPortNumber(6), nullptr);
    std::vector<CAcpPortDevReg *> seen;
    ForEachDevRegPortWithManager(9, [&](CAcpPortDevReg &p, bool &more) {
        seen.push_back(&p);
        more = false;
    });
    EXPECT_EQ(seen, std::vector<CAcpPortDevReg *>{a});
    RemovePortFromList(&other);
}

}  // namespace
}  // namespace accessory
