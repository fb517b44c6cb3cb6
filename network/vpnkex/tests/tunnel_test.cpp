// A tunnel driven through the plug-in's entry points against the simulated
// IKE engine, with the host in this process.

#include <gtest/gtest.h>
#include <net/if.h>

#include "network/vpnkex/tests/tunnel_host.h"
#include "platform/dispatch/clock.h"
#include "platform/dnssd/addr_info.h"
#include "platform/urlload/network_paths.h"
#include "tests/support/test_support.h"

namespace network {
namespace {

using namespace network::test;
using netext::IKEGateway;
using netext::JXIKENotificationCode;

// Builds the reply a scripted DNS query gets: addresses for a name that resolves, or an empty list
// with a DNSServiceErr code for a query that fails. Replies are registered per name and address
// family, 4 or 6, so a name known over IPv4 alone gets two of them.
platform::dnssd::ScriptedAnswer answer(std::vector<std::string> addresses, int32_t error = 0) {
    platform::dnssd::ScriptedAnswer a;
    a.addresses = std::move(addresses);
    a.error = error;
    return a;
}

// gtest builds a new fixture, and so a new protocol and host, for each test. The gateway, the
// scripted answers and the simulated network are shared by the whole process, and one test's
// leavings would steer the next if they were not reset. The plug-in works on its own queue, so a
// test waits on the host or drains that queue before it reads a record.
class VpnKexTunnelTest : public ::testing::Test {
  protected:
    // The extended authentication test calls this a second time, so it builds the settings whole
    // instead of adding to those in place. Protocol fields it does not name keep what the test put
    // there.
    void SetUp() override {
        IKEGateway::shared().reset();
        platform::dnssd::clearScriptedAnswers();
        IKEGateway::Settings settings;
        settings.ikeAttributes = Value::array();
        settings.ikeAttributes.push(attribute("AssignedIPv4Address", "Address", "10.8.0.2"));
        settings.ikeAttributes.push(attribute("AssignedIPv4DNS", "Address", "10.8.0.1"));
        settings.childConfiguration = Value::dictionary();
        Value remote = Value::array();
        remote.push(selector("10.1.0.0", "10.1.255.255", "IPv4"));
        settings.childConfiguration.set("TrafficSelectorsRemote", remote);
        IKEGateway::shared().setSettings(settings);
        // An address literal needs no scripted DNS answer, and loopback makes lo the tunnel's
        // interface, which the transport tests rely on.
        protocol.serverAddress = "127.0.0.1";
        protocol.remoteIdentifier = "vpn.example.com";
        protocol.authenticationMethod = 2;
    }
    void TearDown() override {
        // Goes first, while the gateway the tunnel talks to still has its state. Tests that
        // dispose the host themselves reach this as a second call.
        host.dispose();
        IKEGateway::shared().reset();
        platform::dnssd::clearScriptedAnswers();
        platform::urlload::clearSimulatedNetwork();
    }
    // An empty block run synchronously returns once the blocks queued before it are done. Blocks
    // that those queue in turn come after it, which is why some tests drain twice.
    void drain() { ikev2_plugin_queue()->sync([] {}); }
    // The gateway's records wake nothing the host waits on: polled.
    static bool mobikeExchangeSeen() {
        // Gives up with false after 20 seconds, so a test whose exchange does not come fails at
        // its ASSERT instead of hanging.
        return corvel::testing::waitUntil([] { return !IKEGateway::shared().seen().mobikeExchanges.empty(); },
                                          std::chrono::seconds(20));
    }
    // Changes a copy of the current settings and puts it back whole, so what SetUp chose stays
    // unless the change touches it. Tests call it before the connect that is to see the new
    // settings.
    void configure(const std::function<void(IKEGateway::Settings &)> &change) {
        auto settings = IKEGateway::shared().settings();
        change(settings);
        IKEGateway::shared().setSettings(settings);
    }
    // Takes the host's lock itself, unlike loggedLines, so it is called outside locked blocks and
    // wait predicates. Repeated reports of the same status count again.
    int count(int status) {
        return host.locked([&] {
            int n = 0;
            for (const auto &s : host.statuses) n += s.status == status;
            return n;
        });
    }

    // Lines logged holding the text; the caller holds the host's lock.
    int loggedLines(const char *text) {
        int n = 0;
        // Adds one for a line that holds the text, however often the text stands in it.
        for (const auto &line : host.logs) n += line.find(text) != std::string::npos;
        return n;
    }
    // A tunnel asked to connect to a name no query resolves.
    void connectToAnUnresolvedName() {
        protocol.serverAddress = "gone.corvel.test";
        platform::dnssd::setScriptedAnswer("gone.corvel.test", 4, answer({}, platform::dnssd::kDNSServiceErr_NoSuchRecord));
        platform::dnssd::setScriptedAnswer("gone.corvel.test", 6, answer({}, platform::dnssd::kDNSServiceErr_NoSuchRecord));
        // A failed ASSERT leaves just this helper, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well.
        ASSERT_TRUE(host.init());
        host.connect(connectOptions(protocol));
    }

