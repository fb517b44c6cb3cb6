#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/bundle/bundle.h"
#include "platform/clock/clock.h"
#include "platform/devreg/server/daemon.h"
#include "platform/hid/hid_device.h"
#include "platform/hid/plugin_host.h"
#include "platform/paths/paths.h"
#include "platform/runtime/runtime.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform;
using namespace platform::hid;
using namespace platform::devreg;
using namespace platform::runtime::literals;
using corvel::testing::waitUntil;
namespace fs = std::filesystem;

class HIDTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Value::Dictionary all{{kPublishEntitlement, Value(true)}, {kModifyEntitlement, Value(true)}};
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, {{fs::read_symlink("/proc/self/exe").string(), all}}));
        Error error;
        daemon = server::Daemon::create({}, &error);
        ASSERT_TRUE(daemon) << error.description();
    }
    void TearDown() override { daemon->cancel(); }

    // A sensor that answers feature report 214 with its clock, 13 bytes.
    static std::unique_ptr<VirtualHIDDevice> sensor(uint64_t configID, std::string product = "virtual-sensor",
                                                    std::atomic<int> *setReports = nullptr) {
        Value::Dictionary props{{kIOHIDPrimaryUsagePageKey, Value(0xFF00)},
                                {kIOHIDPrimaryUsageKey, Value(0x0B)},
                                {kIOHIDProductKey, Value(product)},
                                {"ConfigID", Value(configID)}};
        IOReturn status = kIOReturnError;
        auto device = VirtualHIDDevice::create(
            props,
            [](IOHIDReportType type, uint32_t id, Bytes &report) {
                if (type != kIOHIDReportTypeFeature || id != 214) return kIOReturnUnsupported;
                report.assign(13, 0);
                report[0] = 214;
                uint64_t ticks = clock::machAbsoluteTime() / 30518;
                uint32_t rate = 32768;
                std::memcpy(report.data() + 1, &ticks, 8);
                std::memcpy(report.data() + 9, &rate, 4);
                return kIOReturnSuccess;
            },
            [setReports](IOHIDReportType, uint32_t, const Bytes &report) {
                if (setReports && report.size() == 2) ++*setReports;
                return report.size() == 2 ? kIOReturnSuccess : kIOReturnBadArgument;
            },
            &status);
        EXPECT_EQ(status, kIOReturnSuccess);
        return device;
    }

    corvel::testing::TempRoot root;
    std::shared_ptr<server::Daemon> daemon;
};

TEST_F(HIDTest, ADeviceStreamsInputReportsToEveryMatchedClientAndAnswersFeatureReports) {
    std::atomic<int> setReports{0};
    auto device = sensor(2, "virtual-sensor", &setReports);
    // Clients find it by usage, as a sensor host would.
    Value matching = IOServiceMatching(kIOHIDDeviceClass);
    matching.set(kIOHIDPrimaryUsagePageKey, Value(0xFF00));
    io_service_t service = IOServiceGetMatchingService(kIOMasterPortDefault, matching);
    ASSERT_NE(service, IO_OBJECT_NULL);
    auto a = HIDDevice::create(service), b = HIDDevice::create(service);
    IOObjectRelease(service);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->getProperty(kIOHIDTransportKey), Value(kIOHIDTransportVirtual));

    uint8_t report[13] = {};
    size_t length = sizeof(report);
    EXPECT_EQ(a->getReport(kIOHIDReportTypeFeature, 214, report, &length), kIOReturnNotOpen);
    ASSERT_EQ(a->open(), kIOReturnSuccess);
    ASSERT_EQ(a->getReport(kIOHIDReportTypeFeature, 214, report, &length), kIOReturnSuccess);
    EXPECT_EQ(length, 13u);
    EXPECT_EQ(report[0], 214);
    uint32_t rate = 0;
    std::memcpy(&rate, report + 9, 4);
    EXPECT_EQ(rate, 32768u);
    length = 12;
    EXPECT_EQ(a->getReport(kIOHIDReportTypeFeature, 214, report, &length), kIOReturnNoSpace);
    length = sizeof(report);
    EXPECT_EQ(a->getReport(kIOHIDReportTypeFeature, 99, report, &length), kIOReturnUnsupported);
    uint8_t command[2] = {0x10, 3};
    EXPECT_EQ(a->setReport(kIOHIDReportTypeOutput, 0x10, command, 2), kIOReturnSuccess);
    EXPECT_EQ(setReports, 1);

    std::mutex mutex;
    std::vector<Bytes> gotA, gotB;
    auto collect = [&mutex](std::vector<Bytes> &into) {
        return [&mutex, &into](IOReturn, uint32_t, const uint8_t *bytes, size_t size, uint64_t) {
            std::lock_guard lock(mutex);
            into.emplace_back(bytes, bytes + size);
        };
    };
    a->registerInputReportCallback(collect(gotA));
    b->registerInputReportCallback(collect(gotB));
    ASSERT_EQ(b->open(), kIOReturnSuccess);
    ASSERT_TRUE(waitUntil([&] { return device->openCount() == 2; }));

    // A 37-byte heart-rate report and a 378-byte HAL packet, in order.
    std::vector<Bytes> sent;
    for (int i = 0; i < 20; ++i) {
        Bytes r(i % 2 ? 378 : 37, static_cast<uint8_t>(i));
        r[0] = i % 2 ? 0x80 : 0x81;
        sent.push_back(r);
        EXPECT_EQ(device->handleReport(r), 2u);
    }
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return gotA.size() == sent.size() && gotB.size() == sent.size();
    }));
    EXPECT_EQ(gotA, sent);
    EXPECT_EQ(gotB, sent);

    // A closed client hears no more; the other still does.
    ASSERT_EQ(b->close(), kIOReturnSuccess);
    ASSERT_TRUE(waitUntil([&] { return device->openCount() == 1; }));
    EXPECT_EQ(device->handleReport(Bytes{0x81, 1}), 1u);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return gotA.size() == sent.size() + 1;
    }));
    EXPECT_EQ(gotB.size(), sent.size());
    EXPECT_EQ(device->handleReport(Bytes{}), 0u);
}

