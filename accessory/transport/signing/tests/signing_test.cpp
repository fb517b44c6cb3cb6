// accysignd's key module and service: keys kept for the owner only and
// reused, certificates by application, raw and CMS signatures that verify
// over the data the client hashed.

#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "accessory/transport/signing/signing_service.h"

#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include "platform/ipc/connection.h"
#include "platform/log/log.h"
#include "tests/support/test_support.h"

namespace {

using namespace accessory;
using platform::Bytes;
using platform::Value;

// A request as it arrives: with a reply context.
Value request(const char *type, Value::Dictionary entries = {}) {
    Value m(std::move(entries));
    m.set("requestType", type);
    Bytes context(16, 0);
    context[8] = 1;  // a request number
    m.set(platform::ipc::kReplyContextKey, Value(context));
    return m;
}

Bytes sampleData() {
    Bytes data(150);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
    return data;
}

void putLE(Bytes &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The client's side: hash the first `done` bytes and hand over the state.
Bytes contextAfter(const Bytes &data, size_t done) {
    SHA_CTX c;
    SHA1_Init(&c);
    SHA1_Update(&c, data.data(), done);
    Bytes out;
    for (uint32_t w : {c.h0, c.h1, c.h2, c.h3, c.h4, c.Nl, c.Nh}) putLE(out, w);
    const auto *block = reinterpret_cast<const uint8_t *>(c.data);
    out.insert(out.end(), block, block + SHA_CBLOCK);
    putLE(out, c.num);
    return out;
}

std::array<uint8_t, 20> sha1(const Bytes &data) {
    std::array<uint8_t, 20> d{};
    SHA1(data.data(), data.size(), d.data());
    return d;
}

std::shared_ptr<X509> certificateOf(const Value &reply) {
    const Bytes *der = reply.get("certData") ? reply.get("certData")->asData() : nullptr;
    if (!der) return nullptr;
    const unsigned char *p = der->data();
    return std::shared_ptr<X509>(d2i_X509(nullptr, &p, static_cast<long>(der->size())), X509_free);
}

bool verifies(X509 *cert, const std::array<uint8_t, 20> &digest, const Bytes &signature) {
    EVP_PKEY *key = X509_get0_pubkey(cert);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    return EVP_PKEY_verify_init(ctx.get()) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0 &&
           EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) > 0 &&
           EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size()) == 1;
}

std::string commonName(X509 *cert) {
    char buf[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
    return buf;
}

class SigningTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        root_ = new corvel::testing::TempRoot;
        folder_ = root_->resolve("/keys");
        platform::Error error;
        keys_ = ACPSignKeyStore::openOrCreate(folder_, "CV-TEST", &error);
        ASSERT_NE(keys_, nullptr) << error.description();
    }
    static void TearDownTestSuite() {
        keys_.reset();
        delete root_;
    }

    Value ask(Value r, bool entitled = true) { return ACPSignService(keys_).handleRequest(r, entitled); }
    std::shared_ptr<X509> certFor(uint64_t application) {
        return certificateOf(ask(request("cert", {{"application", application}})));
    }

    static corvel::testing::TempRoot *root_;
    static std::string folder_;
    static std::shared_ptr<ACPSignKeyStore> keys_;
};
corvel::testing::TempRoot *SigningTest::root_ = nullptr;
std::string SigningTest::folder_;
std::shared_ptr<ACPSignKeyStore> SigningTest::keys_;

