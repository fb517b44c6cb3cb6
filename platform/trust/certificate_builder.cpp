/*
 * Builds an X.509 certificate from a template and signs it with the issuer's key, or with the
 * subject's own key when no issuer is given. The steps fill one X509 in place and share a success
 * flag: after the first failure the remaining OpenSSL steps are skipped, and a single exit frees
 * the certificate and reports the error. Order matters, because the issuer name may copy the
 * finished subject, the key identifier is computed from the public key already set, and the
 * signature covers everything before it.
 */
#include "platform/trust/certificate_builder.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cmath>

#include "platform/base/format.h"
#include "platform/crypto/random.h"

namespace platform::trust {

namespace {

Error failure(const std::string &what) {
    ERR_clear_error();
    return Error::make(kErrorDomain, kErrorFailed, what);
}

// Each value is appended as a separate name component, in the order given. OpenSSL applies its own
// length limits per field, so a three-letter country makes this fail.
bool addNameEntries(X509_NAME *name, const char *field, const std::vector<std::string> &values) {
    for (const auto &v : values) {
        if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(v.c_str()),
                                       -1, -1, 0) != 1)
            return false;
    }
    return true;
}

// The value is in OpenSSL's configuration syntax, such as "critical,CA:TRUE". The context supplies
// the certificates that "hash" and "keyid" draw on; without an issuer the certificate stands as
// its own.
bool addExtension(X509 *cert, X509 *issuer, int nid, const std::string &value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// Takes the content octets as they are, the same form extensionValue returns. OpenSSL copies the
// identifier, the data and the extension, so all three are released here on success and failure
// alike; their free functions accept null.
bool addRawExtension(X509 *cert, const CertificateExtension &e) {
    ASN1_OBJECT *obj = OBJ_txt2obj(e.oid.c_str(), 1);
    ASN1_OCTET_STRING *data = ASN1_OCTET_STRING_new();
    bool ok = obj && data && e.value.size() < INT_MAX &&
              ASN1_OCTET_STRING_set(data, e.value.data(), static_cast<int>(e.value.size())) == 1;
    X509_EXTENSION *ext = ok ? X509_EXTENSION_create_by_OBJ(nullptr, obj, e.critical ? 1 : 0, data) : nullptr;
    ok = ext && X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(data);
    ASN1_OBJECT_free(obj);
    return ok;
}

// Only a time of the years a certificate can name (1 to 9999) is set.
bool setTime(ASN1_TIME *t, Value::Date date) {
    const double seconds = std::floor(date.unixTime());
    // Written as a negated range test so that NaN, which fails every comparison, is refused before
    // the cast to time_t.
    if (!(seconds >= -62135596800.0 && seconds <= 253402300799.0)) return false;
    return ASN1_TIME_set(t, static_cast<time_t>(seconds)) != nullptr;
}

std::string join(const std::vector<std::string> &parts) {
    std::string out;
    for (const auto &p : parts) out += (out.empty() ? "" : ",") + p;
    return out;
}

}  // namespace

// Starting an hour early lets a machine whose clock runs slightly behind accept the certificate at
// once. With days = 1 the window is 3600 + 86400 = 90000 seconds long.
void CertificateTemplate::setValidity(double days) {
    const Value::Date now = Value::Date::now();
    notValidBefore = {now.secondsSinceReference - 3600};
    notValidAfter = {now.secondsSinceReference + days * 86400};
}

