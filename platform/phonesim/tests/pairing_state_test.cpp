// The simulated phone against the relay daemon's server in the same
// process: a wrist that no longer knows the phone leaves it unpaired, for
// its sends and after a restart; a refused resource leaves no file; a
// controller's waits of any length.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <limits>

#include "platform/ipc/connection.h"
#include "platform/pairing/paired_device_registry.h"
#include "platform/pairing/tr_constants.h"
#include "platform/phonesim/control.h"
#include "platform/phonesim/simulated_phone.h"
#include "platform/relay/relay_constants.h"
#include "platform/relay/relay_errors.h"
#include "platform/relay/rly_service.h"
#include "platform/relay/server/relay_server.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform;
using namespace std::chrono_literals;
using corvel::testing::waitUntil;
using phonesim::SimulatedPhone;

constexpr const char *kService = "com.ovrin.private.test.phone";

class PhonePairing : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 0);
        setenv("CORVEL_NOTIFYD_IDLE_SECONDS", "2", 0);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root, {{std::filesystem::canonical("/proc/self/exe").string(),
                    {{relay::kRLYClientEntitlement, Value(true)},
                     {relay::kRLYServicesEntitlement, Value(Value::Array{Value(kService)})},
                     {phonesim::kPhoneSimControlEntitlement, Value(true)},
                     {relay::kTRPairingEntitlement, Value(true)},
                     {relay::kRLYPhoneLinkEntitlement, Value(true)}}}}));
        Error error;
        server = relay::server::RelayServer::create({}, &error);
        ASSERT_TRUE(server) << error.description();
        registry = pairing::TRPairedDeviceRegistry::create();
    }

    void TearDown() override {
        registry.reset();
        if (server) server->cancel();
    }

    std::shared_ptr<SimulatedPhone> makePhone() {
        SimulatedPhone::Options options;
        options.storeFolder = root.path() + "/phone";
        options.reconnectDelay = 20ms;
        Error error;
        auto phone = SimulatedPhone::create(options, &error);
        EXPECT_TRUE(phone) << error.description();
        return phone;
    }

    // Advertises out of band and has the phone pair with the key.
    void pair(const std::shared_ptr<SimulatedPhone> &phone) {
        std::promise<std::optional<Error>> advertising;
        registry->beginOutOfBandPairingWithNameCompletion(
            "12345XYZ", [&](const std::optional<Error> &e) { advertising.set_value(e); });
        ASSERT_FALSE(advertising.get_future().get());
        auto key = registry->outOfBandKey();
        ASSERT_TRUE(key);
        Error error;
        ASSERT_TRUE(phone->pairWithOutOfBandKey(*key, 10s, &error)) << error.description();
        ASSERT_TRUE(waitUntil([&] { return registry->isPaired() && phone->isConnected(); }));
    }

    corvel::testing::TempRoot root;
    std::shared_ptr<relay::server::RelayServer> server;
    std::shared_ptr<pairing::TRPairedDeviceRegistry> registry;
};

// The wrist unpaired while the phone was away: back in range, the phone is
// refused, and from then on it is not paired, whatever it is asked to send
// and after it starts again from its folder.
TEST_F(PhonePairing, APhoneTheWristNoLongerKnowsStaysUnpaired) {
    auto phone = makePhone();
    ASSERT_TRUE(phone);
    ASSERT_NO_FATAL_FAILURE(pair(phone));

    phone->setInRange(false);
    ASSERT_TRUE(waitUntil([&] { return !phone->isConnected(); }));
    std::promise<std::optional<Error>> unpairing;
    registry->unpairWithDeviceShouldObliterateOperationHasBegun(
        registry->getActivePairedDevice(), false, [&](const std::optional<Error> &e) { unpairing.set_value(e); });
    ASSERT_FALSE(unpairing.get_future().get());
    ASSERT_TRUE(waitUntil([&] { return !registry->isPaired(); }));
    phone->setInRange(true);
    ASSERT_TRUE(waitUntil([&] { return !phone->isPaired(); }));

    Error error;
    EXPECT_FALSE(phone->send(kService, relay::link::PayloadKind::Data, 0, false, {1}, {}, {}, {},
                             nullptr, &error))
        << "a send to a wrist that refuses the phone was taken";
    EXPECT_EQ(error.code(), relay::kRLYErrorNoDevice);

    phone.reset();
    auto again = makePhone();
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->isPaired()) << "the forgotten pairing came back with the restart";
    EXPECT_TRUE(again->wristID().empty());
}

