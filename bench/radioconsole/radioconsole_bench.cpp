// A download of the 62,623-byte HCD image over the device-registry HCI
// transport to the controller in corvel-devregd's registry, against bare
// IPC round trips of the same sizes in the same run: per packet, one trip
// carrying the command's item in and its result out, and one carrying the
// read descriptor in and the event's item out. Both services check the
// caller's entitlement at each request, as the registry does for calls
// that change a device. The download may cost at most 1.5 times the bare
// trips; the 50 ms the controller is given to enter download mode is a
// wait of the protocol, not of the transport, and is left out of the
// ratio (download_ms keeps it). Each side's best round counts.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "platform/devreg/io_types.h"
#include "platform/devreg/server/daemon.h"
#include "platform/devreg/server/machine.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/listener.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"
#include "tools/radioconsole/bcm.h"
#include "tools/radioconsole/builtin_firmware.h"
#include "tools/radioconsole/hcd.h"
#include "tools/radioconsole/transport.h"

namespace {

using platform::Bytes;
using platform::Value;
namespace image = tools::builtin;

constexpr const char *kEchoService = "com.ovrin.radioconsole-bench.echo";
constexpr const char *kEchoEntitlement = "com.ovrin.radioconsole-bench.client";
constexpr double kDownloadModeSettle = 0.050;

// The image's packets, each as the transport sends it.
std::vector<Bytes> imagePackets() {
    size_t at = 0;
    tools::HcdReader reader(
        [&at](uint8_t *buffer, size_t count) -> long {
            const size_t n = std::min(count, sizeof image::kBcm43430B1MurImage - at);
            memcpy(buffer, image::kBcm43430B1MurImage + at, n);
            at += n;
            return static_cast<long>(n);
        },
        true);
    std::vector<Bytes> packets;
    uint8_t packet[tools::kMaxCommandPacket];
    size_t size = 0;
    while (reader.next(packet, &size) == tools::HcdReader::Result::Packet) packets.emplace_back(packet, packet + size);
    return packets;
}

struct Rig {
    corvel::testing::TempRoot &root = corvel::testing::processTempRoot();
    std::shared_ptr<platform::devreg::server::Daemon> daemon;
    std::shared_ptr<platform::ipc::Listener> echo;
    std::shared_ptr<platform::ipc::Connection> client;
    std::vector<Bytes> packets = imagePackets();

    Rig() {
        platform::log::setStderrEnabled(false);
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        corvel::testing::writeEntitlementPolicy(
            root, {{self, {{platform::devreg::kModifyEntitlement, Value(true)}, {kEchoEntitlement, Value(true)}}}});
        const std::string path = platform::paths::resolve(platform::devreg::server::kMachineDescriptionFile);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        Value::Dictionary machine{
            {"Devices", Value(Value::Dictionary{
                            {"BluetoothHci", Value(Value::Dictionary{{"Chip", Value("BCM43430B1")}})}})}};
        platform::plist::writeFileAtomically(path, Value(std::move(machine)), platform::plist::Format::Xml);
        daemon = platform::devreg::server::Daemon::create({});

        // The bare side: a service answering each request with the bytes asked for.
        echo = platform::ipc::Listener::create(kEchoService, platform::dispatch::Queue::createSerial("bench.echo"));
        echo->setEventHandler([](const platform::ipc::ListenerEvent &event) {
            if (!event.peer) return;
            std::weak_ptr<platform::ipc::Connection> weak = event.peer;
            event.peer->setEventHandler([weak](const Value &message) {
                auto peer = weak.lock();
                Value reply = platform::ipc::createReply(message);
                if (!peer || reply.isNull()) return;
                if (!peer->hasEntitlement(kEchoEntitlement)) return peer->cancel();
                const Value *size = message.get("answer");
                reply.set("status", Value(int64_t{0}));
                reply.set("structure", Value(Bytes(size ? size->uintValue() : 0, 0)));
                peer->send(reply);
            });
            event.peer->activate();
        });
        echo->activate();
        client = platform::ipc::Connection::createForService(kEchoService, nullptr);
        client->setEventHandler([](const Value &) {});
        client->activate();
        if (tools::ovrinbt_open_transport() != 0) abort();
    }
    ~Rig() {
        client->cancel();
        echo->cancel();
        daemon->cancel();
    }

    // One trip of the devreg protocol's shape with the given sizes.
    void trip(size_t in, size_t out) {
        const Value reply = client->sendWithReplySync(
            Value(Value::Dictionary{{"op", Value("call")},
                                    {"selector", Value(uint64_t{2})},
                                    {"structure", Value(Bytes(in, 1))},
                                    {"answer", Value(uint64_t{out})}}),
            std::chrono::seconds(30));
        benchmark::DoNotOptimize(reply);
    }
    double bareSeconds() {
        const auto start = std::chrono::steady_clock::now();
        trip(16 + 263, 8);  // download mode
        trip(16, 8 + 262);
        for (const Bytes &packet : packets) {
            trip(16 + std::max<size_t>(263, 4 + packet.size()), 8);
            trip(16, 8 + 262);
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    double downloadSeconds() {
        size_t at = 0;
        tools::HcdReader reader(
            [&at](uint8_t *buffer, size_t count) -> long {
                const size_t n = std::min(count, sizeof image::kBcm43430B1MurImage - at);
                memcpy(buffer, image::kBcm43430B1MurImage + at, n);
                at += n;
                return static_cast<long>(n);
            },
            true);
        const auto start = std::chrono::steady_clock::now();
        if (tools::bcm_download_hcd(reader) != 0) abort();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
};

void BM_DownloadAgainstRoundTrips(benchmark::State &state) {
    static Rig *rig = new Rig();  // kept: the transport's state is the process's
    double download = 1e9, bare = 1e9;
    for (auto _ : state) {
        // The best round of each side: a busy machine slows a round, not a side.
        download = std::min(download, rig->downloadSeconds());
        bare = std::min(bare, rig->bareSeconds());
    }
    if (bare > 0 && bare < 1e9)
        state.counters["download_over_roundtrip"] = std::max(0.0, download - kDownloadModeSettle) / bare;
    state.counters["download_ms"] = download * 1e3;
    state.counters["roundtrip_ms"] = bare * 1e3;
    state.counters["packets"] = static_cast<double>(rig->packets.size());
}
BENCHMARK(BM_DownloadAgainstRoundTrips)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
