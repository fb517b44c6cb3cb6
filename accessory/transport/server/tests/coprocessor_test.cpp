// The coprocessor calls against a registry daemon in this process and a
// coprocessor this test publishes; the wired ports' alerts against an alert
// service in this process.

#include <gtest/gtest.h>

#include <atomic>

#include "accessory/transport/ports/coprocessor.h"
#include "accessory/transport/server/post_alert.h"
#include "accessory/transport/server/tests/server_fixture.h"
#include "platform/alert/alert_server.h"
#include "platform/bundle/bundle.h"
#include "platform/devreg/publisher.h"
#include "platform/devreg/server/daemon.h"
#include "platform/ipc/listener.h"

namespace accessory::test {
namespace {

using namespace std::chrono_literals;
using platform::Bytes;
using platform::Value;
namespace dr = platform::devreg;
namespace alert = platform::alert;

class CoprocessorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sharedRoot();
        ASSERT_TRUE(writeTestPolicy());
        platform::Error error;
        daemon_ = dr::server::Daemon::create({}, &error);
        ASSERT_TRUE(daemon_) << error.description();
    }
    void TearDown() override {
        entry_.reset();
        if (daemon_) daemon_->cancel();
    }

    // A coprocessor with the properties whose signing answers signatureLength
    // bytes (or fails with failure).
    dr::io_service_t publish(Value::Dictionary properties, size_t signatureLength = 64,
                             dr::IOReturn failure = dr::kIOReturnSuccess) {
        dr::PublishSpec spec;
        spec.className = kAuthCPServiceClass;
        spec.properties = std::move(properties);
        spec.userClients[0] = {};
        dr::PublishedEntry::Handlers h;
        h.open = [](uint64_t, uint32_t, const dr::EntryCaller &) { return dr::kIOReturnSuccess; };
        h.call = [this, signatureLength, failure](const dr::UserClientCall &call, const dr::EntryCaller &) {
            challenges_.fetch_add(1);
            dr::UserClientResult r;
            r.status = call.selector == kAuthCPCreateSignatureMethod ? failure : dr::kIOReturnUnsupported;
            // A signature over the challenge: its bytes, repeated.
            for (size_t i = 0; i < signatureLength && !call.structure.empty(); ++i)
                r.structure.push_back(call.structure[i % call.structure.size()]);
            return r;
        };
        dr::IOReturn status = dr::kIOReturnError;
        entry_ = dr::PublishedEntry::publish(std::move(spec), h, nullptr, &status);
        EXPECT_EQ(status, dr::kIOReturnSuccess);
        return dr::IOServiceGetMatchingService(dr::kIOMasterPortDefault, dr::IOServiceMatching(kAuthCPServiceClass));
    }

    static Value::Dictionary facts() {
        return {{kAuthCPDeviceVersionKey, Value(uint64_t{7})},
                {kAuthCPFirmwareVersionKey, Value(uint64_t{1})},
                {kAuthCPAuthMajorVersionKey, Value(uint64_t{3})},
                {kAuthCPAuthMinorVersionKey, Value(uint64_t{0})},
                {kAuthCPDeviceIDKey, Value(uint64_t{0x300})}};
    }

    std::shared_ptr<dr::server::Daemon> daemon_;
    std::shared_ptr<dr::PublishedEntry> entry_;
    std::atomic<int> challenges_{0};
};

