// The message channel: dispatch by type, and sends and delivery reports
// through the messaging relay (the relay service and a simulated phone in
// process).
#include "system/consent/message_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>

#include "platform/log/log.h"
#include "platform/pairing/paired_device_registry.h"
#include "platform/phonesim/simulated_phone.h"
#include "platform/relay/relay_constants.h"
#include "platform/relay/server/relay_server.h"
#include "tests/support/test_support.h"

namespace sys {
namespace {

using platform::Value;
using corvel::testing::waitUntil;

// Counts how often the base class asks its channel to get ready. The counter is atomic because the
// hook may run on another thread than the one reading it.
class CountingController : public CNSDMessageController {
  public:
    std::atomic<int> readies{0};

  protected:
    void _makeReadyToReceiveMessages() override { ++readies; }
};

// The type is set after the extra fields, so it wins over a type key among them.
Value typed(const char *type, Value::Dictionary extra = {}) {
    Value message = Value(std::move(extra));
    message.set(kCNSDMessageTypeKey, type);
    return message;
}

TEST(MessageController, MessagesGoToTheHandlerOfTheirTypeAndTheFirstRegistrationMakesItReady) {
    auto controller = std::make_shared<CountingController>();
    std::atomic<int> heard{0};
    controller->setIncomingMessageTypeHandler("A", [&](const Value &m) {
        EXPECT_EQ(m.get("x")->intValue(), 1);
        ++heard;
    });
    controller->setIncomingMessageTypeHandler("B", [](const Value &) {});
    controller->receiveMessage(typed("A", {{"x", int64_t{1}}}));
    // The handler need not have run when receiveMessage returns, so its effect is waited for.
    ASSERT_TRUE(waitUntil([&] { return heard == 1; }));
    // Two handlers have been registered by now, but only the first registration makes the channel
    // ready.
    EXPECT_EQ(controller->readies, 1);

    platform::log::MemorySink sink;
    // A null handler removes the registration, so the next message of type A is only logged, and
    // heard stays at 1.
    controller->setIncomingMessageTypeHandler("A", nullptr);
    controller->receiveMessage(typed("A"));
    ASSERT_TRUE(waitUntil([&] { return sink.contains("No handler defined for incoming message type: A"); }));
    controller->receiveMessage(Value(Value::Dictionary{{"x", int64_t{1}}}));
    // Checked without waiting, unlike the missing handler above: the lack of a type must be
    // noticed before receiveMessage returns.
    EXPECT_TRUE(sink.contains("received message with no message type!"));
    controller->setIncomingMessageTypeHandler("", [](const Value &) {});
    EXPECT_TRUE(sink.contains(":  nil message type!"));
    EXPECT_EQ(heard, 1);

    // The base channel has no transport: nothing is sent, nobody is called.
    bool called = false;
    // A completion passed to the base channel is dropped, not called with an error, so a caller
    // cannot count on hearing back from it.
    controller->sendMessageOfTypeHandler(Value::dictionary(), "A", [&](const auto &) { called = true; });
    EXPECT_TRUE(sink.contains("Platform does not support sending messages!"));
    // An empty type gets its own log line and also leaves the completion uncalled.
    controller->sendMessageOfTypeHandler(Value::dictionary(), "", [&](const auto &) { called = true; });
    EXPECT_TRUE(sink.contains("received nil message type!"));
    EXPECT_FALSE(called);
}

// Runs the relay server, the controller and, on request, a simulated phone in this one process.
// Tests that need delivery call pairPhone first; without it the relay has nobody to deliver to and
// refuses the send.
class RlyMessageControllerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Since all parties share this process, the one executable needs the rights of each: relay
        // client, the service name, pairing and the phone link. The path is resolved from
        // /proc/self/exe so that it names the real file. The policy must be written before the
        // server and the controller are created.
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{std::filesystem::canonical("/proc/self/exe").string(),
                     {{platform::relay::kRLYClientEntitlement, Value(true)},
                      {platform::relay::kRLYServicesEntitlement, Value(Value::Array{Value(kConsentdMessageRelayService)})},
                      {platform::relay::kTRPairingEntitlement, Value(true)},
                      {platform::relay::kRLYPhoneLinkEntitlement, Value(true)}}}}));
        platform::Error error;
        server_ = platform::relay::server::RelayServer::create({}, &error);
        ASSERT_TRUE(server_) << error.description();
        // The server has to exist first, as the controller connects to it while being created.
        controller_ = CNSDRlyMessageController::create(kConsentdMessageRelayService, &error);
        ASSERT_TRUE(controller_) << error.description();
    }
    void TearDown() override {
        // The users of the relay go before the relay itself is cancelled. The check of server_
        // covers a SetUp that stopped early, since TearDown runs then as well.
        controller_.reset();
        phone_.reset();
        registry_.reset();
        if (server_) server_->cancel();
    }
    void pairPhone() {
        registry_ = platform::pairing::TRPairedDeviceRegistry::create();
        platform::phonesim::SimulatedPhone::Options options;
        options.storeFolder = root_.path() + "/phone";
        options.identity.name = "phone";
        // A short delay keeps the test quick when the phone has to connect again.
        options.reconnectDelay = std::chrono::milliseconds(20);
        platform::Error error;
        phone_ = platform::phonesim::SimulatedPhone::create(options, &error);
        ASSERT_TRUE(phone_) << error.description();
        // Turns the completion into something this thread can block on. The future yields an
        // optional error, so an empty one means that pairing has begun, and only then is there a
        // key to fetch.
        std::promise<std::optional<platform::Error>> begun;
        registry_->beginOutOfBandPairingWithNameCompletion(
            "12345XYZ", [&](const std::optional<platform::Error> &e) { begun.set_value(e); });
        ASSERT_FALSE(begun.get_future().get());
        auto key = registry_->outOfBandKey();
        ASSERT_TRUE(key);
        ASSERT_TRUE(phone_->pairWithOutOfBandKey(*key, std::chrono::seconds(10), &error)) << error.description();
        // The phone's side of the pairing can finish before the registry knows the device, so
        // sends wait until the registry lists it.
        ASSERT_TRUE(waitUntil([&] { return registry_->deviceForBTDeviceID(phone_->identity().device) != nullptr; }));
    }
    // Sends one request; the completion counts and keeps its error.
    void sendOne() {
        controller_->sendMessageOfTypeHandler(
            Value(Value::Dictionary{{"CNSDSyncAccessActionServiceIdentifierKey", "kCNSServiceMotion"}}),
            kCNSDSyncMessageTypeSlaveAccessRequestForService, [this](const std::optional<platform::Error> &e) {
                // The completion may run on a thread of the relay, so the error and the count
                // change together under the lock. A test that has seen the new count can then read
                // got_.
                std::lock_guard lock(mutex_);
                got_ = e;
                ++completions_;
            });
    }
    int completions() {
        std::lock_guard lock(mutex_);
        return completions_;
    }

    corvel::testing::TempRoot root_;
    std::shared_ptr<platform::relay::server::RelayServer> server_;
    std::shared_ptr<platform::pairing::TRPairedDeviceRegistry> registry_;
    std::shared_ptr<platform::phonesim::SimulatedPhone> phone_;
    std::shared_ptr<CNSDRlyMessageController> controller_;
    std::mutex mutex_;
    int completions_ = 0;
    std::optional<platform::Error> got_;
};

