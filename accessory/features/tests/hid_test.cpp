// The HID feature through a control session whose gates admit every
// message, against a real device registry in the test process: components
// become HID devices a client can match, open and talk to, and nothing is
// left in the registry once a component stops or the connection ends.

#include "accessory/features/hid_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

#include "accessory/identity/tests/identity_test_support.h"
#include "accessory/session/msg_handler_table.h"
#include "accessory/session/result_codes.h"
#include "platform/devreg/server/daemon.h"
#include "platform/hid/hid_device.h"
#include "platform/kdebug/kdebug.h"
#include "platform/log/log.h"
#include "tests/support/test_support.h"

namespace accessory {
namespace {

using platform::Bytes;
using platform::Value;
using testing::TestIdentityConnection;
using testing::TestIdentityPort;
using corvel::testing::waitUntil;
namespace devreg = platform::devreg;
namespace hid = platform::hid;

// A HID component of a declaration: group 18 (over the accessory protocol),
// 23 (USB host) or 29 (Bluetooth).
struct Component {
    uint16_t group;
    uint16_t id;
    uint8_t functionType;
};

struct P {
    uint16_t id;
    Bytes data = {};
};

std::shared_ptr<Acp2Message> msg(uint16_t id, std::initializer_list<P> params) {
    auto m = Acp2Message::createMsgWithID(id);
    for (const P &p : params) {
        if (p.data.empty())
            m->createParamWithID(p.id);
        else
            m->createParamWithIDAndDataRaw(p.id, p.data.data(), static_cast<uint16_t>(p.data.size()));
    }
    return m;
}

Bytes u16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
Bytes u8(uint8_t v) { return {v}; }

std::shared_ptr<Acp2Message> roundTrip(const Acp2Message &m) {
    Bytes wire(m.getRawMsgLength());
    m.generateRawMsgBuffer(wire.data());
    auto parsed = std::make_shared<Acp2Message>();
    uint16_t used = 0;
    EXPECT_EQ(parsed->parseMsgBuffer(0, wire.data(), static_cast<uint16_t>(wire.size()), &used), 0);
    return parsed;
}

const Bytes kDescriptor = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0xC0};

std::shared_ptr<Acp2Message> start(uint16_t component, std::optional<uint8_t> country = std::nullopt) {
    auto m = Acp2Message::createMsgWithID(kAcp2MsgStartHID);
    m->createParamWithIDAndDataU16(0, component);
    m->createParamWithIDAndDataU16(1, 0x1234);
    m->createParamWithIDAndDataU16(2, 0x5678);
    if (country) m->createParamWithIDAndDataU8(3, *country);
    m->createParamWithIDAndQFData(4, kDescriptor);
    return m;
}

std::shared_ptr<Acp2Message> report(uint16_t component, Bytes bytes) {
    auto m = Acp2Message::createMsgWithID(kAcp2MsgAccessoryHIDReport);
    m->createParamWithIDAndDataU16(0, component);
    m->createParamWithIDAndQFData(1, std::move(bytes));
    return m;
}

std::shared_ptr<Acp2Message> answer(uint16_t component, uint8_t type, uint8_t id, Bytes bytes) {
    auto m = Acp2Message::createMsgWithID(kAcp2MsgAccessoryHIDGetReportResponse);
    m->createParamWithIDAndDataU16(0, component);
    m->createParamWithIDAndDataU8(1, type);
    m->createParamWithIDAndDataU8(2, id);
    m->createParamWithIDAndQFData(3, std::move(bytes));
    return m;
}

// A client of one device, as the rest of the system opens it.
struct Client {
    std::shared_ptr<hid::HIDDevice> device;
    std::mutex mutex;
    std::vector<Bytes> reports;

