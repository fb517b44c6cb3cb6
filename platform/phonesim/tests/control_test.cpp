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

// This program entitled to the control, a phone with its control service
// under the name, and a client of that service.
struct ControlledPhone {
    explicit ControlledPhone(const std::string &service) {
        entitled = corvel::testing::writeEntitlementPolicy(
            root, {{self, Value::Dictionary{{kPhoneSimControlEntitlement, Value(true)}}}});
        phone = SimulatedPhone::create({}, &error);
        if (phone) server = ControlServer::create(phone, service, &error);
        if (!server) return;
        client = ipc::Connection::createForService(service, nullptr);
        if (!client) return;
        client->setEventHandler([](const Value &) {});
        client->activate();
    }
    ~ControlledPhone() {
        if (client) client->cancel();
        if (server) server->cancel();
    }
    Value ask(const Value &request) { return client->sendWithReplySync(request, std::chrono::seconds(10)); }

    corvel::testing::TempRoot root;
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    bool entitled = false;
    platform::Error error;
    std::shared_ptr<SimulatedPhone> phone;
    std::shared_ptr<ControlServer> server;
    std::shared_ptr<ipc::Connection> client;
};

TEST(PhoneSimControl, EveryRequestNeedsTheControlEntitlement) {
    ControlledPhone c("com.ovrin.corvel-phone-sim.control.test");
    ASSERT_TRUE(c.entitled);
    ASSERT_TRUE(c.client) << c.error.description();
    const Value status(Value::Dictionary{{"op", Value("status")}});
    Value answer = c.ask(status);
    ASSERT_TRUE(answer.get("ok")) << answer.description();
    EXPECT_TRUE(answer.get("ok")->boolValue());
    EXPECT_EQ(answer.get("device")->stringValue(), c.phone->identity().device);

    // The entitlement taken away, the same connection is refused.
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(c.root, {{c.self, Value::Dictionary{}}}));
    answer = c.ask(status);
    ASSERT_TRUE(answer.get("ok")) << answer.description();
    EXPECT_FALSE(answer.get("ok")->boolValue());
    EXPECT_FALSE(answer.get("device")) << "nothing of the phone is told";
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
    ControlledPhone c("com.ovrin.corvel-phone-sim.control.activate");
    ASSERT_TRUE(c.entitled);
    ASSERT_TRUE(c.client) << c.error.description();
    ASSERT_FALSE(c.phone->isPaired());
    Value answer = c.ask(Value(Value::Dictionary{{"op", Value("activate")}}));
    ASSERT_TRUE(answer.get("ok")) << answer.description();
    EXPECT_FALSE(answer.get("ok")->boolValue());
    auto refused = answer.get("error") ? platform::Error::fromValue(*answer.get("error")) : std::nullopt;
    ASSERT_TRUE(refused) << answer.description();
    EXPECT_EQ(refused->code(), platform::relay::kRLYErrorNoDevice);
}

}  // namespace
