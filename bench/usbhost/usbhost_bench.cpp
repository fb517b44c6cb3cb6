// USB host port receive throughput.
//
// usbhost_stream: 512 bulk-IN transfers of 1024 bytes from a simulated
// device go through the port's pool, received queue and receive thread to
// "dataArrived", against plain synchronous reads of the same pipe in the
// same iteration. The argument is the bus speed: full speed (bulk IN
// packets of 64 bytes, 8 buffers of 1024) or high speed (512-byte packets,
// 60 buffers). The registry runs in process and the device has every
// transfer ready, so a pool that is all in use waits for the port's 16 ms
// retry. The user counter usbhost_over_raw is the port's time over the
// plain reads' (goal at most 2).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "accessory/transport/ports/tests/test_host.h"
#include "accessory/transport/ports/transport_host.h"
#include "accessory/transport/ports/usb_host_port.h"
#include "platform/devreg/server/daemon.h"
#include "platform/devreg/usb_simulated.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace {

using namespace accessory;
namespace dr = platform::devreg;
using Clock = std::chrono::steady_clock;

constexpr size_t kTransfers = 512, kTransferSize = 1024;
constexpr uint8_t kIn = 0x81, kOut = 0x02;

// Counts what reaches accylinkd.
class CountingHost : public AcpTransportHost {
  public:
    void sendMessageToAccylinkd(const platform::Value &message) override {
        const platform::Bytes *d = message.get("data") ? message.get("data")->asData() : nullptr;
        std::lock_guard lock(mutex_);
        bytes_ += d ? d->size() : 0;
        changed_.notify_all();
    }
    bool isAccylinkdAvailable() override { return true; }
    void setHasAdaptor(bool) override {}
    size_t received() {
        std::lock_guard lock(mutex_);
        return bytes_;
    }
    void reset() {
        std::lock_guard lock(mutex_);
        bytes_ = 0;
    }
    bool waitFor(size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return bytes_ >= n; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t bytes_ = 0;
};

std::shared_ptr<dr::USBInterface> openInterface(const dr::SimulatedUSBDevice &device) {
    dr::io_service_t service = dr::IOServiceGetMatchingService(
        dr::kIOMasterPortDefault, dr::IORegistryEntryIDMatching(device.interfaceEntryID(0)));
    dr::IOReturn status = dr::kIOReturnSuccess;
    auto interface = dr::USBInterface::create(service, &status);
    dr::IOObjectRelease(service);
    if (interface) status = interface->open();
    if (status != dr::kIOReturnSuccess) {
        fprintf(stderr, "cannot open the interface: %s\n", dr::ioReturnName(status));
        return nullptr;
    }
    return interface;
}

// The stream starts with the link's SYN, so the port's detection ends at
// its first buffer.
void feed(dr::SimulatedUSBDevice &device) {
    platform::Bytes first = test::synPacket();
    first.resize(kTransferSize, 0x5A);
    device.feed(0, kIn, first);
    platform::Bytes transfer(kTransferSize, 0x5A);
    for (size_t i = 1; i < kTransfers; ++i) device.feed(0, kIn, transfer);
}

void usbhost_stream(benchmark::State &state) {
    const auto speed = static_cast<uint8_t>(state.range(0));
    const uint16_t packet = speed == dr::kUSBDeviceSpeedHigh ? 512 : 64;
    platform::log::setStderrEnabled(getenv("USBHOST_BENCH_LOG") != nullptr);
    corvel::testing::TempRoot root;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    if (!corvel::testing::writeEntitlementPolicy(
            root, {{self, {{dr::kModifyEntitlement, true}, {dr::kPublishEntitlement, true}}}})) {
        state.SkipWithError("no entitlement policy");
        return;
    }
    platform::paths::makeDirectories(root.resolve("/etc/corvel"));
    platform::Value facts = platform::Value::dictionary();
    facts.set(kAcp2CapabilityFact, true);
    platform::plist::writeFileAtomically(root.resolve("/etc/corvel/device-facts.plist"), facts,
                                         platform::plist::Format::Binary);
    auto registry = dr::server::Daemon::create({});
    auto host = std::make_shared<CountingHost>();
    AcpTransportSetHost(host);
    dr::SimulatedUSBDevice::Interface i;
    i.alternates = {{{kIn, dr::kUSBBulk, packet, 0}, {kOut, dr::kUSBBulk, packet, 0}}};
    auto device = dr::SimulatedUSBDevice::publish({.speed = speed, .interfaces = {i}});
    if (!registry || !device) {
        state.SkipWithError("no registry or device");
        return;
    }

    double port = 0, raw = 0;
    std::vector<uint8_t> buffer(kTransferSize);
    for (auto _ : state) {
        // Plain reads.
        feed(*device);
        auto interface = openInterface(*device);
        auto start = Clock::now();
        for (size_t n = 0; n < kTransfers; ++n) {
            uint32_t size = kTransferSize;
            if (dr::IOReturn r = interface->readPipe(1, buffer.data(), &size); r != dr::kIOReturnSuccess) {
                state.SkipWithError(dr::ioReturnName(r));
                return;
            }
        }
        raw += std::chrono::duration<double>(Clock::now() - start).count();
        interface->close();
        interface.reset();

        // Through the port.
        feed(*device);
        host->reset();
        interface = openInterface(*device);
        start = Clock::now();
        AcpTransport *p = StartUSBHostPort(interface, speed, 0, 1, 2, 0, packet, packet);
        if (!p) {
            state.SkipWithError("the port did not start");
            return;
        }
        if (!host->waitFor(kTransfers * kTransferSize)) {
            auto *h = dynamic_cast<CAcpPortUSBHost *>(p);
            fprintf(stderr, "only %zu bytes arrived; free %zu, outstanding %zu\n", host->received(), h->freeBuffers(),
                    device->outstanding(0, kIn));
            std::abort();
        }
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        port += took;
        state.SetIterationTime(took);
        StopUSBHostPort(p);
        while (USBHostPortCount() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        interface.reset();
    }
    state.counters["usbhost_over_raw"] = benchmark::Counter(port / raw);
    state.counters["raw_MBps"] = benchmark::Counter(double(kTransfers * kTransferSize) * state.iterations() / raw / 1e6);
    state.counters["port_MBps"] =
        benchmark::Counter(double(kTransfers * kTransferSize) * state.iterations() / port / 1e6);
    state.SetBytesProcessed(int64_t(kTransfers * kTransferSize) * state.iterations());
    AcpTransportSetHost(nullptr);
    device.reset();
    registry->cancel();
}
BENCHMARK(usbhost_stream)
    ->ArgName("speed")
    ->Arg(dr::kUSBDeviceSpeedFull)
    ->Arg(dr::kUSBDeviceSpeedHigh)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
