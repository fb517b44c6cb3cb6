// App-protocol sessions across the real daemons: accycarrierd and accylinkd
// run as processes, a client-port app carries the link bytes, this test is
// the accessory behind it, and a signed app process registers with
// accylinkd, opens a session and trades bytes with the accessory.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "accessory/link/link.h"
#include "accessory/link/tests/link_peer.h"
#include "accessory/link/timer.h"
#include "accessory/session/message.h"
#include "platform/accauth/tests/accessory_test_authorities.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/service_address.h"
#include "platform/paths/paths.h"
#include "platform/accessoryfw/accessory_framework.h"
#include "platform/trust/policy.h"
#include "platform/trust/tests/test_authorities.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace {

// A service's socket file is there a moment before the daemon listens on it.
bool listening(const char *service) {
    const std::string path = platform::ipc::serviceSocketPath(service);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool up = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    ::close(fd);
    return up;
}

using accessory::Acp2Message;
using accessory::test::LinkPeer;
using accessory::test::PeerConfig;
using corvel::testing::ChildProcess;
using corvel::testing::hex;
using corvel::testing::readFile;
using corvel::testing::unhex;
using corvel::testing::waitUntil;
using platform::Bytes;
using platform::Value;
using platform::dispatch::Queue;
namespace ipc = platform::ipc;
namespace auth_testing = platform::accauth::testing;
using namespace std::chrono_literals;

constexpr const char *kPortUUID = "EAPROTOCOL-1";
constexpr const char *kProtocol = "com.corvel.test.road";
constexpr const char *kAppID = "com.corvel.test.roadapp";

Value request(const char *type) {
    Value m = Value::dictionary();
    m.set("requestType", type);
    return m;
}

Bytes wire(const Acp2Message &m) {
    Bytes b(m.getRawMsgLength());
    m.generateRawMsgBuffer(b.data());
    return b;
}

Bytes param0(const Acp2Message &m) {
    for (const auto &child : m.getParamArray())
        if (auto *p = std::get_if<std::shared_ptr<accessory::Acp2Param>>(&child); p && *p && (*p)->getGrpParamID() == 0) {
            uint16_t n = 0;
            int err = 0;
            const uint8_t *d = (*p)->getParamDataAsRaw(&n, &err);
            return d ? Bytes(d, d + n) : Bytes{};
        }
    return {};
}

Bytes ids(std::initializer_list<uint16_t> list) {
    Bytes b;
    for (uint16_t id : list) {
        b.push_back(static_cast<uint8_t>(id >> 8));
        b.push_back(static_cast<uint8_t>(id));
    }
    return b;
}

// What an accessory on a client port declares: one app protocol, carried
// on the link, with the session messages and the status update.
std::shared_ptr<Acp2Message> declaration() {
    auto m = Acp2Message::createMsgWithID(0x1D01);
    m->createParamWithIDAndQFString(0, "Road Accessory");
    m->createParamWithIDAndQFString(1, "RA-2");
    m->createParamWithIDAndQFString(2, "Corvel Test");
    m->createParamWithIDAndQFString(3, "RA0002");
    m->createParamWithIDAndQFString(4, "2.1");
    m->createParamWithIDAndQFString(5, "B");
    m->createParamWithIDAndQFData(6, ids({0xEA03}));
    m->createParamWithIDAndQFData(7, ids({0x4E09, 0x4E0A, 0x4E0B, 0x4E0C, 0xEA00, 0xEA01}));
    m->createParamWithIDAndDataU8(8, 0);
    m->createParamWithIDAndDataU16(9, 100);
    auto protocol = m->allocAndAddGroupWithID(10);
    protocol->allocAndAddParamIDWithU8Data(0, 3);
    protocol->allocAndAddParamIDWithQFString(1, kProtocol);
    protocol->allocAndAddParamIDWithU8Data(2, 1);
    m->createParamWithIDAndQFString(12, "en");
    m->createParamWithIDAndQFString(13, "en");
    // A client port carries the wireless in-car display link.
    auto link = m->allocAndAddGroupWithID(24);
    link->allocAndAddParamIDWithU16Data(0, 1);
    link->allocAndAddParamIDWithQFString(1, "Wireless");
    return m;
}

