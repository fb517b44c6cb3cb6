// EXDaemonClient against a service that records each request and answers
// with a reply the test sets: the keys it sends and how it reads replies.

#include <gtest/gtest.h>

#include <mutex>

#include "platform/ipc/error_event.h"
#include "platform/ipc/listener.h"
#include "software/extensions/ex_daemon_client.h"
#include "tests/support/test_support.h"

namespace software {
namespace {

using platform::Value;
using Dictionary = Value::Dictionary;
using Array = Value::Array;
constexpr const char *kService = "com.ovrin.test.daemon-client";

// Client and service run in one process but talk over a real connection, so a recorded request has
// passed through the ipc layer. What a test puts in Seen::answer is copied key by key into each
// reply.
class DaemonClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        listener_ = platform::ipc::Listener::create(kService, platform::dispatch::Queue::createSerial("test.service"));
        ASSERT_TRUE(listener_);
        // The service's state outlives the fixture: its connections may see
        // their last events after the test.
        auto seen = seen_;
        listener_->setEventHandler([seen](const platform::ipc::ListenerEvent &event) {
            // An event without a peer brings no new connection, so there is nothing to set up.
            if (!event.peer) return;
            // The connection keeps this handler, so a strong pointer to the connection inside it
            // would form a cycle and keep it alive for good.
            std::weak_ptr<platform::ipc::Connection> weak = event.peer;
            event.peer->setEventHandler([seen, weak](const Value &message) {
                auto peer = weak.lock();
                // Error events come through the same handler as messages and must not be recorded
                // as requests.
                if (!peer || !message.isDictionary() || platform::ipc::isErrorEvent(message)) return;
                Value reply = platform::ipc::createReply(message);
                // The request is recorded before the reply is sent; roundTrip counts on finding it
                // once the reply is there. The lock also covers the answer, which a test may
                // change between calls.
                std::lock_guard lock(seen->mutex);
                seen->requests.push_back(message);
                for (const auto &[k, v] : seen->answer) reply.set(k, v);
                peer->send(reply);
            });
            event.peer->activate();
        });
        listener_->activate();
        client_ = std::make_unique<EXDaemonClient>(std::string(kService));
    }
    void TearDown() override {
        client_.reset();
        listener_->cancel();
    }
    // Sends through the operation; the request the service saw and the reply.
    std::pair<Value, Value> roundTrip(const std::function<void(EXDaemonClient::Reply)> &operation) {
        // The reply may arrive on another thread, so each look at the result takes this lock.
        std::mutex m;
        std::optional<Value> got;
        operation([&](const Value &reply) {
            std::lock_guard lock(m);
            got = reply;
        });
        EXPECT_TRUE(corvel::testing::waitUntil([&] {
            std::lock_guard lock(m);
            return got.has_value();
        }));
        std::lock_guard lock(seen_->mutex);
        std::lock_guard lock2(m);
        // The last request is the one just sent, because the tests run one operation at a time.
        return {seen_->requests.empty() ? Value() : seen_->requests.back(), got.value_or(Value())};
    }

