// The simulated phone's pairing as it keeps it, against the relay daemon's
// server in the same process: a wrist that no longer knows the phone leaves
// it unpaired, for its sends and after a restart.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "platform/pairing/paired_device_registry.h"
#include "platform/pairing/tr_constants.h"
#include "platform/phonesim/simulated_phone.h"
#include "platform/relay/relay_constants.h"
#include "platform/relay/relay_errors.h"
#include "platform/relay/server/relay_server.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform;
using namespace std::chrono_literals;
using corvel::testing::waitUntil;
using phonesim::SimulatedPhone;

class PhonePairing : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 0);
        setenv("CORVEL_NOTIFYD_IDLE_SECONDS", "2", 0);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root, {{std::filesystem::canonical("/proc/self/exe").string(),
                    {{relay::kRLYClientEntitlement, Value(true)},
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
    std::promise<std::optional<Error>> advertising;
    registry->beginOutOfBandPairingWithNameCompletion("12345XYZ",
                                                      [&](const std::optional<Error> &e) { advertising.set_value(e); });
    ASSERT_FALSE(advertising.get_future().get());
    auto key = registry->outOfBandKey();
    ASSERT_TRUE(key);
    Error error;
    ASSERT_TRUE(phone->pairWithOutOfBandKey(*key, 10s, &error)) << error.description();
    ASSERT_TRUE(waitUntil([&] { return registry->isPaired() && phone->isConnected(); }));

    phone->setInRange(false);
    ASSERT_TRUE(waitUntil([&] { return !phone->isConnected(); }));
    std::promise<std::optional<Error>> unpairing;
    registry->unpairWithDeviceShouldObliterateOperationHasBegun(
        registry->getActivePairedDevice(), false, [&](const std::optional<Error> &e) { unpairing.set_value(e); });
    ASSERT_FALSE(unpairing.get_future().get());
    ASSERT_TRUE(waitUntil([&] { return !registry->isPaired(); }));
    phone->setInRange(true);
    ASSERT_TRUE(waitUntil([&] { return !phone->isPaired(); }));

    error = Error();
    EXPECT_FALSE(phone->send("com.ovrin.private.test.phone", relay::link::PayloadKind::Data, 0, false, {1}, {}, {}, {},
                             nullptr, &error))
        << "a send to a wrist that refuses the phone was taken";
    EXPECT_EQ(error.code(), relay::kRLYErrorNoDevice);

    phone.reset();
    auto again = makePhone();
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->isPaired()) << "the forgotten pairing came back with the restart";
    EXPECT_TRUE(again->wristID().empty());
}

}  // namespace
