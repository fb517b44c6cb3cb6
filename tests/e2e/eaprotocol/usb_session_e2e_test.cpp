// An app-protocol session on an accessory's USB vendor interface, across
// the real processes: corvel-devregd runs the registry, this test publishes
// the accessory's USB device in it, plays accycarrierd (the accessory's
// link arrives on a USB port with the device's ID) and the accessory behind
// the link, accylinkd runs as a process, and a signed app opens a session
// whose bytes travel on the interface's pipes.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>

#include "accessory/link/tests/queued_link_peer.h"
#include "accessory/session/message.h"
#include "platform/accauth/accauth.h"
#include "platform/accauth/tests/accessory_test_authorities.h"
#include "platform/devreg/devreg.h"
#include "platform/devreg/usb_simulated.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/service_address.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/trust/policy.h"
#include "platform/trust/tests/test_authorities.h"
#include "platform/value/plist.h"
#include "tests/support/accessory_rig.h"
#include "tests/support/test_support.h"

namespace {

using accessory::Acp2Message;
using corvel::testing::ChildProcess;
using corvel::testing::LoggedProcess;
using corvel::testing::messageIDs;
using corvel::testing::readFile;
using corvel::testing::waitUntil;
using platform::Bytes;
using platform::Value;
using platform::dispatch::Queue;
namespace devreg = platform::devreg;
namespace ipc = platform::ipc;
namespace auth_testing = platform::accauth::testing;
using namespace std::chrono_literals;

constexpr const char *kProtocol = "com.corvel.test.road";
constexpr const char *kAppID = "com.corvel.test.roadapp";
constexpr uint64_t kPortID = 0x7801;
constexpr uint64_t kUSBPortType = 1;
constexpr uint8_t kLinkInterface = 0, kRoadInterface = 1, kIn = 0x81, kOut = 0x02;

bool listening(const char *service) { return corvel::testing::socketAccepting(ipc::serviceSocketPath(service)); }

// One app protocol, on the device's vendor interface; the session messages
// are declared as every accessory with link-carried protocols must.
std::shared_ptr<Acp2Message> declaration() {
    auto m = Acp2Message::createMsgWithID(0x1D01);
    m->createParamWithIDAndQFString(0, "Road Accessory");
    m->createParamWithIDAndQFString(1, "RA-3");
    m->createParamWithIDAndQFString(2, "Corvel Test");
    m->createParamWithIDAndQFString(3, "RA0003");
    m->createParamWithIDAndQFString(4, "2.1");
    m->createParamWithIDAndQFString(5, "B");
    m->createParamWithIDAndQFData(6, messageIDs({0xEA03}));
    m->createParamWithIDAndQFData(7, messageIDs({0x4E09, 0x4E0A, 0x4E0B, 0x4E0C, 0xEA00, 0xEA01}));
    m->createParamWithIDAndDataU8(8, 0);
    m->createParamWithIDAndDataU16(9, 100);
    m->createParamWithIDAndQFString(12, "en");
    m->createParamWithIDAndQFString(13, "en");
    // The device is the USB host: the accessory names its host transport.
    auto host = m->allocAndAddGroupWithID(16);
    host->allocAndAddParamIDWithU16Data(0, 5);
    host->allocAndAddParamIDWithQFString(1, "Host");
    host->allocAndAddParamID(2);
    auto protocol = m->allocAndAddGroupWithID(10);
    protocol->allocAndAddParamIDWithU8Data(0, 3);
    protocol->allocAndAddParamIDWithQFString(1, kProtocol);
    protocol->allocAndAddParamIDWithU8Data(2, 1);
    return m;
}

devreg::SimulatedUSBDevice::Interface vendorInterface(uint8_t number, uint8_t protocol, uint8_t string) {
    devreg::SimulatedUSBDevice::Interface i;
    i.number = number;
    i.interfaceClass = 255;
    i.interfaceSubClass = 0xF0;
    i.interfaceProtocol = protocol;
    i.stringIndex = string;
    i.alternates = {{}, {{kIn, devreg::kUSBBulk, 512, 0}, {kOut, devreg::kUSBBulk, 512, 0}}};
    return i;
}

class USBSessionEndToEndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(platform::paths::makeDirectories(root_.resolve("/etc/corvel")));
        ASSERT_TRUE(auth_testing::installAccessoryAnchor());
        ASSERT_TRUE(platform::trust::testing::installAnchor("codesigning-root-ca",
                                                            platform::trust::kCodeSigningAnchorsFolder));
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{ACCYLINKD_PATH,
                     {{"com.ovrin.accycarrierd.transport-client", true}, {devreg::kModifyEntitlement, true}}},
                    {self,
                     {{"com.ovrin.accylinkd.transport", true},
                      {devreg::kPublishEntitlement, true},
                      {devreg::kModifyEntitlement, true}}}}));
        // The user allowed this accessory before.
        auto certificate = platform::accauth::AccessoryCertificate::parse(auth_testing::accessoryCertificateBytes("accessory-v3"));
        ASSERT_TRUE(certificate);
        Value known = Value::dictionary();
        known.set(platform::accauth::serialNumberString(certificate->serialNumber()),
                  Value(Value::Dictionary{{"displayName", Value("Road Accessory")}, {"authorized", Value(true)}}));
        ASSERT_TRUE(platform::prefs::setValue("com.ovrin.acpd", "KnownAccessories", known));
        ASSERT_TRUE(platform::prefs::synchronize("com.ovrin.acpd"));
        registry_ = LoggedProcess::start(root_, "corvel-devregd", DEVREGD_PATH);
        ASSERT_TRUE(waitUntil([] {
            devreg::mach_port_t master = 0;
            return devreg::IOMasterPort(devreg::MACH_PORT_NULL, &master) == devreg::kIOReturnSuccess;
        }));
        serveAsTransportDaemon();
        link_ = LoggedProcess::start(root_, "accylinkd", ACCYLINKD_PATH, {{"LANGUAGE", "en_GB"}});
        ASSERT_TRUE(waitUntil([] { return listening("com.ovrin.accylinkd.nbx"); }));
        accylinkd_ = ipc::Connection::createForService("com.ovrin.accylinkd.nbx", nullptr);
        ASSERT_TRUE(accylinkd_);
        accylinkd_->setEventHandler([](const Value &) {});
        accylinkd_->activate();
    }
    void TearDown() override {
        accessory_.reset();
        if (accylinkd_) accylinkd_->cancel();
        if (HasFailure()) {
            for (const LoggedProcess *p : {&registry_, &link_})
                std::cerr << "--- " << p->name << "'s log ---\n" << p->text() << "\n";
            std::cerr << "--- the app's output ---\n" << readFile(eaOutput_) << "\n";
        }
        for (LoggedProcess *p : {&link_, &registry_}) {
            p->process.signal(SIGTERM);
            auto status = p->process.wait(10s);
            EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << p->name;
        }
        if (listener_) listener_->cancel();
        queue_->sync([&] {
            for (auto &p : peers_) p->cancel();
        });
    }

    // accycarrierd toward accylinkd: every request answered with success,
    // the port's outgoing bytes handed to the accessory.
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
    // The accessory on a USB port of the device, its link up.
    void plugAccessory(uint64_t usbDeviceID) {
        accessory::test::PeerConfig config;
        config.sendDetect = false;
        config.sessions = {{1, accessory::kAcp2ServiceTypeControl, 1, false}};
        accessory_.start(config, [this, usbDeviceID](const Bytes &bytes) {
            Value m = Value::dictionary();
            m.set("requestType", "dataArrived");
            m.set("portID", kPortID);
            m.set("portNumber", uint64_t{2});
            m.set("portManagerNumber", uint64_t{1});
            m.set("portType", kUSBPortType);
            m.set("usbDevID", usbDeviceID);
            m.set("data", bytes);
            accylinkd_->send(m);
        });
        ASSERT_TRUE(waitUntil([&] {
            return accessory_.with([](accessory::test::LinkPeer &a) { return a.connected(); });
        }, 20s));
    }
    void send(const Acp2Message &m) { accessory_.send(1, corvel::testing::wire(m)); }
    std::shared_ptr<Acp2Message> awaitFromDevice(uint16_t id) {
        std::shared_ptr<Acp2Message> found;
        waitUntil([&] {
            const Bytes stream = accessory_.with([](accessory::test::LinkPeer &a) {
                return a.received.count(1) ? a.received[1] : Bytes{};
            });
            for (size_t at = 0; at < stream.size();) {
                auto m = std::make_shared<Acp2Message>();
                uint16_t used = 0;
                if (m->parseMsgBuffer(0, stream.data() + at,
                                      static_cast<uint16_t>(std::min<size_t>(stream.size() - at, 0xFFFF)), &used) != 0 ||
                    used == 0)
                    break;
                at += used;
                if (m->getMsgID() == id) found = m;
            }
            return found != nullptr;
        }, 20s);
        return found;
    }
    void authenticate() {
        auto cert = Acp2Message::createMsgWithID(0xAA01);
        cert->createParamWithIDAndQFData(0, auth_testing::accessoryCertificateBytes("accessory-v3"));
        send(*cert);
        auto challenge = awaitFromDevice(0xAA02);
        ASSERT_TRUE(challenge);
        auto response =
            platform::accauth::signChallenge(*auth_testing::authorityKey("accessory-v3"), corvel::testing::param0(*challenge));
        ASSERT_TRUE(response);
        auto answer = Acp2Message::createMsgWithID(0xAA03);
        answer->createParamWithIDAndQFData(0, *response);
        send(*answer);
    }
    // A copy of the app signed as kAppID, allowed to be accylinkd's client.
    std::string signedApp() {
        using platform::trust::testing::authorityFile;
        const std::string path = root_.path() + "/roadapp";
        const std::string entitlements = root_.path() + "/roadapp.entitlements";
        std::filesystem::copy_file(EA_APP_PATH, path);
        if (!platform::plist::writeFileAtomically(entitlements, Value(Value::Dictionary{{"com.ovrin.accylinkd.client", true}}),
                                                  platform::plist::Format::Xml))
            return {};
        auto tool = ChildProcess::start(CODESIGN_TOOL_PATH,
                                        {"sign", "--identifier", kAppID, "--entitlements", entitlements, "--certificate",
                                         authorityFile("codesigning-signer"), "--key", authorityFile("codesigning-signer", ".key.pem"),
                                         "--chain", authorityFile("codesigning-signer", "-chain.pem"), path});
        auto status = tool.wait(30s);
        return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0 ? path : std::string();
    }
    std::vector<std::string> eaAppSaid(const std::string &prefix) const {
        std::vector<std::string> lines;
        std::istringstream in(readFile(eaOutput_));
        for (std::string l; std::getline(in, l);)
            if (l.rfind(prefix, 0) == 0) lines.push_back(l.substr(prefix.size()));
        return lines;
    }

    corvel::testing::TempRoot root_;
    LoggedProcess registry_, link_;
    std::shared_ptr<Queue> queue_ = Queue::createSerial("test.accycarrierd");
    std::shared_ptr<ipc::Listener> listener_;
    std::vector<std::shared_ptr<ipc::Connection>> peers_;  // queue_
    std::shared_ptr<ipc::Connection> accylinkd_;
    accessory::test::QueuedLinkPeer accessory_;
    std::string eaOutput_;
};