    std::vector<Bytes> received() {
        std::lock_guard lock(mutex);
        return reports;
    }
};

class HIDFeatureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Value::Dictionary all{{devreg::kPublishEntitlement, Value(true)}, {devreg::kModifyEntitlement, Value(true)}};
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{std::filesystem::read_symlink("/proc/self/exe").string(), all}}));
        platform::Error error;
        registry_ = devreg::server::Daemon::create({}, &error);
        ASSERT_TRUE(registry_) << error.description();
        Acp2HIDDescriptor::setGetReportTimeoutForTesting(std::chrono::seconds(1));
        connect(kAcp2PortTypeUSB, {{18, 1, 0}, {18, 2, 3}, {23, 3, 0}},
                {0x6801, 0x6804, 0x6807});
    }
    void TearDown() override {
        if (connection_) connection_->tearDown();
        registry_->cancel();
    }

    // A connection whose accessory declared these components and that it
    // receives these messages.
    void connect(int32_t portType, std::initializer_list<Component> components, std::initializer_list<uint16_t> rcvd) {
        if (connection_) connection_->tearDown();
        connection_ = TestIdentityConnection::create(std::make_shared<TestIdentityPort>(portType), 2,
                                                     Acp2MsgHandlerTable());
        connection_->admitAll = true;
        connection_->setIdentificationState(5);
        auto declaration = testing::goodDeclaration(testing::messageIDs({0x6800, 0x6802, 0x6803, 0x6805}),
                                                    testing::messageIDs(rcvd));
        for (const Component &c : components) {
            auto group = declaration->allocAndAddGroupWithID(c.group);
            group->allocAndAddParamIDWithU16Data(0, c.id);
            group->allocAndAddParamIDWithQFString(1, "keys");
            group->allocAndAddParamIDWithU8Data(2, c.functionType);
            if (c.group == 23) {  // a USB-host component names its transport and interface
                group->allocAndAddParamIDWithU16Data(3, 1);
                group->allocAndAddParamIDWithU16Data(4, 0);
            }
        }
        auto info = connection_->IdentificationInfo();
        auto parsed = roundTrip(*declaration);
        for (const Acp2ParamChild &child : parsed->getParamArray())
            if (auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child)) {
                ASSERT_EQ(info->processParam(**p), 0);
            }
    }

    int deliver(const std::shared_ptr<Acp2Message> &m) {
        auto handler = connection_->ControlSession()->getMsgHandlerForID(m->getMsgID());
        EXPECT_NE(handler, nullptr);
        auto parsed = roundTrip(*m);
        int status = 0;
        connection_->onMainQueue([&] { status = handler(parsed.get(), connection_->ControlSession().get()); });
        return status;
    }

    std::shared_ptr<Acp2HIDManager> manager() { return connection_->ACP2HIDManager(); }
    std::shared_ptr<Acp2HIDDescriptor> descriptor(uint16_t component) {
        return manager()->descriptorForComponent(component);
    }

    // The registry entry carrying the unique ID, or 0.
    static devreg::io_service_t findDevice(const std::string &uniqueID) {
        Value matching = devreg::IOServiceMatching(devreg::kIOHIDDeviceClass);
        matching.set("PhysicalDeviceUniqueID", Value(uniqueID));
        return devreg::IOServiceGetMatchingService(devreg::kIOMasterPortDefault, matching);
    }
    static bool deviceExists(const std::string &uniqueID) {
        devreg::io_service_t s = findDevice(uniqueID);
        if (s) devreg::IOObjectRelease(s);
        return s != 0;
    }

    std::unique_ptr<Client> open(const std::string &uniqueID) {
        auto client = std::make_unique<Client>();
        devreg::io_service_t service = findDevice(uniqueID);
        EXPECT_NE(service, 0u);
        if (!service) return client;
        client->device = hid::HIDDevice::create(service);
        devreg::IOObjectRelease(service);
        Client *raw = client.get();
        client->device->registerInputReportCallback(
            [raw](devreg::IOReturn, uint32_t, const uint8_t *r, size_t n, uint64_t) {
                std::lock_guard lock(raw->mutex);
                raw->reports.emplace_back(r, r + n);
            });
        EXPECT_EQ(client->device->open(), devreg::kIOReturnSuccess);
        return client;
    }

    // The service-state messages sent so far: (component, enabled).
    std::vector<std::pair<uint16_t, bool>> serviceStates() {
        std::vector<std::pair<uint16_t, bool>> out;
        for (auto &m : connection_->sent()) {
            if (m->getMsgID() != kAcp2MsgHIDServiceState) continue;
            auto &params = m->getParamArray();
            EXPECT_EQ(params.size(), 2u);
            if (params.size() != 2) continue;
            int err = 0;
            auto c = std::get<std::shared_ptr<Acp2Param>>(params[0])->getParamDataAsU16(&err);
            auto on = std::get<std::shared_ptr<Acp2Param>>(params[1])->getParamDataAsBool(&err);
            out.emplace_back(c, on);
        }
        return out;
    }
    std::vector<std::shared_ptr<Acp2Message>> sentWithID(uint16_t id) {
        std::vector<std::shared_ptr<Acp2Message>> out;
        for (auto &m : connection_->sent())
            if (m->getMsgID() == id) out.push_back(m);
        return out;
    }

    corvel::testing::TempRoot root_;
    platform::log::MemorySink log_;
    std::shared_ptr<devreg::server::Daemon> registry_;
    std::shared_ptr<TestIdentityConnection> connection_;
};