TEST_F(CoprocessorTest, DeviceInfoIsReadInOrderAndStopsAtTheFirstBadFact) {
    struct Case {
        const char *name;
        std::function<void(Value::Dictionary &)> change;
        uint32_t status;
    };
    const Case cases[] = {
        {"complete", [](Value::Dictionary &) {}, kCPStatusSuccess},
        {"firmware missing", [](Value::Dictionary &d) { d.erase(kAuthCPFirmwareVersionKey); }, kCPStatusNotFound},
        {"device version too wide", [](Value::Dictionary &d) { d[kAuthCPDeviceVersionKey] = Value(uint64_t{256}); },
         kCPStatusError},
        {"major version a string", [](Value::Dictionary &d) { d[kAuthCPAuthMajorVersionKey] = Value("3"); },
         kCPStatusError},
        {"device ID negative", [](Value::Dictionary &d) { d[kAuthCPDeviceIDKey] = Value(int64_t{-1}); },
         kCPStatusError},
        {"device ID above 32 bits", [](Value::Dictionary &d) { d[kAuthCPDeviceIDKey] = Value(uint64_t{1} << 32); },
         kCPStatusError},
        // The bad fact comes first, so the missing one is never reached.
        {"bad before missing",
         [](Value::Dictionary &d) {
             d[kAuthCPDeviceVersionKey] = Value(1.5);
             d.erase(kAuthCPDeviceIDKey);
         },
         kCPStatusError},
    };
    for (const Case &c : cases) {
        Value::Dictionary properties = facts();
        c.change(properties);
        dr::io_service_t service = publish(properties);
        ASSERT_NE(service, dr::IO_OBJECT_NULL) << c.name;
        uint8_t device = 0, firmware = 0, major = 0, minor = 9;
        uint32_t id = 0;
        EXPECT_EQ(cpGetDeviceInfo(service, &device, &firmware, &major, &minor, &id), c.status) << c.name;
        if (c.status == kCPStatusSuccess) {
            EXPECT_EQ(device, 7);
            EXPECT_EQ(firmware, 1);
            EXPECT_EQ(major, 3);
            EXPECT_EQ(minor, 0);
            EXPECT_EQ(id, 0x300u);
        }
        dr::IOObjectRelease(service);
        entry_.reset();
    }
}

TEST_F(CoprocessorTest, CertificateAndSerialAreTheirPropertiesOrNone) {
    Value::Dictionary properties = facts();
    properties[kAuthCPCertificateKey] = Value(Bytes(600, 0x30));
    properties[kAuthCPCertificateSerialNumberKey] = Value("0A1B2C3D4E5F");
    dr::io_service_t service = publish(properties);
    ASSERT_NE(service, dr::IO_OBJECT_NULL);
    EXPECT_EQ(cpCopyCertificate(service), Bytes(600, 0x30));
    EXPECT_EQ(cpCopyCertificateSerialNumber(service), "0A1B2C3D4E5F");
    dr::IOObjectRelease(service);

    service = publish(facts());
    EXPECT_FALSE(cpCopyCertificate(service));
    EXPECT_FALSE(cpCopyCertificateSerialNumber(service));
    dr::IOObjectRelease(service);
}

TEST_F(CoprocessorTest, ASignatureIsWhatTheCoprocessorGivesUpTo128Bytes) {
    const Bytes challenge(32, 0x5A);
    struct Case {
        size_t length;
        dr::IOReturn failure;
        bool signed_;
    };
    for (Case c : {Case{72, dr::kIOReturnSuccess, true}, Case{128, dr::kIOReturnSuccess, true},
                   Case{129, dr::kIOReturnSuccess, false}, Case{64, dr::kIOReturnDeviceError, false}}) {
        dr::io_service_t service = publish(facts(), c.length, c.failure);
        dr::io_connect_t connect = 0;
        ASSERT_EQ(dr::IOServiceOpen(service, 0, &connect), dr::kIOReturnSuccess);
        std::optional<Bytes> signature;
        uint32_t status = cpCreateSignature(connect, challenge, &signature);
        EXPECT_EQ(status == kCPStatusSuccess, c.signed_) << c.length;
        EXPECT_EQ(signature.has_value(), c.signed_) << c.length;
        if (c.signed_) {
            EXPECT_EQ(signature, Bytes(c.length, 0x5A));
        }
        if (c.failure) {
            EXPECT_EQ(status, static_cast<uint32_t>(c.failure));
        }
        dr::IOServiceClose(connect);
        dr::IOObjectRelease(service);
    }
}

class PostAlertTest : public CoprocessorTest {
  protected:
    void SetUp() override {
        CoprocessorTest::SetUp();
        auto listener = platform::ipc::Listener::create(alert::kServiceName,
                                                        platform::dispatch::Queue::createSerial("test.alerts"));
        ASSERT_TRUE(listener);
        server_ = alert::AlertServer::createWithListener(listener);
        const std::string bundle = sharedRoot().resolve(kACPTDAccessoryFrameworkBundlePath);
        ASSERT_TRUE(platform::paths::makeDirectories(bundle + "/en.lproj"));
        Value info = Value::dictionary();
        info.set("CFBundleIdentifier", "com.ovrin.AccessoryFramework");
        ASSERT_TRUE(platform::plist::writeFileAtomically(bundle + "/Info.plist", info, platform::plist::Format::Xml));
        Value strings = Value::dictionary();
        strings.set("ACCESSORY_NOCHARGE_ZIDIZ", "This accessory may not charge %@.");
        strings.set("OKAY_STRING", "OK");
        strings.set("DISMISS_STRING", "Dismiss");
        ASSERT_TRUE(platform::plist::writeFileAtomically(bundle + "/en.lproj/Framework.strings", strings,
                                                         platform::plist::Format::Xml));
        platform::bundle::setPreferredLanguages({"en"});
    }
    void TearDown() override {
        if (server_) server_->cancel();
        platform::bundle::setPreferredLanguages({});
        CoprocessorTest::TearDown();
    }
    static std::vector<alert::ShownAlert> shown(size_t count) {
        std::vector<alert::ShownAlert> alerts;
        EXPECT_TRUE(corvel::testing::waitUntil([&] {
            alerts = alert::shownAlerts();
            return alerts.size() == count;
        })) << alerts.size();
        return alerts;
    }

