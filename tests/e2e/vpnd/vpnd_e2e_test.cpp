// corvel-vpnd as a process with VpnKexPlugin loaded from the root's plug-in
// folder: this test speaks to its control service as a peer does, adds a
// tunnel to a host name the daemon resolves, scripts the simulated gateway
// and reads back what the plug-in told the host.

#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>

#include "platform/alert/alert.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/peer_set.h"
#include "platform/ipc/service_address.h"
#include "platform/netext/ike.h"
#include "platform/netext/vpn_tunnel.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using platform::Value;
using corvel::testing::ChildProcess;
using corvel::testing::waitUntil;
namespace netext = platform::netext;

// The two service names connected to are kControl and kNetwork. kControl and kNetworkControl also
// serve as entitlement keys in the policy SetUp writes, and kNetworkStore is just polled for
// readiness.
constexpr const char *kControl = "com.ovrin.corvel-vpnd.control";
constexpr const char *kNetwork = "com.ovrin.corvel-networkd";
constexpr const char *kNetworkControl = "com.ovrin.corvel-networkd.control";
constexpr const char *kNetworkStore = "com.ovrin.corvel-networkd.store";

Value attribute(const char *name, const char *key, Value value) {
    Value a = Value::dictionary();
    a.set("Name", name);
    a.set(key, std::move(value));
    return a;
}