    // connectOptions turns this into the options of a connect, so a test changes the fields before
    // that call.
    JXVPNProtocolIKEv2 protocol;
    // Plays the side that owns the tunnel: it keeps the statuses, pushed configurations,
    // authentication requests and log lines that the plug-in hands it, to be read under its lock.
    TunnelHost host;
};

TEST_F(VpnKexTunnelTest, ConnectsAndPushesTheNegotiatedConfiguration) {
    ASSERT_TRUE(host.init());
    host.connect(connectOptions(protocol));
    ASSERT_TRUE(host.waitForStatus(netext::kVPNTunnelStatusConnected));
    // The wait ends as soon as the status is recorded; draining lets the block that was running
    // then finish before the records are compared.
    drain();
    const auto seen = IKEGateway::shared().seen();
    EXPECT_EQ(seen.ikeConfig.get("RemoteAddress")->stringValue(), "127.0.0.1");
    EXPECT_EQ(seen.ikeConfig.get("RemoteIdentifierType")->stringValue(), "IDFQDN");
    EXPECT_EQ(seen.ikeConfig.get("Proposals")->at(0)->get("AuthenticationMethod")->stringValue(), "SharedSecret");
    EXPECT_EQ(seen.childConfig.get("Mode")->stringValue(), "Tunnel");
    host.locked([&] {
        // A failed ASSERT in here ends the lambda, not the test, which goes on with the second
        // connect.
        ASSERT_EQ(host.pushed.size(), 1u);
        const Value &entities = host.pushed[0];
        const Value *v4 = entities.get("IPv4");
        ASSERT_TRUE(v4);
        EXPECT_EQ(v4->get("Addresses")->at(0)->stringValue(), "10.8.0.2");
        EXPECT_FALSE(v4->contains("OverridePrimary"));
        const Value *route = v4->get("IncludedRoutes")->at(0);
        EXPECT_EQ(route->get("DestinationAddress")->stringValue(), "10.1.0.0");
        EXPECT_EQ(route->get("SubnetMask")->stringValue(), "255.255.0.0");
        // Routes point at the tunnel's own assigned address, not at the server.
        EXPECT_EQ(route->get("GatewayAddress")->stringValue(), "10.8.0.2");
        EXPECT_EQ(entities.get("DNS")->get("ServerAddresses")->at(0)->stringValue(), "10.8.0.1");
        // Nothing in SetUp names an MTU, so this is the value a tunnel gets without one.
        EXPECT_EQ(entities.get("VPN")->get("MTU")->intValue(), 1400);
        // Connecting first, Connected last, after the push.
        EXPECT_EQ(host.statuses.front().status, netext::kVPNTunnelStatusConnecting);
        EXPECT_EQ(host.statuses.back().status, netext::kVPNTunnelStatusConnected);
    });
    // Connect again on an up tunnel only reports.
    host.connect(connectOptions(protocol));
    drain();
    // One report from the first connect and one from the second, while the session count stays at
    // 1: the repeat did not negotiate again.
    EXPECT_EQ(count(netext::kVPNTunnelStatusConnected), 2);
    EXPECT_EQ(IKEGateway::shared().seen().sessionsCreated, 1);

    Plugin_VPNTunnelDisconnect(host.ref(), host.data());
    drain();
    EXPECT_EQ(host.locked([&] { return host.statuses.back().status; }), netext::kVPNTunnelStatusDisconnected);
    // The host's disconnect also ends the engine's session, and does so once.
    EXPECT_EQ(IKEGateway::shared().seen().sessionsInvalidated, 1);
}

// A push needs the IKE session and its child both connected and both configured. The pieces arrive
// here out of order and partly twice, and must still lead to one push and one Connected.
TEST_F(VpnKexTunnelTest, NotificationsInAnyOrderPushOnce) {
    configure([](auto &s) {
        // The gateway now reports nothing by itself, so the notifications below are the only ones
        // the tunnel gets.
        s.autoConnect = false;
        s.childConfiguration = Value::dictionary();
        Value remote = Value::array();
        remote.push(selector("0.0.0.0", "255.255.255.255", "IPv4"));
        s.childConfiguration.set("TrafficSelectorsRemote", remote);
    });
    ASSERT_TRUE(host.init());
    host.connect(connectOptions(protocol));
    ASSERT_TRUE(host.waitForStatus(netext::kVPNTunnelStatusConnecting));
    // After Connecting and a drain the gateway has a current session, as the late notification
    // test checks too, so the calls to notify have a target.
    drain();
    auto &gateway = IKEGateway::shared();
    const auto attributes = gateway.settings().ikeAttributes;
    const auto child = gateway.settings().childConfiguration;
    // A status code carries the state as its second part; a configuration code is made from its
    // kind alone.
    const uint32_t connected = JXIKENotificationCode(netext::kIKENotifyStatus, netext::kIKEStateConnected);
    const uint32_t configuration = JXIKENotificationCode(netext::kIKENotifyConfiguration);
    // True as the third argument addresses the child. Its Connected comes here before the IKE
    // session has its attributes or is connected.
    ASSERT_TRUE(gateway.notify(connected, {}, true));
    ASSERT_TRUE(gateway.notify(configuration, attributes));
    ASSERT_TRUE(gateway.notify(connected));
    // A notification for another child changes nothing.
    ASSERT_TRUE(gateway.notify(connected, {}, true));
    // The last piece: with the child's configuration the four conditions are met. The Connected
    // that follows is a repeat and must not push again.
    ASSERT_TRUE(gateway.notify(configuration, child, true));
    ASSERT_TRUE(gateway.notify(connected));
    drain();
    drain();
    host.locked([&] {
        ASSERT_EQ(host.pushed.size(), 1u);
        EXPECT_EQ(host.pushed[0].get("IPv4")->get("OverridePrimary")->intValue(), 1);
        EXPECT_FALSE(host.pushed[0].get("IPv4")->contains("IncludedRoutes"));
    });
    EXPECT_EQ(count(netext::kVPNTunnelStatusConnected), 1);
}

TEST_F(VpnKexTunnelTest, BadConfigurationsDisconnectWith100) {
    ASSERT_TRUE(host.init());
    Value noData = Value::dictionary();
    // The IKEv2 dictionary is there but has no Configuration entry.
    noData.set("IKEv2", Value::dictionary());
    host.connect(noData);
    ASSERT_TRUE(host.waitForStatus(netext::kVPNTunnelStatusDisconnected, 100));
    Value garbage = Value::dictionary();
    Value ikev2 = Value::dictionary();
    // Configuration is present, but these four bytes do not decode to a protocol. The same tunnel
    // is used again, so a refused connect must leave it able to take another.
    ikev2.set("Configuration", platform::Bytes{1, 2, 3, 4});
    garbage.set("IKEv2", ikev2);
    host.connect(garbage);
    drain();
    // The first Disconnected is already on record, so a count of two is what shows that the second
    // connect was refused as well.
    EXPECT_EQ(count(netext::kVPNTunnelStatusDisconnected), 2);
    // Both were turned down before the engine was asked for a session.
    EXPECT_EQ(IKEGateway::shared().seen().sessionsCreated, 0);
}

TEST_F(VpnKexTunnelTest, GatewayRefusingTheProposalsDisconnects) {
    // The gateway takes one cipher alone, and the protocol as SetUp leaves it does not propose
    // that one.
    configure([](auto &s) { s.acceptedEncryption = {"AES-256-GCM"}; });
    ASSERT_TRUE(host.init());
    host.connect(connectOptions(protocol));
    ASSERT_TRUE(host.waitForStatus(netext::kVPNTunnelStatusDisconnected));
    EXPECT_EQ(count(netext::kVPNTunnelStatusConnected), 0);
}

TEST_F(VpnKexTunnelTest, ExtendedAuthenticationAsksAndAnswers) {
    // Set once, before the loop: SetUp runs again in each round and leaves these two fields as
    // they are.
    protocol.useExtendedAuthentication = true;
    protocol.username = "alice";
    // The status the host answers the request with, and the tunnel status it must lead to: 0 goes
    // on to Connected, 1 ends in Disconnected.
    struct Case {
        int status;
        int expected;
    };
    for (const Case c : {Case{0, netext::kVPNTunnelStatusConnected}, Case{1, netext::kVPNTunnelStatusDisconnected}}) {
        // Between rounds the old tunnel goes first, then its records and the gateway's, or the
        // waits below could be met by the round before. In the first round this disposes a host
        // that was not yet initialized.
        host.dispose();
        host.locked([&] { host.statuses.clear(), host.authRequests.clear(); });
        IKEGateway::shared().reset();
        SetUp();
        ASSERT_TRUE(host.init());
        host.connect(connectOptions(protocol));
        // The connect halts here until the test answers, so the request must be on record before
        // the completion is sent.
        ASSERT_TRUE(host.waitFor([&] { return !host.authRequests.empty(); }));
        host.locked([&] {
            EXPECT_EQ(host.authRequests[0].get("TextType")->stringValue(), "RequestAuthenticationInformation");
        });
        Value answer = Value::dictionary();
        answer.set("Password", "s3cret");
        // Both rounds hand over the same password, so the status alone decides how the tunnel
        // ends.
        Plugin_VPNTunnelAuthenticateComplete(host.ref(), host.data(), c.status, &answer);
        ASSERT_TRUE(host.waitForStatus(c.expected)) << c.status;
        if (c.status == 0) {
            EXPECT_EQ(IKEGateway::shared().seen().ikeConfig.get("Password")->stringValue(), "s3cret");
            // Never in the log.
            EXPECT_FALSE(host.sawLog("s3cret"));
        }
    }
}

TEST_F(VpnKexTunnelTest, RedirectsFollowAtOnceUpToTheWindowLimit) {
    ASSERT_TRUE(host.init());
    host.connect(connectOptions(protocol));
    ASSERT_TRUE(host.waitForStatus(netext::kVPNTunnelStatusConnected));
    drain();
    const uint32_t redirected = JXIKENotificationCode(netext::kIKENotifyRedirected);
    for (int i = 1; i <= 5; ++i) {
        Value target = Value::dictionary();
        target.set("RedirectedToServer", "127.0.0." + std::to_string(i + 1));
        ASSERT_TRUE(IKEGateway::shared().notify(redirected, target));
        ASSERT_TRUE(host.waitFor([&] { return host.pushed.size() == static_cast<size_t>(i + 1); })) << i;
        // Lets the new session settle before the next redirect is sent, as notify works on the
        // gateway's current one.
        drain();
        const auto seen = IKEGateway::shared().seen();
        EXPECT_EQ(seen.ikeConfig.get("RemoteAddress")->stringValue(), "127.0.0." + std::to_string(i + 1));
        // A session that follows a redirect tells the new server where it came from and no longer
        // announces redirect support.
        EXPECT_TRUE(seen.ikeConfig.contains("RedirectedFromServer"));
        EXPECT_FALSE(seen.ikeConfig.contains("RedirectSupported"));
    }
    // One Reasserting for each redirect followed; the tunnel passes through no Disconnected on the
    // way.
    EXPECT_EQ(count(netext::kVPNTunnelStatusReasserting), 5);
    Value target = Value::dictionary();
    // The sixth redirect. Nothing waits between them, so they fall into one window, whose limit of
    // five is now used up, and the tunnel ends with 107.
    target.set("RedirectedToServer", "127.0.0.9");
    ASSERT_TRUE(IKEGateway::shared().notify(redirected, target));
    ASSERT_TRUE(host.waitForStatus(netext::kVPNTunnelStatusDisconnected, 107));
}

TEST_F(VpnKexTunnelTest, RedirectToAHostNameResolvesItFirst) {
    // IPv4 answers and IPv6 fails; one family that resolves is enough to follow the redirect.
    platform::dnssd::setScriptedAnswer("other.corvel.test", 4, answer({"127.0.0.7"}));
    platform::dnssd::setScriptedAnswer("other.corvel.test", 6, answer({}, platform::dnssd::kDNSServiceErr_NoSuchRecord));
    ASSERT_TRUE(host.init());
    host.connect(connectOptions(protocol));
    ASSERT_TRUE(host.waitForStatus(netext::kVPNTunnelStatusConnected));
    drain();
    Value target = Value::dictionary();
    target.set("RedirectedToServer", "other.corvel.test");
    ASSERT_TRUE(IKEGateway::shared().notify(JXIKENotificationCode(netext::kIKENotifyRedirected), target));
    ASSERT_TRUE(host.waitFor([&] { return host.pushed.size() == 2; }));
    drain();
    const auto seen = IKEGateway::shared().seen();
    // The engine is given the resolved address, not the name that the redirect carried.
    EXPECT_EQ(seen.ikeConfig.get("RemoteAddress")->stringValue(), "127.0.0.7");
    EXPECT_EQ(seen.ikeConfig.get("RedirectedFromServer")->stringValue(), "127.0.0.1");
    EXPECT_EQ(seen.sessionsInvalidated, 1);
}

TEST_F(VpnKexTunnelTest, TransportLossOfTheTunnelsInterfaceDisconnectsAndItsReturnReconnects) {
    ASSERT_TRUE(host.init());
    host.connect(connectOptions(protocol));
    ASSERT_TRUE(host.waitForStatus(netext::kVPNTunnelStatusConnected));
    // Another interface that is there going away changes nothing.
    if (struct if_nameindex *names = if_nameindex()) {
        std::string other;
        // The array from if_nameindex ends with an entry of index 0. The loop also stops at the
        // first name other than lo.
        for (struct if_nameindex *i = names; i->if_index && other.empty(); ++i)
            if (std::string(i->if_name) != "lo") other = i->if_name;
        // The name was copied into a string above, so the list can go before the event is sent.
        if_freenameindex(names);
        // A machine with nothing but loopback has no other interface to lose, and this part is
        // passed over.
        if (!other.empty()) {
            Value name = other;
            Plugin_VPNTunnelEnvironmentEvent(host.ref(), host.data(), netext::kVPNTunnelEventTransportUnavailable, &name);
            drain();
            EXPECT_EQ(count(netext::kVPNTunnelStatusDisconnected), 0);
        }
    }
    Value lo = "lo";
    Plugin_VPNTunnelEnvironmentEvent(host.ref(), host.data(), netext::kVPNTunnelEventTransportUnavailable, &lo);
    ASSERT_TRUE(host.waitForStatus(netext::kVPNTunnelStatusDisconnected));
    // Losing the transport also has the host clear the pushed configuration, once.
    EXPECT_EQ(host.locked([&] { return host.clears; }), 1);
    // No interface is named and the host does not call connect: the tunnel comes back by itself
    // with the options it had, which shows as a second push and a second session.
    Plugin_VPNTunnelEnvironmentEvent(host.ref(), host.data(), netext::kVPNTunnelEventTransportAvailable, nullptr);
    ASSERT_TRUE(host.waitFor([&] { return host.pushed.size() == 2; }));
    drain();
    EXPECT_EQ(IKEGateway::shared().seen().sessionsCreated, 2);
    EXPECT_EQ(host.locked([&] { return host.statuses.back().status; }), netext::kVPNTunnelStatusConnected);
}

TEST_F(VpnKexTunnelTest, RedirectWhileDisabledEndsWith104) {
    // The same notification that is followed in the tests above now ends the tunnel, with 104 and
    // not the 107 of too many redirects.
    protocol.disableRedirect = true;
    ASSERT_TRUE(host.init());
    host.connect(connectOptions(protocol));
    ASSERT_TRUE(host.waitForStatus(netext::kVPNTunnelStatusConnected));
    drain();
    Value target = Value::dictionary();
    target.set("RedirectedToServer", "127.0.0.2");
    ASSERT_TRUE(IKEGateway::shared().notify(JXIKENotificationCode(netext::kIKENotifyRedirected), target));
    ASSERT_TRUE(host.waitForStatus(netext::kVPNTunnelStatusDisconnected, 104));
}

TEST_F(VpnKexTunnelTest, HostNamesResolveThroughTheQuery) {
    protocol.serverAddress = "vpn.corvel.test";
    platform::dnssd::setScriptedAnswer("vpn.corvel.test", 4, answer({"127.0.0.1"}));
    platform::dnssd::setScriptedAnswer("vpn.corvel.test", 6, answer({}, platform::dnssd::kDNSServiceErr_NoSuchRecord));
    ASSERT_TRUE(host.init());
    host.connect(connectOptions(protocol));
    ASSERT_TRUE(host.waitForStatus(netext::kVPNTunnelStatusConnected));
    // The name is resolved before the engine is set up, so the configuration holds an address.
    EXPECT_EQ(IKEGateway::shared().seen().ikeConfig.get("RemoteAddress")->stringValue(), "127.0.0.1");
}

TEST_F(VpnKexTunnelTest, FailedQueriesRetryThreeTimesThen103) {
    // Installed before the connect, so that the retry timers are made on this clock and two
    // seconds pass at the call to advance.
    auto clock = platform::dispatch::TestClock::install();
    ASSERT_NO_FATAL_FAILURE(connectToAnUnresolvedName());
    for (int retry = 0; retry < 3; ++retry) {
        ASSERT_TRUE(host.waitFor([&] { return loggedLines("Retry DNS Query") == retry + 1; })) << retry;
        // The retry line may be logged before its timer is set. Draining lets that block finish;
        // otherwise the clock could move first and the timer would start late.
        drain();
        EXPECT_EQ(count(netext::kVPNTunnelStatusDisconnected), 0);
        clock->advance(std::chrono::seconds(2));
    }
    // The first query and three retries make four failures; the fourth ends the tunnel with 103.
    ASSERT_TRUE(host.waitForStatus(netext::kVPNTunnelStatusDisconnected, 103));
    // The clock is a local and is gone before TearDown, so the tunnel is ended here while its
    // clock still exists.
    host.dispose();
}

// A disconnect while a failed query waits to be retried ends the
// resolution: the retry due later neither asks again nor connects.
TEST_F(VpnKexTunnelTest, ADisconnectDuringARetryWaitEndsTheResolution) {
    auto clock = platform::dispatch::TestClock::install();
    ASSERT_NO_FATAL_FAILURE(connectToAnUnresolvedName());
    ASSERT_TRUE(host.waitFor([&] { return loggedLines("Retry DNS Query") == 1; }));
    drain();
    // The name would resolve now.
    platform::dnssd::setScriptedAnswer("gone.corvel.test", 4, answer({"127.0.0.1"}));
    // Comes while the tunnel waits between two queries and has no session to end, yet must still
    // report Disconnected.
    Plugin_VPNTunnelDisconnect(host.ref(), host.data());
    ASSERT_TRUE(host.waitForStatus(netext::kVPNTunnelStatusDisconnected));
    // Goes past the moment at which the retry was due.
    clock->advance(std::chrono::seconds(2));
    drain();
    drain();
    // The one line belongs to the first query; a retry would have logged a second.
    EXPECT_EQ(host.locked([&] { return loggedLines("Resolving domain name"); }), 1);
    EXPECT_EQ(count(netext::kVPNTunnelStatusConnecting), 0);
    EXPECT_EQ(IKEGateway::shared().seen().sessionsCreated, 0);
}

TEST_F(VpnKexTunnelTest, RekeyTimersFollowConnectedAndStopAtDispose) {
    auto clock = platform::dispatch::TestClock::install();
    // Turns on the timers that start a rekey from this side.
    protocol.wakeForRekey = true;
    ASSERT_TRUE(host.init());
    host.connect(connectOptions(protocol));
    ASSERT_TRUE(host.waitForStatus(netext::kVPNTunnelStatusConnected));
    drain();
    // 64800 seconds are 18 hours, the wait both timers get from the protocol's default lifetimes.
    EXPECT_TRUE(host.sawLog("Setting IKE timer for 64800 seconds"));
    EXPECT_TRUE(host.sawLog("Setting child timer for 64800 seconds"));
    // A second Connected replaces the timer: one firing, not two.
    ASSERT_TRUE(IKEGateway::shared().notify(JXIKENotificationCode(netext::kIKENotifyStatus, netext::kIKEStateConnected)));
    drain();
    // Had the timer of the first Connected been kept, it would fire here too, and the IKE count
    // would be 2.
    clock->advance(std::chrono::seconds(64800));
    // The first drain runs the timer's handler, the second what that handler has queued.
    drain();
    drain();
    auto seen = IKEGateway::shared().seen();
    EXPECT_EQ(seen.ikeRekeys, 1);
    EXPECT_EQ(seen.childRekeys, 1);
    // Re-armed: it fires again another 64800 s on.
    clock->advance(std::chrono::seconds(64800));
    drain();
    drain();
    EXPECT_EQ(IKEGateway::shared().seen().ikeRekeys, 2);
    host.dispose();
    // Three more periods: a timer still armed after the dispose would raise the count beyond 2.
    clock->advance(std::chrono::seconds(3 * 64800));
    drain();
    EXPECT_EQ(IKEGateway::shared().seen().ikeRekeys, 2);
}

// A lifetime below zero from the configuration is a timer due at once, and
// is logged as the 0 seconds it waits.
TEST_F(VpnKexTunnelTest, ARekeyTimerOfANegativeLifetimeIsLoggedAsNoWait) {
    auto clock = platform::dispatch::TestClock::install();
    protocol.wakeForRekey = true;
    // Changes the IKE session's lifetime alone. The child has its own, so its timer still waits
    // 64800 seconds.
    protocol.IKESecurityAssociationParameters->lifetimeMinutes = -1;
    ASSERT_TRUE(host.init());
    host.connect(connectOptions(protocol));
    ASSERT_TRUE(host.waitForStatus(netext::kVPNTunnelStatusConnected));
    drain();
    EXPECT_TRUE(host.sawLog("Setting IKE timer for 0 seconds"));
    EXPECT_TRUE(host.sawLog("Setting child timer for 64800 seconds"));
    host.dispose();
}

TEST_F(VpnKexTunnelTest, LateNotificationsAfterDisposeReachNothing) {
    // Shares the queue and the gateway with the first tunnel, to show that ending one leaves the
    // other working.
    TunnelHost other;
    ASSERT_TRUE(host.init());
    ASSERT_TRUE(other.init());
    // Holds the tunnel at Connecting, so a Connected in its records could come from the late
    // callback alone.
    configure([](auto &s) { s.autoConnect = false; });
    host.connect(connectOptions(protocol));
    ASSERT_TRUE(host.waitForStatus(netext::kVPNTunnelStatusConnecting));
    drain();
    auto session = IKEGateway::shared().currentSession();
    ASSERT_TRUE(session);
    // Queued behind the dispose, as the engine delivers: the record is gone when it runs.
    void *record = host.data();
    // Both blocks go to the plug-in's queue, which runs them in order. Capturing by reference
    // works here because the drain below waits for the block before the test goes on.
    ikev2_plugin_queue()->async([&] { host.dispose(); });
    ikev2_plugin_queue()->async([session, record] {
        // The record is now the address of a tunnel that no longer exists. A callback therefore
        // has to look the pointer up among the live tunnels before it reads through it.
        ikev2_callback(session, 0, JXIKENotificationCode(netext::kIKENotifyStatus, netext::kIKEStateConnected),
                       nullptr, record);
    });
    drain();
    EXPECT_EQ(count(netext::kVPNTunnelStatusConnected), 0);
    // The other tunnel still works.
    configure([](auto &s) { s.autoConnect = true; });
    other.connect(connectOptions(protocol));
    ASSERT_TRUE(other.waitForStatus(netext::kVPNTunnelStatusConnected));
    // The fixture disposes just its own host, so this one is ended here, before TearDown resets
    // the gateway.
    other.dispose();
}

TEST_F(VpnKexTunnelTest, EnvironmentEvents) {
    protocol.deadPeerDetectionRate = 2;
    configure([](auto &s) { s.ikeAttributes.push(attribute("NATNotice", "UseNATTraversal", true)); });
    ASSERT_TRUE(host.init());
    host.connect(connectOptions(protocol));
    ASSERT_TRUE(host.waitForStatus(netext::kVPNTunnelStatusConnected));
    // Taken before the events, so the comparison below shows that none of the four led to a status
    // report.
    const size_t before = host.locked([&] { return host.statuses.size(); });
    Plugin_VPNTunnelEnvironmentEvent(host.ref(), host.data(), netext::kVPNTunnelEventSleep, nullptr);
    Plugin_VPNTunnelEnvironmentEvent(host.ref(), host.data(), netext::kVPNTunnelEventSleepCanceled, nullptr);
    Plugin_VPNTunnelEnvironmentEvent(host.ref(), host.data(), netext::kVPNTunnelEventNetworkDetection, nullptr);
    Plugin_VPNTunnelEnvironmentEvent(host.ref(), host.data(), netext::kVPNTunnelEventWakeUp, nullptr);
    drain();
    drain();
    EXPECT_EQ(host.locked([&] { return host.statuses.size(); }), before);
    // Of the four events one is answered to the host, with the result 1.
    EXPECT_EQ(host.locked([&] { return host.eventResults; }), std::vector<int>{1});
    const auto probes = IKEGateway::shared().seen().deadPeerProbes;
    // One dead peer probe for all four events, sent with a single retry after 5000 ms.
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0].retries, 1u);
    EXPECT_EQ(probes[0].retryIntervalMilliseconds, 5000u);
    // The probe's outcome arrives after the event itself was handled, so the log line is waited
    // for. The predicate runs under the host's lock and reads the lines directly.
    ASSERT_TRUE(host.waitFor([&] {
        for (const auto &l : host.logs)
            if (l.find("WakeUP: DPD succeeded") != std::string::npos) return true;
        return false;
    }));
}

