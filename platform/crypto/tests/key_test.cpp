// Keys made, written and read back in every form, and signatures that verify
// only for their own message and key.

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/crypto/key.h"

namespace crypto = platform::crypto;
using crypto::SignatureAlgorithm;
using platform::Bytes;

namespace {

Bytes bytesOf(const std::string &text) { return Bytes(text.begin(), text.end()); }

struct Keys {
    std::shared_ptr<const crypto::Key> rsa, ec256, ec384;
};

// Key generation is slow; every case reads the same immutable keys.
const Keys &keys() {
    static const Keys k{crypto::Key::generateRSA(2048), crypto::Key::generateEC(crypto::Curve::kP256),
                        crypto::Key::generateEC(crypto::Curve::kP384)};
    return k;
}

TEST(CryptoKey, SignaturesVerifyOnlyForTheirMessageAndKey) {
    const struct {
        std::shared_ptr<const crypto::Key> key;
        SignatureAlgorithm algorithm;
    } cases[] = {
        {keys().rsa, SignatureAlgorithm::kRSAPKCS1SHA1},  {keys().rsa, SignatureAlgorithm::kRSAPKCS1SHA256},
        {keys().rsa, SignatureAlgorithm::kRSAPKCS1SHA384}, {keys().ec256, SignatureAlgorithm::kECDSASHA256},
        {keys().ec384, SignatureAlgorithm::kECDSASHA384},  {keys().ec256, SignatureAlgorithm::kECDSASHA384},
    };
    const Bytes message = bytesOf("catalog contents");
    for (const auto &c : cases) {
        ASSERT_TRUE(c.key);
        auto signature = crypto::sign(*c.key, c.algorithm, message);
        ASSERT_TRUE(signature);
        auto pub = c.key->publicKey();
        ASSERT_TRUE(pub);
        EXPECT_FALSE(pub->isPrivate());
        EXPECT_TRUE(crypto::verify(*pub, c.algorithm, message, *signature));
        EXPECT_FALSE(crypto::verify(*pub, c.algorithm, bytesOf("catalog content"), *signature));
        Bytes altered = *signature;
        altered[altered.size() / 2] ^= 0x10;
        EXPECT_FALSE(crypto::verify(*pub, c.algorithm, message, altered));
        // The digest form agrees with the message form.
        EXPECT_TRUE(crypto::verifyDigest(*pub, c.algorithm, crypto::digest(crypto::digestOf(c.algorithm), message),
                                         *signature));
        // A public key cannot sign.
        platform::Error error;
        EXPECT_FALSE(crypto::sign(*pub, c.algorithm, message, &error));
        EXPECT_EQ(error.code(), crypto::kErrorInvalidKey);
    }
    // RSA PKCS #1 v1.5 is deterministic: both forms give the same bytes.
    EXPECT_EQ(crypto::sign(*keys().rsa, SignatureAlgorithm::kRSAPKCS1SHA1, message),
              crypto::signDigest(*keys().rsa, SignatureAlgorithm::kRSAPKCS1SHA1, crypto::sha1(message)));
    // A key of the other kind, or a digest of the wrong length, is refused.
    EXPECT_FALSE(crypto::sign(*keys().ec256, SignatureAlgorithm::kRSAPKCS1SHA256, message));
    EXPECT_FALSE(crypto::signDigest(*keys().rsa, SignatureAlgorithm::kRSAPKCS1SHA256, crypto::sha1(message)));
    EXPECT_FALSE(crypto::verify(*keys().ec384, SignatureAlgorithm::kECDSASHA256, message,
                                *crypto::sign(*keys().ec256, SignatureAlgorithm::kECDSASHA256, message)));
}

TEST(CryptoKey, EveryFormReadsBackAsTheSameKey) {
    struct Form {
        const char *what;
        std::shared_ptr<const crypto::Key> key;
        crypto::KeyFormat format;
        const char *privateHeader, *publicHeader;
    } forms[] = {
        {"rsa standard", keys().rsa, crypto::KeyFormat::kStandard, "-----BEGIN PRIVATE KEY-----",
         "-----BEGIN PUBLIC KEY-----"},
        {"rsa traditional", keys().rsa, crypto::KeyFormat::kTraditional, "-----BEGIN RSA PRIVATE KEY-----",
         "-----BEGIN RSA PUBLIC KEY-----"},
        {"ec standard", keys().ec256, crypto::KeyFormat::kStandard, "-----BEGIN PRIVATE KEY-----",
         "-----BEGIN PUBLIC KEY-----"},
        {"ec traditional", keys().ec256, crypto::KeyFormat::kTraditional, "-----BEGIN EC PRIVATE KEY-----",
         "-----BEGIN PUBLIC KEY-----"},
    };
    for (const auto &f : forms) {
        auto pem = f.key->pem(f.format);
        ASSERT_TRUE(pem) << f.what;
        EXPECT_EQ(pem->rfind(f.privateHeader, 0), 0u) << f.what << ": " << pem->substr(0, 40);
        auto back = crypto::Key::fromPEM(*pem);
        ASSERT_TRUE(back) << f.what;
        EXPECT_TRUE(back->isPrivate());
        EXPECT_TRUE(back->matches(*f.key));
        EXPECT_EQ(back->bits(), f.key->bits());

        auto pubPem = f.key->publicKey()->pem(f.format);
        ASSERT_TRUE(pubPem);
        EXPECT_EQ(pubPem->rfind(f.publicHeader, 0), 0u) << f.what << ": " << pubPem->substr(0, 40);
        auto pub = crypto::Key::fromPEM(*pubPem);
        ASSERT_TRUE(pub) << f.what;
        EXPECT_FALSE(pub->isPrivate());
        EXPECT_TRUE(pub->matches(*f.key));

        auto der = f.key->der(f.format);
        ASSERT_TRUE(der);
        auto fromDer = crypto::Key::fromDER(*der);
        ASSERT_TRUE(fromDer) << f.what;
        EXPECT_TRUE(fromDer->isPrivate());
        auto pubDer = f.key->publicDER(f.format);
        ASSERT_TRUE(pubDer);
        auto pubFromDer = crypto::Key::fromDER(*pubDer);
        ASSERT_TRUE(pubFromDer) << f.what;
        EXPECT_FALSE(pubFromDer->isPrivate());
        EXPECT_TRUE(pubFromDer->matches(*f.key));
    }
    EXPECT_EQ(keys().rsa->type(), crypto::KeyType::kRSA);
    EXPECT_EQ(keys().ec384->type(), crypto::KeyType::kEC);
    EXPECT_EQ(keys().rsa->bits(), 2048u);
    EXPECT_FALSE(keys().rsa->matches(*keys().ec256));
}

TEST(CryptoKey, BytesAndTextWithoutAKeyAreRefused) {
    for (const std::string &text : {std::string(), std::string("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"),
                                    std::string("not a key")}) {
        platform::Error error;
        EXPECT_FALSE(crypto::Key::fromPEM(text, &error));
        EXPECT_EQ(error.code(), crypto::kErrorInvalidKey);
        EXPECT_FALSE(crypto::Key::fromDER(Bytes(text.begin(), text.end())));
    }
    auto der = *keys().rsa->der();
    der.resize(der.size() / 2);
    EXPECT_FALSE(crypto::Key::fromDER(der));
    EXPECT_FALSE(crypto::Key::generateRSA(512));
}

// A caller that must stop (a daemon asked to end) ends a long prime search
// at the next candidate; one that never asks to stop gets its key.
TEST(CryptoKey, AnRSAKeySearchEndsWhenItsCallerAbandonsIt) {
    int asked = 0;
    platform::Error error;
    EXPECT_FALSE(crypto::Key::generateRSA(4096, &error, [&] { return ++asked > 2; }));
    EXPECT_EQ(error.code(), crypto::kErrorAbandoned);
    auto key = crypto::Key::generateRSA(1024, nullptr, [] { return false; });
    ASSERT_TRUE(key);
    EXPECT_EQ(key->bits(), 1024u);
}

// Keys of other types (DSA, Ed25519) are not RSA or EC keys: taken as EC,
// a DSA key verified its own signatures labelled ECDSA. They are refused in
// every form.
TEST(CryptoKey, KeysOfOtherTypesAreRefusedInEveryForm) {
    auto dsa = [] {
        EVP_PKEY *params = nullptr, *key = nullptr;
        EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
        if (pctx && EVP_PKEY_paramgen_init(pctx) > 0 && EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx, 1024) > 0)
            EVP_PKEY_paramgen(pctx, &params);
        EVP_PKEY_CTX_free(pctx);
        EVP_PKEY_CTX *kctx = params ? EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr) : nullptr;
        if (kctx && EVP_PKEY_keygen_init(kctx) > 0) EVP_PKEY_keygen(kctx, &key);
        EVP_PKEY_CTX_free(kctx);
        EVP_PKEY_free(params);
        return key;
    };
    for (EVP_PKEY *native : {dsa(), EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")}) {
        ASSERT_NE(native, nullptr);
        const std::string name = OBJ_nid2sn(EVP_PKEY_get_base_id(native));
        EXPECT_FALSE(crypto::Key::fromNative(native)) << name;
        auto textOf = [&](bool priv) {
            BIO *bio = BIO_new(BIO_s_mem());
            if (priv)
                PEM_write_bio_PrivateKey(bio, native, nullptr, nullptr, 0, nullptr, nullptr);
            else
                PEM_write_bio_PUBKEY(bio, native);
            char *data = nullptr;
            const long n = BIO_get_mem_data(bio, &data);
            std::string text(data, static_cast<size_t>(n));
            BIO_free(bio);
            return text;
        };
        for (bool priv : {true, false}) {
            const std::string pem = textOf(priv);
            ASSERT_FALSE(pem.empty()) << name;
            platform::Error error;
            EXPECT_FALSE(crypto::Key::fromPEM(pem, &error)) << name << (priv ? " private" : " public");
            EXPECT_EQ(error.code(), crypto::kErrorUnsupported) << name;
        }
        unsigned char *der = nullptr;
        const int n = i2d_PUBKEY(native, &der);
        ASSERT_GT(n, 0) << name;
        platform::Error error;
        EXPECT_FALSE(crypto::Key::fromDER(Bytes(der, der + n), &error)) << name;
        EXPECT_EQ(error.code(), crypto::kErrorUnsupported) << name;
        OPENSSL_free(der);
        EVP_PKEY_free(native);
    }
}

}  // namespace