Value property(devreg::io_service_t s, const char *key) { return devreg::IORegistryEntryCreateCFProperty(s, key); }

TEST_F(HIDFeatureTest, AStartedComponentIsAHIDDeviceWithTheAccessorysPropertiesAndItsServiceIsReportedEnabled) {
    ASSERT_EQ(deliver(start(2)), 0);
    auto d = descriptor(2);
    ASSERT_TRUE(d);
    EXPECT_EQ(manager()->hidStartCount(), 1u);
    devreg::io_service_t s = findDevice(d->hidDeviceUUIDStr());
    ASSERT_NE(s, 0u);
    EXPECT_EQ(property(s, "ReportDescriptor"), Value(kDescriptor));
    EXPECT_EQ(property(s, "VendorID").uintValue(), 0x1234u);
    EXPECT_EQ(property(s, "ProductID").uintValue(), 0x5678u);
    EXPECT_EQ(property(s, "CountryCode").intValue(-1), 0);  // absent: 0
    EXPECT_EQ(property(s, "Transport").stringValue(), "Acp");
    EXPECT_EQ(property(s, "VersionNumber").stringValue(), "1.0");
    EXPECT_EQ(property(s, "Manufacturer").stringValue(), "Corvel Test");
    EXPECT_EQ(property(s, "Product").stringValue(), "TA-1");
    EXPECT_EQ(property(s, "SerialNumber").stringValue(), "SN0001");
    EXPECT_EQ(property(s, "LocationID").stringValue(), "USB");
    EXPECT_EQ(property(s, "Authenticated").boolValue(), true);
    EXPECT_EQ(property(s, "ACPHIDAccessoryCategory").uintValue(99), 3u);
    devreg::IOObjectRelease(s);
    EXPECT_EQ(d->hidCallbackQueue()->label(), "Test AccessoryHIDDeviceQueue2");
    // The event-system client matched the device by its unique ID.
    ASSERT_TRUE(waitUntil([&] { return !serviceStates().empty(); }));
    EXPECT_EQ(serviceStates(), (std::vector<std::pair<uint16_t, bool>>{{2, true}}));

    // A country code given is kept as a signed byte.
    ASSERT_EQ(deliver(start(1, 0xFE)), 0);
    s = findDevice(descriptor(1)->hidDeviceUUIDStr());
    EXPECT_EQ(property(s, "CountryCode").intValue(), -2);
    devreg::IOObjectRelease(s);
}

TEST_F(HIDFeatureTest, ADescriptorForAComponentNotDeclaredNativeHasNoCategory) {
    auto d = Acp2HIDDescriptor::initWithDescriptorIndexAndVIDAndPIDAndCountryCodeAndConnectionAndHIDDescriptor(
        9, 1, 2, 0, connection_, kDescriptor);
    ASSERT_TRUE(d);
    devreg::io_service_t s = findDevice(d->hidDeviceUUIDStr());
    ASSERT_NE(s, 0u);
    EXPECT_TRUE(property(s, "ACPHIDAccessoryCategory").isNull());
    devreg::IOObjectRelease(s);
    d->shuttingDown(false);
    EXPECT_FALSE(deviceExists(d->hidDeviceUUIDStr()));
}

