/*
 * Reads the authentication facts out of accessory certificates, judges the certificates, and
 * encodes the same facts for making one. parse() bounds and decodes the DER, and the constructor
 * then reads the facts once into fields. Parsing proves nothing about origin:
 * chainsToAccessoryAuthority() judges the issuer and verifyChallengeResponse() the possession of
 * the key, so relying on the facts takes both. Signing and verifying choose their algorithm
 * through one helper, which keeps the two sides of a challenge in step.
 */
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>

#include "platform/accauth/accauth.h"
#include "platform/crypto/random.h"
#include "platform/paths/paths.h"
#include "platform/trust/policy.h"
#include "platform/trust/trust.h"

namespace platform::accauth {
namespace {

// Empties OpenSSL's per-thread error queue first, so entries left by this failure are not taken
// for that of a later call.
Error failure(int64_t code, const std::string &what) {
    ERR_clear_error();
    return Error::make(kErrorDomain, code, what);
}

using AnyStack = STACK_OF(ASN1_TYPE);

// Frees the items along with the stack: whatever has been pushed belongs to the stack.
void freeStack(AnyStack *stack) { sk_ASN1_TYPE_pop_free(stack, ASN1_TYPE_free); }

// Gives nullopt for null, another type, a negative number or one above UINT32_MAX; the OpenSSL
// getter itself refuses negatives and values beyond 64 bits.
std::optional<uint32_t> smallInteger(const ASN1_TYPE *t) {
    if (!t || t->type != V_ASN1_INTEGER) return std::nullopt;
    uint64_t v = 0;
    if (ASN1_INTEGER_get_uint64(&v, t->value.integer) != 1 || v > UINT32_MAX) {
        ERR_clear_error();
        return std::nullopt;
    }
    return static_cast<uint32_t>(v);
}

struct Facts {
    uint32_t version = 0;
    uint32_t certificateClass = 0;
    std::optional<Bytes> capabilities;
};

// The facts of an extension value; none unless it is exactly the sequence.
std::optional<Facts> readFacts(const Bytes &value) {
    if (value.empty() || value.size() > LONG_MAX) return std::nullopt;
    const unsigned char *p = value.data();
    AnyStack *items = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(value.size()));
    if (!items) {
        ERR_clear_error();
        return std::nullopt;
    }
    std::optional<Facts> facts;
    const int n = sk_ASN1_TYPE_num(items);
    // The decoder moves p past what it consumed, so this comparison rejects trailing bytes. The
    // value 30 06 02 01 03 02 01 05 gives n = 2, version 3 and class 5; one more byte after it
    // leaves p short of the end, and there are no facts.
    if (p == value.data() + value.size() && (n == 2 || n == 3)) {
        auto version = smallInteger(sk_ASN1_TYPE_value(items, 0));
        auto cls = smallInteger(sk_ASN1_TYPE_value(items, 1));
        const ASN1_TYPE *caps = n == 3 ? sk_ASN1_TYPE_value(items, 2) : nullptr;
        // All or nothing: a class of 256 or a third item that is no OCTET STRING discards the
        // version too. The version's own value is not restricted here.
        if (version && cls && *cls <= 0xFF && (!caps || caps->type == V_ASN1_OCTET_STRING)) {
            facts = Facts{*version, *cls, std::nullopt};
            if (caps) {
                // The data still belongs to items, so it is copied before freeStack(). Its length
                // is left for validBlock() to judge.
                const unsigned char *d = ASN1_STRING_get0_data(caps->value.octet_string);
                facts->capabilities = Bytes(d, d + ASN1_STRING_length(caps->value.octet_string));
            }
        }
    }
    freeStack(items);
    return facts;
}

bool validBlock(ByteView caps) { return caps.size() == kCapabilityBlockLength; }

crypto::SignatureAlgorithm challengeAlgorithm(const crypto::Key &key) {
    return key.type() == crypto::KeyType::kRSA ? crypto::SignatureAlgorithm::kRSAPKCS1SHA256
                                               : crypto::SignatureAlgorithm::kECDSASHA256;
}

}  // namespace

AccessoryCertificate::AccessoryCertificate(trust::CertificateRef certificate, Bytes bytes)
    : certificate_(std::move(certificate)), bytes_(std::move(bytes)) {
    // The three fields are set together or keep their defaults. A carried version of 0 looks like
    // no facts in version_; class_ tells the two apart.
    if (auto value = certificate_->extensionValue(kAccessoryInfoExtensionOID)) {
        if (auto facts = readFacts(*value)) {
            version_ = facts->version;
            class_ = facts->certificateClass;
            capabilities_ = std::move(facts->capabilities);
        }
    }
}

std::shared_ptr<const AccessoryCertificate> AccessoryCertificate::parse(ByteView der, Error *error) {
    if (der.empty() || der.size() > kMaxCertificateLength) {
        setError(error, failure(kErrorInvalidCertificate, "no certificate of an acceptable length"));
        return nullptr;
    }
    auto certificate = trust::Certificate::fromDER(der);
    if (!certificate) {
        setError(error, failure(kErrorInvalidCertificate, "the bytes are not one DER certificate"));
        return nullptr;
    }
    // Keeps its own copy of the DER, so the caller's buffer may go away afterwards.
    return std::make_shared<const AccessoryCertificate>(std::move(certificate), Bytes(der.begin(), der.end()));
}

std::optional<Bytes> AccessoryCertificate::capabilityBlock() const {
    if (capabilities_ && validBlock(*capabilities_)) return capabilities_;
    return std::nullopt;
}

