// accycarrierd and accylinkd as real processes, talking to each other. A
// client-port app (transport_client_app) registers a port with accycarrierd
// and carries an accessory's bytes; the accessory is the link library's own
// accessory-side peer, run here.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "accessory/link/tests/link_peer.h"
#include "platform/ipc/service_address.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace {

using platform::Bytes;
using platform::Value;
using accessory::test::LinkPeer;
using accessory::test::PeerConfig;
using corvel::testing::ChildProcess;
using corvel::testing::waitUntil;
using corvel::testing::hex;
using corvel::testing::readFile;
using corvel::testing::unhex;
using namespace std::chrono_literals;

using Daemon = corvel::testing::LoggedProcess;

class MainRoadEndToEndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Client ports exist only where the device says it can host them.
        ASSERT_TRUE(platform::paths::makeDirectories(root_.resolve("/etc/corvel")));
        Value facts = Value::dictionary();
        facts.set("PlenarCapability", true);
        ASSERT_TRUE(platform::plist::writeFileAtomically(root_.resolve("/etc/corvel/device-facts.plist"), facts,
                                                         platform::plist::Format::Binary));
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{ACCYLINKD_PATH, {{"com.ovrin.accycarrierd.transport-client", true}}},
                    {ACCYCARRIERD_PATH, {{"com.ovrin.accylinkd.transport", true}}},
                    {CLIENT_APP_PATH, {{"com.ovrin.accycarrierd.clientport", true}}}}));

        carrier_ = Daemon::start(root_, "accycarrierd", ACCYCARRIERD_PATH);
        const std::string socket = platform::ipc::serviceSocketPath("com.ovrin.accycarrierd.nbx");
        ASSERT_TRUE(waitUntil([&] { return corvel::testing::socketAccepting(socket); }));
        link_ = Daemon::start(root_, "accylinkd", ACCYLINKD_PATH);
        ASSERT_TRUE(waitUntil([&] {
            return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath("com.ovrin.accylinkd.nbx"));
        }));

        commands_ = root_.path() + "/app.commands";
        output_ = root_.path() + "/app.out";
        std::ofstream(commands_).flush();
        app_ = ChildProcess::start(CLIENT_APP_PATH, {commands_, output_});
    }

    void TearDown() override {
        if (HasFailure()) {
            for (const Daemon *d : {&carrier_, &link_})
                std::cerr << "--- " << d->name << "'s log ---\n" << readFile(d->log) << "\n";
            std::cerr << "--- the app's output ---\n" << readFile(output_) << "\n";
        }
    }

    void app(const std::string &line) const {
        std::ofstream f(commands_, std::ios::app);
        f << line << "\n";
    }
    // The app's first output line starting with the prefix, without it.
    std::optional<std::string> appSaid(const std::string &prefix) const {
        std::istringstream in(readFile(output_));
        for (std::string l; std::getline(in, l);) {
            if (l.rfind(prefix, 0) == 0) return l.substr(prefix.size());
        }
        return std::nullopt;
    }

    static void expectCleanStop(Daemon &d) {
        d.process.signal(SIGTERM);
        auto status = d.process.wait(10s);
        ASSERT_TRUE(status) << d.name;
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << d.name << " status " << *status;
    }

    corvel::testing::TempRoot root_;
    Daemon carrier_, link_;
    std::string commands_, output_;
    ChildProcess app_;
};

TEST_F(MainRoadEndToEndTest, AClientPortBringsUpTheLinkThroughBothDaemonsAndTakesItDown) {
    Bytes out;
    PeerConfig config;
    config.sendDetect = false;
    config.sessions = {{1, accessory::kAcp2ServiceTypeControl, 1, false}};
    LinkPeer accessory(config, [&](const Bytes &b) { out.insert(out.end(), b.begin(), b.end()); });
    accessory.start();
    ASSERT_FALSE(out.empty());

    // SYN up through both daemons; the SYN-ACK comes back down to the port.
    app("register ROAD-1");
    app("send ROAD-1 " + hex(out));
    app("await-transmit ROAD-1");
    ASSERT_TRUE(waitUntil([&] { return appSaid("transmit ").has_value(); }, 20s));
    const std::string synAck = *appSaid("transmit ");
    ASSERT_NE(synAck, "none");
    out.clear();
    accessory.receive(unhex(synAck));
    EXPECT_EQ(accessory.synAcks, 1);
    ASSERT_TRUE(accessory.connected());

    // The accessory's ACK: the link is up and its control session made.
    ASSERT_FALSE(out.empty());
    app("send ROAD-1 " + hex(out));
    ASSERT_TRUE(waitUntil([&] { return link_.logged("Acp2Port-ClientPort link established"); }));
    EXPECT_TRUE(waitUntil([&] { return link_.logged("i=0 id=1 type=0 ver=1"); }));
    EXPECT_FALSE(link_.logged("transportLeft:"));

    // The port leaves: accycarrierd says so and accylinkd drops the port.
    app("unregister ROAD-1");
    EXPECT_TRUE(waitUntil([&] { return link_.logged("transportLeft: portAddr = "); }));
    EXPECT_TRUE(waitUntil([&] {
        return link_.logged("Acp2Port-ClientPort link disconnected") && link_.logged("_connectionShutdown:");
    }));
    app("quit");
    auto appStatus = app_.wait(10s);
    ASSERT_TRUE(appStatus);
    EXPECT_TRUE(WIFEXITED(*appStatus) && WEXITSTATUS(*appStatus) == 0);

    expectCleanStop(link_);
    expectCleanStop(carrier_);
}

}  // namespace
