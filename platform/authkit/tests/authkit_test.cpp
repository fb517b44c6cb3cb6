#include "platform/authkit/authkit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/paths/paths.h"
#include "tests/support/test_support.h"

namespace platform::authkit {
namespace {

TEST(AuthKitTest, TokensAreIssuedAnsweredAndRevoked) {
    corvel::testing::TempRoot root;
    AccountToken token;
    EXPECT_EQ(copyAccountToken("a@example.com", &token), kAKStatusNoToken);
    EXPECT_EQ(copyAccountToken("", &token), kAKStatusNoAccountName);
    ASSERT_TRUE(issueAccountToken("a@example.com", {"alt-1", "tok-1"}));
    ASSERT_TRUE(issueAccountToken("b@example.com", {"alt-2", "tok-2"}));
    ASSERT_EQ(copyAccountToken("a@example.com", &token), kAKStatusSuccess);
    EXPECT_EQ(token.alternateDSID, "alt-1");
    EXPECT_EQ(token.token, "tok-1");
    struct stat st {};
    ASSERT_EQ(::stat(paths::resolve(std::string(kAuthKitFolder) + "/account-tokens.plist").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "tokens are readable by the kit's owner alone";
    ASSERT_TRUE(revokeAccountToken("a@example.com"));
    EXPECT_EQ(copyAccountToken("a@example.com", &token), kAKStatusNoToken);
    EXPECT_EQ(copyAccountToken("b@example.com", &token), kAKStatusSuccess);
}

TEST(AuthKitTest, SignedRequestsCarryContextTimeAndSignature) {
    corvel::testing::TempRoot root;
    urlload::URLRequest request(*urlload::URL::fromString("https://127.0.0.1/x"));
    request.setHTTPMethod("POST");
    request.setHTTPBody(Bytes{'a', 'b'});
    AccountSessionContext context("com.example.context");
    context.signRequest(request);
    EXPECT_EQ(request.valueForHTTPHeaderField("X-Mxe-Request-Context"), "com.example.context");
    auto time = request.valueForHTTPHeaderField("X-Mxe-Client-Time");
    auto signature = request.valueForHTTPHeaderField("X-Mxe-Request-Signature");
    ASSERT_TRUE(time && signature);
    EXPECT_EQ(requestSignature("com.example.context", *time, request), signature);
    request.setHTTPBody(Bytes{'a', 'c'});
    EXPECT_NE(requestSignature("com.example.context", *time, request), signature) << "the body is signed";
    EXPECT_NE(serverFacingClientInfo().find("$(CFBundleIdentifier)"), std::string::npos);
}

}  // namespace
}  // namespace platform::authkit