Bytes AccessoryCertificate::serialNumber() const { return certificate_->serialNumber(); }

bool AccessoryCertificate::hasValidSerialNumber() const {
    const ASN1_INTEGER *serial = X509_get0_serialNumber(certificate_->native());
    // The sign lives in the ASN.1 type, not in the magnitude bytes, so it has to be tested on the
    // native integer.
    if (!serial || ASN1_STRING_type(serial) == V_ASN1_NEG_INTEGER) return false;
    const Bytes bytes = serialNumber();
    if (bytes.size() != 15 && bytes.size() != 16) return false;
    return std::any_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0; });
}

bool AccessoryCertificate::chainsToAccessoryAuthority(Error *error) const {
    auto anchors = trust::certificatesInFolder(paths::resolve(kAccessoryAnchorsFolder));
    // Stopping here means the evaluation never runs without accessory anchors.
    if (anchors.empty()) {
        setError(error, failure(kErrorUntrusted, "no accessory authority is installed"));
        return false;
    }
    // Only the certificate itself is handed in, with no intermediates.
    auto evaluation = trust::Trust::create({certificate_}, {trust::Policy::basicX509()});
    if (!evaluation) {
        setError(error, failure(kErrorFailed, "the trust evaluation could not be made"));
        return false;
    }
    evaluation->setAnchorCertificates(std::move(anchors));
    Error why;
    if (evaluation->evaluate(&why)) return true;
    setError(error, Error::make(kErrorDomain, kErrorUntrusted, "not an accessory authority's certificate: " +
                                                                   why.localizedDescription()));
    return false;
}

bool AccessoryCertificate::verifyChallengeResponse(ByteView nonce, ByteView response) const {
    // A signature over an empty nonce would answer every such challenge alike, so it proves
    // nothing.
    if (nonce.empty() || response.empty()) return false;
    auto key = certificate_->publicKey();
    if (!key) return false;
    const bool ok = crypto::verify(*key, challengeAlgorithm(*key), nonce, response);
    ERR_clear_error();
    return ok;
}

Bytes makeNonce(size_t count) { return crypto::randomBytes(count); }

std::string serialNumberString(ByteView serial) {
    static const char *digits = "0123456789ABCDEF";
    std::string text;
    text.reserve(serial.size() * 2);
    for (uint8_t b : serial) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

bool capabilitiesAllowHighPowerCharging(ByteView caps) {
    // The length test must come first, or an empty block would be read at caps[0]. A first byte of
    // 0x05 grants high-power charging and marks a maker module, but not a maker accessory.
    return validBlock(caps) && (caps[0] & kCapabilityHighPowerCharging);
}
bool capabilitiesMarkMakerAccessory(ByteView caps) { return validBlock(caps) && (caps[0] & kCapabilityMakerAccessory); }
bool capabilitiesMarkMakerModule(ByteView caps) { return validBlock(caps) && (caps[0] & kCapabilityMakerModule); }

// Ranges are not checked here: a class above 255 encodes, yet readFacts() refuses the result.
Bytes accessoryInfoExtensionValue(uint32_t version, uint32_t certificateClass,
                                  const std::optional<Bytes> &capabilities) {
    AnyStack *items = sk_ASN1_TYPE_new_null();
    bool ok = items != nullptr;
    auto pushInteger = [&](uint32_t v) {
        ASN1_INTEGER *i = ASN1_INTEGER_new();
        ASN1_TYPE *t = ASN1_TYPE_new();
        if (!i || !t || ASN1_INTEGER_set_uint64(i, v) != 1) {
            ASN1_INTEGER_free(i);
            ASN1_TYPE_free(t);
            return false;
        }
        // From here t owns i, so after a failed push freeing t releases both; before this they are
        // freed separately.
        ASN1_TYPE_set(t, V_ASN1_INTEGER, i);
        if (sk_ASN1_TYPE_push(items, t) > 0) return true;
        ASN1_TYPE_free(t);
        return false;
    };
    ok = ok && pushInteger(version) && pushInteger(certificateClass);
    if (ok && capabilities) {
        ASN1_OCTET_STRING *s = ASN1_OCTET_STRING_new();
        ASN1_TYPE *t = ASN1_TYPE_new();
        ok = s && t && ASN1_OCTET_STRING_set(s, capabilities->data(), static_cast<int>(capabilities->size())) == 1;
        if (ok) {
            ASN1_TYPE_set(t, V_ASN1_OCTET_STRING, s);
            ok = sk_ASN1_TYPE_push(items, t) > 0;
            if (!ok) ASN1_TYPE_free(t);
        } else {
            ASN1_OCTET_STRING_free(s);
            ASN1_TYPE_free(t);
        }
    }
    Bytes out;
    unsigned char *der = nullptr;
    // With der null the encoder allocates the buffer, hence OPENSSL_free below. A failure gives a
    // negative n and leaves out empty.
    const int n = ok ? i2d_ASN1_SEQUENCE_ANY(items, &der) : -1;
    if (n > 0) out.assign(der, der + n);
    OPENSSL_free(der);
    if (items) freeStack(items);
    ERR_clear_error();
    return out;
}

std::optional<Bytes> signChallenge(const crypto::Key &key, ByteView nonce, Error *error) {
    // The nonce goes in as it is, just as verifyChallengeResponse() passes it; hashing it
    // beforehand on one side alone would make the response fail.
    return crypto::sign(key, challengeAlgorithm(key), nonce, error);
}

}  // namespace platform::accauth