TEST_F(VpnKexTunnelTest, MobileSessionsRideOutLossAndGiveUpAfterFourMobikeFailures) {
    configure([](auto &s) {
        s.mobile = true;
        // One outcome for each attempt, all failures, so that the series runs to its end.
        s.mobikeOutcomes = {false, false, false, false};
    });
    auto clock = platform::dispatch::TestClock::install();
    ASSERT_TRUE(host.init());
    host.connect(connectOptions(protocol));
    ASSERT_TRUE(host.waitForStatus(netext::kVPNTunnelStatusConnected));
    drain();
    // Loss without a path change: the tunnel stays.
    Value name = "lo";
    // The event that takes down an ordinary tunnel over lo; a mobile one just logs it and stays
    // up.
    Plugin_VPNTunnelEnvironmentEvent(host.ref(), host.data(), netext::kVPNTunnelEventTransportUnavailable, &name);
    drain();
    EXPECT_EQ(count(netext::kVPNTunnelStatusDisconnected), 0);
    EXPECT_TRUE(host.sawLog("lo is unavailable"));

    // Waking up is what starts the series of MOBIKE attempts.
    Plugin_VPNTunnelEnvironmentEvent(host.ref(), host.data(), netext::kVPNTunnelEventWakeUp, nullptr);
    // Reads the log without taking the lock, so it is called from wait predicates, which hold it.
    auto logged = [&](const char *text) {
        int n = 0;
        for (const auto &line : host.logs) n += line.find(text) != std::string::npos;
        return n;
    };
    // Attempts wait 0, 1, 2 and 3 s. The first is due at once, so it may
    // already have failed and the second be announced when this looks.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const std::string trying = "trying MOBIKE[" + std::to_string(attempt) + "]";
        ASSERT_TRUE(host.waitFor([&] { return logged(trying.c_str()) == 1; })) << attempt;
        drain();
        // Attempt n waits n seconds; the extra millisecond carries the clock past the due time, as
        // with 2001 ms for attempt 2.
        clock->advance(std::chrono::seconds(attempt) + std::chrono::milliseconds(1));
        ASSERT_TRUE(host.waitFor([&] { return logged("Failed to receive MOBIKE response over") == attempt + 1; }))
            << attempt;
    }
    // The fourth failure ends the tunnel; there is no fifth attempt.
    ASSERT_TRUE(host.waitForStatus(netext::kVPNTunnelStatusDisconnected));
    const auto exchanges = IKEGateway::shared().seen().mobikeExchanges;
    ASSERT_EQ(exchanges.size(), 4u);
    EXPECT_EQ(exchanges[0].interfaceName, "lo");
    EXPECT_EQ(exchanges[0].serverAddress, "127.0.0.1");
    // The tunnel reports Reasserting anew for each of the four attempts.
    EXPECT_EQ(count(netext::kVPNTunnelStatusReasserting), 4);
    host.dispose();
}