// A controller's wait of any length, even past the milliseconds a clock can
// count, is a wait: one for a message already here answers with it at once.
TEST_F(PhonePairing, AControllersWaitOfAnyLengthIsAWait) {
    auto phone = makePhone();
    ASSERT_TRUE(phone);
    ASSERT_NO_FATAL_FAILURE(pair(phone));
    Error error;
    auto service = relay::RLYService::createWithServiceManuallyAckMessages(kService, false, &error);
    ASSERT_TRUE(service) << error.description();
    std::string id;
    ASSERT_TRUE(service->sendDataToDestinationsPriorityOptionsIdentifierError({7}, {relay::RLYDefaultPairedDevice}, 300,
                                                                             {}, &id, &error))
        << error.description();
    ASSERT_TRUE(phone->waitForMessage([&](const auto &m) { return m.message.id == id; }, 10s));

    const std::string name = "com.ovrin.corvel-phone-sim.control.link-test";
    auto control = phonesim::ControlServer::create(phone, name, &error);
    ASSERT_TRUE(control) << error.description();
    auto client = ipc::Connection::createForService(name, nullptr);
    ASSERT_TRUE(client);
    client->setEventHandler([](const Value &) {});
    client->activate();
    for (const int64_t wait : {std::numeric_limits<int64_t>::max(), int64_t{9'300'000'000'000'000}, int64_t{-5}}) {
        Value answer = client->sendWithReplySync(
            Value(Value::Dictionary{{"op", Value("received")}, {"after", Value(int64_t{0})}, {"wait", Value(wait)}}),
            10s);
        ASSERT_TRUE(answer.get("ok") && answer.get("ok")->boolValue()) << wait << ": " << answer.description();
        const Value *messages = answer.get("messages");
        ASSERT_TRUE(messages && messages->asArray()) << wait;
        ASSERT_EQ(messages->asArray()->size(), 1u) << wait;
        EXPECT_EQ(messages->asArray()->front().get("id")->stringValue(), id) << wait;
    }
    client->cancel();
    control->cancel();
}

// A resource the phone does not take (its identifier is still waiting) is
// not kept either: its file goes with the refusal.
TEST_F(PhonePairing, AResourceThatIsRefusedLeavesNoFile) {
    auto phone = makePhone();
    ASSERT_TRUE(phone);
    ASSERT_NO_FATAL_FAILURE(pair(phone));
    phone->setInRange(false);
    ASSERT_TRUE(waitUntil([&] { return !phone->isConnected(); }));
    phonesim::PhoneSendOptions options;
    options.id = "7B4E1C2A-0000-4000-8000-0000000000B1";
    const std::string outgoing = root.path() + "/phone/Outgoing";
    auto files = [&] {
        size_t n = 0;
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator(outgoing, ec); !ec && it != std::filesystem::directory_iterator();
             it.increment(ec))
            ++n;
        return n;
    };
    Error error;
    ASSERT_TRUE(phone->send(kService, relay::link::PayloadKind::Resource, 0, false, Bytes(64, 1), {}, {}, options,
                            nullptr, &error))
        << error.description();
    ASSERT_EQ(files(), 1u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(phone->send(kService, relay::link::PayloadKind::Resource, 0, false, Bytes(64, 2), {}, {}, options,
                                 nullptr, &error));
        EXPECT_EQ(error.code(), relay::kRLYErrorDuplicateIdentifier);
    }
    EXPECT_EQ(files(), 1u) << "each refused resource left its file behind";
}

}  // namespace