TEST_F(HIDFeatureTest, StartIsRefusedForComponentsThatAreNotDeclaredNativeOrLackParameters) {
    struct Case {
        const char *what;
        std::shared_ptr<Acp2Message> message;
        int status;
    };
    const Case cases[] = {
        {"a USB-host component", start(3), kAcp2HIDStatusBadComponent},
        {"an undeclared component", start(7), kAcp2HIDStatusBadComponent},
        {"no vendor ID", msg(kAcp2MsgStartHID, {{0, u16(1)}, {2, u16(2)}, {4, kDescriptor}}),
         kAcp2HIDStatusBadComponent},
        {"no descriptor", msg(kAcp2MsgStartHID, {{0, u16(1)}, {1, u16(1)}, {2, u16(2)}}), kAcp2HIDStatusBadComponent},
        {"no component", msg(kAcp2MsgStartHID, {{1, u16(1)}, {2, u16(2)}, {4, kDescriptor}}),
         kAcp2HIDStatusBadComponent},
        {"a vendor ID of one byte", msg(kAcp2MsgStartHID, {{0, u16(1)}, {1, u8(1)}, {2, u16(2)}, {4, kDescriptor}}),
         kAcp2ENODATA},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(deliver(c.message), c.status);
    }
    EXPECT_TRUE(manager()->descriptorsForConnection().empty());
    EXPECT_EQ(manager()->hidStartCount(), 0u);
    // A handler called with another message refuses it.
    auto other = roundTrip(*start(1));
    other->setMsgID(kAcp2MsgStopHID);
    int status = 0;
    connection_->onMainQueue([&] { status = StartHIDMsgHandler(other.get(), connection_->ControlSession().get()); });
    EXPECT_EQ(status, kAcp2HIDStatusBadMessage);
    EXPECT_EQ(StartHIDMsgHandler(nullptr, connection_->ControlSession().get()), kAcp2HIDStatusBadMessage);
}

TEST_F(HIDFeatureTest, InputReportsReachTheMatchedClientAndMustNameAStartedNativeComponent) {
    ASSERT_EQ(deliver(start(1)), 0);
    auto client = open(descriptor(1)->hidDeviceUUIDStr());
    const size_t traced = platform::kdebug::countOfCode(kAcp2HIDInReportTraceCode);
    ASSERT_EQ(deliver(report(1, {0x01, 0x00, 0x04})), 0);
    ASSERT_EQ(deliver(report(1, {0x01, 0x00, 0x05})), 0);
    ASSERT_TRUE(waitUntil([&] { return client->received().size() == 2; }));
    EXPECT_EQ(client->received(), (std::vector<Bytes>{{0x01, 0x00, 0x04}, {0x01, 0x00, 0x05}}));
    EXPECT_EQ(platform::kdebug::countOfCode(kAcp2HIDInReportTraceCode), traced + 2);

    struct Case {
        const char *what;
        std::shared_ptr<Acp2Message> message;
        int status;
    };
    const Case cases[] = {
        // Without parameter 0 the report would reach component 0's device.
        {"no component", msg(kAcp2MsgAccessoryHIDReport, {{1, {0x01, 0x02}}}), kAcp2HIDStatusBadComponent},
        {"a component not declared native", report(3, {0x01}), kAcp2HIDStatusBadComponent},
        {"a declared component not started", report(2, {0x01}), kAcp2HIDStatusDescriptorFailed},
        {"no parameters", msg(kAcp2MsgAccessoryHIDReport, {}), 0},
        {"no report bytes", msg(kAcp2MsgAccessoryHIDReport, {{0, u16(1)}}), 0},
        {"a component ID of one byte", msg(kAcp2MsgAccessoryHIDReport, {{0, u8(1)}, {1, {0x01}}}), kAcp2ENODATA},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(deliver(c.message), c.status);
    }
    // Nothing of those reached the client.
    ASSERT_EQ(deliver(report(1, {0x01, 0x7F})), 0);
    ASSERT_TRUE(waitUntil([&] { return client->received().size() == 3; }));
    EXPECT_EQ(client->received().back(), (Bytes{0x01, 0x7F}));
}

