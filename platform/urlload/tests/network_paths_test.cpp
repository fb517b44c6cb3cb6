/*
 * Checks how paths to the network are evaluated, first from the kernel's own interfaces and
 * routes, then from a simulated network that takes their place. A simulation is built as a Value,
 * parsed by simulatedNetworkFromValue, which refuses malformed input, and put in force by
 * setSimulatedNetwork. From then on interface lookups, path evaluations and watches answer from
 * it, until clearSimulatedNetwork. The watch tests change the simulation and drain the watch's
 * serial queue before they look at what was heard.
 */
#include "platform/urlload/network_paths.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace platform::urlload {
namespace {

class NetworkPathsTest : public ::testing::Test {
  protected:
    // The simulation is shared by the whole process, so one left behind would also answer for the
    // tests that follow.
    void TearDown() override { clearSimulatedNetwork(); }
};

// A well-formed network that the tests then alter. The path's Interface and the interface's Index
// are both 7 and must stay the same, and the path has no IPv4 entry, which is why IPv4 endpoints
// are unsatisfied on it.
Value cellularIPv6Only() {
    Value path = Value::dictionary();
    path.set("Status", 1);
    path.set("Interface", 7);
    path.set("IPv6", true);
    path.set("DNS", true);
    path.set("SynthesisEligible", true);
    Value prefixes = Value::array();
    prefixes.push("64:ff9b::/96");
    path.set("NAT64Prefixes", prefixes);
    Value interface = Value::dictionary();
    interface.set("Index", 7);
    interface.set("Name", "pdp_ip0");
    interface.set("Type", "Cellular");
    interface.set("MTU", 1400);
    Value interfaces = Value::array();
    interfaces.push(interface);
    Value network = Value::dictionary();
    network.set("Interfaces", interfaces);
    network.set("DefaultPath", path);
    return network;
}

TEST_F(NetworkPathsTest, TheKernelsInterfacesAndRoutes) {
    const auto loopback = networkInterfaceNamed("lo");
    ASSERT_TRUE(loopback);
    EXPECT_EQ(loopback->linkType, kNetworkLinkLoopback);
    EXPECT_GT(loopback->mtu, 0u);
    EXPECT_EQ(networkInterfaceWithIndex(loopback->index)->name, "lo");

    const NetworkPathRecord path = evaluateEndpointPath("127.0.0.1");
    EXPECT_EQ(path.status, kNetworkPathSatisfied);
    EXPECT_EQ(path.scopedInterface, loopback->index);
    EXPECT_TRUE(path.ipv4);
    // Required to leave by the loopback interface, it still can.
    EXPECT_EQ(evaluateEndpointPath("127.0.0.1", loopback->index).scopedInterface, loopback->index);
    // Endpoints are given as addresses; a host name is not looked up but makes the path invalid.
    EXPECT_EQ(evaluateEndpointPath("vpn.example.com").status, kNetworkPathInvalid);
}

TEST_F(NetworkPathsTest, ASimulatedNetwork) {
    auto network = simulatedNetworkFromValue(cellularIPv6Only());
    ASSERT_TRUE(network);
    setSimulatedNetwork(*network);
    // A simulation replaces the kernel's interfaces rather than adding to them, so lo is gone as
    // well.
    ASSERT_EQ(networkInterfaces().size(), 1u);
    EXPECT_EQ(networkInterfaceWithIndex(7)->linkType, kNetworkLinkCellular);
    EXPECT_EQ(networkInterfaceNamed("pdp_ip0")->mtu, 1400u);
    EXPECT_FALSE(networkInterfaceNamed("lo"));

    const NetworkPathRecord byDefault = evaluateDefaultPath();
    EXPECT_EQ(byDefault.status, kNetworkPathSatisfied);
    EXPECT_TRUE(byDefault.synthesisEligible);
    EXPECT_EQ(byDefault.nat64Prefixes, std::vector<std::string>{"64:ff9b::/96"});
    // Endpoints it does not list follow the default path, where their family is.
    EXPECT_EQ(evaluateEndpointPath("2001:db8::1").status, kNetworkPathSatisfied);
    EXPECT_EQ(evaluateEndpointPath("2001:db8::1", 7).scopedInterface, 7u);
    // The default path leaves by interface 7, so requiring 3 leaves no path, though the address
    // family is there.
    EXPECT_EQ(evaluateEndpointPath("2001:db8::1", 3).status, kNetworkPathUnsatisfied);
    const NetworkPathRecord v4 = evaluateEndpointPath("192.0.2.1");
    EXPECT_EQ(v4.status, kNetworkPathUnsatisfied);
    EXPECT_EQ(v4.reason, "no IPv4 route");
}

TEST_F(NetworkPathsTest, MalformedSimulationsAreRefused) {
    // Replaces a single key of a network that is otherwise accepted, so a refusal can only come
    // from that key.
    const auto with = [](const char *key, Value v) {
        Value network = cellularIPv6Only();
        network.set(key, std::move(v));
        return network;
    };
    // The values below are wrong in different ways: a negative index, a status given as text, and
    // an endpoint that is a number instead of a dictionary.
    Value badInterface = Value::dictionary();
    badInterface.set("Index", -1);
    badInterface.set("Name", "en0");
    Value interfaces = Value::array();
    interfaces.push(badInterface);
    Value badPath = Value::dictionary();
    badPath.set("Status", "up");
    Value badEndpoints = Value::dictionary();
    badEndpoints.set("192.0.2.1", Value(3));
    for (const Value &v : {Value("network"), with("Interfaces", interfaces), with("Interfaces", Value(1)),
                           with("DefaultPath", badPath), with("Endpoints", badEndpoints)})
        EXPECT_FALSE(simulatedNetworkFromValue(v));
}

TEST_F(NetworkPathsTest, WatchesHearEachChangedPathUntilCancelled) {
    setSimulatedNetwork(*simulatedNetworkFromValue(cellularIPv6Only()));
    auto queue = dispatch::Queue::createSerial("path watch test");
    std::vector<NetworkPathRecord> heard;  // on the queue
    // The path starts out unsatisfied for want of IPv4. That first state is not reported, only
    // changes from it, hence a single entry after the first change below.
    auto watch = watchEndpointPath("192.0.2.1", 7, queue, [&](const NetworkPathRecord &p) { heard.push_back(p); });
    ASSERT_TRUE(watch);
    auto withIPv4 = *simulatedNetworkFromValue(cellularIPv6Only());
    // Enough to turn the watched path satisfied: the interface is already the required 7, and only
    // the family was lacking.
    withIPv4.defaultPath.ipv4 = true;
    setSimulatedNetwork(withIPv4);
    setSimulatedNetwork(withIPv4);  // the same path: nothing to hear
    // An empty block on a serial queue runs after the callbacks queued before it, so once sync
    // returns they are done and heard can be read from this thread.
    queue->sync([] {});
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].status, kNetworkPathSatisfied);
    // The interface goes: the path over it is no longer satisfied.
    withIPv4.defaultPath.scopedInterface = 8;
    setSimulatedNetwork(withIPv4);
    queue->sync([] {});
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[1].status, kNetworkPathUnsatisfied);
    // Going back to the kernel's network is a change too, and after cancel it must add nothing to
    // the two entries.
    watch->cancel();
    clearSimulatedNetwork();
    queue->sync([] {});
    EXPECT_EQ(heard.size(), 2u);
}

