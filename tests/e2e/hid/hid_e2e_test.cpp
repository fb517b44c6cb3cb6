// An accessory's HID component across the real daemons: accycarrierd,
// accylinkd and the device registry corvel-devregd run as processes, a
// client-port app carries the link, and this test is both the accessory
// behind the app and the HID client that matches the device the component
// becomes in the registry.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "accessory/session/message.h"
#include "platform/devreg/devreg.h"
#include "platform/hid/hid_device.h"
#include "tests/support/accessory_rig.h"

namespace {

using namespace corvel::testing;
namespace devreg = platform::devreg;
namespace hid = platform::hid;

constexpr uint16_t kKeys = 4;
const Bytes kDescriptor = {0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0xC0};

// The accessory's HID device, found by what accylinkd gives it.
Value deviceMatching() {
    Value matching = devreg::IOServiceMatching(devreg::kIOHIDDeviceClass);
    matching.set("Transport", Value("Acp"));
    matching.set("SerialNumber", Value("RA0002"));
    return matching;
}

devreg::io_service_t findDevice() {
    return devreg::IOServiceGetMatchingService(devreg::kIOMasterPortDefault, deviceMatching());
}

bool deviceGone() {
    devreg::io_service_t s = findDevice();
    if (s) devreg::IOObjectRelease(s);
    return s == 0;
}

std::shared_ptr<Acp2Message> start() {
    auto m = Acp2Message::createMsgWithID(0x6800);
    m->createParamWithIDAndDataU16(0, kKeys);
    m->createParamWithIDAndDataU16(1, 0x0ACE);
    m->createParamWithIDAndDataU16(2, 0x0042);
    m->createParamWithIDAndQFData(4, kDescriptor);
    return m;
}

class HIDEndToEndTest : public AccessoryEndToEndTest {
  protected:
    HIDEndToEndTest() : AccessoryEndToEndTest(PortKind::ClientPort, "HID-1") { withRegistry_ = true; }

    std::map<std::string, Value::Dictionary> extraPolicy() const override {
        return {{ACCYLINKD_PATH, {{devreg::kPublishEntitlement, Value(true)}}},
                // The test sets output reports, as a HID client that may.
                {std::filesystem::read_symlink("/proc/self/exe").string(), {{devreg::kModifyEntitlement, Value(true)}}}};
    }

    // Identified with the HID messages and one component, and authenticated.
    void identify() {
        plugAccessory(2);
        auto declaration = clientPortDeclaration("Remote", messageIDs({0x6800, 0x6802, 0x6803, 0x6805}),
                                                 messageIDs({0x6801, 0x6804, 0x6807}));
        auto keys = declaration->allocAndAddGroupWithID(18);
        keys->allocAndAddParamIDWithU16Data(0, kKeys);
        keys->allocAndAddParamIDWithQFString(1, "Keys");
        keys->allocAndAddParamIDWithU8Data(2, 1);
        identifyThenAuthenticate(*declaration);
    }

    // The service states the device reported, in order.
    std::vector<Bytes> serviceStates() {
        std::vector<Bytes> out;
        for (auto &m : fromDevice())
            if (m->getMsgID() == 0x6807) out.push_back(paramBytes(*m, 1).value_or(Bytes{}));
        return out;
    }
};

// A client of the device, as the rest of the system opens it.
struct Client {
    std::shared_ptr<hid::HIDDevice> device;
    std::mutex mutex;
    std::vector<Bytes> reports;

