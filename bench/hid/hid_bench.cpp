// Accessory HID input reports (0x6802) from the message bytes through the
// control session's dispatch row and the component's virtual HID device to
// a client that matched and opened it, against the same reports injected
// into a device of the same registry directly, in the same run. The first
// case reports hid_over_direct, its time per report over the direct one's.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "accessory/features/hid_manager.h"
#include "accessory/identity/tests/identity_test_support.h"
#include "accessory/session/msg_handler_table.h"
#include "platform/devreg/server/daemon.h"
#include "platform/hid/hid_device.h"
#include "platform/log/log.h"
#include "tests/support/test_support.h"

using namespace accessory;
using platform::Bytes;
using platform::Value;
namespace devreg = platform::devreg;
namespace hid = platform::hid;
using Clock = std::chrono::steady_clock;

namespace {

const Bytes kReport = {0x01, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// Counts the reports a client of a device receives.
struct Counter {
    std::mutex mutex;
    std::condition_variable cv;
    uint64_t count = 0;
    void bump() {
        std::lock_guard lock(mutex);
        ++count;
        cv.notify_all();
    }
    void waitFor(uint64_t n) {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return count >= n; });
    }
};

std::shared_ptr<hid::HIDDevice> openClient(const Value &matching, Counter &counter) {
    devreg::io_service_t s = devreg::IOServiceGetMatchingService(devreg::kIOMasterPortDefault, matching);
    if (!s) std::abort();
    auto device = hid::HIDDevice::create(s);
    devreg::IOObjectRelease(s);
    device->registerInputReportCallback([&counter](devreg::IOReturn, uint32_t, const uint8_t *, size_t, uint64_t) {
        counter.bump();
    });
    if (device->open() != devreg::kIOReturnSuccess) std::abort();
    return device;
}

struct Rig {
    corvel::testing::TempRoot &root = corvel::testing::processTempRoot();  // removed at exit
    std::shared_ptr<devreg::server::Daemon> registry;
    std::shared_ptr<testing::TestIdentityConnection> connection;
    std::shared_ptr<hid::HIDDevice> viaAccessory, viaDirect;
    std::unique_ptr<hid::VirtualHIDDevice> direct;
    Counter accessoryReports, directReports;
    Bytes message;

    Rig() {
        platform::log::setStderrEnabled(false);
        Value::Dictionary all{{devreg::kPublishEntitlement, Value(true)}, {devreg::kModifyEntitlement, Value(true)}};
        if (!corvel::testing::writeEntitlementPolicy(root, {{std::filesystem::read_symlink("/proc/self/exe").string(), all}}))
            std::abort();
        registry = devreg::server::Daemon::create({}, nullptr);
        if (!registry) std::abort();

        connection = testing::TestIdentityConnection::create(std::make_shared<testing::TestIdentityPort>(), 2,
                                                             Acp2MsgHandlerTable());
        connection->admitAll = true;
        connection->setIdentificationState(5);
        auto declaration = testing::goodDeclaration(testing::messageIDs({0x6800, 0x6802, 0x6803}),
                                                    testing::messageIDs({0x6801}));
        auto keys = declaration->allocAndAddGroupWithID(18);
        keys->allocAndAddParamIDWithU16Data(0, 1);
        keys->allocAndAddParamIDWithQFString(1, "keys");
        keys->allocAndAddParamIDWithU8Data(2, 0);
        // What identification would have recorded of the declaration.
        auto parsed = parse(*declaration);
        auto info = connection->IdentificationInfo();
        for (const Acp2ParamChild &child : parsed->getParamArray())
            if (auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child)) info->processParam(**p);

        auto start = Acp2Message::createMsgWithID(kAcp2MsgStartHID);
        start->createParamWithIDAndDataU16(0, 1);
        start->createParamWithIDAndDataU16(1, 1);
        start->createParamWithIDAndDataU16(2, 1);
        start->createParamWithIDAndQFData(4, Bytes{0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0xC0});
        connection->receive(*start);
        auto descriptor = connection->ACP2HIDManager()->descriptorForComponent(1);
        if (!descriptor) std::abort();
        Value byID = Value::dictionary();
        byID.set("PhysicalDeviceUniqueID", Value(descriptor->hidDeviceUUIDStr()));
        viaAccessory = openClient(byID, accessoryReports);

        direct = hid::VirtualHIDDevice::create(Value::Dictionary{{"Product", Value("direct")}}, nullptr);
        viaDirect = openClient(devreg::IOServiceNameMatching("direct"), directReports);

        Acp2Message report(kAcp2MsgAccessoryHIDReport);
        report.createParamWithIDAndDataU16(0, 1);
        report.createParamWithIDAndQFData(1, kReport);
        message.resize(report.getRawMsgLength());
        report.generateRawMsgBuffer(message.data());
    }
    ~Rig() {
        viaAccessory.reset();
        viaDirect.reset();
        direct.reset();
        connection->tearDown();
        registry->cancel();
    }

    static std::shared_ptr<Acp2Message> parse(const Acp2Message &m) {
        Bytes wire(m.getRawMsgLength());
        m.generateRawMsgBuffer(wire.data());
        auto parsed = std::make_shared<Acp2Message>();
        uint16_t used = 0;
        if (parsed->parseMsgBuffer(0, wire.data(), static_cast<uint16_t>(wire.size()), &used) != 0) std::abort();
        return parsed;
    }

    double throughAccessory(int n) {
        const uint64_t base = accessoryReports.count;
        const auto t0 = Clock::now();
        for (int i = 0; i < n; ++i) {
            connection->receiveBytes(message);
            accessoryReports.waitFor(base + i + 1);
        }
        return std::chrono::duration<double>(Clock::now() - t0).count();
    }
    double injectedDirectly(int n) {
        const uint64_t base = directReports.count;
        const auto t0 = Clock::now();
        for (int i = 0; i < n; ++i) {
            direct->handleReport(kReport);
            directReports.waitFor(base + i + 1);
        }
        return std::chrono::duration<double>(Clock::now() - t0).count();
    }
};

Rig &rig() {
    static Rig *r = new Rig;  // the registry and the device live through the run
    return *r;
}

// Both in turn, so the ratio sees the same machine at the same moment.
void BM_HIDReportThroughAccessory(benchmark::State &state) {
    double viaAccessory = 0, direct = 0;
    for (auto _ : state) {
        direct += rig().injectedDirectly(1);
        viaAccessory += rig().throughAccessory(1);
    }
    state.counters["hid_over_direct"] = direct > 0 ? viaAccessory / direct : 0;
}

void BM_raw_HIDReportInjectedDirectly(benchmark::State &state) {
    for (auto _ : state) rig().injectedDirectly(1);
}

BENCHMARK(BM_HIDReportThroughAccessory)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_raw_HIDReportInjectedDirectly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