TEST_F(VpnKexTunnelTest, OnDemandStopsTheMobikeSeriesAfterOneFailure) {
    configure([](auto &s) {
        s.mobile = true;
        // One failure is enough: with on demand enabled the tunnel gives up after it instead of
        // going on to a fourth.
        s.mobikeOutcomes = {false};
    });
    ASSERT_TRUE(host.init());
    Value options = connectOptions(protocol);
    // Sits beside the encoded protocol in the IKEv2 dictionary, so it is added to the finished
    // options. No test clock is needed, as the first attempt is due at once.
    options.get("IKEv2")->set("OnDemandEnabled", true);
    host.connect(options);
    ASSERT_TRUE(host.waitForStatus(netext::kVPNTunnelStatusConnected));
    Plugin_VPNTunnelEnvironmentEvent(host.ref(), host.data(), netext::kVPNTunnelEventWakeUp, nullptr);
    ASSERT_TRUE(host.waitForStatus(netext::kVPNTunnelStatusDisconnected));
    EXPECT_EQ(IKEGateway::shared().seen().mobikeExchanges.size(), 1u);
}

// A cellular interface with IPv6 only, whose path synthesizes addresses.
platform::urlload::SimulatedNetwork ipv6OnlyCellular() {
    namespace urlload = platform::urlload;
    urlload::SimulatedNetwork network;
    network.interfaces.push_back({7, "pdp_ip0", urlload::kNetworkLinkCellular, 1400});
    network.defaultPath.status = urlload::kNetworkPathSatisfied;
    // Must be the index given to pdp_ip0 above; the path refers to its interface by number.
    network.defaultPath.scopedInterface = 7;
    network.defaultPath.ipv6 = true;
    network.defaultPath.dns = true;
    network.defaultPath.synthesisEligible = true;
    // The well-known NAT64 prefix: an IPv4 address placed in its last 32 bits becomes an IPv6
    // address that the network translates.
    network.defaultPath.nat64Prefixes = {"64:ff9b::/96"};
    return network;
}