TEST_F(SigningTest, KeysAreTheOwnersAloneAndKeptAcrossStarts) {
    struct stat st {};
    ASSERT_EQ(stat(folder_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (uint32_t id : {kACPSignPrivateKeyID, kACPSignIdentityID, kACPSignSportsKeyID}) {
        const std::string path = folder_ + "/" + ACPSignKeyStore::fileName(id);
        ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    }
    // A key file left readable by others is closed again when read.
    const std::string loose = folder_ + "/" + ACPSignKeyStore::fileName(kACPSignSportsKeyID);
    ASSERT_EQ(chmod(loose.c_str(), 0644), 0);
    auto again = ACPSignKeyStore::openOrCreate(folder_, "CV-TEST");
    ASSERT_NE(again, nullptr);
    ASSERT_EQ(stat(loose.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (uint32_t id : {kACPSignPrivateKeyID, kACPSignIdentityID, kACPSignSportsKeyID})
        EXPECT_EQ(X509_cmp(again->copyCertificate(id).get(), keys_->copyCertificate(id).get()), 0);
    EXPECT_EQ(EVP_PKEY_get_bits(keys_->copyPrivateKey(kACPSignSportsKeyID).get()), 1024);
}

TEST_F(SigningTest, CertificatesByApplication) {
    struct Case {
        uint64_t application;
        const char *identifier;
    } cases[] = {{0, "13000003"}, {1, "13000002"}, {2, "13000001"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.application);
        Value reply = ask(request("cert", {{"application", c.application}}));
        EXPECT_TRUE(reply.get("isValid")->boolValue());
        auto cert = certificateOf(reply);
        ASSERT_NE(cert, nullptr);
        EXPECT_NE(commonName(cert.get()).find(c.identifier), std::string::npos);
    }
    platform::log::MemorySink sink;
    Value unknown = ask(request("cert", {{"application", uint64_t(3)}}));
    EXPECT_FALSE(unknown.get("isValid")->boolValue(true));
    EXPECT_FALSE(unknown.contains("certData"));
    EXPECT_TRUE(sink.contains("Unknown app ID 3"));
}

TEST_F(SigningTest, RawSignaturesOverADigest) {
    const auto digest = sha1(sampleData());
    Value reply = ask(request("key", {{"inData", Value(Bytes(digest.begin(), digest.end()))}}));
    ASSERT_TRUE(reply.get("isValid")->boolValue());
    const Bytes *signature = reply.get("outData")->asData();
    EXPECT_EQ(signature->size(), 256u);
    EXPECT_TRUE(verifies(certFor(2).get(), digest, *signature));

    struct Case {
        const char *name;
        Value request;
    } refused[] = {
        {"no inData", request("key")},
        {"not a digest", request("key", {{"inData", Value(Bytes(19, 1))}})},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.name);
        Value r = ask(c.request);
        EXPECT_FALSE(r.get("isValid")->boolValue(true));
        EXPECT_FALSE(r.contains("outData"));
    }
}

TEST_F(SigningTest, FinishedComputationsSignTheWholeData) {
    const Bytes data = sampleData();
    for (size_t done : {size_t(0), size_t(10), size_t(64), size_t(100), data.size()}) {
        SCOPED_TRACE(done);
        const Bytes hashed(data.begin(), data.begin() + static_cast<long>(done));
        Value reply = ask(request("finalSports", {{"signingContext", Value(contextAfter(data, done))}}));
        ASSERT_TRUE(reply.get("isValid")->boolValue());
        const Bytes *signature = reply.get("signedSportsData")->asData();
        EXPECT_LE(signature->size(), 128u);
        EXPECT_TRUE(verifies(certFor(0).get(), sha1(hashed), *signature));
    }
}

TEST_F(SigningTest, MalformedContextsAreRefusedQuietly) {
    Bytes overfull = contextAfter(sampleData(), 10);
    overfull[92] = 64;  // a buffer count of a whole block
    struct Case {
        const char *name;
        Value request;
    } cases[] = {
        {"95 bytes", request("finalSports", {{"signingContext", Value(Bytes(95, 0))}})},
        {"97 bytes", request("finalTagging", {{"signingContext", Value(Bytes(97, 0))}})},
        {"missing", request("finalSports")},
        {"full buffer count", request("finalSports", {{"signingContext", Value(overfull)}})},
        {"full buffer count, tagged", request("finalTagging", {{"signingContext", Value(overfull)}})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        platform::log::MemorySink sink;
        Value r = ask(c.request);
        EXPECT_FALSE(r.get("isValid")->boolValue(true));
        EXPECT_EQ(r.size(), 2u);  // the reply context and "isValid"
        if (std::string(c.name).find("bytes") != std::string::npos) {
            EXPECT_TRUE(sink.records().empty());
        }
    }
}

TEST_F(SigningTest, TaggedSignaturesAreCMSOverTheDataWithTheSerialNumber) {
    const Bytes data = sampleData();
    Value reply = ask(request("finalTagging", {{"signingContext", Value(contextAfter(data, data.size()))}}));
    ASSERT_TRUE(reply.get("isValid")->boolValue());
    const Bytes *der = reply.get("signedTagData")->asData();
    const unsigned char *p = der->data();
    std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
        d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der->size())), CMS_ContentInfo_free);
    ASSERT_NE(cms, nullptr);

    // Detached: it verifies against the data the client hashed, and no other.
    std::unique_ptr<BIO, decltype(&BIO_free)> content(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())),
                                                      BIO_free);
    EXPECT_EQ(CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY),
              1);
    Bytes other = data;
    other[0] ^= 1;
    std::unique_ptr<BIO, decltype(&BIO_free)> wrong(BIO_new_mem_buf(other.data(), static_cast<int>(other.size())),
                                                    BIO_free);
    EXPECT_NE(CMS_verify(cms.get(), nullptr, nullptr, wrong.get(), nullptr, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY), 1);

    // The signer is the identity, and the tag attribute holds the serial.
    CMS_SignerInfo *si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
    ASSERT_NE(si, nullptr);
    EXPECT_EQ(CMS_SignerInfo_cert_cmp(si, certFor(1).get()), 0);
    Bytes oidDer = {0x06, 0x08};
    oidDer.insert(oidDer.end(), kACPTagAttributeOID.begin(), kACPTagAttributeOID.end());
    const unsigned char *q = oidDer.data();
    std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> oid(d2i_ASN1_OBJECT(nullptr, &q, 10), ASN1_OBJECT_free);
    int index = CMS_signed_get_attr_by_OBJ(si, oid.get(), -1);
    ASSERT_GE(index, 0);
    X509_ATTRIBUTE *attr = CMS_signed_get_attr(si, index);
    ASN1_TYPE *value = X509_ATTRIBUTE_get0_type(attr, 0);
    ASSERT_EQ(ASN1_TYPE_get(value), V_ASN1_OCTET_STRING);
    const ASN1_OCTET_STRING *serial = value->value.octet_string;
    auto expected = ACPSignService::deviceSerialNumber();
    ASSERT_TRUE(expected);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(serial)),
                          static_cast<size_t>(ASN1_STRING_length(serial))),
              *expected);
}

