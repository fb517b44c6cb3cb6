// pairedrelayd between the simulated phone and a TCP service on the wrist's
// loopback: the relay, the phone and the launcher as processes, the daemon
// started by the launcher at the phone's first message. The test plays the
// phone's service (connect requests, its end of each device stream) and the
// local service (a TCP echo server).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/ipc/service_address.h"
#include "platform/launch/launch_description.h"
#include "platform/pairing/paired_device_registry.h"
#include "platform/prefs/prefs.h"
#include "platform/relay/relay_constants.h"
#include "platform/value/plist.h"
#include "tests/support/launched_system.h"
#include "tests/support/phone_simulator.h"
#include "tests/support/deliverable_entitlements.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::PhoneSimulator;
using corvel::testing::readFile;
using corvel::testing::readUpTo;
using corvel::testing::seesEnd;
using corvel::testing::TempRoot;
using corvel::testing::waitUntil;
namespace fs = std::filesystem;

namespace {

constexpr const char *kRelayService = "com.ovrin.private.fusel.pairedrelayd";
constexpr auto kWait = 30s;

// A TCP echo server on 127.0.0.1: every accepted connection gets its bytes back.
class EchoServer {
  public:
    EchoServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(fd_, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~EchoServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    int open() {
        std::lock_guard l(mutex_);
        return open_;
    }
    int accepted() {
        std::lock_guard l(mutex_);
        return accepted_;
    }
    // Closes the newest connection from the server's side.
    void closeNewest() {
        std::lock_guard l(mutex_);
        if (!clients_.empty()) {
            ::shutdown(clients_.back(), SHUT_RDWR);
        }
    }

  private:
    void run() {
        std::vector<pollfd> fds;
        while (!stop_) {
            fds.clear();
            fds.push_back({fd_, POLLIN, 0});
            {
                std::lock_guard l(mutex_);
                for (int c : clients_) fds.push_back({c, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
            if (fds[0].revents) {
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                std::lock_guard l(mutex_);
                clients_.push_back(c);
                ++accepted_;
                ++open_;
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                char buf[4096];
                ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
                if (n > 0) {
                    (void)::send(fds[i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
                    continue;
                }
                std::lock_guard l(mutex_);
                ::close(fds[i].fd);
                std::erase(clients_, fds[i].fd);
                --open_;
            }
        }
        for (int c : clients_) ::close(c);
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<int> clients_;
    int accepted_ = 0, open_ = 0;
};

class PairedRelayE2ETest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        auto policy = corvel::testing::phoneSimulatorEntitlements(PHONE_SIM_PATH);
        auto &self = policy[fs::canonical("/proc/self/exe").string()];
        self[relay::kTRRegistryEntitlement] = Value(true);
        self[relay::kTRPairingEntitlement] = Value(true);
        policy[fs::canonical(PAIREDRELAYD_PATH).string()] = corvel::testing::deliverableEntitlements(DELIVERABLES_DIR, "pairedrelayd");
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, policy));
        // The port-hold lines are debug lines.
        ASSERT_TRUE(prefs::setValue("com.ovrin.pairedrelayd", "EnableDebugLogging", Value(true)));

        ASSERT_TRUE(paired.start(root, RELAYD_PATH, PHONE_SIM_PATH));

        const std::string folder = root.resolve(launch::kLaunchDescriptionFolder);
        fs::create_directories(folder);
        std::string shipped = readFile(std::string(DELIVERABLES_DIR) + "/pairedrelayd/launch.plist");
        ASSERT_FALSE(shipped.empty());
        const std::string bin = fs::path(PAIREDRELAYD_PATH).parent_path().string();
        for (size_t at; (at = shipped.find("@CORVEL_BIN@")) != std::string::npos;) shipped.replace(at, 12, bin);
        std::ofstream(folder + "/pairedrelayd.plist") << shipped;
        launcherLog = root.path() + "/launcher.log";
        launcher = corvel::testing::startLauncher(LAUNCHD_PATH, launcherLog);
        // Up once it watches the relay's launch event: a message the phone
        // sends before that would ask for the daemon with nobody listening.
        // The daemon's bare name is no sign of it: the root's path may hold it.
        const std::string watching =
            "watching the launch event " + relay::RLYLaunchEventNameForService(kRelayService);
        ASSERT_TRUE(waitUntil([&] { return readFile(launcherLog).find(watching) != std::string::npos; }, kWait))
            << readFile(launcherLog);
    }

    void TearDown() override {
        corvel::testing::stopLauncher(launcher);
        paired.stop();
    }

    std::string log() { return readFile(launcherLog); }
    // What a failed wait shows: the launcher's log (its programs' too) and
    // the broker's, which carries the launch events.
    std::string logs() { return log() + "\n--- corvel-notifyd ---\n" + readFile(root.path() + "/run/corvel-notifyd.log"); }

    // The phone's connect request; its message identifier.
    std::optional<std::string> request(Value message) {
        auto body = plist::serialize(message, plist::Format::Binary);
        if (!body) return std::nullopt;
        return paired.phone->send(kRelayService, 2, 0, *body);
    }
    std::optional<std::string> connect(const std::string &uuid, uint64_t port) {
        Value m = Value::dictionary();
        m.set("Type", 1);
        m.set("UUID", uuid);
        m.set("Port", port);
        m.set("ServiceName", "com.example.echo");
        return request(m);
    }
    // The wrist's answer naming the UUID.
    std::optional<Value> response(const std::string &uuid, std::chrono::milliseconds timeout = kWait) {
        auto m = paired.phone->waitForMessage(
            kRelayService, std::nullopt,
            [&](const corvel::testing::SimMessage &m) {
                auto v = plist::parse(m.body);
                return v && v->get("UUID") && v->get("UUID")->stringValue() == uuid;
            },
            timeout);
        if (!m) return std::nullopt;
        return plist::parse(m->body);
    }

    TempRoot root;
    ChildProcess launcher;
    std::string launcherLog;
    corvel::testing::PairedPhone paired;
};

}  // namespace

TEST_F(PairedRelayE2ETest, AConnectRequestGetsItsReplyAndBytesFlowBothWaysUntilEitherSideCloses) {
    EchoServer echo;
    const std::string uuid = "0C7F3B0E-1111-4A2B-8C3D-000000000001";
    ASSERT_TRUE(connect(uuid, echo.port()));
    auto answer = response(uuid);
    ASSERT_TRUE(answer) << logs();
    EXPECT_EQ(answer->get("Type")->uintValue(), 2u);
    EXPECT_EQ(answer->asDictionary()->size(), 2u);
    auto stream = paired.phone->takeStream(uuid);
    ASSERT_TRUE(stream) << logs();
    EXPECT_EQ(stream->transport, 1);
    EXPECT_EQ(stream->priority, 200);

    const std::string payload(100000, 'x');
    std::thread writer([&] { ::send(stream->socket.get(), payload.data(), payload.size(), MSG_NOSIGNAL); });
    EXPECT_EQ(readUpTo(stream->socket.get(), payload.size()), payload);
    writer.join();
    ASSERT_TRUE(waitUntil([&] { return echo.open() == 1; }));

    // A second connection to the same port holds it twice.
    const std::string second = "0C7F3B0E-1111-4A2B-8C3D-000000000002";
    ASSERT_TRUE(connect(second, echo.port()));
    auto other = paired.phone->takeStream(second);
    ASSERT_TRUE(other) << logs();
    ASSERT_TRUE(waitUntil([&] { return echo.open() == 2; }));
    const std::string port = std::to_string(echo.port());
    EXPECT_NE(log().find("upon acquire of " + port + ": {" + port + " = 2}"), std::string::npos) << logs();

    // The phone closes the first: both sides end and one hold goes.
    stream->socket.reset();
    ASSERT_TRUE(waitUntil([&] { return echo.open() == 1; }));
    ASSERT_TRUE(waitUntil([&] { return log().find("upon release of " + port + ": {" + port + " = 1}") != std::string::npos; }))
        << logs();
    // The local service closes the second: the phone's end sees it, the port is free.
    echo.closeNewest();
    EXPECT_TRUE(seesEnd(other->socket.get()));
    ASSERT_TRUE(waitUntil([&] { return log().find("upon release of " + port + ": {}") != std::string::npos; })) << logs();
}

TEST_F(PairedRelayE2ETest, APortWhereNothingListensStillGetsTheReplyAndAClosedStream) {
    int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(probe, reinterpret_cast<sockaddr *>(&a), &len);
    const uint16_t unused = ntohs(a.sin_port);  // bound, never listening: connects are refused
    const std::string uuid = "0C7F3B0E-2222-4A2B-8C3D-000000000001";
    ASSERT_TRUE(connect(uuid, unused));
    ASSERT_TRUE(response(uuid)) << logs();
    auto stream = paired.phone->takeStream(uuid);
    ASSERT_TRUE(stream);
    EXPECT_TRUE(seesEnd(stream->socket.get()));
    EXPECT_NE(log().find("Error connecting to local socket"), std::string::npos) << logs();
    ::close(probe);
}

TEST_F(PairedRelayE2ETest, OtherTypesAndPortsOutOfRangeAreLoggedAndUnanswered) {
    EchoServer echo;
    Value other = Value::dictionary();
    other.set("Type", 2);
    other.set("UUID", "0C7F3B0E-3333-4A2B-8C3D-000000000001");
    ASSERT_TRUE(request(other));
    ASSERT_TRUE(waitUntil([&] { return log().find("Error: unknown message") != std::string::npos; }, kWait)) << logs();

    // 70000 would be port 4464 cut to 16 bits.
    const std::string uuid = "0C7F3B0E-3333-4A2B-8C3D-000000000002";
    ASSERT_TRUE(connect(uuid, 70000));
    ASSERT_TRUE(waitUntil([&] { return log().find("port 70000 out of range") != std::string::npos; })) << logs();
    // Nothing was opened or answered: the next request is served as usual.
    // The daemon takes the phone's messages in turn and answers on the one
    // relay, so an answer to the first would have reached the phone before
    // the next one's.
    const std::string next = "0C7F3B0E-3333-4A2B-8C3D-000000000003";
    ASSERT_TRUE(connect(next, echo.port()));
    ASSERT_TRUE(response(next));
    EXPECT_FALSE(response(uuid, 100ms));
    EXPECT_EQ(echo.accepted(), 1);
}

TEST_F(PairedRelayE2ETest, OnlyTheActivePairedPhoneGetsStreams) {
    EchoServer echo;
    PhoneSimulator::Options options;
    options.program = PHONE_SIM_PATH;
    options.name = "second";
    auto second = PhoneSimulator::start(root, options);
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->pairByAdvertising());
    ASSERT_TRUE(second->waitConnected(true));
    ASSERT_TRUE(waitUntil([&] { return paired.registry->getPairedDevices().size() == 2; }));
    ASSERT_NE(paired.registry->getActivePairedDevice()->identifier(), second->device());

    // The second phone is paired and near, but not the one in use.
    Value m = Value::dictionary();
    m.set("Type", 1);
    const std::string uuid = "0C7F3B0E-4444-4A2B-8C3D-000000000001";
    m.set("UUID", uuid);
    m.set("Port", uint64_t{echo.port()});
    m.set("ServiceName", "com.example.echo");
    auto body = plist::serialize(m, plist::Format::Binary);
    ASSERT_TRUE(second->send(kRelayService, 2, 0, *body));
    ASSERT_TRUE(waitUntil([&] { return log().find("not the active paired device") != std::string::npos; }, kWait))
        << logs();
    EXPECT_EQ(echo.accepted(), 0);

    // The active phone is served as before. The daemon took the second
    // phone's request first: a stream it opened for that one would have
    // been on its way before this one.
    const std::string served = "0C7F3B0E-4444-4A2B-8C3D-000000000002";
    ASSERT_TRUE(connect(served, echo.port()));
    EXPECT_TRUE(paired.phone->takeStream(served));
    EXPECT_FALSE(second->takeStream(uuid, 250ms));
    // The local service takes connections in the order the daemon made them.
    ASSERT_TRUE(waitUntil([&] { return echo.accepted() >= 1; }));
    EXPECT_EQ(echo.accepted(), 1) << "the active phone's stream alone";
}