class VpndE2E : public ::testing::Test {
  protected:
    // Brings the processes up in order of dependence: policy, network daemon, published network,
    // alert daemon, plug-in bundle, and vpnd last. An ASSERT that fails here makes gtest skip the
    // test body but still run TearDown.
    void SetUp() override {
        // The policy is keyed by executable path, so both paths are resolved through links first;
        // /proc/self/exe is itself a link. canonical throws if the file does not exist.
        const std::string self = std::filesystem::canonical("/proc/self/exe").string();
        const std::string vpnd = std::filesystem::canonical(VPND_PATH).string();
        // This test controls the host and the network and answers alerts as
        // the user; the host posts them.
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{self,
                     {{kControl, Value(true)},
                      {platform::alert::kRespondEntitlement, Value(true)},
                      {kNetworkControl, Value(true)}}},
                    {vpnd, {{kControl, Value(true)}, {platform::alert::kPostEntitlement, Value(true)}}}}));
        networkd_ = ChildProcess::start(NETWORKD_PATH);
        // Ready once both its store and its control are served.
        ASSERT_TRUE(waitUntil([] { return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath(kNetworkStore)); }));
        ASSERT_TRUE(waitUntil([] { return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath(kNetwork)); }));
        // A derived fixture's network is set before vpnd starts, so the daemon finds it in place
        // from the beginning. A null reply fails the setup just as an error reply does.
        if (const Value *network = publishedNetwork(); network) {
            Value set = Value::Dictionary{{"request", "set"}, {"paths", *network}};
            Value reply = platform::ipc::requestOnce("e2e", kNetwork, set, 20s);
            ASSERT_FALSE(reply.isNull() || reply.contains("error"));
        }
        alertd_ = ChildProcess::start(ALERTD_PATH);
        ASSERT_TRUE(waitUntil([] {
            return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath(platform::alert::kServiceName));
        }));
        // The bundle is copied before vpnd is started, so it is there whenever the daemon looks.
        // The recursive option is needed because a bundle is a folder with folders of its own,
        // which a plain copy would leave out.
        const std::string folder = root_.resolve("/System/Library/VPNPlugins");
        std::filesystem::create_directories(folder);
        std::filesystem::copy(VPN_PLUGIN_BUNDLE, folder + "/VpnKexPlugin.bundle",
                              std::filesystem::copy_options::recursive);
        // logged() reads this file, so the path has to be set before the first wait on a log text.
        vpndLog_ = root_.path() + "/vpnd.log";
        vpnd_ = ChildProcess::startWithOutputIn(vpndLog_, VPND_PATH);
        ASSERT_TRUE(waitUntil(
            [] { return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath(kControl)); }));
        // Ready once it follows the network corvel-networkd publishes.
        ASSERT_TRUE(waitUntil([this] { return logged("Following the network corvel-networkd publishes"); }));
        conn_ = platform::ipc::Connection::createForService(kControl, nullptr);
        ASSERT_TRUE(conn_);
        // Events are dropped because the tests judge by replies; a connection that fails shows up
        // as an error event in the reply that ask() checks.
        conn_->setEventHandler([](const Value &) {});
        conn_->activate();
    }
    void TearDown() override {
        // The connection is null when SetUp stopped before creating it.
        if (conn_) conn_->cancel();
    }
    // What corvel-networkd publishes before the host starts; none: nothing.
    virtual const Value *publishedNetwork() const { return nullptr; }
    // Searches the whole log from its start on each call, so a text logged once keeps matching. It
    // tells neither how often nor in what order texts were written.
    bool logged(const std::string &text) const {
        return corvel::testing::readFile(vpndLog_).find(text) != std::string::npos;
    }

    // Sends a request that is meant to succeed. Failures are recorded with EXPECT, since ASSERT
    // cannot be used in a function that returns a value, and the reply is returned either way.
    // Tests that want an error reply call sendWithReplySync themselves.
    Value ask(Value message) {
        Value reply = conn_->sendWithReplySync(message, 20s);
        EXPECT_FALSE(platform::ipc::isErrorEvent(reply));
        EXPECT_FALSE(reply.contains("error")) << reply.description();
        return reply;
    }
    // Starts a message for the fixture's one tunnel, "office"; callers add the fields their
    // request needs or overwrite the name.
    Value request(const char *name) {
        Value m = Value::dictionary();
        m.set("request", name);
        m.set("name", "office");
        return m;
    }
    void add(Value protocol) {
        Value m = request("add");
        m.set("protocol", std::move(protocol));
        ask(m);
    }
    // A tunnel to the loopback server that asks for alice's password.
    static Value extendedAuthentication() {
        Value protocol = Value::dictionary();
        protocol.set("ServerAddress", "127.0.0.1");
        protocol.set("Username", "alice");
        protocol.set("UseExtendedAuthentication", true);
        return protocol;
    }
    // The statuses so far, as (status, code).
    std::vector<std::pair<int64_t, int64_t>> statuses() {
        // Entries keep the order of the daemon's list, so back() is the latest status. An entry
        // without a code counts as code 0, and a reply without a list gives an empty vector.
        std::vector<std::pair<int64_t, int64_t>> out;
        Value reply = ask(request("status"));
        if (const Value *list = reply.get("statuses"); list && list->asArray())
            for (const Value &s : *list->asArray())
                out.emplace_back(s.get("status")->intValue(), s.get("code") ? s.get("code")->intValue() : 0);
        return out;
    }
    // Looks through the whole history and not just its end, so a status reached earlier satisfies
    // the wait at once. The code must match too: with the default, a disconnect carrying a nonzero
    // code does not count.
    bool waitForStatus(int64_t status, int64_t code = 0) {
        return waitUntil([&] {
            for (const auto &[s, c] : statuses())
                if (s == status && c == code) return true;
            return false;
        });
    }

    // Members are destroyed in reverse order: the connection goes first, then the process handles,
    // and the temporary root after all of them.
    corvel::testing::TempRoot root_;
    ChildProcess networkd_;
    ChildProcess alertd_;
    std::string vpndLog_;
    ChildProcess vpnd_;
    std::shared_ptr<platform::ipc::Connection> conn_;
};

