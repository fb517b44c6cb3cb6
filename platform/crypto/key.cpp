/*
 * Wraps an OpenSSL EVP_PKEY in a shared Key and makes and checks signatures with it. The factories
 * generate, decode or share a native key, admit RSA and EC alone, and give one reference to the
 * Key, whose destructor releases it. Writing a key out goes through encode, with the structure
 * chosen from the key's type and the requested format. sign and verify hash the message and pass
 * the digest to signDigest and verifyDigest, which check the key's type and the digest's length
 * before they build a context.
 */
#include "platform/crypto/key.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>

#include "platform/base/format.h"

namespace platform::crypto {

namespace {

// Empties OpenSSL's per-thread error queue as the Error is built, so that stale entries are not
// taken for the failure of some later, unrelated OpenSSL call on this thread.
Error failure(int64_t code, const std::string &what) {
    ERR_clear_error();
    return Error::make(kErrorDomain, code, what);
}

using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// Decodes with the OpenSSL decoder of the given input type, any structure.
EVP_PKEY *decode(const char *inputType, int selection, const uint8_t *data, size_t length) {
    // The decoder context keeps the address of this variable and stores the key there when
    // decoding succeeds, so it must outlive the context.
    EVP_PKEY *key = nullptr;
    OSSL_DECODER_CTX *ctx =
        OSSL_DECODER_CTX_new_for_pkey(&key, inputType, nullptr, nullptr, selection, nullptr, nullptr);
    if (!ctx) return nullptr;
    const unsigned char *p = data;
    size_t left = length;
    if (OSSL_DECODER_from_data(ctx, &p, &left) != 1) {
        EVP_PKEY_free(key);
        key = nullptr;
    }
    OSSL_DECODER_CTX_free(ctx);
    return key;
}

std::optional<Bytes> encode(EVP_PKEY *key, int selection, const char *outputType, const char *structure) {
    OSSL_ENCODER_CTX *ctx = OSSL_ENCODER_CTX_new_for_pkey(key, selection, outputType, structure, nullptr);
    // OpenSSL can return a context even when no encoder fits the key, output type and structure;
    // the count tells that case apart.
    if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx) == 0) {
        OSSL_ENCODER_CTX_free(ctx);
        return std::nullopt;
    }
    unsigned char *out = nullptr;
    size_t length = 0;
    const bool ok = OSSL_ENCODER_to_data(ctx, &out, &length) == 1;
    OSSL_ENCODER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    Bytes bytes(out, out + length);
    // The buffer may hold a private key, so it is wiped as it is freed. The copy in bytes is the
    // caller's to look after.
    OPENSSL_clear_free(out, length);
    return bytes;
}

// The names are those OpenSSL's encoders know: "PrivateKeyInfo" is PKCS #8, and "type-specific"
// means PKCS #1 for RSA and SEC 1 for an EC private key.
const char *structureFor(EVP_PKEY *key, bool isPrivate, KeyFormat format) {
    if (format == KeyFormat::kStandard) return isPrivate ? "PrivateKeyInfo" : "SubjectPublicKeyInfo";
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) return isPrivate ? "type-specific" : "type-specific";
    // EC: SEC 1 for a private key; a public EC key has no other form.
    return isPrivate ? "type-specific" : "SubjectPublicKeyInfo";
}

// Ties an algorithm to RSA or EC only, not to a curve: a P-384 key may sign with kECDSASHA256.
bool rightKind(const Key &key, SignatureAlgorithm algorithm) {
    switch (algorithm) {
        case SignatureAlgorithm::kRSAPKCS1SHA1:
        case SignatureAlgorithm::kRSAPKCS1SHA256:
        case SignatureAlgorithm::kRSAPKCS1SHA384: return key.type() == KeyType::kRSA;
        case SignatureAlgorithm::kECDSASHA256:
        case SignatureAlgorithm::kECDSASHA384: return key.type() == KeyType::kEC;
    }
    return false;
}

const EVP_MD *mdOf(SignatureAlgorithm algorithm) {
    return EVP_get_digestbyname(digestName(digestOf(algorithm)));
}

// Returns a context ready for one signing or verifying operation, or a null one if any step fails,
// so callers test it before use. The init call must come first, because padding and digest are
// settings of the operation it starts. With PKCS #1 padding, the digest set here also decides the
// DigestInfo placed around the hash.
PkeyCtx digestContext(const Key &key, SignatureAlgorithm algorithm, bool signing) {
    PkeyCtx ctx(EVP_PKEY_CTX_new(key.native(), nullptr), EVP_PKEY_CTX_free);
    if (!ctx) return ctx;
    if ((signing ? EVP_PKEY_sign_init(ctx.get()) : EVP_PKEY_verify_init(ctx.get())) <= 0 ||
        (key.type() == KeyType::kRSA && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), mdOf(algorithm)) <= 0)
        ctx.reset();
    return ctx;
}

