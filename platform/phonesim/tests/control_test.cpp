// The simulated phone's control service, as its controllers reach it: each
// request is answered only while the peer holds the control entitlement.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/ipc/connection.h"
#include "platform/phonesim/control.h"
#include "platform/phonesim/simulated_phone.h"
#include "platform/relay/relay_errors.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform::phonesim;
using platform::Value;
namespace fs = std::filesystem;
namespace ipc = platform::ipc;

TEST(PhoneSimControl, EveryRequestNeedsTheControlEntitlement) {
    corvel::testing::TempRoot root;
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root, {{self, Value::Dictionary{{kPhoneSimControlEntitlement, Value(true)}}}}));
    platform::Error error;
    auto phone = SimulatedPhone::create({}, &error);
    ASSERT_TRUE(phone) << error.description();
    const std::string service = "com.ovrin.corvel-phone-sim.control.test";
    auto server = ControlServer::create(phone, service, &error);
    ASSERT_TRUE(server) << error.description();

    auto client = ipc::Connection::createForService(service, nullptr);
    ASSERT_TRUE(client);
    client->setEventHandler([](const Value &) {});
    client->activate();
    const Value status(Value::Dictionary{{"op", Value("status")}});
    Value answer = client->sendWithReplySync(status, std::chrono::seconds(10));
    ASSERT_TRUE(answer.get("ok")) << answer.description();
    EXPECT_TRUE(answer.get("ok")->boolValue());
    EXPECT_EQ(answer.get("device")->stringValue(), phone->identity().device);

    // The entitlement taken away, the same connection is refused.
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, {{self, Value::Dictionary{}}}));
    answer = client->sendWithReplySync(status, std::chrono::seconds(10));
    ASSERT_TRUE(answer.get("ok")) << answer.description();
    EXPECT_FALSE(answer.get("ok")->boolValue());
    EXPECT_FALSE(answer.get("device")) << "nothing of the phone is told";
    client->cancel();
    server->cancel();
}

// A send without a service the wrist takes is refused as bad arguments,
// never kept and reported as sent (the wrist drops it as malformed).
TEST(PhoneSimControl, ASendWithoutAServiceIsRefused) {
    corvel::testing::TempRoot root;
    platform::Error error;
    auto phone = SimulatedPhone::create({}, &error);
    ASSERT_TRUE(phone) << error.description();
    for (const char *service : {"", "no service"}) {
        std::string identifier;
        platform::Error refused;
        EXPECT_FALSE(phone->send(service, platform::relay::link::PayloadKind::Message, 0, false, {}, Value::dictionary(),
                                 Value(), {}, &identifier, &refused))
            << service;
        EXPECT_EQ(refused.code(), platform::relay::kRLYErrorInvalidArguments) << service << ": " << refused.description();
    }
}

// Asked by hand to become the active phone, a phone paired with no wrist
// says so rather than answering ok for a request that went nowhere.
TEST(PhoneSimControl, AnUnpairedPhoneAskedToActivateSaysItIsNotPaired) {
    corvel::testing::TempRoot root;
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root, {{self, Value::Dictionary{{kPhoneSimControlEntitlement, Value(true)}}}}));
    platform::Error error;
    auto phone = SimulatedPhone::create({}, &error);
    ASSERT_TRUE(phone) << error.description();
    ASSERT_FALSE(phone->isPaired());
    const std::string service = "com.ovrin.corvel-phone-sim.control.activate";
    auto server = ControlServer::create(phone, service, &error);
    ASSERT_TRUE(server) << error.description();
    auto client = ipc::Connection::createForService(service, nullptr);
    ASSERT_TRUE(client);
    client->setEventHandler([](const Value &) {});
    client->activate();
    Value answer = client->sendWithReplySync(Value(Value::Dictionary{{"op", Value("activate")}}), std::chrono::seconds(10));
    ASSERT_TRUE(answer.get("ok")) << answer.description();
    EXPECT_FALSE(answer.get("ok")->boolValue());
    auto refused = answer.get("error") ? platform::Error::fromValue(*answer.get("error")) : std::nullopt;
    ASSERT_TRUE(refused) << answer.description();
    EXPECT_EQ(refused->code(), platform::relay::kRLYErrorNoDevice);
    client->cancel();
    server->cancel();
}

}  // namespace