TEST_F(RlyMessageControllerTest, ARefusedSendCallsTheCompletionAtOnceWithTheRelaysError) {
    sendOne();
    // No wait here: with no phone paired, the completion must have run before the send returned.
    EXPECT_EQ(completions(), 1);
    EXPECT_TRUE(got_);
    // A refused message gets no identifier and leaves no pending entry, since no delivery report
    // will ever come to clear it.
    EXPECT_TRUE(controller_->lastMessageIdentifier().empty());
    EXPECT_EQ(controller_->pendingCompletionCount(), 0u);
}

// An accepted message reaches the phone typed; its completion runs once at
// its delivery report; a report for no known message changes nothing, and
// a message whose session ended waits for no report.
TEST_F(RlyMessageControllerTest, AnAcceptedMessageIsDeliveredAndItsCompletionRunsOnce) {
    // An ASSERT inside the helper leaves only the helper; this wrapper stops the test too when
    // pairing fails.
    ASSERT_NO_FATAL_FAILURE(pairPhone());
    controller_->setIncomingMessageTypeHandler("unused", [](const Value &) {});  // makes the channel ready
    sendOne();
    // The identifier is there as soon as the send returns; it is needed below to repeat the
    // delivery report.
    const std::string id = controller_->lastMessageIdentifier();
    ASSERT_FALSE(id.empty());
    auto received = phone_->waitForMessage(
        [&](const platform::phonesim::PhoneMessage &m) { return m.message.service == kConsentdMessageRelayService; },
        std::chrono::seconds(10));
    ASSERT_TRUE(received);
    const Value *type = received->message.dictionary.get(kCNSDMessageTypeKey);
    ASSERT_TRUE(type);
    EXPECT_EQ(type->stringValue(), kCNSDSyncMessageTypeSlaveAccessRequestForService);
    EXPECT_EQ(received->message.priority, kConsentdMessagePriority);
    ASSERT_TRUE(waitUntil([&] { return completions() == 1; }));
    EXPECT_FALSE(got_);
    // Read without waiting, so the entry must already be removed by the time the completion runs.
    EXPECT_EQ(controller_->pendingCompletionCount(), 0u);

    platform::log::MemorySink sink;
    // Repeats the report for a message that is already settled. Its entry is gone, so the report
    // counts as one for an unknown message.
    controller_->serviceAccountIdentifierDidSendWithSuccessErrorContext(nullptr, nullptr, id, true, std::nullopt,
                                                                        nullptr);
    // Waiting for the log line shows that the report was handled; only after that does an
    // unchanged count of 1 mean anything.
    ASSERT_TRUE(waitUntil([&] { return sink.contains("No outgoing message handler for message id: " + id); }));
    EXPECT_EQ(completions(), 1);

    // Without the channel's delegate no report comes; forgetting drops the wait.
    auto quiet = CNSDRlyMessageController::create(kConsentdMessageRelayService);
    ASSERT_TRUE(quiet);
    // No handler is registered on this controller, so it was never made ready and the completion
    // stays pending after the send.
    quiet->sendMessageOfTypeHandler(Value::dictionary(), kCNSDSyncMessageTypeSlaveAccessRequestForService,
                                    [](const std::optional<platform::Error> &) {});
    const std::string unanswered = quiet->lastMessageIdentifier();
    ASSERT_FALSE(unanswered.empty());
    ASSERT_TRUE(waitUntil([&] { return quiet->pendingCompletionCount() == 1; }));
    // Forgetting takes the identifier of the send and may take effect later, so the count is
    // polled until it is back at 0.
    quiet->forgetMessageIdentifier(unanswered);
    EXPECT_TRUE(waitUntil([&] { return quiet->pendingCompletionCount() == 0; }));
}

}  // namespace
}  // namespace sys
