// Digests, key derivation, ciphers, random bytes and Base64 against
// published test vectors, and the failures callers rely on.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/crypto/base64.h"
#include "platform/crypto/cipher.h"
#include "platform/crypto/digest.h"
#include "platform/crypto/kdf.h"
#include "platform/crypto/random.h"

namespace crypto = platform::crypto;
using platform::Bytes;

namespace {

Bytes unhex(const std::string &text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes bytesOf(const std::string &text) { return Bytes(text.begin(), text.end()); }

TEST(CryptoDigest, KnownAnswers) {
    struct Case {
        crypto::DigestAlgorithm algorithm;
        std::string input, expected;
    } cases[] = {
        {crypto::DigestAlgorithm::kMD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {crypto::DigestAlgorithm::kSHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {crypto::DigestAlgorithm::kSHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {crypto::DigestAlgorithm::kSHA384, "abc",
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(crypto::hexDigest(c.algorithm, bytesOf(c.input)), c.expected) << crypto::digestName(c.algorithm);
        EXPECT_EQ(crypto::digestLength(c.algorithm), c.expected.size() / 2);
        EXPECT_EQ(crypto::digestAlgorithmNamed(crypto::digestName(c.algorithm)), c.algorithm);
    }
    EXPECT_FALSE(crypto::digestAlgorithmNamed("sha3"));
}

// A process may end while its workers still hash: its exit must not pull
// the library's state from under them.
TEST(CryptoDigestDeathTest, AProcessEndsCleanlyWhileWorkersHash) {
    EXPECT_EXIT(
        {
            std::atomic<int> started{0};
            for (int i = 0; i < 4; ++i)
                std::thread([&] {
                    ++started;
                    for (;;) {
                        crypto::Hasher hasher(crypto::DigestAlgorithm::kSHA256);
                        hasher.update(std::string_view("abc"));
                        (void)hasher.finish();
                        (void)crypto::hexDigest(crypto::DigestAlgorithm::kSHA512, crypto::sha256(Bytes{1, 2, 3}));
                    }
                }).detach();
            while (started < 4) std::this_thread::yield();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(CryptoDigest, PiecesGiveTheWholeDigestAndTheHasherStartsAfresh) {
    const Bytes whole = bytesOf("the quick brown fox jumps over the lazy dog");
    crypto::Hasher hasher(crypto::DigestAlgorithm::kSHA256);
    for (size_t i = 0; i < whole.size(); i += 7)
        hasher.update(crypto::ByteView(whole).subspan(i, std::min<size_t>(7, whole.size() - i)));
    EXPECT_EQ(hasher.finish(), crypto::sha256(whole));
    hasher.update(std::string_view("abc"));
    EXPECT_EQ(crypto::hex(hasher.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CryptoDigest, HMACOfRFC4231) {
    EXPECT_EQ(crypto::hex(crypto::hmac(crypto::DigestAlgorithm::kSHA256, Bytes(20, 0x0b), bytesOf("Hi There"))),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(crypto::hex(crypto::hmac(crypto::DigestAlgorithm::kSHA256, bytesOf("Jefe"),
                                       bytesOf("what do ya want for nothing?"))),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // Empty key and message, and another digest.
    EXPECT_EQ(crypto::hex(crypto::hmac(crypto::DigestAlgorithm::kSHA256, Bytes{}, Bytes{})),
              "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
    EXPECT_EQ(crypto::hex(crypto::hmac(crypto::DigestAlgorithm::kSHA1, Bytes(20, 0x0b), bytesOf("Hi There"))),
              "b617318655057264e28bc0b6fb378c8ef146be00");
}

TEST(CryptoDigest, HMACOfPiecesIsTheHMACOfThemJoined) {
    const Bytes key = bytesOf("Jefe");
    const Bytes whole = bytesOf("what do ya want for nothing?");
    const crypto::ByteView view(whole);
    const std::string expected = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
    EXPECT_EQ(crypto::hex(crypto::hmac(crypto::DigestAlgorithm::kSHA256, key, {view.first(4), view.subspan(4)})),
              expected);
    // Empty pieces anywhere, and no pieces at all.
    EXPECT_EQ(crypto::hex(crypto::hmac(crypto::DigestAlgorithm::kSHA256, key,
                                       {{}, view.first(10), {}, view.subspan(10, 1), view.subspan(11), {}})),
              expected);
    EXPECT_EQ(crypto::hmac(crypto::DigestAlgorithm::kSHA256, Bytes{}, std::initializer_list<crypto::ByteView>{}),
              crypto::hmac(crypto::DigestAlgorithm::kSHA256, Bytes{}, Bytes{}));
}

TEST(CryptoKDF, HKDFOfRFC5869AndItsLimits) {
    auto okm = crypto::hkdf(crypto::DigestAlgorithm::kSHA256, Bytes(22, 0x0b), unhex("000102030405060708090a0b0c"),
                            unhex("f0f1f2f3f4f5f6f7f8f9"), 42);
    ASSERT_TRUE(okm);
    EXPECT_EQ(crypto::hex(okm->view()),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    // Test case 3: no salt, no info.
    okm = crypto::hkdf(crypto::DigestAlgorithm::kSHA256, Bytes(22, 0x0b), {}, {}, 42);
    ASSERT_TRUE(okm);
    EXPECT_EQ(crypto::hex(okm->view()),
              "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
    EXPECT_FALSE(crypto::hkdf(crypto::DigestAlgorithm::kSHA256, Bytes(22, 0x0b), {}, {}, 0));
    EXPECT_FALSE(crypto::hkdf(crypto::DigestAlgorithm::kSHA256, Bytes(22, 0x0b), {}, {}, 255 * 32 + 1));
}

TEST(CryptoKDF, PBKDF2WithHMACSHA256) {
    auto one = crypto::pbkdf2(crypto::DigestAlgorithm::kSHA256, bytesOf("password"), bytesOf("salt"), 1, 32);
    ASSERT_TRUE(one);
    EXPECT_EQ(crypto::hex(one->view()), "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
    auto many = crypto::pbkdf2(crypto::DigestAlgorithm::kSHA256, bytesOf("password"), bytesOf("salt"), 4096, 32);
    ASSERT_TRUE(many);
    EXPECT_EQ(crypto::hex(many->view()), "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a");
    EXPECT_FALSE(crypto::pbkdf2(crypto::DigestAlgorithm::kSHA256, bytesOf("password"), bytesOf("salt"), 0, 32));
    // An empty password is a password.
    EXPECT_TRUE(crypto::pbkdf2(crypto::DigestAlgorithm::kSHA256, {}, bytesOf("salt"), 1, 32));
}

TEST(CryptoCipher, AESCBCOfSP800_38AWithPadding) {
    const Bytes key = unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const Bytes iv = unhex("000102030405060708090a0b0c0d0e0f");
    const Bytes plain = unhex("6bc1bee22e409f96e93d7e117393172a");
    auto sealed = crypto::aesCBCEncrypt(key, iv, plain);
    ASSERT_TRUE(sealed);
    ASSERT_EQ(sealed->size(), 32u);  // a whole block of padding follows a full block
    EXPECT_EQ(crypto::hex(crypto::ByteView(*sealed).first(16)), "f58c4c04d6e5f1ba779eabfb5f7bfbd6");
    EXPECT_EQ(crypto::aesCBCDecrypt(key, iv, *sealed), plain);
    EXPECT_EQ(crypto::aesCBCDecrypt(key, iv, *crypto::aesCBCEncrypt(key, iv, {})), Bytes{});

    struct Bad {
        const char *what;
        Bytes key, iv, input;
    } bad[] = {
        {"short key", Bytes(15, 1), iv, *sealed},
        {"short iv", key, Bytes(8, 0), *sealed},
        {"not whole blocks", key, iv, Bytes(sealed->begin(), sealed->end() - 1)},
        {"empty", key, iv, {}},
    };
    for (const auto &b : bad) EXPECT_FALSE(crypto::aesCBCDecrypt(b.key, b.iv, b.input)) << b.what;
}

TEST(CryptoCipher, AEADKnownAnswers) {
    // ChaCha20-Poly1305, RFC 8439 section 2.8.2.
    const Bytes key = unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    const Bytes nonce = unhex("070000004041424344454647");
    const Bytes aad = unhex("50515253c0c1c2c3c4c5c6c7");
    const Bytes plain = bytesOf(
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
        "be it.");
    auto sealed = crypto::aeadSeal(crypto::AEADAlgorithm::kChaCha20Poly1305, key, nonce, plain, aad);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(crypto::hex(crypto::ByteView(*sealed).first(16)), "d31a8d34648e60db7b86afbc53ef7ec2");
    EXPECT_EQ(crypto::hex(crypto::ByteView(*sealed).last(16)), "1ae10b594f09e26a7e902ecbd0600691");
    auto opened = crypto::aeadOpen(crypto::AEADAlgorithm::kChaCha20Poly1305, key, nonce, *sealed, aad);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->copy(), plain);

    // AES-256-GCM: a zero key, nonce and block against the published known answer.
    auto gcm = crypto::aeadSeal(crypto::AEADAlgorithm::kAES256GCM, Bytes(32, 0), Bytes(12, 0), Bytes(16, 0));
    ASSERT_TRUE(gcm);
    EXPECT_EQ(crypto::hex(*gcm), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
}

TEST(CryptoCipher, AEADRefusesEveryAlteration) {
    const Bytes key = crypto::randomBytes(32);
    const Bytes plain = bytesOf("class key material");
    const Bytes aad = bytesOf("class 3");
    for (auto algorithm : {crypto::AEADAlgorithm::kAES256GCM, crypto::AEADAlgorithm::kChaCha20Poly1305}) {
        auto sealed = crypto::aeadSealWithRandomNonce(algorithm, key, plain, aad);
        ASSERT_TRUE(sealed);
        ASSERT_EQ(sealed->size(), plain.size() + 28);
        ASSERT_TRUE(crypto::aeadOpenWithLeadingNonce(algorithm, key, *sealed, aad));
        for (size_t i = 0; i < sealed->size(); ++i) {
            Bytes altered = *sealed;
            altered[i] ^= 0x01;
            EXPECT_FALSE(crypto::aeadOpenWithLeadingNonce(algorithm, key, altered, aad)) << "byte " << i;
        }
        EXPECT_FALSE(crypto::aeadOpenWithLeadingNonce(algorithm, key, *sealed, bytesOf("class 4")));
        Bytes otherKey = key;
        otherKey[0] ^= 1;
        EXPECT_FALSE(crypto::aeadOpenWithLeadingNonce(algorithm, otherKey, *sealed, aad));
        EXPECT_FALSE(crypto::aeadOpenWithLeadingNonce(algorithm, key, Bytes(sealed->begin(), sealed->begin() + 27), aad));
        EXPECT_FALSE(crypto::aeadSeal(algorithm, Bytes(16, 0), Bytes(12, 0), plain));
        EXPECT_FALSE(crypto::aeadSeal(algorithm, key, Bytes(8, 0), plain));
    }
}

TEST(CryptoRandom, FreshBytesAndSecretsThatCompareAndWipe) {
    const Bytes a = crypto::randomBytes(32), b = crypto::randomBytes(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    EXPECT_TRUE(crypto::randomBytes(0).empty());
    EXPECT_TRUE(crypto::constantTimeEqual(a, a));
    EXPECT_FALSE(crypto::constantTimeEqual(a, b));
    EXPECT_FALSE(crypto::constantTimeEqual(a, crypto::ByteView(a).first(31)));

    Bytes secret = a;
    crypto::wipe(secret);
    EXPECT_TRUE(secret.empty());
    crypto::SecretBytes s(a);
    crypto::SecretBytes moved = std::move(s);
    EXPECT_TRUE(s.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty by contract
    EXPECT_EQ(moved.copy(), a);
    EXPECT_TRUE(moved == crypto::SecretBytes(a));
}

TEST(CryptoBase64, VectorsOfRFC4648AndBadText) {
    const std::pair<std::string, std::string> vectors[] = {{"", ""},         {"f", "Zg=="},     {"fo", "Zm8="},
                                                           {"foo", "Zm9v"},  {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                                                           {"foobar", "Zm9vYmFy"}};
    for (const auto &[plain, encoded] : vectors) {
        EXPECT_EQ(crypto::base64Encode(bytesOf(plain)), encoded);
        EXPECT_EQ(crypto::base64Decode(encoded), bytesOf(plain)) << encoded;
    }
    EXPECT_EQ(crypto::base64Decode("Zm9v\r\nYmFy"), bytesOf("foobar"));
    for (const char *bad : {"Zg=", "Z", "Zm9v!", "Zg==Zg==", "Zh==", "Zm9v===="}) EXPECT_FALSE(crypto::base64Decode(bad)) << bad;
    EXPECT_EQ(crypto::base64URLEncode(Bytes{0xff, 0xfe}), "__4");
    EXPECT_EQ(crypto::base64URLDecode("__4"), (Bytes{0xff, 0xfe}));
    EXPECT_FALSE(crypto::base64URLDecode("//4"));
}

}  // namespace
