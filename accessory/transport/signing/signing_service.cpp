// The low-level SHA-1 interface is the only one that takes up a computation
// another party started.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "accessory/transport/signing/signing_service.h"

#include <openssl/cms.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <cstring>
#include <mutex>

#include "platform/crypto/key.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/ipc/connection.h"
#include "platform/log/log.h"

namespace accessory {

using platform::Bytes;
using platform::Value;

namespace {

const platform::log::Handle &logger() {
    static const platform::log::Handle h("com.ovrin.accysignd", "Service");
    return h;
}

uint32_t le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// RSA PKCS #1 v1.5 over the DigestInfo of a SHA-1 digest.
std::optional<Bytes> signDigest(EVP_PKEY *key, const uint8_t *digest, size_t digestLength, size_t maxLength) {
    auto k = key ? platform::crypto::Key::fromNative(key) : nullptr;
    if (!k || !digest) return std::nullopt;
    auto signature = platform::crypto::signDigest(*k, platform::crypto::SignatureAlgorithm::kRSAPKCS1SHA1,
                                                  platform::crypto::ByteView(digest, digestLength));
    if (!signature || signature->size() > maxLength) return std::nullopt;
    return signature;
}

const Bytes *signingContext(const Value &request) {
    const Value *v = request.get("signingContext");
    const Bytes *context = v ? v->asData() : nullptr;
    return context && context->size() == kACPSigningContextLength ? context : nullptr;
}

Value invalid(Value reply) {
    reply.set("isValid", false);
    return reply;
}

// CMS signed data (detached) over a precomputed SHA-1 digest, with the tag
// attribute holding the serial number as an extra signed attribute.
std::optional<Bytes> signTagged(const ACPSignIdentity &identity, const ACPSHA1Digest &digest, const std::string &serial,
                                int *status) {
    *status = 0;
    std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
        CMS_sign(nullptr, nullptr, nullptr, nullptr, CMS_PARTIAL | CMS_DETACHED | CMS_BINARY), CMS_ContentInfo_free);
    if (!cms) return std::nullopt;
    CMS_SignerInfo *si = CMS_add1_signer(cms.get(), identity.certificate.get(), identity.privateKey.get(), EVP_sha1(),
                                         CMS_PARTIAL | CMS_NOSMIMECAP | CMS_BINARY);
    if (!si) return std::nullopt;

    Bytes der = {0x06, static_cast<uint8_t>(kACPTagAttributeOID.size())};
    der.insert(der.end(), kACPTagAttributeOID.begin(), kACPTagAttributeOID.end());
    const unsigned char *p = der.data();
    std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> oid(
        d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(der.size())), ASN1_OBJECT_free);
    if (!oid) {
        logger().error("finalTagging: couldn't create OID buffer\n");
        return std::nullopt;
    }
    if (CMS_signed_add1_attr_by_NID(si, NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_nid2obj(NID_pkcs7_data), -1) <= 0 ||
        CMS_signed_add1_attr_by_NID(si, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, digest.data(),
                                    static_cast<int>(digest.size())) <= 0) {
        logger().error("finalTagging: couldn't create digest buffer\n");
        return std::nullopt;
    }
    // The value is the serial as a DER octet string.
    if (CMS_signed_add1_attr_by_OBJ(si, oid.get(), V_ASN1_OCTET_STRING, serial.data(),
                                    static_cast<int>(serial.size())) <= 0) {
        logger().error("finalTagging: couldn't create value data\n");
        return std::nullopt;
    }
    if (CMS_SignerInfo_sign(si) <= 0) {
        *status = -1;
        return std::nullopt;
    }
    unsigned char *out = nullptr;
    int n = i2d_CMS_ContentInfo(cms.get(), &out);
    if (n < 0) {
        *status = -2;
        return std::nullopt;
    }
    Bytes result(out, out + n);
    OPENSSL_free(out);
    return result;
}

}  // namespace

ACPSignService::ACPSignService(std::shared_ptr<const ACPSignKeyStore> keys) : keys_(std::move(keys)) {}

std::optional<ACPSHA1Digest> ACPSignService::finishSHA1(const Bytes &context) {
    if (context.size() != kACPSigningContextLength) return std::nullopt;
    const uint8_t *p = context.data();
    SHA_CTX c{};
    c.h0 = le32(p);
    c.h1 = le32(p + 4);
    c.h2 = le32(p + 8);
    c.h3 = le32(p + 12);
    c.h4 = le32(p + 16);
    c.Nl = le32(p + 20);
    c.Nh = le32(p + 24);
    std::memcpy(c.data, p + 28, SHA_CBLOCK);  // the block buffer is bytes in message order
    c.num = le32(p + 28 + SHA_CBLOCK);
    // A full or larger count would run the finish past the buffer.
    if (c.num >= SHA_CBLOCK) return std::nullopt;
    ACPSHA1Digest digest{};
    if (SHA1_Final(digest.data(), &c) != 1) return std::nullopt;
    return digest;
}

std::optional<std::string> ACPSignService::deviceSerialNumber() {
    static std::once_flag once;
    static std::optional<std::string> serial;
    std::call_once(once, [] {
        serial = platform::devicefacts::stringAnswer("SerialNumber");
        if (serial && serial->size() >= 256) {
            logger().error("Invalid device serial number\n");
            serial.reset();
        }
    });
    return serial;
}

