/*
 * Covers an error's text, its link to an underlying error and its passage through a plain Value
 * and back. Each test builds its own errors, so they share no state and need no order.
 */
#include "platform/value/error.h"

#include <gtest/gtest.h>

#include "platform/base/format.h"

namespace platform {
namespace {

TEST(ErrorTest, DescriptionAndUnderlying) {
    Error inner = Error::make("com.ovrin.inner", 2, "disk full");
    Error outer = Error::make("com.ovrin.outer", -7, "cannot save", inner);
    EXPECT_EQ(outer.domain(), "com.ovrin.outer");
    EXPECT_EQ(outer.code(), -7);
    EXPECT_EQ(outer.localizedDescription(), "cannot save");
    ASSERT_TRUE(outer.underlying());
    EXPECT_EQ(*outer.underlying(), inner);
    EXPECT_FALSE(inner.underlying());
    EXPECT_EQ(format("%@", inner), "com.ovrin.inner error 2: disk full");

    // No description: a generic one naming domain and code.
    Error bare("com.ovrin.x", 5, {{"path", "prefs.plist"}});
    EXPECT_EQ(bare.localizedDescription(), "com.ovrin.x error 5");
    EXPECT_EQ(bare.description(), "com.ovrin.x error 5 {\"path\": \"prefs.plist\"}");

    // An "underlying" entry that is not an error gives none.
    Error odd("d", 1, {{Error::kUnderlyingKey, "nope"}});
    EXPECT_FALSE(odd.underlying());
}

TEST(ErrorTest, CrossesAsAValue) {
    Error inner = Error::make("com.ovrin.inner", 2, "disk full");
    Error e = Error::make("com.ovrin.outer", 9, "cannot save", inner);
    // An array in the user info and the nested error must both survive, since the result is
    // compared with e as a whole.
    e.userInfo()["extra"] = Value::Array{1, 2};
    Value v = e.toValue();
    EXPECT_EQ(v.get("domain")->stringValue(), "com.ovrin.outer");
    EXPECT_EQ(v.get("code")->intValue(), 9);
    auto back = Error::fromValue(v);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, e);
    EXPECT_EQ(back->underlying()->localizedDescription(), "disk full");

    // What a peer might send instead of an error.
    const Value bad[] = {
        Value(),
        Value("error"),
        Value(Value::Dictionary{{"code", 1}}),
        Value(Value::Dictionary{{"domain", "d"}}),
        Value(Value::Dictionary{{"domain", 5}, {"code", 1}}),
        Value(Value::Dictionary{{"domain", "d"}, {"code", "1"}}),
        Value(Value::Dictionary{{"domain", "d"}, {"code", std::numeric_limits<uint64_t>::max()}}),
    };
    // The last case carries 2^64 - 1, which does not fit the signed 64-bit code, so it is refused
    // rather than wrapped to -1.
    for (const auto &b : bad) EXPECT_FALSE(Error::fromValue(b)) << b.description();
    // A broken user info is dropped, not fatal.
    auto lenient =
        Error::fromValue(Value(Value::Dictionary{{"domain", "d"}, {"code", 3u}, {"userInfo", 4}}));
    // The code was given as the unsigned 3u: an unsigned number is accepted as long as it fits.
    ASSERT_TRUE(lenient);
    EXPECT_EQ(lenient->code(), 3);
    EXPECT_TRUE(lenient->userInfo().empty());
}

TEST(ErrorTest, SetErrorToleratesNull) {
    // A null destination is allowed, so a caller that does not want the error needs no check; this
    // line passes by returning.
    setError(nullptr, Error("d", 1));
    Error out;
    setError(&out, Error("d", 2));
    EXPECT_EQ(out.code(), 2);
}

}  // namespace
}  // namespace platform
