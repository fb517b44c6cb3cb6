// Relay errors as apps hear them, and the preconditions of every app send.

#include <gtest/gtest.h>

#include "companion/appchannel/acd_payload.h"
#include "platform/appconnect/ac_constants.h"
#include "platform/relay/relay_errors.h"

using namespace companion;
using platform::Error;
namespace relay = platform::relay;

namespace {

// The underlying error is stored as a value in the user info, so calls nest into chains:
// relayError(9, relayError(27)) is a 9 with a 27 beneath it.
Error relayError(int64_t code, std::optional<Error> underlying = std::nullopt) {
    Error e(relay::RLYErrorDomain, code);
    if (underlying) e.userInfo()[Error::kUnderlyingKey] = underlying->toValue();
    return e;
}

}  // namespace

TEST(PayloadTest, RelayErrorChainsMapToAppCodes) {
    const Error posix(platform::kPOSIXErrorDomain, 27);
    struct Case {
        const char *what;
        std::optional<Error> in;
        std::optional<int64_t> code;  // none: returned unchanged
    };
    // A chain is searched from the top down: 23 over 27 gives the 7017 of 23, while 9 over 27
    // falls through to the 7015 of 27. The POSIX error also has code 27, so beneath a relay error
    // it gives 7015 too, but on top it is passed through.
    const std::vector<Case> cases{
        {"too large", relayError(18), 7009},
        {"timed out", relayError(23), 7017},
        {"timed out at the peer", relayError(38), 7017},
        {"no space", relayError(27), 7015},
        {"no space underneath an unmapped code", relayError(9, relayError(27)), 7015},
        {"the first match of the chain wins", relayError(23, relayError(27)), 7017},
        {"only the top domain is tested", relayError(9, posix), 7015},
        {"an unmapped chain", relayError(9, relayError(4)), 7001},
        {"a non-relay error passes", posix, std::nullopt},
        {"none stays none", std::nullopt, std::nullopt},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto out = ACErrorForRLYError(c.in);
        if (!c.code) {
            EXPECT_EQ(out, c.in);
            continue;
        }
        ASSERT_TRUE(out);
        EXPECT_EQ(out->domain(), platform::appconnect::ACErrorDomain);
        EXPECT_EQ(out->code(), *c.code);
        ASSERT_TRUE(out->underlying());
        // The whole incoming error hangs beneath the new one, not just the link that matched.
        EXPECT_EQ(*out->underlying(), *c.in);
    }
}

TEST(PayloadTest, AnEndlessChainEndsAsGenericFailure) {
    Error e = relayError(9);
    // Makes 101 nested errors, and the call below adds one more. No code among them maps, so the
    // result must be the same 7001 as for a short unmapped chain.
    for (int i = 0; i < 100; ++i) e = relayError(9, e);
    auto out = ACErrorForRLYError(relayError(9, e));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->code(), 7001);
}

TEST(PayloadTest, Preconditions) {
    struct Case {
        bool available;
        std::optional<std::string> client, system;
        std::optional<int64_t> code;
    };
    // Availability is judged before the pairing: the second row has a client ID and no system ID,
    // yet gives 7001 and not 7014. Once available, a missing client ID counts as a mismatch.
    const std::vector<Case> cases{
        {false, std::nullopt, std::nullopt, 7001},
        {false, "P1", std::nullopt, 7001},
        {true, "P1", "P1", std::nullopt},
        {true, "P0", "P1", 7014},
        {true, std::nullopt, "P1", 7014},
    };
    for (auto &c : cases) {
        auto e = preconditionsError(c.available, c.client, c.system);
        // Turns "no error" into an empty optional, so it can be compared with a row that expects
        // none.
        EXPECT_EQ(e ? std::optional<int64_t>(e->code()) : std::nullopt, c.code)
            << c.available << " " << c.client.value_or("-") << " " << c.system.value_or("-");
    }
}

TEST(PayloadTest, UUIDBytes) {
    auto b = dataFromUUIDString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    ASSERT_TRUE(b);
    ASSERT_EQ(b->size(), 16u);
    // The first and the last byte together show that the bytes keep the order of the text.
    EXPECT_EQ((*b)[0], 0xe6);
    EXPECT_EQ((*b)[15], 0x5f);
    // The third string is one digit short, so a nearly complete UUID is refused as well.
    for (const char *bad : {"", "not-a-uuid", "e621e1f8-c36c-495a-93fc-0c247a3e6e5", "../../etc"})
        EXPECT_FALSE(dataFromUUIDString(bad)) << bad;
}