TEST_F(HIDFeatureTest, AClientsOutputReportGoesToTheAccessoryAsItsBytes) {
    ASSERT_EQ(deliver(start(1)), 0);
    auto client = open(descriptor(1)->hidDeviceUUIDStr());
    const uint8_t bytes[] = {0x02, 0x01};
    ASSERT_EQ(client->device->setReport(hid::kIOHIDReportTypeOutput, 2, bytes, sizeof bytes), devreg::kIOReturnSuccess);
    auto sent = sentWithID(kAcp2MsgDeviceHIDReport);
    ASSERT_EQ(sent.size(), 1u);
    auto &params = sent[0]->getParamArray();
    ASSERT_EQ(params.size(), 2u);
    int err = 0;
    EXPECT_EQ(std::get<std::shared_ptr<Acp2Param>>(params[0])->getParamDataAsU16(&err), 1);
    const Bytes *out = std::get<std::shared_ptr<Acp2Param>>(params[1])->getParamDataAsQFData(&err);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, (Bytes{0x02, 0x01}));
}

TEST_F(HIDFeatureTest, AGetReportIsAnsweredByTheAccessoryCutToTheRequestOrTimesOut) {
    ASSERT_EQ(deliver(start(1)), 0);
    auto d = descriptor(1);
    auto client = open(d->hidDeviceUUIDStr());
    struct Case {
        const char *what;
        std::vector<std::shared_ptr<Acp2Message>> answers;  // in order, once the request is out
        std::vector<int> statuses;
        devreg::IOReturn result;
        Bytes report;
    };
    const Case cases[] = {
        {"a longer answer", {answer(1, 2, 5, {1, 2, 3, 4, 5, 6})}, {0}, devreg::kIOReturnSuccess, {1, 2, 3, 4}},
        {"a shorter answer", {answer(1, 2, 5, {9, 8})}, {0}, devreg::kIOReturnSuccess, {9, 8}},
        {"an answer of another ID first", {answer(1, 2, 6, {7}), answer(1, 2, 5, {3})},
         {kAcp2HIDError, 0}, devreg::kIOReturnSuccess, {3}},
        {"only answers of another ID or type", {answer(1, 2, 6, {7}), answer(1, 1, 5, {7})},
         {kAcp2HIDError, kAcp2HIDError}, devreg::kIOReturnTimeout, {}},
    };
    // A row that times out waits out the time-out; its answers must still
    // come while the request is out, so a short time-out that passed before
    // they were in is tried again longer.
    const std::chrono::milliseconds timingOut[] = {std::chrono::milliseconds(100), std::chrono::seconds(2),
                                                   std::chrono::seconds(16)};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const bool timesOut = c.result == devreg::kIOReturnTimeout;
        for (size_t attempt = 0;; ++attempt) {
            ASSERT_LT(attempt, std::size(timingOut)) << "the answers never came while the request was out";
            Acp2HIDDescriptor::setGetReportTimeoutForTesting(timesOut ? timingOut[attempt] : std::chrono::seconds(30));
            connection_->clearSent();
            std::atomic<bool> done{false};
            devreg::IOReturn result = 0;
            uint8_t buffer[4] = {};
            size_t length = sizeof buffer;
            std::thread asking([&] {
                result = client->device->getReport(hid::kIOHIDReportTypeFeature, 5, buffer, &length);
                done = true;
            });
            ASSERT_TRUE(waitUntil([&] { return !sentWithID(kAcp2MsgDeviceHIDGetReport).empty(); }));
            auto request = sentWithID(kAcp2MsgDeviceHIDGetReport)[0];
            int err = 0;
            auto &rp = request->getParamArray();
            ASSERT_EQ(rp.size(), 3u);
            EXPECT_EQ(std::get<std::shared_ptr<Acp2Param>>(rp[0])->getParamDataAsU16(&err), 1);
            EXPECT_EQ(std::get<std::shared_ptr<Acp2Param>>(rp[1])->getParamDataAsU8(&err), 2);
            EXPECT_EQ(std::get<std::shared_ptr<Acp2Param>>(rp[2])->getParamDataAsU8(&err), 5);
            for (size_t i = 0; i < c.answers.size(); ++i) EXPECT_EQ(deliver(c.answers[i]), c.statuses[i]);
            const bool answeredWhileOut = !done;
            asking.join();
            if (timesOut && !answeredWhileOut) continue;
            EXPECT_EQ(result, c.result);
            if (result == devreg::kIOReturnSuccess) {
                EXPECT_EQ(Bytes(buffer, buffer + length), c.report);
            }
            break;
        }
        // Nothing is pending afterwards: a late answer of any type is refused.
        EXPECT_EQ(d->getReportType(), kAcp2HIDNoReportPending);
        for (uint8_t type = 0; type < 3; ++type) EXPECT_EQ(deliver(answer(1, type, 5, {1})), kAcp2HIDError);
    }
    // An answer must name a started native component.
    EXPECT_EQ(deliver(msg(kAcp2MsgAccessoryHIDGetReportResponse, {{1, u8(2)}, {2, u8(5)}, {3, {1}}})),
              kAcp2HIDStatusBadComponent);
    EXPECT_EQ(deliver(answer(2, 2, 5, {1})), kAcp2HIDError);
}