struct Daemon {
    std::string name, log;
    ChildProcess process;

    static Daemon start(const corvel::testing::TempRoot &root, const std::string &name, const std::string &path) {
        Daemon d{name, root.path() + "/" + name + ".log", {}};
        // A known language for the device-language message.
        d.process = ChildProcess::start("/bin/sh", {"-c", "exec \"$0\" 2>\"$1\"", path, d.log}, {{"LANGUAGE", "en_GB"}});
        return d;
    }
    std::string text() const { return readFile(log); }
    bool logged(const std::string &what) const { return text().find(what) != std::string::npos; }
};

class EAProtocolEndToEndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(platform::paths::makeDirectories(root_.resolve("/etc/corvel")));
        Value facts = Value::dictionary();
        facts.set("PlenarCapability", true);
        ASSERT_TRUE(platform::plist::writeFileAtomically(root_.resolve("/etc/corvel/device-facts.plist"), facts,
                                                         platform::plist::Format::Binary));
        ASSERT_TRUE(auth_testing::installAccessoryAnchor());
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        ASSERT_TRUE(platform::trust::testing::installAnchor("codesigning-root-ca", platform::trust::kCodeSigningAnchorsFolder));
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{ACCYLINKD_PATH, {{"com.ovrin.accycarrierd.transport-client", true}}},
                    {ACCYCARRIERD_PATH, {{"com.ovrin.accylinkd.transport", true}}},
                    {CLIENT_APP_PATH, {{"com.ovrin.accycarrierd.clientport", true}}},
                    {self, {{"com.ovrin.accylinkd.client", true}, {"com.ovrin.accycarrierd.transport-client", true}}}}));

        carrier_ = Daemon::start(root_, "accycarrierd", ACCYCARRIERD_PATH);
        ASSERT_TRUE(waitUntil([] { return listening("com.ovrin.accycarrierd.nbx"); }));
        link_ = Daemon::start(root_, "accylinkd", ACCYLINKD_PATH);
        ASSERT_TRUE(waitUntil([] { return listening("com.ovrin.accylinkd.nbx"); }));
        commands_ = root_.path() + "/app.commands";
        output_ = root_.path() + "/app.out";
        std::ofstream(commands_).flush();
        app_ = ChildProcess::start(CLIENT_APP_PATH, {commands_, output_});
    }

    void TearDown() override {
        stopPump();
        if (HasFailure()) {
            for (const Daemon *d : {&carrier_, &link_}) std::cerr << "--- " << d->name << "'s log ---\n" << d->text() << "\n";
            std::cerr << "--- the app's output ---\n" << readFile(output_) << "\n";
        }
        peerQ_->sync([this] {
            accessory_.reset();
            alive_.reset();
        });
    }

    void app(const std::string &line) {
        std::lock_guard lock(commandsMutex_);
        std::ofstream f(commands_, std::ios::app);
        f << line << "\n";
    }
    std::vector<std::string> appSaid(const std::string &prefix) const {
        std::vector<std::string> lines;
        std::istringstream in(readFile(output_));
        for (std::string l; std::getline(in, l);)
            if (l.rfind(prefix, 0) == 0) lines.push_back(l.substr(prefix.size()));
        return lines;
    }

    template <class F>
    auto onAccessory(F f) {
        decltype(f(*accessory_)) result{};
        peerQ_->sync([&] {
            result = f(*accessory_);
            reschedule();
        });
        return result;
    }
    void reschedule() {
        const uint64_t generation = ++timerGeneration_;
        std::optional<uint32_t> at = accessory_ ? accessory_->deadline() : std::nullopt;
        if (!at) return;
        int32_t delay = accessory::Acp2TimeDiff(*at, accessory::Acp2TimeGetCurrentTimeMs());
        std::weak_ptr<int> alive = alive_;
        peerQ_->after(std::chrono::milliseconds(delay > 0 ? delay : 0), [this, alive, generation, at] {
            if (!alive.lock() || !accessory_ || generation != timerGeneration_) return;
            accessory_->fire(*at);
            reschedule();
        });
    }

    // The accessory on a new client port, with its link up.
    void plugAccessory(uint8_t controlVersion) {
        app("register " + std::string(kPortUUID));
        app("watch " + std::string(kPortUUID));
        PeerConfig config;
        config.sendDetect = false;
        config.sessions = {{1, accessory::kAcp2ServiceTypeControl, controlVersion, false},
                           {2, accessory::kAcp2ServiceTypeEA, 1, false}};
        peerQ_->sync([&] {
            accessory_ = std::make_unique<LinkPeer>(config, [this](const Bytes &bytes) {
                app("send " + std::string(kPortUUID) + " " + hex(bytes));
            });
            accessory_->start();
            reschedule();
        });
        pump_ = std::thread([this] { pumpDeviceBytes(); });
        ASSERT_TRUE(waitUntil([&] { return onAccessory([](LinkPeer &a) { return a.connected(); }); }, 20s));
        ASSERT_TRUE(waitUntil([&] { return link_.logged("Acp2Port-ClientPort link established"); }));
    }

    // Hands every "transmitData" the app saw to the accessory, in order.
    void pumpDeviceBytes() {
        size_t handed = 0;
        while (!stopPump_) {
            const auto lines = appSaid("data ");
            for (; handed < lines.size(); ++handed) {
                Bytes bytes = unhex(lines[handed]);
                peerQ_->sync([&] {
                    if (!accessory_) return;
                    accessory_->receive(bytes);
                    reschedule();
                });
            }
            std::this_thread::sleep_for(2ms);  // the app's output is a file: look again
        }
    }
    void stopPump() {
        stopPump_ = true;
        if (pump_.joinable()) pump_.join();
    }

    void send(const Acp2Message &m) {
        Bytes bytes = wire(m);
        peerQ_->sync([&] {
            accessory_->send(1, bytes);
            reschedule();
        });
    }

    // The control messages the device has sent the accessory, in order.
    std::vector<std::shared_ptr<Acp2Message>> fromDevice() {
        Bytes stream = onAccessory([](LinkPeer &a) { return a.received.count(1) ? a.received[1] : Bytes{}; });
        std::vector<std::shared_ptr<Acp2Message>> out;
        size_t at = 0;
        while (at < stream.size()) {
            auto m = std::make_shared<Acp2Message>();
            uint16_t used = 0;
            const int r = m->parseMsgBuffer(0, stream.data() + at,
                                            static_cast<uint16_t>(std::min<size_t>(stream.size() - at, 0xFFFF)), &used);
            if (used == 0 || r != 0) break;
            at += used;
            out.push_back(m);
        }
        return out;
    }
    std::vector<uint16_t> deviceIDs() {
        std::vector<uint16_t> out;
        for (auto &m : fromDevice()) out.push_back(m->getMsgID());
        return out;
    }
    // Waits until the device has sent a message with the ID; the last one.
    std::shared_ptr<Acp2Message> awaitFromDevice(uint16_t id, size_t occurrence = 1) {
        std::shared_ptr<Acp2Message> found;
        waitUntil([&] {
            size_t n = 0;
            for (auto &m : fromDevice())
                if (m->getMsgID() == id && ++n == occurrence) found = m;
            return found != nullptr;
        }, 20s);
        return found;
    }

    // Sends the certificate of the test accessory and answers the challenge
    // with the key of signer.
    void authenticate(const std::string &certificate, const std::string &signer) {
        auto cert = Acp2Message::createMsgWithID(0xAA01);
        cert->createParamWithIDAndQFData(0, auth_testing::accessoryCertificateBytes(certificate));
        send(*cert);
        auto challenge = awaitFromDevice(0xAA02);
        ASSERT_TRUE(challenge);
        auto response = platform::accauth::signChallenge(*auth_testing::authorityKey(signer), param0(*challenge));
        ASSERT_TRUE(response);
        auto answer = Acp2Message::createMsgWithID(0xAA03);
        answer->createParamWithIDAndQFData(0, *response);
        send(*answer);
    }

    // accycarrierd's device UUID, as the test asks for it.
    std::string carrierUUID() {
        auto c = ipc::Connection::createForService("com.ovrin.accycarrierd.nbx", nullptr);
        c->setEventHandler([](const Value &) {});
        c->activate();
        Value reply = c->sendWithReplySync(request("deviceUUID"), 10s);
        c->cancel();
        return reply.get("uuid") ? reply.get("uuid")->stringValue() : std::string();
    }

    // The connection and port accylinkd made for the accessory, from its
    // line "initWithPort:<n> connectionID=<id> port=<Acp2Port-ClientPort portID=0x<hex> …".
    std::optional<std::pair<uint32_t, uint64_t>> connectionAndPort() {
        const std::string text = link_.text();
        const size_t line = text.find("initWithPort:");
        if (line == std::string::npos) return std::nullopt;
        const size_t id = text.find("connectionID=", line);
        const size_t port = text.find("port=<Acp2Port-ClientPort portID=0x", line);
        if (id == std::string::npos || port == std::string::npos) return std::nullopt;
        return std::pair{static_cast<uint32_t>(std::stoul(text.substr(id + 13))),
                         std::stoull(text.substr(port + 35), nullptr, 16)};
    }

    void quit() {
        stopPump();
        app("quit");
        auto appStatus = app_.wait(10s);
        EXPECT_TRUE(appStatus && WIFEXITED(*appStatus) && WEXITSTATUS(*appStatus) == 0);
        for (Daemon *d : {&link_, &carrier_}) {
            d->process.signal(SIGTERM);
            auto status = d->process.wait(10s);
            ASSERT_TRUE(status) << d->name;
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << d->name << " status " << *status;
        }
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
    // The app-protocol bytes the device sent on the link's app-protocol session.
    Bytes appProtocolStream() {
        return onAccessory([](LinkPeer &a) { return a.received.count(2) ? a.received[2] : Bytes{}; });
    }
    static bool contains(const Bytes &hay, const Bytes &needle) {
        return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
    }
    static uint16_t sessionParam(const Acp2Message &m, uint16_t id) {
        for (const auto &child : m.getParamArray())
            if (auto *p = std::get_if<std::shared_ptr<accessory::Acp2Param>>(&child); p && *p && (*p)->getGrpParamID() == id) {
                int err = 0;
                return (*p)->getParamDataAsU16(&err);
            }
        return 0xFFFF;
    }

    corvel::testing::TempRoot root_;
    Daemon carrier_, link_;
    std::string commands_, output_;
    std::mutex commandsMutex_;
    ChildProcess app_;
    std::shared_ptr<Queue> peerQ_ = Queue::createSerial("com.ovrin.test.accessory");
    std::unique_ptr<LinkPeer> accessory_;                    // peerQ_
    uint64_t timerGeneration_ = 0;                           // peerQ_
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // peerQ_
    std::thread pump_;
    std::atomic<bool> stopPump_{false};
    std::string eaOutput_;
};

