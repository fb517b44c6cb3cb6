#include "platform/authkit/authkit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "platform/crypto/base64.h"
#include "platform/crypto/digest.h"
#include "platform/crypto/secret_file.h"
#include "platform/paths/file_stamp.h"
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

TEST(AuthKitTest, SigningFollowsAReplacedKey) {
    corvel::testing::TempRoot root;
    urlload::URLRequest request(*urlload::URL::fromString("https://127.0.0.1/x"));
    request.setHTTPMethod("POST");
    request.setHTTPBody(Bytes{'a', 'b'});
    const std::string keyPath = paths::resolve(std::string(kAuthKitFolder) + "/request-signing.key");
    auto expected = [&](crypto::ByteView key, const std::string &text = "ctx\n1\nPOST\nhttps://127.0.0.1/x\nab") {
        return crypto::base64Encode(crypto::hmac(crypto::DigestAlgorithm::kSHA256, key, Bytes(text.begin(), text.end())));
    };
    const urlload::URLRequest bodiless(*urlload::URL::fromString("https://127.0.0.1/y?q=1"));
    auto settled = [&] {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        return paths::FileStamp::ofPath(keyPath).settledBefore(now);
    };
    ASSERT_TRUE(requestSignature("ctx", "1", request));
    // Only a key file left alone for a while is kept between signatures.
    while (!settled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (uint8_t fill : {uint8_t{1}, uint8_t{2}}) {
        auto first = requestSignature("ctx", "1", request);
        EXPECT_EQ(requestSignature("ctx", "1", request), first);
        const Bytes key(32, fill);
        ASSERT_TRUE(crypto::writeSecretFile(keyPath, key));
        EXPECT_EQ(requestSignature("ctx", "1", request), expected(key)) << "the new key signs at once";
        EXPECT_EQ(requestSignature("ctx", "1", bodiless), expected(key, "ctx\n1\nGET\nhttps://127.0.0.1/y?q=1\n"));
        while (!settled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace
}  // namespace platform::authkit
