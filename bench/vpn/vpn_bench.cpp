// A tunnel coming up through the engine's notifications (both
// configurations and both Connected states through ikev2_callback, the
// entities built and pushed to the host) against building the same entity
// dictionaries directly, in the same run. Goal: tunnelup_over_build at most 2.

#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench/support/best_times.h"
#include "network/vpnkex/plugin.h"
#include "platform/log/log.h"
#include "platform/netext/ike.h"

namespace {

using platform::Value;
namespace netext = platform::netext;
using network::IKEv2Session;

constexpr double kGoal = 2.0;
// Notifications with this id concern the child; those with id 0 carry the IKE session's own
// configuration and state.
constexpr uint32_t kChild = 7;

// The key that holds the value depends on the attribute: "Address" for addresses and masks,
// "String" for the DNS domain.
Value attribute(const char *name, const char *key, Value value) {
    Value a = Value::dictionary();
    a.set("Name", name);
    a.set(key, std::move(value));
    return a;
}

// The host's callback captures this, so a Fixture must stay at one address for as long as the
// tunnel can push.
struct Fixture {
    netext::_VPNTunnel tunnel;
    void *data = nullptr;
    IKEv2Session *session = nullptr;
    Value ikeAttributes = Value::array();
    Value childConfiguration = Value::dictionary();
    size_t pushed = 0;

    Fixture() {
        tunnel.services.setStatus = [](int, const platform::Error *) {};
        // Counts the push and reports success, since the count is above zero after the increment.
        tunnel.services.setConfigurationEntities = [this](const Value &) { return ++pushed > 0; };
        // Init hands back its session through data. The same pointer is later the context of each
        // ikev2_callback call and the argument to Dispose.
        Plugin_VPNTunnelInit(&tunnel, nullptr, &data);
        session = static_cast<IKEv2Session *>(data);
        ikeAttributes.push(attribute("AssignedIPv4Address", "Address", "10.8.0.2"));
        ikeAttributes.push(attribute("AssignedIPv4NetMask", "Address", "255.255.255.0"));
        ikeAttributes.push(attribute("AssignedIPv4DNS", "Address", "10.8.0.1"));
        ikeAttributes.push(attribute("AssignedIPv6Address", "Address", "2001:db8::2"));
        ikeAttributes.push(attribute("AssignedIPv6DNS", "Address", "2001:db8::1"));
        ikeAttributes.push(attribute("AssignedDNSDomain", "String", "corp.example"));
        Value remote = Value::array();
        for (const char *start : {"10.1.0.0", "10.2.0.0", "10.3.0.0"}) {
            Value s = Value::dictionary();
            s.set("TSStartAddress", start);
            s.set("TSEndAddress", std::string(start).replace(5, 3, "255.255"));
            s.set("TSType", "IPv4");
            remote.push(std::move(s));
        }
        childConfiguration.set("TrafficSelectorsRemote", remote);
        auto protocol = std::make_shared<network::JXVPNProtocolIKEv2>();
        protocol->serverAddress = "192.0.2.1";
        // Session state is touched only on the plugin queue, here and in the benchmarks. As sync
        // waits, the block can capture locals by reference, and the session is ready when the
        // constructor returns.
        network::ikev2_plugin_queue()->sync([&] {
            session->protocol = protocol;
            session->server_address = "192.0.2.1";
            session->virtual_interface = std::make_shared<netext::VirtualInterface>("utun0");
            session->ike_ref = netext::JXIPSecIKECreateSessionWithInterface(
                0, Value::dictionary(), Value::dictionary(), session->virtual_interface, network::ikev2_callback, data);
            session->child_id = kChild;
        });
    }
    ~Fixture() {
        // The IKE reference is dropped on the queue while the session still exists; Dispose comes
        // after, as it is given that session.
        network::ikev2_plugin_queue()->sync([&] { session->ike_ref.reset(); });
        Plugin_VPNTunnelDispose(&tunnel, data);
    }
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

void BM_tunnel_up_through_callback(benchmark::State &state) {
    Fixture &f = fixture();
    const uint32_t configuration = netext::JXIKENotificationCode(netext::kIKENotifyConfiguration);
    const uint32_t connected = netext::JXIKENotificationCode(netext::kIKENotifyStatus, netext::kIKEStateConnected);
    for (auto _ : state) {
        // The whole bring-up is one block on the queue. The direct benchmark makes the same single
        // hop, so its cost falls on both sides of the ratio.
        network::ikev2_plugin_queue()->sync([&] {
            // Clears what the previous iteration left in the flags, so that each one starts as a
            // new tunnel.
            f.session->flags = 0;
            // Both configurations go in before the Connected states, so the addresses and the
            // selectors are known when the tunnel is reported up.
            network::ikev2_callback(f.session->ike_ref, 0, configuration, &f.ikeAttributes, f.data);
            network::ikev2_callback(f.session->ike_ref, kChild, configuration, &f.childConfiguration, f.data);
            network::ikev2_callback(f.session->ike_ref, 0, connected, nullptr, f.data);
            network::ikev2_callback(f.session->ike_ref, kChild, connected, nullptr, f.data);
        });
    }
    if (f.pushed == 0) state.SkipWithError("nothing was pushed");
}

void BM_build_entities_directly(benchmark::State &state) {
    Fixture &f = fixture();
    for (auto _ : state) {
        network::ikev2_plugin_queue()->sync([&] {
            // Puts the same inputs straight into the session, where the builder reads them,
            // without going through the callback.
            f.session->ike_config = f.ikeAttributes;
            f.session->child_config = f.childConfiguration;
            Value entities = network::ikev2_create_network_entities(*f.session);
            benchmark::DoNotOptimize(entities);
        });
    }
}

// Wall time is used because the queue may run the block on another thread, whose CPU time the
// benchmark thread's clock would miss.
BENCHMARK(BM_tunnel_up_through_callback)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_build_entities_directly)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(0.5);

}  // namespace

int main(int argc, char **argv) {
    platform::log::setStderrEnabled(false);
    corvel::bench::BestTimes reporter(corvel::bench::BestTimes::Clock::wall);
    if (!corvel::bench::runBenchmarks(argc, argv, reporter)) return 1;
    auto ratio = reporter.ratio("BM_tunnel_up_through_callback", "BM_build_entities_directly");
    if (ratio) std::printf("tunnelup_over_build %.2f (goal at most %.1f)\n", *ratio, kGoal);
    // The ratio is only reported here: a value above the goal still exits with 0.
    return 0;
}
