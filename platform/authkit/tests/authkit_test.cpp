#include "platform/authkit/authkit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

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

// The kept key is let go of when its file's mode, its folder or the data
// root change, not only its bytes: a key file others may read is tightened
// again before it signs, and a key under another root is that root's own.
TEST(AuthKitTest, SigningReadsTheKeyAgainWhenItsFileOrPathChanges) {
    urlload::URLRequest request(*urlload::URL::fromString("https://127.0.0.1/x"));
    request.setHTTPMethod("POST");
    request.setHTTPBody(Bytes{'a', 'b'});
    auto expected = [](crypto::ByteView key) {
        const std::string text = "ctx\n1\nPOST\nhttps://127.0.0.1/x\nab";
        return crypto::base64Encode(crypto::hmac(crypto::DigestAlgorithm::kSHA256, key, Bytes(text.begin(), text.end())));
    };
    const Bytes first(32, 7), second(32, 8), third(32, 9);
    {
        corvel::testing::TempRoot root;
        const std::string folderPath = paths::resolve(kAuthKitFolder);
        const std::string keyPath = folderPath + "/request-signing.key";
        ASSERT_TRUE(crypto::prepareSecretFolder(folderPath));
        ASSERT_TRUE(crypto::writeSecretFile(keyPath, first));
        ASSERT_EQ(requestSignature("ctx", "1", request), expected(first));
        ASSERT_EQ(requestSignature("ctx", "1", request), expected(first));

        ASSERT_EQ(::chmod(keyPath.c_str(), 0644), 0);
        EXPECT_EQ(requestSignature("ctx", "1", request), expected(first));
        struct stat st {};
        ASSERT_EQ(::stat(keyPath.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << "a loosened key file is tightened when it is next used";

        // The folder moved aside and another put in its place.
        ASSERT_EQ(::rename(folderPath.c_str(), (folderPath + ".old").c_str()), 0);
        ASSERT_TRUE(crypto::prepareSecretFolder(folderPath));
        ASSERT_TRUE(crypto::writeSecretFile(keyPath, second));
        EXPECT_EQ(requestSignature("ctx", "1", request), expected(second));
    }
    corvel::testing::TempRoot other;
    const std::string folderPath = paths::resolve(kAuthKitFolder);
    ASSERT_TRUE(crypto::prepareSecretFolder(folderPath));
    ASSERT_TRUE(crypto::writeSecretFile(folderPath + "/request-signing.key", third));
    EXPECT_EQ(requestSignature("ctx", "1", request), expected(third)) << "another root's key";
}

// Threads signing side by side, each with its own signing context, all
// follow the key in the file, the one they signed with before having been
// replaced.
TEST(AuthKitTest, EveryThreadSignsWithTheKeyInTheFile) {
    corvel::testing::TempRoot root;
    urlload::URLRequest request(*urlload::URL::fromString("https://127.0.0.1/x"));
    request.setHTTPMethod("POST");
    request.setHTTPBody(Bytes(1500, 'b'));
    const std::string keyPath = paths::resolve(std::string(kAuthKitFolder) + "/request-signing.key");
    ASSERT_TRUE(crypto::prepareSecretFolder(paths::resolve(kAuthKitFolder)));
    auto expected = [&](const Bytes &key) {
        Bytes text{'c', 't', 'x', '\n', '1', '\n', 'P', 'O', 'S', 'T', '\n'};
        const std::string url = "https://127.0.0.1/x\n";
        text.insert(text.end(), url.begin(), url.end());
        text.insert(text.end(), request.HTTPBody()->begin(), request.HTTPBody()->end());
        return crypto::base64Encode(crypto::hmac(crypto::DigestAlgorithm::kSHA256, key, text));
    };
    auto settle = [&] {
        for (;;) {
            timespec now{};
            ::clock_gettime(CLOCK_REALTIME, &now);
            if (paths::FileStamp::ofPath(keyPath).settledBefore(now)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    const Bytes keys[] = {Bytes(32, 1), Bytes(32, 2), Bytes(32, 3)};
    constexpr int kThreads = 3;
    std::mutex m;
    std::condition_variable changed;
    int round = -1;  // the key now in the file; past the last, the threads end
    std::vector<std::vector<std::optional<std::string>>> signed_(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int seen = 0; seen < static_cast<int>(std::size(keys)); ++seen) {
                {
                    std::unique_lock lock(m);
                    changed.wait(lock, [&] { return round >= seen; });
                }
                auto signature = requestSignature("ctx", "1", request);
                std::lock_guard lock(m);
                signed_[t].push_back(signature);
                changed.notify_all();
            }
        });
    }
    for (int k = 0; k < static_cast<int>(std::size(keys)); ++k) {
        ASSERT_TRUE(crypto::writeSecretFile(keyPath, keys[k]));
        settle();  // kept once read: each thread then signs with the kept key
        {
            std::unique_lock lock(m);
            round = k;
            changed.notify_all();
            changed.wait(lock, [&] {
                for (const auto &each : signed_) {
                    if (static_cast<int>(each.size()) <= k) return false;
                }
                return true;
            });
        }
        EXPECT_EQ(requestSignature("ctx", "1", request), expected(keys[k])) << "key " << k;
        for (int t = 0; t < kThreads; ++t) {
            EXPECT_EQ(signed_[t][k], expected(keys[k])) << "thread " << t << ", key " << k;
        }
    }
    for (auto &thread : threads) thread.join();
}

}  // namespace
}  // namespace platform::authkit