    std::shared_ptr<alert::AlertServer> server_;
};

TEST_F(PostAlertTest, AnAlertIsLocalizedReplacesTheHandlesAlertAndIsTornDown) {
    ACPTDPostAlert::Handle handle;
    std::atomic<int> answers{0};
    std::atomic<int> lastAnswer{-1};
    ACPTDPostAlert::
        PostAccessoryNotificationForMsgWithArgForDefaultButtonWithAlternateButtonForNotificationWithCallbackAndTimeout(
            std::nullopt, "ACCESSORY_NOCHARGE_ZIDIZ", std::string("%n%s"), "OKAY_STRING", std::nullopt, &handle,
            nullptr, 0);
    ASSERT_TRUE(handle);
    auto alerts = shown(1);
    ASSERT_EQ(alerts.size(), 1u);
    // The argument is text: its "%" signs are not read as a format.
    EXPECT_EQ(alerts[0].content.message, "This accessory may not charge %n%s.");
    EXPECT_EQ(alerts[0].content.defaultButton, "OK");
    EXPECT_FALSE(alerts[0].content.alternateButton);
    EXPECT_TRUE(alerts[0].content.topMost);
    EXPECT_TRUE(alerts[0].content.dismissOnLock);

    // A second post into the handle takes the first one down.
    auto first = handle;
    ACPTDPostAlert::
        PostAccessoryNotificationForMsgWithArgForDefaultButtonWithAlternateButtonForNotificationWithCallbackAndTimeout(
            std::nullopt, "NO_SUCH_TEXT", std::nullopt, "DISMISS_STRING", "OKAY_STRING", &handle,
            [&](alert::Response r) {
                lastAnswer = static_cast<int>(r);
                answers.fetch_add(1);
            },
            0);
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return first->response().has_value(); }));
    EXPECT_EQ(first->response(), alert::kResponseCancel);
    alerts = shown(1);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].content.message, "");
    EXPECT_EQ(alerts[0].content.defaultButton, "Dismiss");
    EXPECT_EQ(alerts[0].content.alternateButton, std::optional<std::string>("OK"));
    ASSERT_TRUE(alert::respond(alerts[0].identifier, alert::kResponseAlternate));
    EXPECT_TRUE(pumpUntil([&] { return answers.load() == 1; }));
    EXPECT_EQ(lastAnswer.load(), static_cast<int>(alert::kResponseAlternate));

    ACPTDPostAlert::
        PostAccessoryNotificationForMsgWithArgForDefaultButtonWithAlternateButtonForNotificationWithCallbackAndTimeout(
            std::nullopt, "ACCESSORY_NOCHARGE_ZIDIZ", std::nullopt, "OKAY_STRING", std::nullopt, &handle, nullptr, 0);
    shown(1);
    ACPTDPostAlert::TearDownAccessoryNotification(&handle);
    EXPECT_FALSE(handle);
    shown(0);
}

TEST_F(PostAlertTest, WithoutTheServiceTheHandleStaysEmpty) {
    server_->cancel();
    server_.reset();
    ACPTDPostAlert::Handle handle;
    ACPTDPostAlert::
        PostAccessoryNotificationForMsgWithArgForDefaultButtonWithAlternateButtonForNotificationWithCallbackAndTimeout(
            std::nullopt, "ACCESSORY_NOCHARGE_ZIDIZ", std::nullopt, "OKAY_STRING", std::nullopt, &handle, nullptr, 0);
    EXPECT_FALSE(handle);
}

}  // namespace
}  // namespace accessory::test
