// Identification and authentication across the real daemons: accycarrierd
// and accylinkd run as processes, a client-port app (transport_client_app)
// carries the bytes, and this test is the accessory behind the app: the link
// library's accessory-side peer with a certificate of the accessory test
// authority.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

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

constexpr const char *kPortUUID = "IDENTITY-1";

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

// What an accessory on a client port declares; sent messages as given.
std::shared_ptr<Acp2Message> declaration(Bytes sent) {
    auto m = Acp2Message::createMsgWithID(0x1D01);
    m->createParamWithIDAndQFString(0, "Road Accessory");
    m->createParamWithIDAndQFString(1, "RA-2");
    m->createParamWithIDAndQFString(2, "Corvel Test");
    m->createParamWithIDAndQFString(3, "RA0002");
    m->createParamWithIDAndQFString(4, "2.1");
    m->createParamWithIDAndQFString(5, "B");
    m->createParamWithIDAndQFData(6, std::move(sent));
    m->createParamWithIDAndQFData(7, ids({0x4E09, 0x4E0A, 0x4E0B, 0x4E0C}));
    m->createParamWithIDAndDataU8(8, 0);
    m->createParamWithIDAndDataU16(9, 100);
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

class IdentityEndToEndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(platform::paths::makeDirectories(root_.resolve("/etc/corvel")));
        Value facts = Value::dictionary();
        facts.set("PlenarCapability", true);
        ASSERT_TRUE(platform::plist::writeFileAtomically(root_.resolve("/etc/corvel/device-facts.plist"), facts,
                                                         platform::plist::Format::Binary));
        ASSERT_TRUE(auth_testing::installAccessoryAnchor());
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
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
        config.sessions = {{1, accessory::kAcp2ServiceTypeControl, controlVersion, false}};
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
};

TEST_F(IdentityEndToEndTest, VersionOneAuthenticatesThenIdentifiesAndTellsTheAccessoryAboutTheDevice) {
    plugAccessory(1);
    auto request = awaitFromDevice(0xAA00);
    ASSERT_TRUE(request);
    EXPECT_TRUE(request->getParamArray().empty());
    authenticate("accessory-v3", "accessory-v3");
    ASSERT_TRUE(awaitFromDevice(0x1D00));
    send(*declaration({}));
    auto uuid = awaitFromDevice(0x4E0C);
    ASSERT_TRUE(uuid);
    EXPECT_EQ(deviceIDs(), (std::vector<uint16_t>{0xAA00, 0xAA02, 0xAA05, 0x1D00, 0x1D02, 0x4E09, 0x4E0A, 0x4E0B, 0x4E0C}));
    const Bytes text = param0(*uuid);
    EXPECT_EQ(std::string(text.begin(), text.end() - 1), carrierUUID());
    const Bytes name = param0(*awaitFromDevice(0x4E09));
    EXPECT_EQ(std::string(name.begin(), name.end() - 1), "Wrist Device");

    // A client of accylinkd reads the accessory's certificate; the app,
    // which is none, is refused.
    auto ids = connectionAndPort();
    ASSERT_TRUE(ids);
    auto client = ipc::Connection::createForService("com.ovrin.accylinkd.nbx", nullptr);
    client->setEventHandler([](const Value &) {});
    client->activate();
    Value ask = Value::dictionary();
    ask.set("requestType", "ACPAppAuthCertForConnectionIDStr");
    ask.set("connectionID", static_cast<uint64_t>(ids->first));
    Value reply = client->sendWithReplySync(ask, 10s);
    ASSERT_TRUE(reply.get("kNBXACPAppAuthCertDataStr"));
    EXPECT_EQ(*reply.get("kNBXACPAppAuthCertDataStr")->asData(), auth_testing::accessoryCertificateBytes("accessory-v3"));
    ask.set("requestType", "ACPAppAuthCertSerialForConnectionIDStr");
    reply = client->sendWithReplySync(ask, 10s);
    EXPECT_EQ(reply.get("kNBXACPAppAuthCertSerialStr")->stringValue(),
              platform::accauth::serialNumberString(auth_testing::authorityCertificate("accessory-v3")->serialNumber()));
    client->cancel();
    app("cert " + std::to_string(ids->first));
    ASSERT_TRUE(waitUntil([&] { return !appSaid("cert ").empty(); }));
    EXPECT_EQ(appSaid("cert ").front(), "none");
    EXPECT_TRUE(link_.logged("Refusing \"ACPAppAuthCertForConnectionIDStr\""));

    quit();
}