TEST_F(EAProtocolEndToEndTest, AnAppOpensASessionAndBytesCrossBothWays) {
    const std::string appPath = signedApp();
    ASSERT_FALSE(appPath.empty());
    plugAccessory(1);
    ASSERT_TRUE(awaitFromDevice(0xAA00));
    authenticate("accessory-v3", "accessory-v3");
    ASSERT_TRUE(awaitFromDevice(0x1D00));
    send(*declaration());
    ASSERT_TRUE(awaitFromDevice(0x1D02));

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
    EXPECT_EQ(sessionParam(*start, 1), first);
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
    peerQ_->sync([&] {
        accessory_->send(2, answer);
        reschedule();
    });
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
    EXPECT_EQ(sessionParam(*secondStart, 1), second);

    // Closing ends the session towards the accessory too.
    auto firstStop = awaitFromDevice(0xEA01);
    ASSERT_TRUE(firstStop);
    EXPECT_EQ(sessionParam(*firstStop, 0), first);

    // The app dies: its session ends towards the accessory.
    roadApp.signal(SIGKILL);
    roadApp.wait(10s);
    auto stop = awaitFromDevice(0xEA01, 2);
    ASSERT_TRUE(stop);
    EXPECT_EQ(sessionParam(*stop, 0), second);
    quit();
}

}  // namespace