// RSA and EC keys are all a Key holds: any other type would read as EC.
bool offeredType(EVP_PKEY *key) {
    const int id = EVP_PKEY_get_base_id(key);
    return id == EVP_PKEY_RSA || id == EVP_PKEY_EC;
}

}  // namespace

DigestAlgorithm digestOf(SignatureAlgorithm algorithm) {
    switch (algorithm) {
        case SignatureAlgorithm::kRSAPKCS1SHA1: return DigestAlgorithm::kSHA1;
        case SignatureAlgorithm::kRSAPKCS1SHA256:
        case SignatureAlgorithm::kECDSASHA256: return DigestAlgorithm::kSHA256;
        case SignatureAlgorithm::kRSAPKCS1SHA384:
        case SignatureAlgorithm::kECDSASHA384: return DigestAlgorithm::kSHA384;
    }
    return DigestAlgorithm::kSHA256;
}

Key::~Key() { EVP_PKEY_free(key_); }

std::shared_ptr<const Key> Key::fromNative(EVP_PKEY *key) {
    // The type is checked before the reference is taken, so a refused key leaves the caller's
    // count unchanged.
    if (!key || !offeredType(key) || EVP_PKEY_up_ref(key) != 1) return nullptr;
    return std::shared_ptr<const Key>(new Key(key));
}

std::shared_ptr<const Key> Key::generateRSA(unsigned bits, Error *error, const std::function<bool()> &abandon) {
    if (bits < 1024 || bits > 16384) {
        setError(error, failure(kErrorUnsupported, format("RSA keys of %u bits are not offered", bits)));
        return nullptr;
    }
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), int(bits)) != 1) {
        setError(error, failure(kErrorFailed, "RSA key generation failed"));
        return nullptr;
    }
    if (abandon) {
        // The prime search calls back after each candidate; 0 ends it.
        EVP_PKEY_CTX_set_app_data(ctx.get(), const_cast<std::function<bool()> *>(&abandon));
        EVP_PKEY_CTX_set_cb(ctx.get(), [](EVP_PKEY_CTX *c) {
            return (*static_cast<const std::function<bool()> *>(EVP_PKEY_CTX_get_app_data(c)))() ? 0 : 1;
        });
    }
    EVP_PKEY *key = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &key) != 1) {
        EVP_PKEY_free(key);
        // OpenSSL reports an abandoned search as a plain failure, so the check is asked once more
        // to tell the two apart. It should go on answering true once it has done so, or the result
        // reads as kErrorFailed.
        if (abandon && abandon()) setError(error, failure(kErrorAbandoned, "RSA key generation abandoned"));
        else setError(error, failure(kErrorFailed, "RSA key generation failed"));
        return nullptr;
    }
    return std::shared_ptr<const Key>(new Key(key));
}

std::shared_ptr<const Key> Key::generateEC(Curve curve, Error *error) {
    EVP_PKEY *key = EVP_EC_gen(curve == Curve::kP256 ? "P-256" : "P-384");
    if (!key) {
        setError(error, failure(kErrorFailed, "EC key generation failed"));
        return nullptr;
    }
    return std::shared_ptr<const Key>(new Key(key));
}

std::shared_ptr<const Key> Key::fromPEM(std::string_view pem, Error *error) {
    const auto *data = reinterpret_cast<const uint8_t *>(pem.data());
    // The key pair is tried first so that a private key keeps its private half; only when that
    // fails is the input read as a public key.
    EVP_PKEY *key = decode("PEM", EVP_PKEY_KEYPAIR, data, pem.size());
    if (!key) key = decode("PEM", EVP_PKEY_PUBLIC_KEY, data, pem.size());
    if (!key) {
        setError(error, failure(kErrorInvalidKey, "the text holds no key"));
        return nullptr;
    }
    if (!offeredType(key)) {
        EVP_PKEY_free(key);
        setError(error, failure(kErrorUnsupported, "keys of this type are not offered"));
        return nullptr;
    }
    return std::shared_ptr<const Key>(new Key(key));
}

std::shared_ptr<const Key> Key::fromDER(ByteView der, Error *error) {
    // Same order as in fromPEM; empty input skips both attempts and is reported as
    // kErrorInvalidKey.
    EVP_PKEY *key = der.empty() ? nullptr : decode("DER", EVP_PKEY_KEYPAIR, der.data(), der.size());
    if (!key && !der.empty()) key = decode("DER", EVP_PKEY_PUBLIC_KEY, der.data(), der.size());
    if (!key) {
        setError(error, failure(kErrorInvalidKey, "the bytes hold no key"));
        return nullptr;
    }
    if (!offeredType(key)) {
        EVP_PKEY_free(key);
        setError(error, failure(kErrorUnsupported, "keys of this type are not offered"));
        return nullptr;
    }
    return std::shared_ptr<const Key>(new Key(key));
}

KeyType Key::type() const { return EVP_PKEY_get_base_id(key_) == EVP_PKEY_RSA ? KeyType::kRSA : KeyType::kEC; }