TEST_F(IdentityEndToEndTest, VersionTwoIdentifiesFirstThenAuthenticates) {
    plugAccessory(2);
    ASSERT_TRUE(awaitFromDevice(0x1D00));
    send(*declaration({}));
    ASSERT_TRUE(awaitFromDevice(0xAA00));
    EXPECT_EQ(deviceIDs(), (std::vector<uint16_t>{0x1D00, 0x1D02, 0xAA00}));
    authenticate("accessory-v2", "accessory-v2");
    ASSERT_TRUE(awaitFromDevice(0x4E0C));
    EXPECT_EQ(deviceIDs(), (std::vector<uint16_t>{0x1D00, 0x1D02, 0xAA00, 0xAA02, 0xAA05, 0x4E09, 0x4E0A, 0x4E0B, 0x4E0C}));
    quit();
}

TEST_F(IdentityEndToEndTest, ADeclaredMessageNoFeatureClaimsIsRejectedByID) {
    plugAccessory(2);
    ASSERT_TRUE(awaitFromDevice(0x1D00));
    send(*declaration(ids({0x4C00})));
    auto rejected = awaitFromDevice(0x1D03);
    ASSERT_TRUE(rejected);
    bool found = false;
    for (const auto &child : rejected->getParamArray())
        if (auto *p = std::get_if<std::shared_ptr<accessory::Acp2Param>>(&child); p && *p && (*p)->getGrpParamID() == 6) {
            uint16_t n = 0;
            int err = 0;
            const uint8_t *d = (*p)->getParamDataAsRaw(&n, &err);
            EXPECT_EQ(Bytes(d, d + n), (Bytes{0x4C, 0x00}));
            found = true;
        }
    EXPECT_TRUE(found);
    EXPECT_TRUE(waitUntil([&] { return link_.logged("iapreject:  Param: MessagesSentByAccessory [msgID: 0x4c00 Reason: Unsupported]"); }));
    // Judged again on the next declaration alone.
    send(*declaration({}));
    ASSERT_TRUE(awaitFromDevice(0x1D02));
    quit();
}

class FailingAccessoryEndToEndTest : public IdentityEndToEndTest,
                                     public ::testing::WithParamInterface<std::pair<const char *, const char *>> {};

TEST_P(FailingAccessoryEndToEndTest, IsToldItFailedAndItsPortIsLockedOut) {
    plugAccessory(1);
    ASSERT_TRUE(awaitFromDevice(0xAA00));
    const auto [certificate, signer] = GetParam();
    auto cert = Acp2Message::createMsgWithID(0xAA01);
    cert->createParamWithIDAndQFData(0, auth_testing::accessoryCertificateBytes(certificate));
    if (std::string(certificate) == signer) {
        send(*cert);
    } else {
        authenticate(certificate, signer);
    }
    ASSERT_TRUE(awaitFromDevice(0xAA04));
    const auto sentIDs = deviceIDs();
    EXPECT_EQ(std::count(sentIDs.begin(), sentIDs.end(), 0xAA05), 0);
    auto ids = connectionAndPort();
    ASSERT_TRUE(ids);
    // accycarrierd has the port locked out.
    auto carrier = ipc::Connection::createForService("com.ovrin.accycarrierd.nbx", nullptr);
    carrier->setEventHandler([](const Value &) {});
    carrier->activate();
    EXPECT_TRUE(waitUntil([&] {
        Value ask = request("getPortLockout");
        ask.set("portID", ids->second);
        Value reply = carrier->sendWithReplySync(ask, 10s);
        return reply.get("bAuthLockout") && reply.get("bAuthLockout")->boolValue();
    }));
    carrier->cancel();
    EXPECT_TRUE(waitUntil([&] { return link_.logged("_connectionShutdown:"); }));
    quit();
}

INSTANTIATE_TEST_SUITE_P(Accessories, FailingAccessoryEndToEndTest,
                         ::testing::Values(std::pair{"accessory-foreign", "accessory-foreign"},
                                           std::pair{"accessory-v3", "accessory-v2"}),
                         [](const auto &info) { return std::string(info.index == 0 ? "ForeignAuthority" : "BadSignature"); });

}  // namespace