TEST_F(HIDFeatureTest, StopAndReplacementWithdrawTheDeviceAndTellTheAccessory) {
    ASSERT_EQ(deliver(start(1)), 0);
    const std::string first = descriptor(1)->hidDeviceUUIDStr();
    ASSERT_TRUE(waitUntil([&] { return serviceStates().size() == 1; }));
    // Started again: the old device is replaced and reported disabled.
    ASSERT_EQ(deliver(start(1)), 0);
    const std::string second = descriptor(1)->hidDeviceUUIDStr();
    EXPECT_NE(first, second);
    EXPECT_FALSE(deviceExists(first));
    EXPECT_TRUE(deviceExists(second));
    EXPECT_EQ(manager()->hidStartCount(), 2u);
    ASSERT_TRUE(waitUntil([&] { return serviceStates().size() == 3; }));
    EXPECT_EQ(serviceStates(), (std::vector<std::pair<uint16_t, bool>>{{1, true}, {1, false}, {1, true}}));

    ASSERT_EQ(deliver(msg(kAcp2MsgStopHID, {{0, u16(1)}})), 0);
    EXPECT_FALSE(deviceExists(second));
    EXPECT_EQ(manager()->hidStartCount(), 1u);
    EXPECT_EQ(serviceStates().back(), (std::pair<uint16_t, bool>{1, false}));
    // A declared component that is not running, or none at all.
    EXPECT_EQ(deliver(msg(kAcp2MsgStopHID, {{0, u16(2)}})), kAcp2HIDStatusDescriptorFailed);
    EXPECT_EQ(deliver(msg(kAcp2MsgStopHID, {})), kAcp2HIDStatusBadComponent);
    EXPECT_EQ(deliver(msg(kAcp2MsgStopHID, {{0, u16(3)}})), kAcp2HIDStatusBadComponent);
    EXPECT_EQ(manager()->hidStartCount(), 1u);
}

TEST_F(HIDFeatureTest, AnAccessoryThatDoesNotReceiveServiceStatesHearsNone) {
    connect(kAcp2PortTypeUSB, {{18, 1, 0}}, {0x6801});
    ASSERT_EQ(deliver(start(1)), 0);
    auto client = open(descriptor(1)->hidDeviceUUIDStr());
    ASSERT_EQ(deliver(report(1, {0x01})), 0);
    ASSERT_TRUE(waitUntil([&] { return client->received().size() == 1; }));
    ASSERT_EQ(deliver(msg(kAcp2MsgStopHID, {{0, u16(1)}})), 0);
    EXPECT_TRUE(serviceStates().empty());
}