CertificateRef issueCertificate(const CertificateTemplate &request, const Certificate *issuer,
                                const crypto::Key &issuerKey, Error *error) {
    // A self-signed certificate is verified with the key it carries, so without an issuer the
    // signing key must be the private half of the subject key.
    if (!request.subjectKey || !issuerKey.isPrivate() || (!issuer && !issuerKey.matches(*request.subjectKey))) {
        setError(error, Error::make(kErrorDomain, kErrorInvalidArgument,
                                    "a certificate needs a subject key and the issuer's private key"));
        return nullptr;
    }
    X509 *cert = X509_new();
    if (!cert) {
        setError(error, failure("out of memory"));
        return nullptr;
    }
    auto made = std::shared_ptr<const Certificate>();
    // Versions count from zero, so 2 means version 3, the one that may carry extensions.
    bool ok = X509_set_version(cert, 2) == 1;

    Bytes serial = request.serialNumber;
    if (serial.empty()) {
        serial = crypto::randomBytes(16);
        // Clearing the top bit and setting the lowest keeps the first byte between 0x01 and 0x7f:
        // 0x80 becomes 0x01 and 0xfe becomes 0x7f. A serial from the template is used unaltered.
        if (!serial.empty()) serial[0] = (serial[0] & 0x7f) | 0x01;  // positive, full length
    }
    BIGNUM *bn = serial.empty() ? nullptr : BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
    ok = ok && bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
    BN_free(bn);

    // This is the certificate's own name object, so entries added to it change the certificate
    // directly.
    X509_NAME *subject = X509_get_subject_name(cert);
    ok = ok && (request.country.empty() || addNameEntries(subject, "C", {request.country})) &&
         addNameEntries(subject, "O", request.organizations) &&
         addNameEntries(subject, "OU", request.organizationalUnits) &&
         (request.commonName.empty() || addNameEntries(subject, "CN", {request.commonName}));
    ok = ok && X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer->native()) : subject) == 1;
    ok = ok && setTime(X509_getm_notBefore(cert), request.notValidBefore) &&
         setTime(X509_getm_notAfter(cert), request.notValidAfter);
    ok = ok && X509_set_pubkey(cert, request.subjectKey->native()) == 1;

    X509 *issuerX509 = issuer ? issuer->native() : nullptr;
    ok = ok && addExtension(cert, issuerX509, NID_subject_key_identifier, "hash");
    // "keyid:always" makes this step fail if the issuer certificate has no subject key identifier
    // to copy.
    ok = ok && (!issuer || addExtension(cert, issuerX509, NID_authority_key_identifier, "keyid:always"));
    std::string basic = request.isCertificateAuthority ? "critical,CA:TRUE" : "critical,CA:FALSE";
    // A path length of 0 is still written, as "critical,CA:TRUE,pathlen:0"; for a certificate that
    // is no authority the value is ignored.
    if (request.isCertificateAuthority && request.pathLength) basic += format(",pathlen:%d", *request.pathLength);
    ok = ok && addExtension(cert, issuerX509, NID_basic_constraints, basic);
    // With no usage bits set the extension is omitted altogether. Signature and encipherment
    // together give "critical,digitalSignature,keyEncipherment".
    if (request.keyUsage) {
        std::vector<std::string> bits;
        if (request.keyUsage & kKeyUsageDigitalSignature) bits.emplace_back("digitalSignature");
        if (request.keyUsage & kKeyUsageKeyEncipherment) bits.emplace_back("keyEncipherment");
        if (request.keyUsage & kKeyUsageKeyCertSign) bits.emplace_back("keyCertSign");
        if (request.keyUsage & kKeyUsageCRLSign) bits.emplace_back("cRLSign");
        ok = ok && addExtension(cert, issuerX509, NID_key_usage, "critical," + join(bits));
    }
    if (!request.extendedKeyUsage.empty())
        ok = ok && addExtension(cert, issuerX509, NID_ext_key_usage, join(request.extendedKeyUsage));
    std::vector<std::string> altNames;
    for (const auto &d : request.dnsNames) altNames.push_back("DNS:" + d);
    for (const auto &ip : request.ipAddresses) altNames.push_back("IP:" + ip);
    if (!altNames.empty()) ok = ok && addExtension(cert, issuerX509, NID_subject_alt_name, join(altNames));
    for (const auto &e : request.extensions) ok = ok && addRawExtension(cert, e);

    // Must stay the last change: a field or extension altered after signing would no longer match
    // the signature.
    ok = ok && X509_sign(cert, issuerKey.native(), EVP_sha256()) > 0;
    if (!ok) {
        X509_free(cert);
        setError(error, failure("the certificate could not be made"));
        return nullptr;
    }
    // fromNative takes a second reference, so the one from X509_new is dropped next and the
    // returned object is left as sole owner.
    made = Certificate::fromNative(cert);
    X509_free(cert);
    return made;
}

}  // namespace platform::trust
