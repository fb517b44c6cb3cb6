// The telephony messages at identification, across the real daemons:
// accycarrierd and accylinkd run as processes, a client-port app
// (transport_client_app) carries the bytes, and this test is the accessory
// behind the app. Identification claims no telephony message yet, so an
// accessory declaring them is refused by ID, and one declaring none is taken.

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

constexpr const char *kPortUUID = "TELEPHONY-1";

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
    m->createParamWithIDAndQFString(0, "Car Display");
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

class TelephonyEndToEndTest : public ::testing::Test {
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

// The Bytes of parameter id of a message, or nothing.
std::optional<Bytes> paramBytes(const Acp2Message &m, uint16_t id) {
    for (const auto &child : m.getParamArray())
        if (auto *p = std::get_if<std::shared_ptr<accessory::Acp2Param>>(&child); p && *p && (*p)->getGrpParamID() == id) {
            uint16_t n = 0;
            int err = 0;
            const uint8_t *d = (*p)->getParamDataAsRaw(&n, &err);
            return d ? Bytes(d, d + n) : Bytes{};
        }
    return std::nullopt;
}

TEST_F(TelephonyEndToEndTest, DeclaringTelephonyMessagesIsRefusedByIDAndDeclaringNoneIsAccepted) {
    plugAccessory(2);
    ASSERT_TRUE(awaitFromDevice(0x1D00));
    send(*declaration(ids({0x4154, 0x4170})));
    auto rejected = awaitFromDevice(0x1D03);
    ASSERT_TRUE(rejected);
    EXPECT_EQ(paramBytes(*rejected, 6), (Bytes{0x41, 0x54, 0x41, 0x70}));
    EXPECT_TRUE(waitUntil([&] {
        return link_.logged(
            "iapreject:  Param: MessagesSentByAccessory [msgID: 0x4154 Reason: Unsupported] [msgID: 0x4170 Reason: "
            "Unsupported]");
    }));

    // Without them the same accessory is taken, and authenticates.
    send(*declaration({}));
    ASSERT_TRUE(awaitFromDevice(0x1D02));
    ASSERT_TRUE(awaitFromDevice(0xAA00));
    authenticate("accessory-v2", "accessory-v2");
    ASSERT_TRUE(awaitFromDevice(0xAA05));
    const auto sent = deviceIDs();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), 0x4171), 0);
    quit();
}

}  // namespace