TEST_F(VpndE2E, ConnectsToAResolvedServerAndPushesTheConfiguration) {
    // Both lookups are scripted before the connect. The name has an IPv4 address and, for IPv6, an
    // error in place of addresses, so the tunnel has to come up on the IPv4 answer alone.
    Value dns = request("dns");
    dns.set("hostname", "vpn.corvel.test");
    dns.set("family", 4);
    Value addresses = Value::array();
    addresses.push("127.0.0.1");
    dns.set("addresses", addresses);
    ask(dns);
    dns.set("family", 6);
    dns.remove("addresses");
    dns.set("error", -65554);
    ask(dns);

    Value settings = Value::dictionary();
    Value attributes = Value::array();
    attributes.push(attribute("AssignedIPv4Address", "Address", "10.8.0.2"));
    attributes.push(attribute("AssignedIPv4DNS", "Address", "10.8.0.1"));
    settings.set("ikeAttributes", attributes);
    Value child = Value::dictionary();
    Value remote = Value::array();
    Value selector = Value::dictionary();
    selector.set("TSStartAddress", "10.1.0.0");
    selector.set("TSEndAddress", "10.1.255.255");
    selector.set("TSType", "IPv4");
    remote.push(selector);
    child.set("TrafficSelectorsRemote", remote);
    settings.set("childConfiguration", child);
    Value gateway = request("gateway");
    gateway.set("settings", settings);
    ask(gateway);

    Value protocol = Value::dictionary();
    protocol.set("ServerAddress", "vpn.corvel.test");
    protocol.set("RemoteIdentifier", "vpn.corvel.test");
    add(protocol);
    ask(request("connect"));
    ASSERT_TRUE(waitForStatus(netext::kVPNTunnelStatusConnected));

    const Value seen = ask(request("seen"));
    // The gateway is given the resolved address, not the host name the tunnel was configured with.
    EXPECT_EQ(seen.get("ikeConfig")->get("RemoteAddress")->stringValue(), "127.0.0.1");
    EXPECT_EQ(seen.get("childConfig")->get("Mode")->stringValue(), "Tunnel");
    const Value state = ask(request("status"));
    const Value *entities = state.get("entities");
    ASSERT_TRUE(entities);
    ASSERT_EQ(entities->size(), 1u);
    const Value *route = entities->at(0)->get("IPv4")->get("IncludedRoutes")->at(0);
    EXPECT_EQ(route->get("DestinationAddress")->stringValue(), "10.1.0.0");
    EXPECT_EQ(route->get("SubnetMask")->stringValue(), "255.255.0.0");
    EXPECT_EQ(entities->at(0)->get("DNS")->get("ServerAddresses")->at(0)->stringValue(), "10.8.0.1");
    const auto list = statuses();
    // waitForStatus proved that the tunnel was connected at some point; this checks that no later
    // status followed.
    EXPECT_EQ(list.back().first, netext::kVPNTunnelStatusConnected);
    // Each host service reached the tunnel's agent as its message.
    std::vector<std::string> messages;
    for (const Value &m : *state.get("messages")->asArray()) messages.push_back(m.stringValue());
    // Checks presence alone: the order of the messages and how often each came are left open.
    for (const char *expected : {"sendVirtualInterfaceRequestWithType:maxPendingPackets:completionHandler:",
                                 "sendSetConfigurationEntities:", "sendStatus:withDisconnectError:"})
        EXPECT_NE(std::find(messages.begin(), messages.end(), expected), messages.end()) << expected;

    // Event 1 is answered 1.
    Value event = request("event");
    event.set("type", 1);
    ask(event);
    // The plug-in's answer is read from the status and not from the reply to the event, hence the
    // polling. A second answer would fail the size check.
    ASSERT_TRUE(waitUntil([&] {
        const Value reply = ask(request("status"));
        const Value *answers = reply.get("eventAnswers");
        return answers && answers->size() == 1 && answers->at(0)->intValue() == 1;
    }));
    ask(request("disconnect"));
    // Looks at the last entry, so the tunnel must have ended up disconnected. The list cannot be
    // empty here, as it already holds the connected status.
    ASSERT_TRUE(waitUntil([&] { return statuses().back().first == netext::kVPNTunnelStatusDisconnected; }));
}

TEST_F(VpndE2E, ExtendedAuthenticationAsksTheHostAndACancelDisconnects) {
    add(extendedAuthentication());
    ask(request("connect"));
    ASSERT_TRUE(waitUntil([&] {
        const Value reply = ask(request("status"));
        return reply.get("authRequests") && reply.get("authRequests")->size() == 1;
    }));
    Value cancel = request("answer");
    // Status 1 with an empty answer is the user's cancel; further down, status 0 with a Password
    // is the credential itself.
    cancel.set("status", 1);
    cancel.set("answer", Value::dictionary());
    ask(cancel);
    // Matches a disconnect with code 0 or none, so a cancel reported as an error would not pass.
    ASSERT_TRUE(waitForStatus(netext::kVPNTunnelStatusDisconnected));

    ask(request("connect"));
    ASSERT_TRUE(waitUntil([&] {
        const Value reply = ask(request("status"));
        // The list of requests keeps growing over connects, so the second attempt is recognised by
        // a count of 2; waiting for 1 would be satisfied by the cancelled one.
        return reply.get("authRequests") && reply.get("authRequests")->size() == 2;
    }));
    Value answer = request("answer");
    answer.set("status", 0);
    Value password = Value::dictionary();
    password.set("Password", "s3cret");
    answer.set("answer", password);
    ask(answer);
    ASSERT_TRUE(waitForStatus(netext::kVPNTunnelStatusConnected));
    EXPECT_EQ(ask(request("seen")).get("ikeConfig")->get("Username")->stringValue(), "alice");
}