// Finds out by asking for the private number itself: d for RSA, the private scalar for EC. OpenSSL
// hands out a fresh copy, so it is wiped when freed. For a public key the request fails and leaves
// an entry in the error queue, which is cleared because this is a normal answer.
bool Key::isPrivate() const {
    if (type() == KeyType::kRSA) {
        BIGNUM *d = nullptr;
        const bool has = EVP_PKEY_get_bn_param(key_, OSSL_PKEY_PARAM_RSA_D, &d) == 1 && d;
        BN_clear_free(d);
        ERR_clear_error();
        return has;
    }
    BIGNUM *priv = nullptr;
    const bool has = EVP_PKEY_get_bn_param(key_, OSSL_PKEY_PARAM_PRIV_KEY, &priv) == 1 && priv;
    BN_clear_free(priv);
    ERR_clear_error();
    return has;
}

unsigned Key::bits() const { return static_cast<unsigned>(EVP_PKEY_get_bits(key_)); }

// Goes through the encoded public half and back, so the result has its own EVP_PKEY with no
// private part in it.
std::shared_ptr<const Key> Key::publicKey() const {
    auto der = publicDER();
    return der ? fromDER(*der) : nullptr;
}

std::optional<std::string> Key::pem(KeyFormat format) const {
    const bool priv = isPrivate();
    auto bytes = encode(key_, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, "PEM", structureFor(key_, priv, format));
    if (!bytes) return std::nullopt;
    std::string text(bytes->begin(), bytes->end());
    // The text now has its own copy, so the intermediate bytes, possibly a private key, are wiped.
    wipe(*bytes);
    return text;
}

std::optional<Bytes> Key::der(KeyFormat format) const {
    const bool priv = isPrivate();
    return encode(key_, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, "DER", structureFor(key_, priv, format));
}

std::optional<Bytes> Key::publicDER(KeyFormat format) const {
    return encode(key_, EVP_PKEY_PUBLIC_KEY, "DER", structureFor(key_, false, format));
}

// EVP_PKEY_eq compares the public parts, so a private key matches its own public key. It returns 1
// for equal, 0 for different and a negative number for keys it cannot compare, such as RSA against
// EC; only 1 counts.
bool Key::matches(const Key &other) const {
    const int r = EVP_PKEY_eq(key_, other.key_);
    ERR_clear_error();
    return r == 1;
}

std::string Key::description() const {
    return format("<%s %u-bit %s key>", type() == KeyType::kRSA ? "RSA" : "EC", bits(),
                  isPrivate() ? "private" : "public");
}

std::optional<Bytes> sign(const Key &key, SignatureAlgorithm algorithm, ByteView message, Error *error) {
    return signDigest(key, algorithm, digest(digestOf(algorithm), message), error);
}

bool verify(const Key &key, SignatureAlgorithm algorithm, ByteView message, ByteView signature) {
    return verifyDigest(key, algorithm, digest(digestOf(algorithm), message), signature);
}

std::optional<Bytes> signDigest(const Key &key, SignatureAlgorithm algorithm, ByteView digestBytes, Error *error) {
    if (!rightKind(key, algorithm) || !key.isPrivate()) {
        setError(error, failure(kErrorInvalidKey, "the key cannot make this kind of signature"));
        return std::nullopt;
    }
    // The digest comes from outside here, so its length must fit the algorithm: 20 bytes for
    // SHA-1, 32 for SHA-256, 48 for SHA-384.
    if (digestBytes.size() != digestLength(digestOf(algorithm))) {
        setError(error, failure(kErrorFailed, "the digest has the wrong length"));
        return std::nullopt;
    }
    auto ctx = digestContext(key, algorithm, true);
    size_t length = 0;
    // With a null output this call signs nothing and only reports the largest size the signature
    // can have.
    if (!ctx || EVP_PKEY_sign(ctx.get(), nullptr, &length, digestBytes.data(), digestBytes.size()) <= 0) {
        setError(error, failure(kErrorFailed, "signing failed"));
        return std::nullopt;
    }
    Bytes out(length);
    if (EVP_PKEY_sign(ctx.get(), out.data(), &length, digestBytes.data(), digestBytes.size()) <= 0) {
        setError(error, failure(kErrorFailed, "signing failed"));
        return std::nullopt;
    }
    // An ECDSA signature in DER varies in length: for P-256 the buffer is 72 bytes and the
    // signature is often 70 or 71. The second call sets length to the true size, and the spare
    // bytes are cut off.
    out.resize(length);
    return out;
}

bool verifyDigest(const Key &key, SignatureAlgorithm algorithm, ByteView digestBytes, ByteView signature) {
    if (!rightKind(key, algorithm) || signature.empty() ||
        digestBytes.size() != digestLength(digestOf(algorithm)))
        return false;
    auto ctx = digestContext(key, algorithm, false);
    // EVP_PKEY_verify returns 0 for a wrong signature and may return a negative number for a
    // malformed one, so the result is compared with 1 and not tested as a truth value.
    const bool ok = ctx && EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digestBytes.data(),
                                           digestBytes.size()) == 1;
    ERR_clear_error();
    return ok;
}

}  // namespace platform::crypto