    bool open() {
        devreg::io_service_t s = findDevice();
        if (!s) return false;
        device = hid::HIDDevice::create(s);
        devreg::IOObjectRelease(s);
        device->registerInputReportCallback([this](devreg::IOReturn, uint32_t, const uint8_t *r, size_t n, uint64_t) {
            std::lock_guard lock(mutex);
            reports.emplace_back(r, r + n);
        });
        return device->open() == devreg::kIOReturnSuccess;
    }
    std::vector<Bytes> received() {
        std::lock_guard lock(mutex);
        return reports;
    }
};

TEST_F(HIDEndToEndTest, AComponentBecomesAHIDDeviceThatCarriesReportsBothWaysAndLeavesWithTheLink) {
    identify();
    send(*start());
    ASSERT_TRUE(waitUntil([] { return !deviceGone(); }));
    devreg::io_service_t s = findDevice();
    EXPECT_EQ(devreg::IORegistryEntryCreateCFProperty(s, "VendorID").uintValue(), 0x0ACEu);
    EXPECT_EQ(devreg::IORegistryEntryCreateCFProperty(s, "ProductID").uintValue(), 0x0042u);
    EXPECT_EQ(devreg::IORegistryEntryCreateCFProperty(s, "ReportDescriptor"), Value(kDescriptor));
    EXPECT_EQ(devreg::IORegistryEntryCreateCFProperty(s, "Product").stringValue(), "RA-2");
    EXPECT_EQ(devreg::IORegistryEntryCreateCFProperty(s, "LocationID").stringValue(), "ClientPort");
    EXPECT_EQ(devreg::IORegistryEntryCreateCFProperty(s, "ACPHIDAccessoryCategory").uintValue(), 1u);
    EXPECT_FALSE(devreg::IORegistryEntryCreateCFProperty(s, "PhysicalDeviceUniqueID").stringValue().empty());
    devreg::IOObjectRelease(s);
    // Matched by its unique ID, the service is reported enabled.
    ASSERT_TRUE(awaitFromDevice(0x6807));
    EXPECT_EQ(serviceStates(), std::vector<Bytes>{{1}});

    // Input reports reach a matched client.
    Client client;
    ASSERT_TRUE(client.open());
    for (uint8_t key : {0x01, 0x02}) {
        auto report = Acp2Message::createMsgWithID(0x6802);
        report->createParamWithIDAndDataU16(0, kKeys);
        report->createParamWithIDAndQFData(1, Bytes{0x01, key});
        send(*report);
    }
    ASSERT_TRUE(waitUntil([&] { return client.received().size() == 2; }));
    EXPECT_EQ(client.received(), (std::vector<Bytes>{{0x01, 0x01}, {0x01, 0x02}}));

    // The client's output report reaches the accessory.
    const uint8_t leds[] = {0x02, 0x05};
    ASSERT_EQ(client.device->setReport(hid::kIOHIDReportTypeOutput, 2, leds, sizeof leds), devreg::kIOReturnSuccess);
    auto out = awaitFromDevice(0x6801);
    ASSERT_TRUE(out);
    EXPECT_EQ(paramU16(*out, 0), kKeys);
    EXPECT_EQ(paramBytes(*out, 1), (Bytes{0x02, 0x05}));

    // A get-report is answered by the accessory's 0x6805 ...
    {
        devreg::IOReturn result = devreg::kIOReturnError;
        uint8_t buffer[8] = {};
        size_t length = sizeof buffer;
        std::thread asking([&] { result = client.device->getReport(hid::kIOHIDReportTypeFeature, 3, buffer, &length); });
        auto request = awaitFromDevice(0x6804);
        EXPECT_TRUE(request && paramBytes(*request, 1) == Bytes{2} && paramBytes(*request, 2) == Bytes{3});
        auto answer = Acp2Message::createMsgWithID(0x6805);
        answer->createParamWithIDAndDataU16(0, kKeys);
        answer->createParamWithIDAndDataU8(1, 2);
        answer->createParamWithIDAndDataU8(2, 3);
        answer->createParamWithIDAndQFData(3, Bytes{0x03, 0x10, 0x20});
        send(*answer);
        asking.join();
        EXPECT_EQ(result, devreg::kIOReturnSuccess);
        EXPECT_EQ(Bytes(buffer, buffer + length), (Bytes{0x03, 0x10, 0x20}));
    }
    // ... or fails after a second without one.
    {
        uint8_t buffer[8] = {};
        size_t length = sizeof buffer;
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(static_cast<uint32_t>(client.device->getReport(hid::kIOHIDReportTypeFeature, 4, buffer, &length)),
                  0xE00002D6u);
        EXPECT_GE(std::chrono::steady_clock::now() - asked, 900ms);
    }

    // Stopped, the device leaves and the accessory hears it disabled.
    auto stop = Acp2Message::createMsgWithID(0x6803);
    stop->createParamWithIDAndDataU16(0, kKeys);
    send(*stop);
    ASSERT_TRUE(awaitFromDevice(0x6807, 2));
    EXPECT_EQ(serviceStates(), (std::vector<Bytes>{{1}, {0}}));
    EXPECT_TRUE(waitUntil(deviceGone));

    // Started again and the link dropped: the device leaves with it, and
    // what a client asks afterwards reaches no accessory.
    send(*start());
    ASSERT_TRUE(awaitFromDevice(0x6807, 3));
    Client late;
    ASSERT_TRUE(late.open());
    app("unregister HID-1");
    EXPECT_TRUE(waitUntil(deviceGone));
    uint8_t buffer[8] = {};
    size_t length = sizeof buffer;
    EXPECT_NE(late.device->getReport(hid::kIOHIDReportTypeFeature, 1, buffer, &length), devreg::kIOReturnSuccess);
    EXPECT_NE(late.device->setReport(hid::kIOHIDReportTypeOutput, 2, leds, sizeof leds), devreg::kIOReturnSuccess);
    quit();
}

}  // namespace