// Only a credential request the plug-in made is answered: an answer before
// it, or a second one, would start the tunnel out of turn.
TEST_F(VpndE2E, AnAnswerToNoCredentialRequestIsRefused) {
    add(extendedAuthentication());
    Value answer = request("answer");
    answer.set("status", 0);
    answer.set("answer", Value::Dictionary{{"Password", Value("s3cret")}});
    // Bypasses ask(), which would record the expected error as a failure.
    auto refused = [&] {
        const Value reply = conn_->sendWithReplySync(answer, 20s);
        return reply.get("error") && reply.get("error")->stringValue() == "no credential request to answer";
    };
    EXPECT_TRUE(refused());

    ask(request("connect"));
    ASSERT_TRUE(waitUntil([&] {
        const Value reply = ask(request("status"));
        return reply.get("authRequests") && reply.get("authRequests")->size() == 1;
    }));
    // The same message that was refused before is accepted now that a request is pending, and it
    // uses that request up: the next try is refused although the tunnel is connected.
    ask(answer);
    ASSERT_TRUE(waitForStatus(netext::kVPNTunnelStatusConnected));
    EXPECT_TRUE(refused());
}

TEST_F(VpndE2E, ExtendedAuthenticationPromptsThroughTheAlertService) {
    Value protocol = extendedAuthentication();
    protocol.set("Prompt", true);
    add(protocol);
    // Waits for an alert with a text field. Passing the first prompt's identifier keeps the second
    // connect from picking up the one already answered. On a timeout the result is empty, which
    // the callers assert against.
    auto prompt = [&](const std::string &seenBefore) {
        std::optional<platform::alert::ShownAlert> found;
        EXPECT_TRUE(waitUntil([&] {
            for (auto &a : platform::alert::shownAlerts())
                if (a.identifier != seenBefore && !a.content.textFieldTitles.empty()) found = a;
            return found.has_value();
        }));
        return found;
    };
    ask(request("connect"));
    auto first = prompt("");
    ASSERT_TRUE(first);
    // The texts of the plug-in's strings table.
    EXPECT_EQ(first->content.header, "VPN Connection");
    EXPECT_EQ(first->content.message, "Enter your user authentication");
    EXPECT_EQ(first->content.textFieldTitles, std::vector<std::string>{"Password"});
    // The control cannot answer it, and says where it waits.
    Value answer = request("answer");
    answer.set("status", 0);
    answer.set("answer", Value::Dictionary{{"Password", "typed"}});
    const Value refused = conn_->sendWithReplySync(answer, 20s);
    EXPECT_EQ(refused.get("error") ? refused.get("error")->stringValue() : "",
              "the tunnel asks through the alert service (corvel-alertd respond)");
    ASSERT_TRUE(platform::alert::respond(first->identifier, platform::alert::kResponseAlternate));
    ASSERT_TRUE(waitForStatus(netext::kVPNTunnelStatusDisconnected));

    ask(request("connect"));
    auto second = prompt(first->identifier);
    ASSERT_TRUE(second);
    // The values fill the text fields in order; this prompt has one, the password.
    ASSERT_TRUE(platform::alert::respondWithValues(second->identifier, platform::alert::kResponseDefault, {"s3cret"}));
    ASSERT_TRUE(waitForStatus(netext::kVPNTunnelStatusConnected));
    EXPECT_EQ(ask(request("seen")).get("ikeConfig")->get("Password")->stringValue(), "s3cret");
}

// A tunnel disconnected while its password prompt is on screen takes the
// prompt down with it: answering it later must not bring the tunnel up.
TEST_F(VpndE2E, DisconnectingWhileThePromptIsShownWithdrawsIt) {
    Value protocol = extendedAuthentication();
    protocol.set("Prompt", true);
    add(protocol);
    ask(request("connect"));
    std::optional<platform::alert::ShownAlert> prompt;
    ASSERT_TRUE(waitUntil([&] {
        for (auto &a : platform::alert::shownAlerts())
            if (!a.content.textFieldTitles.empty()) prompt = a;
        return prompt.has_value();
    }));
    ask(request("disconnect"));
    ASSERT_TRUE(waitForStatus(netext::kVPNTunnelStatusDisconnected));
    // Polled because the prompt may go away a little after the status changes.
    EXPECT_TRUE(waitUntil([&] {
        for (auto &a : platform::alert::shownAlerts())
            if (a.identifier == prompt->identifier) return false;
        return true;
    }));
    // Responding to an alert that is no longer shown must return false. The history is read after
    // this late answer, so a tunnel it had started could show there.
    EXPECT_FALSE(platform::alert::respondWithValues(prompt->identifier, platform::alert::kResponseDefault, {"late"}));
    const auto seen = statuses();
    EXPECT_TRUE(std::none_of(seen.begin(), seen.end(), [](const auto &s) {
        return s.first == netext::kVPNTunnelStatusConnecting || s.first == netext::kVPNTunnelStatusConnected;
    }));
}

