// App-protocol sessions across the real daemons: accycarrierd and accylinkd
// run as processes, a client-port app carries the link bytes, this test is
// the accessory behind it, and a signed app process registers with
// accylinkd, opens a session and trades bytes with the accessory; or the
// accessory has a transport of its own, whose interface this test publishes
// in the real registry.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "accessory/link/packet.h"
#include "accessory/session/message.h"
#include "platform/accessoryfw/accessory_framework.h"
#include "platform/devreg/devreg.h"
#include "platform/devreg/ea_interface.h"
#include "platform/ipc/connection.h"
#include "platform/trust/policy.h"
#include "platform/trust/tests/test_authorities.h"
#include "platform/value/plist.h"
#include "tests/e2e/eaprotocol/ea_fixtures.h"
#include "tests/support/accessory_rig.h"

namespace {

using namespace corvel::testing;

constexpr const char *kProtocol = "com.corvel.test.road";
constexpr const char *kAppID = "com.corvel.test.roadapp";

class EAProtocolEndToEndTest : public AccessoryEndToEndTest {
  protected:
    EAProtocolEndToEndTest() : AccessoryEndToEndTest(PortKind::ClientPort, "EAPROTOCOL-1") {}

    void SetUp() override {
        ASSERT_TRUE(platform::trust::testing::installAnchor("codesigning-root-ca", platform::trust::kCodeSigningAnchorsFolder));
        AccessoryEndToEndTest::SetUp();
    }

    // The accessory, with the link's app-protocol session beside control.
    void plugAccessory(uint8_t controlVersion) {
        AccessoryEndToEndTest::plugAccessory(controlVersion, {{2, accessory::kAcp2ServiceTypeEA, 1, false}});
    }

    std::string signedApp() { return signedEAApp(root_, kAppID); }
    std::vector<std::string> eaAppSaid(const std::string &prefix) const {
        return linesStartingWith(eaOutput_, prefix);
    }
    // The app-protocol bytes the device sent on the link's app-protocol session.
    Bytes appProtocolStream() { return receivedOnSession(2); }
    static bool contains(const Bytes &hay, const Bytes &needle) {
        return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
    }
    std::string eaOutput_;
};

TEST_F(EAProtocolEndToEndTest, AnAppOpensASessionAndBytesCrossBothWays) {
    const std::string appPath = signedApp();
    ASSERT_FALSE(appPath.empty());
    plugAccessory(1);
    authenticateThenIdentify(*appProtocolDeclaration("Road Accessory", kProtocol));

    eaOutput_ = root_.path() + "/roadapp.out";
    ChildProcess roadApp = ChildProcess::start(appPath, {eaOutput_, kProtocol});
    // Registering under another app's bundle ID fails; under its own it works.
    ASSERT_TRUE(waitUntil([&] { return !eaAppSaid("client ").empty(); }, 20s)) << readFile(eaOutput_);
    EXPECT_EQ(eaAppSaid("impostor "), std::vector<std::string>{"0"});
    EXPECT_NE(eaAppSaid("client ").front(), "0");
    ASSERT_TRUE(waitUntil([&] { return !eaAppSaid("session ").empty(); }, 20s)) << readFile(eaOutput_);
    EXPECT_EQ(eaAppSaid("connected ").front().substr(eaAppSaid("connected ").front().find(' ') + 1), "3");
    const uint16_t first = static_cast<uint16_t>(std::stoul(eaAppSaid("session ").front()));

    auto start = awaitFromDevice(0xEA00);
    ASSERT_TRUE(start);
    EXPECT_EQ(paramU16(*start, 1), first);
    const Bytes sid = {static_cast<uint8_t>(first >> 8), static_cast<uint8_t>(first)};
    Bytes greeting = sid;
    for (char ch : std::string("hello accessory 0")) greeting.push_back(static_cast<uint8_t>(ch));
    ASSERT_TRUE(waitUntil([&] { return contains(appProtocolStream(), greeting); }, 20s));

    // Another process finds the socket but the daemon will not serve it.
    {
        const std::string path = platform::accessoryfw::AppToAppSocketPath(connectionAndPort()->first, first);
        EXPECT_NE(::access(path.c_str(), F_OK), 0);  // the app's accept took it away
    }

    Bytes answer = sid;
    for (char ch : std::string("hello app")) answer.push_back(static_cast<uint8_t>(ch));
    sendOnSession(2, answer);
    ASSERT_TRUE(waitUntil([&] { return !eaAppSaid("read ").empty(); }, 20s));
    EXPECT_EQ(eaAppSaid("read ").front(), "hello app");

    // The accessory closes the session: the app hears it and opens another.
    auto status = Acp2Message::createMsgWithID(0xEA03);
    status->createParamWithIDAndDataU16(0, first);
    status->createParamWithIDAndDataU8(1, 1);
    send(*status);
    ASSERT_TRUE(waitUntil([&] { return eaAppSaid("session ").size() == 2; }, 20s)) << readFile(eaOutput_);
    EXPECT_EQ(eaAppSaid("closed "), std::vector<std::string>{std::to_string(first)});
    const uint16_t second = static_cast<uint16_t>(std::stoul(eaAppSaid("session ")[1]));
    auto secondStart = awaitFromDevice(0xEA00, 2);
    ASSERT_TRUE(secondStart);
    EXPECT_EQ(paramU16(*secondStart, 1), second);

    // Closing ends the session towards the accessory too.
    auto firstStop = awaitFromDevice(0xEA01);
    ASSERT_TRUE(firstStop);
    EXPECT_EQ(paramU16(*firstStop, 0), first);

    // The app dies: its session ends towards the accessory.
    roadApp.signal(SIGKILL);
    roadApp.wait(10s);
    auto stop = awaitFromDevice(0xEA01, 2);
    ASSERT_TRUE(stop);
    EXPECT_EQ(paramU16(*stop, 0), second);
    quit();
}

// An accessory's own transport: corvel-devregd holds the registry, this
// test publishes the transport and its app-protocol interface and tells
// accylinkd of them as the transport daemon does, and the signed app trades
// bytes with the interface.
class NativeTransportEndToEndTest : public EAProtocolEndToEndTest {
  protected:
    std::map<std::string, Value::Dictionary> extraPolicy() const override {
        namespace devreg = platform::devreg;
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        return {{self,
                 {{devreg::kPublishEntitlement, true}, {devreg::kModifyEntitlement, true},
                  {"com.ovrin.accylinkd.transport", true}}},
                {ACCYLINKD_PATH, {{devreg::kModifyEntitlement, true}}}};
    }
    void SetUp() override {
        EAProtocolEndToEndTest::SetUp();
        registry_ = LoggedProcess::start(root_, "corvel-devregd", DEVREGD_PATH);
        ASSERT_TRUE(waitUntil([] {
            platform::devreg::mach_port_t master = 0;
            return platform::devreg::IOMasterPort(platform::devreg::MACH_PORT_NULL, &master) ==
                   platform::devreg::kIOReturnSuccess;
        }));
    }
    void tellTransport(bool connected, uint64_t interfaceID, uint64_t transportID) {
        if (!transportDaemon_) {
            transportDaemon_ = platform::ipc::Connection::createForService("com.ovrin.accylinkd.nbx", nullptr);
            transportDaemon_->setEventHandler([](const Value &) {});
            transportDaemon_->activate();
        }
        transportDaemon_->send(Value(Value::Dictionary{{"requestType", Value("EAProtocolTransportNotification")},
                                                       {"EAProtocolTransportConnectedState", Value(connected)},
                                                       {"EAProtocolTransportRegistryID", Value(interfaceID)},
                                                       {"EAProtocolTransportUpstreamRegistryID", Value(transportID)}}));
    }
    Bytes toAccessory() {
        std::lock_guard lock(mutex_);
        return toAccessory_;
    }