TEST_F(USBSessionEndToEndTest, AnAppTradesBytesWithTheAccessorysVendorInterface) {
    const std::string appPath = signedApp();
    ASSERT_FALSE(appPath.empty());
    // The link's interface is a vendor interface of another protocol number,
    // though its string is the protocol's too.
    devreg::SimulatedUSBDevice::Description d;
    d.speed = devreg::kUSBDeviceSpeedHigh;
    d.strings = {{1, kProtocol}, {2, kProtocol}};
    d.interfaces = {vendorInterface(kLinkInterface, 0, 1), vendorInterface(kRoadInterface, 1, 2)};
    auto device = devreg::SimulatedUSBDevice::publish(d);
    ASSERT_TRUE(device);

    plugAccessory(device->entryID());
    ASSERT_TRUE(awaitFromDevice(0xAA00));
    authenticate();
    ASSERT_TRUE(awaitFromDevice(0x1D00));
    send(*declaration());
    ASSERT_TRUE(awaitFromDevice(0x1D02));

    eaOutput_ = root_.path() + "/roadapp.out";
    ChildProcess roadApp = ChildProcess::start(appPath, {eaOutput_, kProtocol});
    ASSERT_TRUE(waitUntil([&] { return !eaAppSaid("session ").empty(); }, 20s)) << readFile(eaOutput_);
    EXPECT_TRUE(device->isOpen(kRoadInterface));
    EXPECT_FALSE(device->isOpen(kLinkInterface));
    EXPECT_EQ(device->alternateSetting(kRoadInterface), 1);

    const std::string greeting = "hello accessory 0";
    ASSERT_TRUE(device->waitForWritten(kRoadInterface, kOut, greeting.size(), 20s)) << readFile(eaOutput_);
    const Bytes written = device->takeWritten(kRoadInterface, kOut);
    EXPECT_EQ(std::string(written.begin(), written.end()), greeting);
    const std::string answer = "hello app";
    ASSERT_EQ(device->feed(kRoadInterface, kIn, Bytes(answer.begin(), answer.end())), devreg::kIOReturnSuccess);
    ASSERT_TRUE(waitUntil([&] { return !eaAppSaid("read ").empty(); }, 20s));
    EXPECT_EQ(eaAppSaid("read ").front(), answer);

    // The app dies: its session ends and the interface is let go.
    roadApp.signal(SIGKILL);
    roadApp.wait(10s);
    EXPECT_TRUE(waitUntil([&] { return !device->isOpen(kRoadInterface); }, 20s));
    EXPECT_EQ(device->alternateSetting(kRoadInterface), 0);
}

}  // namespace
