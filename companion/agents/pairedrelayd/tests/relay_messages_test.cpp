/*
 * Checks how property-list bytes become a typed relay message, what the connect response holds,
 * and how two logging helpers behave. Messages are built as Value dictionaries, serialized and
 * given to CPXParseRelayMessage, which sorts them in stages: bytes that hold no dictionary are
 * Undecodable, a dictionary of another type is Unknown, and a connect request with a bad port or
 * UUID is InvalidRequest. The parsed fields are compared only for ConnectRequest.
 */
#include "companion/agents/pairedrelayd/cpx_relay_messages.h"

#include <gtest/gtest.h>

#include "companion/agents/pairedrelayd/cpx_logging.h"
#include "platform/value/plist.h"

namespace companion {
namespace {

using platform::Value;
using Kind = CPXRelayMessage::Kind;

constexpr const char *kUUID = "6A0C4E8B-3F0D-4D38-9C55-2B1F0A6E7D11";

platform::Bytes binary(const Value &v) {
    return *platform::plist::serialize(v, platform::plist::Format::Binary);
}

// A null Value leaves its key out, which is how the missing-field cases are made; ServiceName is
// in every message so it can be compared after parsing.
Value request(Value type, Value uuid, Value port) {
    Value v = Value::dictionary();
    if (!type.isNull()) v.set("Type", type);
    if (!uuid.isNull()) v.set("UUID", uuid);
    if (!port.isNull()) v.set("Port", port);
    v.set("ServiceName", "com.example.debugger");
    return v;
}

TEST(CPXRelayMessagesTest, ConnectRequestsAreReadAndCheckedBeforeAnythingIsOpened) {
    struct Case {
        const char *what;
        Value message;
        Kind kind;
        uint16_t port = 0;
    };
    // Type is read through 16 bits, so 65537 (65536 + 1) counts as 1 and is a request, while the
    // port is range-checked at full width: 65535 passes, 0 and 70000 do not.
    const Case cases[] = {
        {"a request", request(Value(1), Value(kUUID), Value(uint64_t{8080})), Kind::ConnectRequest, 8080},
        {"the highest port", request(Value(1), Value(kUUID), Value(65535)), Kind::ConnectRequest, 65535},
        {"type as 16 bits", request(Value(uint64_t{65537}), Value(kUUID), Value(22)), Kind::ConnectRequest, 22},
        {"a response", request(Value(2), Value(kUUID), Value(22)), Kind::Unknown},
        {"no type", request(Value(), Value(kUUID), Value(22)), Kind::Unknown},
        {"a text type", request(Value("1"), Value(kUUID), Value(22)), Kind::Unknown},
        // A port cut to 16 bits would reach another service: 70000 is 4464.
        {"port above 65535", request(Value(1), Value(kUUID), Value(70000)), Kind::InvalidRequest},
        {"port 0", request(Value(1), Value(kUUID), Value(0)), Kind::InvalidRequest},
        {"negative port", request(Value(1), Value(kUUID), Value(-1)), Kind::InvalidRequest},
        {"real port", request(Value(1), Value(kUUID), Value(80.5)), Kind::InvalidRequest},
        {"no port", request(Value(1), Value(kUUID), Value()), Kind::InvalidRequest},
        {"no UUID", request(Value(1), Value(), Value(22)), Kind::InvalidRequest},
        {"a UUID that is a path", request(Value(1), Value("../x"), Value(22)), Kind::InvalidRequest},
        {"an empty UUID", request(Value(1), Value(""), Value(22)), Kind::InvalidRequest},
    };
    for (const auto &c : cases) {
        auto parsed = CPXParseRelayMessage(binary(c.message));
        EXPECT_EQ(parsed.kind, c.kind) << c.what;
        if (c.kind == Kind::ConnectRequest) {
            EXPECT_EQ(parsed.request.port, c.port) << c.what;
            EXPECT_EQ(parsed.request.uuid, kUUID);
            EXPECT_EQ(parsed.request.serviceName, "com.example.debugger");
        }
    }
}

TEST(CPXRelayMessagesTest, AnyPropertyListFormatIsReadAndGarbageIsUndecodable) {
    auto xml = platform::plist::serialize(request(Value(1), Value(kUUID), Value(22)), platform::plist::Format::Xml);
    EXPECT_EQ(CPXParseRelayMessage(*xml).kind, Kind::ConnectRequest);
    // Empty input, a binary header with nothing usable behind it, and a well-formed list whose top
    // is an array all end as Undecodable: a message has to be a dictionary.
    EXPECT_EQ(CPXParseRelayMessage({}).kind, Kind::Undecodable);
    EXPECT_EQ(CPXParseRelayMessage({'b', 'p', 'l', 'i', 's', 't', '0', '0', 0xff}).kind, Kind::Undecodable);
    EXPECT_EQ(CPXParseRelayMessage(binary(Value::array())).kind, Kind::Undecodable);
}

TEST(CPXRelayMessagesTest, TheResponseCarriesTypeTwoAndTheRequestsUUID) {
    Value response = CPXConnectResponseDictionary(kUUID);
    auto back = platform::plist::parse(binary(response));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->get("Type")->uintValue(), 2u);
    EXPECT_EQ(back->get("UUID")->stringValue(), kUUID);
    // Two entries in all, so a key added to the response fails here.
    EXPECT_EQ(back->asDictionary()->size(), 2u);
}

TEST(CPXLoggingTest, LevelsMapToPrioritiesAndTextIsCutOnACharacterBoundary) {
    // Levels 0 and 3 share priority 3, and 5 to 7 share 5.
    const std::pair<int, int> levels[] = {{0, 3}, {3, 3}, {4, 4}, {5, 5}, {6, 5}, {7, 5}};
    for (auto [level, priority] : levels) EXPECT_EQ(CPXPriorityForLevel(level), priority) << level;
    EXPECT_EQ(CPXTruncateUTF8(std::string(1023, 'a'), 1023).size(), 1023u);
    // With the character added the text is 1024 bytes; a cut at 1023 would keep only half of that
    // character, so both its bytes go and 1022 remain.
    std::string text(1022, 'a');
    text += "\xc3\xa9";  // a two-byte character across the limit
    EXPECT_EQ(CPXTruncateUTF8(text, 1023), std::string(1022, 'a'));
    EXPECT_EQ(CPXTruncateUTF8(std::string(2000, 'b'), 1023).size(), 1023u);
}

}  // namespace
}  // namespace companion