TEST_F(VpnKexTunnelTest, AnIPv4ServerOverAnIPv6OnlyPathIsReachedThroughASynthesizedAddress) {
    // In place before the connect, so the tunnel finds this path when it looks up how to reach the
    // server.
    platform::urlload::setSimulatedNetwork(ipv6OnlyCellular());
    configure([](auto &s) { s.mobile = true; });
    protocol.serverAddress = "192.0.2.1";
    ASSERT_TRUE(host.init());
    host.connect(connectOptions(protocol));
    ASSERT_TRUE(host.waitForStatus(netext::kVPNTunnelStatusConnected));
    drain();
    EXPECT_TRUE(host.sawLog("swapping out endpoint path for default path"));
    Plugin_VPNTunnelEnvironmentEvent(host.ref(), host.data(), netext::kVPNTunnelEventWakeUp, nullptr);
    ASSERT_TRUE(mobikeExchangeSeen());
    const auto exchange = IKEGateway::shared().seen().mobikeExchanges.front();
    EXPECT_EQ(exchange.interfaceName, "pdp_ip0");
    EXPECT_EQ(exchange.serverAddress, std::optional<std::string>("64:ff9b::c000:201"));
}

TEST_F(VpnKexTunnelTest, WithoutSynthesisMobikeHasNoViableServerAddress) {
    auto network = ipv6OnlyCellular();
    // Turned off before the record for the server is copied from this path, so neither of them can
    // synthesize.
    network.defaultPath.synthesisEligible = false;
    // The server itself is reachable over the interface; the default path
    // offers no IPv4 and nothing to synthesize with.
    platform::urlload::NetworkPathRecord server = network.defaultPath;
    server.ipv4 = true;
    // A path for this one address, which lets the connect succeed although the default path has no
    // IPv4.
    network.endpoints["192.0.2.1"] = server;
    platform::urlload::setSimulatedNetwork(network);
    configure([](auto &s) { s.mobile = true; });
    protocol.serverAddress = "192.0.2.1";
    ASSERT_TRUE(host.init());
    host.connect(connectOptions(protocol));
    ASSERT_TRUE(host.waitForStatus(netext::kVPNTunnelStatusConnected));
    drain();
    Plugin_VPNTunnelEnvironmentEvent(host.ref(), host.data(), netext::kVPNTunnelEventWakeUp, nullptr);
    ASSERT_TRUE(mobikeExchangeSeen());
    // The exchange is still attempted, but with no server address to move to.
    EXPECT_FALSE(IKEGateway::shared().seen().mobikeExchanges.front().serverAddress);
    EXPECT_TRUE(host.sawLog("Failed to get viable server address for default path 1"));
}

