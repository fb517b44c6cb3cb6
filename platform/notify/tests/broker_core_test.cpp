/*
 * Drives BrokerCore directly, with no sockets or processes: handle takes a client number and a
 * message and returns the answer, while events meant for clients arrive in a callback that records
 * them. The tests check both sides, the answer the sender gets and what the registered clients are
 * sent.
 */
#include "platform/notify/broker_core.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/notify/broker.h"
#include "platform/notify/named.h"

using platform::Value;
using platform::notify::BrokerCore;
namespace notify = platform::notify;

namespace {

// A null kind or a null name leaves that key out entirely, which is how the cases below build
// incomplete messages. The extra entries go in first, so kind and name win over the same keys
// there.
Value request(const char *kind, Value name, Value::Dictionary extra = {}) {
    Value m = Value(std::move(extra));
    if (kind) m.set(notify::kKeyRequest, kind);
    if (!name.isNull()) m.set(notify::kKeyName, std::move(name));
    return m;
}

// 99 is no Status value, so a status of the wrong type cannot pass for an expected one.
uint64_t status(const Value &reply) { return reply.get(notify::kKeyStatus)->uintValue(99); }

struct Sent {
    BrokerCore::ClientId client;
    Value event;
};

TEST(BrokerCoreTest, MalformedRequestsAreAnsweredNotObeyed) {
    std::vector<Sent> sent;
    BrokerCore core([&](BrokerCore::ClientId c, Value e) { sent.push_back({c, std::move(e)}); });
    // With a listener on the name, a bad request that was obeyed as a post would show up in sent.
    ASSERT_EQ(status(core.handle(1, request(notify::kRequestRegister, "n"))), notify::kStatusOK);

    struct Case {
        const char *what;
        Value message;
        uint64_t expected;
    };
    // The overlong name has exactly kMaxNameLength characters, 512, one more than the longest
    // allowed. The state cases use a valid name, so only the state can be what is refused.
    const Case cases[] = {
        {"not a dictionary", Value("post"), notify::kStatusInvalidRequest},
        {"no request", request(nullptr, "n"), notify::kStatusInvalidRequest},
        {"request not a string", Value(Value::Dictionary{{"request", 7}, {"name", "n"}}), notify::kStatusInvalidRequest},
        {"unknown request", request("explode", "n"), notify::kStatusInvalidRequest},
        {"no name", request(notify::kRequestPost, Value()), notify::kStatusInvalidName},
        {"name not a string", request(notify::kRequestPost, 5), notify::kStatusInvalidName},
        {"empty name", request(notify::kRequestPost, ""), notify::kStatusInvalidName},
        {"name too long", request(notify::kRequestPost, std::string(notify::kMaxNameLength, 'n')), notify::kStatusInvalidName},
        {"state missing", request(notify::kRequestSetState, "n"), notify::kStatusInvalidRequest},
        {"state negative", request(notify::kRequestSetState, "n", {{"state", -1}}), notify::kStatusInvalidRequest},
        {"state a string", request(notify::kRequestSetState, "n", {{"state", "1"}}), notify::kStatusInvalidRequest},
        // Distributed notifications go through their own relay now.
        {"distributed post", request("postDistributed", "n"), notify::kStatusInvalidRequest},
        {"observe", request("observe", "n"), notify::kStatusInvalidRequest},
    };
    for (const Case &c : cases) EXPECT_EQ(status(core.handle(2, c.message)), c.expected) << c.what;
    EXPECT_TRUE(sent.empty());

    // Refusal must also leave no trace: the state is still 0 and no post was counted. The fallback
    // of 99 keeps an answer without a proper number from looking like 0.
    Value state = core.handle(2, request(notify::kRequestGetState, "n"));
    EXPECT_EQ(state.get(notify::kKeyState)->uintValue(99), 0u);
    Value generation = core.handle(2, request(notify::kRequestGeneration, "n"));
    EXPECT_EQ(generation.get(notify::kKeyGeneration)->uintValue(99), 0u);
}

TEST(BrokerCoreTest, PostsReachRegisteredClientsUntilTheyGo) {
    std::vector<Sent> sent;
    BrokerCore core([&](BrokerCore::ClientId c, Value e) { sent.push_back({c, std::move(e)}); });
    core.handle(1, request(notify::kRequestRegister, "n"));
    core.handle(2, request(notify::kRequestRegister, "n"));
    core.handle(1, request(notify::kRequestSetState, "n", {{"state", uint64_t(9)}}));

    // Client 4 never registered; posting needs no registration. Exactly two events also shows that
    // setting the state above sent none.
    core.handle(4, request(notify::kRequestPost, "n"));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].client, 1u);
    EXPECT_EQ(sent[1].client, 2u);
    EXPECT_EQ(sent[0].event.get(notify::kKeyEvent)->stringValue(), notify::kEventPosted);

    // A client that cancels or goes away hears nothing more; the name keeps its state and count.
    sent.clear();
    // Covers both ways out: client 1 withdraws its interest in the name, client 2 disappears
    // altogether.
    core.handle(1, request(notify::kRequestCancel, "n"));
    core.clientGone(2);
    // Reaches nobody but still counts, which makes the generation below 2.
    core.handle(4, request(notify::kRequestPost, "n"));
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(core.handle(4, request(notify::kRequestGetState, "n")).get(notify::kKeyState)->uintValue(), 9u);
    EXPECT_EQ(core.handle(4, request(notify::kRequestGeneration, "n")).get(notify::kKeyGeneration)->uintValue(), 2u);
    // A registration's answer holds both as of the registration: what it missed.
    EXPECT_EQ(core.handle(5, request(notify::kRequestRegister, "n")),
              Value(Value::Dictionary{{notify::kKeyStatus, uint64_t(notify::kStatusOK)},
                                      {notify::kKeyState, uint64_t(9)},
                                      {notify::kKeyGeneration, uint64_t(2)}}));
}

}  // namespace