TEST_F(VpndE2E, AnswersBadRequestsWithErrors) {
    Value m = request("connect");
    m.set("name", "nowhere");
    Value reply = conn_->sendWithReplySync(m, 20s);
    EXPECT_EQ(reply.get("error")->stringValue(), "no such tunnel");
    Value bad = request("add");
    // A text stands where add() sends a dictionary.
    bad.set("protocol", "text");
    reply = conn_->sendWithReplySync(bad, 20s);
    EXPECT_TRUE(reply.contains("error"));
    Value network = request("network");
    network.set("network", Value::Dictionary{{"Interfaces", "en0"}});
    reply = conn_->sendWithReplySync(network, 20s);
    EXPECT_EQ(reply.get("error")->stringValue(), "not a network");
    // A network without an interface list is accepted, in contrast to one whose list has the wrong
    // type.
    network.set("network", Value::Dictionary{{"DefaultPath", Value::Dictionary{{"Status", 1}, {"IPv6", true}}}});
    reply = conn_->sendWithReplySync(network, 20s);
    EXPECT_FALSE(reply.contains("error"));
    // A scripted answer's delay is kept only when its timer can hold it.
    Value dns = request("dns");
    dns.set("hostname", "slow.corvel.test");
    dns.set("family", 4);
    dns.set("delay", INT64_MAX);
    reply = conn_->sendWithReplySync(dns, 20s);
    EXPECT_EQ(reply.get("error") ? reply.get("error")->stringValue() : "", "a delay longer than a timer holds");
    // This is INT64_MAX / 1,000,000 rounded down, the largest count that can be multiplied by a
    // million within int64_t, as when milliseconds become nanoseconds. One more would overflow.
    dns.set("delay", int64_t{9'223'372'036'854});
    reply = conn_->sendWithReplySync(dns, 20s);
    EXPECT_FALSE(reply.contains("error")) << reply.description();
}

// The device on a cellular network with IPv6 only, where NAT64 synthesizes
// addresses for IPv4 servers.
class VpndOverIPv6OnlyCellular : public VpndE2E {
  protected:
    const Value *publishedNetwork() const override {
        // Static so that the returned pointer stays valid after the call. The path's Interface 9
        // refers to the entry with Index 9, and the path has no IPv4 entry.
        static const Value network = Value::Dictionary{
            {"Interfaces",
             Value::Array{Value::Dictionary{{"Index", 9}, {"Name", "pdp_ip0"}, {"Type", "Cellular"}, {"MTU", 1400}}}},
            {"DefaultPath", Value::Dictionary{{"Status", 1},
                                              {"Interface", 9},
                                              {"IPv6", true},
                                              {"DNS", true},
                                              {"SynthesisEligible", true},
                                              {"NAT64Prefixes", Value::Array{Value("64:ff9b::/96")}}}}};
        return &network;
    }
};

TEST_F(VpndOverIPv6OnlyCellular, AnIPv4ServerIsReachedOverTheSynthesizingPath) {
    Value protocol = Value::dictionary();
    protocol.set("ServerAddress", "192.0.2.1");
    protocol.set("RemoteIdentifier", "vpn.example.com");
    add(protocol);
    ask(request("connect"));
    ASSERT_TRUE(waitForStatus(netext::kVPNTunnelStatusConnected));
    EXPECT_TRUE(waitUntil([this] { return logged("swapping out endpoint path for default path"); }));
    // Checked once without waiting, so this line must already be logged when the swap is. Its
    // fields mirror the published path: status 1, interface 9, IPv6 and DNS present, IPv4 absent.
    EXPECT_TRUE(logged("new path [changed] status satisfied[1] if_index 9 noIPv4 hasIPv6 hasDNS"));
}

}  // namespace