TEST_F(VpnKexTunnelTest, LosingTheScopedPathOnTheSameWiFiInterfaceTearsTheTunnelDown) {
    namespace urlload = platform::urlload;
    urlload::SimulatedNetwork network;
    network.interfaces.push_back({5, "en0", urlload::kNetworkLinkWiFi, 1500});
    network.defaultPath.status = urlload::kNetworkPathSatisfied;
    network.defaultPath.scopedInterface = 5;
    network.defaultPath.ipv4 = true;
    network.defaultPath.dns = true;
    urlload::setSimulatedNetwork(network);
    ASSERT_TRUE(host.init());
    host.connect(connectOptions(protocol));
    ASSERT_TRUE(host.waitForStatus(netext::kVPNTunnelStatusConnected));
    drain();
    // The watch must be in place before the network changes, or there would be nothing to notice
    // the loss.
    ASSERT_TRUE(host.sawLog("Watching scoped path ifIndex 5"));
    // Another network on the same interface: the scoped path goes for a while.
    network.defaultPath.status = urlload::kNetworkPathUnsatisfied;
    network.defaultPath.reason = "joining";
    // Editing the local copy changes nothing by itself; handing it over again is what announces
    // the new path.
    urlload::setSimulatedNetwork(network);
    ASSERT_TRUE(host.waitForStatus(netext::kVPNTunnelStatusDisconnected));
    EXPECT_TRUE(host.sawLog("Scoped path went UNSATISFIED, flap tunnel"));
    // The interface is still en0 with index 5 and only its path is lost, which the tunnel takes
    // for a move to another Wi-Fi network.
    EXPECT_TRUE(host.sawLog("WiFi SSID switched, tear down tunnel"));
}

TEST_F(VpnKexTunnelTest, NoScopedPathWatchOutlivesTheTunnel) {
    namespace urlload = platform::urlload;
    urlload::SimulatedNetwork network;
    network.interfaces.push_back({5, "en0", urlload::kNetworkLinkWiFi, 1500});
    network.defaultPath.status = urlload::kNetworkPathSatisfied;
    network.defaultPath.scopedInterface = 5;
    network.defaultPath.ipv4 = true;
    urlload::setSimulatedNetwork(network);
    ASSERT_TRUE(host.init());
    host.connect(connectOptions(protocol));
    ASSERT_TRUE(host.waitForStatus(netext::kVPNTunnelStatusConnected));
    drain();
    // Ends the tunnel while its path is still satisfied, so the change that follows comes after
    // the watch should have ended.
    host.dispose();
    network.defaultPath.status = urlload::kNetworkPathUnsatisfied;
    urlload::setSimulatedNetwork(network);
    drain();
    // The host object outlives the tunnel it disposed, so its log can still be searched for a late
    // report.
    EXPECT_FALSE(host.sawLog("Scoped path changed"));
}

}  // namespace
}  // namespace network