TEST_F(SigningTest, EntitlementReplyContextsAndTheTestRequest) {
    const auto digest = sha1(sampleData());
    for (const char *type : {"cert", "key", "finalTagging", "finalSports"}) {
        SCOPED_TRACE(type);
        Value r = ask(request(type, {{"inData", Value(Bytes(digest.begin(), digest.end()))},
                                     {"signingContext", Value(contextAfter(sampleData(), 64))}}),
                      /*entitled=*/false);
        EXPECT_FALSE(r.get("isValid")->boolValue(true));
        EXPECT_EQ(r.size(), 2u);
    }
    Value counter = ask(request("test", {{"testCounter", uint64_t(7)}}), /*entitled=*/false);
    EXPECT_EQ(counter.get("testCounterReply")->uintValue(), 7u);

    platform::log::MemorySink sink;
    Value noContext = Value::dictionary();
    noContext.set("requestType", "key");
    EXPECT_TRUE(ask(noContext).isNull());
    EXPECT_TRUE(sink.contains("ERROR: Client sent kNBXKeyStr nbx message without a reply context"));
    EXPECT_TRUE(ask(request("unknown")).isNull());

    // Without a key module nothing is signed, and the daemon still answers.
    Value none = ACPSignService(nullptr).handleRequest(request("key", {{"inData", Value(Bytes(20, 1))}}), true);
    EXPECT_FALSE(none.get("isValid")->boolValue(true));
}

}  // namespace