class PlugInHostTest : public HIDTest {
  protected:
    void SetUp() override {
        HIDTest::SetUp();
        plugins = paths::resolve("/System/Library/HIDPlugins");
        makeBundle("Sensors.bundle", 0xFF00, {"LowScorePlugInFactory", "HighScorePlugInFactory"});
        makeBundle("Keyboard.bundle", 0x0001, {"LowScorePlugInFactory"});
    }
    void makeBundle(const std::string &name, int usagePage, std::vector<std::string> factories) {
        std::string folder = plugins + "/" + name;
        fs::create_directories(folder);
        Value::Array names;
        for (auto &f : factories) names.emplace_back(f);
        Value::Dictionary info{
            {bundle::kIdentifierKey, Value("com.ovrin.test." + name)},
            {bundle::kExecutableKey, Value("SensorPlugin")},
            {kAEPlugInDeviceMatchingKey,
             Value(Value::Dictionary{{"IOProviderClass", Value(kIOHIDDeviceClass)}, {kIOHIDPrimaryUsagePageKey, Value(usagePage)}})},
            {kAEPlugInFactoriesKey, Value(std::move(names))}};
        ASSERT_TRUE(plist::writeFileAtomically(folder + "/Info.plist", Value(std::move(info)), plist::Format::Xml));
        fs::copy_file(SENSOR_PLUGIN_PATH, folder + "/SensorPlugin");
    }
    std::shared_ptr<AEGenericPlugIn> chosenFor(const PlugInHost &host, uint64_t id) {
        auto all = host.chosen();
        auto it = all.find(id);
        return it == all.end() ? nullptr : it->second;
    }

    std::string plugins;
};

TEST_F(PlugInHostTest, TheHighestProbeScoreAmongMatchingPlugInsIsChosenForEachDevice) {
    auto newer = sensor(2, "sensor-newer");
    Error error;
    auto host = PlugInHost::create({{plugins}, "bundle", IOServiceMatching(kIOHIDDeviceClass)}, &error);
    ASSERT_TRUE(host) << error.description();
    // A device already there when the host starts is probed too.
    ASSERT_TRUE(waitUntil([&] { return chosenFor(*host, newer->entryID()) != nullptr; }));
    auto winner = chosenFor(*host, newer->entryID());
    EXPECT_EQ(winner->objectClass()->name(), "HighScorePlugIn");
    EXPECT_EQ(runtime::send<int64_t>(winner, "ticksPerSecond"_sel), 32768);
    EXPECT_EQ(newer->openCount(), 1u);
    for (int i = 0; i < 3; ++i) newer->handleReport(Bytes(37, 0x81));
    ASSERT_TRUE(waitUntil([&] { return runtime::send<int64_t>(winner, "reportsReceived"_sel) == 3; }));
    // Input reports reach it on its device run loop.
    EXPECT_EQ(runtime::send<int64_t>(winner, "reportsOnDeviceLoop"_sel), 3);

    // An older configuration: the newer class declines, the other wins.
    auto older = sensor(1, "sensor-older");
    ASSERT_TRUE(waitUntil([&] { return chosenFor(*host, older->entryID()) != nullptr; }));
    EXPECT_EQ(chosenFor(*host, older->entryID())->objectClass()->name(), "LowScorePlugIn");
    // A bundle whose matching does not fit is never loaded.
    auto keyboard = bundle::Bundle::bundleWithPath(plugins + "/Keyboard.bundle");
    ASSERT_TRUE(keyboard);
    EXPECT_FALSE(keyboard->isLoaded());

    // A device that goes away lets its plug-in go.
    std::weak_ptr<AEGenericPlugIn> weak = winner;
    winner.reset();
    uint64_t newerID = newer->entryID();
    newer.reset();
    ASSERT_TRUE(waitUntil([&] { return chosenFor(*host, newerID) == nullptr; }));
    host->stop();
    EXPECT_TRUE(waitUntil([&] { return weak.expired(); }));
}

}  // namespace