    corvel::testing::TempRoot root_;
    std::shared_ptr<platform::ipc::Listener> listener_;
    std::unique_ptr<EXDaemonClient> client_;
    struct Seen {
        std::mutex mutex;
        std::vector<Value> requests;
        Dictionary answer;
    };
    std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

TEST_F(DaemonClientTest, RequestsCarryTheVerbsKeys) {
    const auto uuid = Value::Uuid::random();
    auto [find, r1] = roundTrip([&](auto reply) { client_->findPlugInByPathURLReply("file:///x/y.appex", reply); });
    EXPECT_EQ(find.get("request")->stringValue(), "find");
    EXPECT_EQ(find.get("version")->uintValue(), 3u);
    // A find for one plug-in sends the bare path or uuid, not an array of one; the lock and ready
    // requests below send arrays.
    EXPECT_EQ(*find.get("paths"), Value("file:///x/y.appex"));
    auto [byUuid, r2] = roundTrip([&](auto reply) { client_->findPlugInByUUIDReply(uuid, reply); });
    EXPECT_EQ(byUuid.get("uuids")->asUuid(), uuid);
    // Releasing and taking a hold share the verb "lock" and are told apart by "uuids": with the
    // key a hold is released, without it a new one is requested. A hold that carried the key would
    // read as a release.
    auto [release, r3] = roundTrip([&](auto reply) { client_->releaseHoldReply(uuid, reply); });
    EXPECT_EQ(release.get("request")->stringValue(), "lock");
    EXPECT_EQ(*release.get("uuids"), Value(Array{Value(uuid)}));
    auto [hold, r4] = roundTrip([&](auto reply) { client_->holdPluginsFlagsReply({"/a"}, 5, reply); });
    EXPECT_EQ(hold.get("request")->stringValue(), "lock");
    EXPECT_FALSE(hold.get("uuids"));
    EXPECT_EQ(hold.get("flags")->uintValue(), 5u);
    // The pairs of path and uuid are split into two arrays, "paths" and "uuids", so entries at the
    // same index belong together.
    auto [ready, r5] = roundTrip([&](auto reply) {
        client_->readyPlugInsFlagsEnvironmentReply({{"/a.appex", uuid}}, 0, std::nullopt, reply);
    });
    // With no environment the key is left out altogether, not sent empty.
    EXPECT_FALSE(ready.get("environment"));
    EXPECT_EQ(*ready.get("uuids"), Value(Array{Value(uuid)}));
    EXPECT_EQ(*ready.get("paths"), Value(Array{Value("/a.appex")}));
    auto [withEnvironment, r6] = roundTrip([&](auto reply) {
        client_->readyPlugInsFlagsEnvironmentReply({{"/a.appex", uuid}}, 0, Dictionary{{"A", Value("1")}}, reply);
    });
    EXPECT_TRUE(withEnvironment.get("environment"));
}

TEST_F(DaemonClientTest, RepliesReadAsErrorsAndForms) {
    // Code 0 stands for no error at all, and an empty message means the text is not compared, as
    // for the connection error.
    struct Case {
        const char *name;
        Value reply;
        int64_t code;
        const char *message;
    } cases[] = {
        {"a success", Value(Dictionary{}), 0, ""},
        {"code and text", Value(Dictionary{{"errorcode", Value(11u)}, {"error", Value("no")}}), 11, "no"},
        {"code alone", Value(Dictionary{{"errorcode", Value(15u)}}), 15, "unknown error returned by AddonIndex subsystem"},
        // A text without a code does not stop the host: code 4 with the text.
        {"text alone", Value(Dictionary{{"error", Value("broken")}}), 4, "broken"},
        {"an error event", platform::ipc::kErrorConnectionInvalid.value(), 4, ""},
    };
    for (const Case &c : cases) {
        auto error = client_->errorInReply(c.reply);
        EXPECT_EQ(error ? error->code() : 0, c.code) << c.name;
        if (error && *c.message) {
            EXPECT_EQ(error->localizedDescription(), c.message) << c.name;
        }
        if (error) {
            EXPECT_EQ(error->domain(), "AddonIndex") << c.name;
        }
    }
    // Only version 3 converts, and it passes the forms through unchanged; version 2 gives none.
    // convertFromNBX goes by the version set on the client, so the same call fails after
    // setProtocolVersion(2).
    const Value forms(Array{Value(Dictionary{{"uuid", Value("x")}})});
    EXPECT_EQ(EXDaemonClient::convertToNBXVersion(forms, 3), forms);
    EXPECT_FALSE(EXDaemonClient::convertToNBXVersion(forms, 2));
    EXPECT_EQ(client_->convertFromNBX(forms), forms);
    client_->setProtocolVersion(2);
    EXPECT_FALSE(client_->convertFromNBX(forms));

    {
        std::lock_guard lock(seen_->mutex);
        seen_->answer = {{"errorcode", Value(7u)}, {"error", Value("unsupported protocol version 2 (current 3)")}};
    }
    // The client sends its request with version 2 all the same. The service here checks no
    // version; code 7 comes from the answer set above.
    auto [request, reply] = roundTrip([&](auto r) { client_->matchPlugInsFlagsReply({}, 0, r); });
    EXPECT_EQ(request.get("version")->uintValue(), 2u);
    EXPECT_EQ(client_->errorInReply(reply)->code(), 7);
}

}  // namespace
}  // namespace software