TEST_F(NetworkPathsTest, AWatchMadeAsTheNetworkChangesHearsWhatFollows) {
    // A long list of prefixes makes reading the path take a while, the
    // change then coming while the watch is being made.
    auto satisfied = *simulatedNetworkFromValue(cellularIPv6Only());
    satisfied.defaultPath.ipv4 = true;
    for (int i = 0; i < 4000; ++i)
        satisfied.defaultPath.nat64Prefixes.push_back("64:ff9b:" + std::to_string(i) + "::/96 of a long list");
    // The same network with its path on interface 8, so a watch that requires 7 finds it
    // unsatisfied.
    auto gone = satisfied;
    gone.defaultPath.scopedInterface = 8;
    auto queue = dispatch::Queue::createSerial("path watch race test");
    // Which side wins varies from run to run, so the race is repeated to meet both orders.
    for (int round = 0; round < 60; ++round) {
        setSimulatedNetwork(satisfied);
        std::mutex m;
        std::vector<uint32_t> heard;
        // A starting line for two: each thread adds one and spins until the count is 2, so that
        // the change and the making of the watch begin as close together as possible.
        std::atomic<int> ready{0};
        std::thread change([&] {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            setSimulatedNetwork(gone);
        });
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        auto watch = watchEndpointPath("192.0.2.1", 7, queue, [&](const NetworkPathRecord &p) {
            std::lock_guard lock(m);
            heard.push_back(p.status);
        });
        // Joined before the network is set back, or the change to gone could land last and leave
        // the path unsatisfied.
        change.join();
        ASSERT_TRUE(watch);
        // Back as it was: whatever the watch took as its first path, it
        // now stands on the interface gone, and hears it come back.
        setSimulatedNetwork(satisfied);
        queue->sync([] {});
        std::lock_guard lock(m);
        // If the watch first read satisfied, it hears unsatisfied, then satisfied. If it first
        // read gone, it hears satisfied alone. An empty list would mean that the change fell
        // between reading the first path and starting to listen.
        ASSERT_FALSE(heard.empty()) << "round " << round;
        EXPECT_EQ(heard.back(), kNetworkPathSatisfied) << "round " << round;
        // The callback refers to this round's m and heard, so the watch is ended before they go
        // out of scope.
        watch->cancel();
    }
}

}  // namespace
}  // namespace platform::urlload
