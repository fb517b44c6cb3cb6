#include <gtest/gtest.h>

#include <vector>

#include "software/extensions/exd_client.h"

namespace software {
namespace {

using platform::Value;

struct Replies {
    std::vector<Value> sent;
    std::shared_ptr<EXDNbxClient> client = EXDNbxClient::createForTesting(
        42, "/Apps/Host.app/Host", [this](const Value &reply) { sent.push_back(reply); });

    Value answer(Value request) {
        Transaction transaction(std::move(request), client);
        transaction.dispatch();
        return sent.empty() ? Value() : sent.back();
    }
};

Value request(Value verb, Value version) {
    Value r = Value::dictionary();
    if (!verb.isNull()) r.set("request", std::move(verb));
    if (!version.isNull()) r.set("version", std::move(version));
    return r;
}

TEST(DispatchTest, TableOfRequests) {
    struct Case {
        const char *name;
        Value request;
        uint64_t code;
        const char *message;
    } cases[] = {
        {"no version", request("match", Value()), 7, "unsupported protocol version 0 (current 3)"},
        {"version 1", request("match", Value(1)), 7, "unsupported protocol version 1 (current 3)"},
        {"version 4", request("match", Value(4)), 7, "unsupported protocol version 4 (current 3)"},
        {"version as text", request("match", Value("3")), 7, "unsupported protocol version 0 (current 3)"},
        {"missing verb", request(Value(), Value(3)), 4, "invalid request format (missing type)"},
        {"verb not a string", request(Value(5), Value(2)), 4, "invalid request format (missing type)"},
        {"unknown verb", request("Match", Value(3)), 4, "unrecognized request"},
        {"a verb with no server behind it", request("ready", Value(3)), 4, "unrecognized request"},
    };
    for (Case &c : cases) {
        Replies replies;
        Value reply = replies.answer(c.request);
        ASSERT_EQ(replies.sent.size(), 1u) << c.name;
        EXPECT_EQ(reply.get("errorcode")->uintValue(), c.code) << c.name;
        EXPECT_EQ(reply.get("error")->stringValue(), c.message) << c.name;
    }
}

TEST(DispatchTest, DeadClientGetsOnlyTheVersionRefusal) {
    Replies replies;
    replies.client->dead();
    replies.answer(request("match", Value(3)));
    EXPECT_TRUE(replies.sent.empty());
    Value reply = replies.answer(request("match", Value(9)));
    ASSERT_EQ(replies.sent.size(), 1u);
    EXPECT_EQ(reply.get("errorcode")->uintValue(), 7u);
}

TEST(DispatchTest, ErrorsOfTheRegistryKeepTheirOwnCode) {
    Replies replies;
    Transaction transaction(request("find", Value(3)), replies.client);
    transaction.failError(4, platform::Error::make("AddonIndex", 15, "Cannot locate PlugIn"));
    EXPECT_EQ(replies.sent.at(0).get("errorcode")->uintValue(), 15u);
    Transaction other(request("find", Value(3)), replies.client);
    other.failError(4, platform::Error::make("elsewhere", 99, "odd"));
    EXPECT_EQ(replies.sent.at(1).get("errorcode")->uintValue(), 4u);
    EXPECT_EQ(replies.sent.at(1).get("error")->stringValue(), "odd");
}

}  // namespace
}  // namespace software