TEST_F(HIDFeatureTest, TheConnectionsEndDropsEveryDeviceAndWakesAWaitingGetReport) {
    ASSERT_EQ(deliver(start(1)), 0);
    ASSERT_EQ(deliver(start(2)), 0);
    const std::string a = descriptor(1)->hidDeviceUUIDStr(), b = descriptor(2)->hidDeviceUUIDStr();
    ASSERT_TRUE(waitUntil([&] { return serviceStates().size() == 2; }));
    auto client = open(a);
    // A long wait: the end must not wait for it.
    Acp2HIDDescriptor::setGetReportTimeoutForTesting(std::chrono::seconds(30));
    std::atomic<bool> done{false};
    devreg::IOReturn result = 0;
    std::thread asking([&] {
        uint8_t buffer[4];
        size_t length = sizeof buffer;
        result = client->device->getReport(hid::kIOHIDReportTypeInput, 1, buffer, &length);
        done = true;
    });
    ASSERT_TRUE(waitUntil([&] { return !sentWithID(kAcp2MsgDeviceHIDGetReport).empty(); }));
    auto m = manager();
    const auto start = std::chrono::steady_clock::now();
    m->shuttingDown();
    asking.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(static_cast<uint32_t>(result), static_cast<uint32_t>(kAcp2HIDError));
    EXPECT_FALSE(deviceExists(a));
    EXPECT_FALSE(deviceExists(b));
    EXPECT_EQ(m->hidStartCount(), 0u);
    // Without telling the accessory.
    EXPECT_EQ(serviceStates().size(), 2u);
    EXPECT_FALSE(m->registerDescriptorVidPidCountryCodeDescriptorDescriptorLength(1, 1, 1, 0, kDescriptor.data(),
                                                                                  kDescriptor.size()));
}

// --- Identification ---

TEST_F(HIDFeatureTest, IdentificationClaimsTheHIDMessagesOnlyWhenEveryRequiredOneIsDeclared) {
    struct Case {
        const char *what;
        std::initializer_list<uint16_t> sent, rcvd;
        bool rejected;
    };
    const Case cases[] = {
        {"every required message", {0x6800, 0x6802, 0x6803}, {0x6801}, false},
        {"with the optional ones", {0x6800, 0x6802, 0x6803, 0x6805}, {0x6801, 0x6804, 0x6806, 0x6807}, false},
        {"no HID message", {0x4E09}, {0x4E0A}, false},
        {"0x6800 without 0x6801", {0x6800, 0x6802, 0x6803}, {}, true},
        {"only an optional one", {0x6805}, {}, true},
        {"only 0x6806", {}, {0x6806}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto conn = TestIdentityConnection::create(std::make_shared<TestIdentityPort>(), 2, Acp2MsgHandlerTable());
        auto &info = *conn->IdentificationInfo();
        ASSERT_EQ(info.createRejectMessage(), 0);
        auto m = Acp2Message::createMsgWithID(0x1D01);
        m->createParamWithIDAndQFData(6, testing::messageIDs(c.sent));
        m->createParamWithIDAndQFData(7, testing::messageIDs(c.rcvd));
        auto parsed = roundTrip(*m);
        for (const Acp2ParamChild &child : parsed->getParamArray())
            if (auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child)) {
                ASSERT_EQ(info.processParam(**p), 0);
            }
        const uint32_t status =
            checkHIDManagerIdentification(conn, info) | checkHIDManagerOptionalIdentification(conn, info);
        EXPECT_EQ(status != 0, c.rejected);
        conn->tearDown();
    }
}

TEST_F(HIDFeatureTest, TheStartHookAsksOnlyABluetoothAccessoryThatDeclaredIt) {
    struct Case {
        int32_t port;
        std::initializer_list<uint16_t> rcvd;
        bool sent;
    };
    const Case cases[] = {
        {kAcp2PortTypeBluetooth, {0x6801, 0x6806}, true},
        {kAcp2PortTypeUSB, {0x6801, 0x6806}, false},
        {kAcp2PortTypeBluetooth, {0x6801}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.port);
        connect(c.port, {{18, 1, 0}}, c.rcvd);
        EXPECT_EQ(startHIDManagerIfSupported(connection_), 0);
        EXPECT_EQ(sentWithID(kAcp2MsgHIDStartBluetooth).size(), c.sent ? 1u : 0u);
    }
}

}  // namespace
}  // namespace accessory