Value ACPSignService::handleRequest(const Value &request, bool entitled, bool logRefusal) const {
    const Value *typeValue = request.get("requestType");
    const std::string *type = typeValue ? typeValue->asString() : nullptr;
    if (!type) return {};
    static const std::pair<const char *, const char *> kNames[] = {
        {"cert", "kNBXCertStr"},
        {"key", "kNBXKeyStr"},
        {"finalTagging", "kNBXFinalTaggingStr"},
        {"finalSports", "kNBXFinalSportsStr"},
        {"test", "kNBXTestStr"},
    };
    const char *constant = nullptr;
    for (const auto &[name, c] : kNames) {
        if (*type == name) constant = c;
    }
    if (!constant) return {};
    Value reply = platform::ipc::createReply(request);
    if (reply.isNull()) {
        logger().error("ERROR: Client sent %s nbx message without a reply context", constant);
        return {};
    }
    if (*type == "test") {
        const uint64_t counter = request.get("testCounter") ? request.get("testCounter")->uintValue(0) : 0;
        logger().notice("test: testCounter = %llu", counter);
        reply.set("testCounterReply", counter);
        return reply;
    }
    if (!entitled) {
        if (logRefusal) logger().error("Refusing \"%s\": the client lacks '%s'", *type, kACPSignClientEntitlement);
        return invalid(std::move(reply));
    }
    if (*type == "cert") return cert(request, std::move(reply));
    if (*type == "key") return key(request, std::move(reply));
    if (*type == "finalSports") return finalSports(request, std::move(reply));
    return finalTagging(request, std::move(reply));
}

Value ACPSignService::cert(const Value &request, Value reply) const {
    const uint64_t application = request.get("application") ? request.get("application")->uintValue(0) : 0;
    if (application >= 3) {
        logger().error("Unknown app ID %d\n", application);
        return invalid(std::move(reply));
    }
    const uint32_t identifier = kACPSignSportsKeyID - static_cast<uint32_t>(application);
    auto certificate = keys_ ? keys_->copyCertificate(identifier) : nullptr;
    unsigned char *der = nullptr;
    int n = certificate ? i2d_X509(certificate.get(), &der) : -1;
    if (n <= 0) {
        logger().error("cert: cert %ld not found\n", identifier);
        return invalid(std::move(reply));
    }
    reply.set("certData", Value(Bytes(der, der + n)));
    OPENSSL_free(der);
    reply.set("isValid", true);
    return reply;
}

Value ACPSignService::key(const Value &request, Value reply) const {
    auto privateKey = keys_ ? keys_->copyPrivateKey(kACPSignPrivateKeyID) : nullptr;
    if (!privateKey) logger().error("key: key %d not found\n", kACPSignPrivateKeyID);
    const Value *in = request.get("inData");
    const Bytes *data = in ? in->asData() : nullptr;
    auto signature = data ? signDigest(privateKey.get(), data->data(), data->size(), 256) : std::nullopt;
    if (!signature) {
        logger().error("key: signing failed, status=%d\n", -1);
        return invalid(std::move(reply));
    }
    reply.set("outData", Value(std::move(*signature)));
    reply.set("isValid", true);
    return reply;
}

Value ACPSignService::finalSports(const Value &request, Value reply) const {
    auto privateKey = keys_ ? keys_->copyPrivateKey(kACPSignSportsKeyID) : nullptr;
    if (!privateKey) {
        logger().error("finalSports: key %d not found", kACPSignSportsKeyID);
        return invalid(std::move(reply));
    }
    const Bytes *context = signingContext(request);
    auto digest = context ? finishSHA1(*context) : std::nullopt;
    if (!digest) return invalid(std::move(reply));
    auto signature = signDigest(privateKey.get(), digest->data(), digest->size(), 128);
    if (!signature) {
        logger().error("finalSports: couldn't sign\n");
        return invalid(std::move(reply));
    }
    reply.set("signedSportsData", Value(std::move(*signature)));
    reply.set("isValid", true);
    return reply;
}

Value ACPSignService::finalTagging(const Value &request, Value reply) const {
    auto identity = keys_ ? keys_->copyIdentity(kACPSignIdentityID) : std::nullopt;
    if (!identity) {
        logger().error("finalTagging: key %d not found\n", kACPSignIdentityID);
        return invalid(std::move(reply));
    }
    const Bytes *context = signingContext(request);
    if (!context) return invalid(std::move(reply));
    logger().notice("finalTagging: nbx_dictionary_get_data, signCtxLen = %lu\n", context->size());
    auto digest = finishSHA1(*context);
    if (!digest) return invalid(std::move(reply));
    auto serial = deviceSerialNumber();
    if (!serial) {
        logger().error("Couldn't retrieve device serial number\n");
        logger().error("finalTagging: couldn't get device serial number\n");
        return invalid(std::move(reply));
    }
    int status = 0;
    auto signedData = signTagged(*identity, *digest, *serial, &status);
    if (!signedData) {
        logger().error("finalTagging: signing the digest and attributes failed, status=%d\n", status);
        return invalid(std::move(reply));
    }
    if (signedData->empty()) {
        logger().error("finalTagging: zero-length signed data\n");
        return invalid(std::move(reply));
    }
    reply.set("signedTagData", Value(std::move(*signedData)));
    reply.set("isValid", true);
    return reply;
}

}  // namespace accessory