    LoggedProcess registry_;
    std::shared_ptr<platform::ipc::Connection> transportDaemon_;
    std::mutex mutex_;
    Bytes toAccessory_;
};

TEST_F(NativeTransportEndToEndTest, AnAppTradesBytesWithTheTransportsInterface) {
    namespace devreg = platform::devreg;
    const std::string appPath = signedApp();
    ASSERT_FALSE(appPath.empty());
    devreg::PublishSpec spec;
    spec.className = "IOAccessoryTransport";
    spec.superclasses = {"IOService"};
    auto transport = devreg::PublishedEntry::publish(spec, {});
    ASSERT_TRUE(transport);
    auto road = devreg::SimulatedEAInterface::publish({kProtocol, transport->entryID(), [this](const Bytes &b) {
                                                           std::lock_guard lock(mutex_);
                                                           toAccessory_.insert(toAccessory_.end(), b.begin(), b.end());
                                                           return devreg::kIOReturnSuccess;
                                                       }});
    ASSERT_TRUE(road);
    tellTransport(true, road->entryID(), transport->entryID());

    eaOutput_ = root_.path() + "/roadapp.out";
    ChildProcess roadApp = ChildProcess::start(appPath, {eaOutput_, kProtocol});
    ASSERT_TRUE(waitUntil([&] { return !eaAppSaid("session ").empty(); }, 20s)) << readFile(eaOutput_);
    const std::string heard = eaAppSaid("connected ").front();
    EXPECT_EQ(heard.substr(heard.find(' ') + 1), std::to_string(road->entryID() & 0xFF));
    const std::string greeting = "hello accessory 0";
    ASSERT_TRUE(waitUntil([&] { return contains(toAccessory(), Bytes(greeting.begin(), greeting.end())); }, 20s))
        << readFile(eaOutput_);
    const std::string answer = "hello app";
    ASSERT_EQ(road->deliver(Bytes(answer.begin(), answer.end())), devreg::kIOReturnSuccess);
    ASSERT_TRUE(waitUntil([&] { return !eaAppSaid("read ").empty(); }, 20s));
    EXPECT_EQ(eaAppSaid("read ").front(), answer);

    // The transport goes: its session and the interface's user client end.
    tellTransport(false, road->entryID(), transport->entryID());
    EXPECT_TRUE(waitUntil([&] { return road->openConnections() == 0; }, 20s));
    roadApp.signal(SIGKILL);
    roadApp.wait(10s);
    transportDaemon_->cancel();
    quit();
}

}  // namespace
