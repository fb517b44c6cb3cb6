/*
 * Turns a subject, a key and optional key usage into a signed DER request, and reads such a
 * request back. Both directions work on an OpenSSL X509_REQ that is freed by hand at the end of
 * the function, so neither returns early once its OpenSSL objects exist. Key usage crosses between
 * the KeyUsage mask and an ASN.1 bit string in both, and the two mappings must stay mirror images.
 * OpenSSL's error queue is cleared on failure, so stale entries do not reach later callers.
 */
#include "platform/trust/certificate_request.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>

namespace platform::trust {

namespace {

constexpr const char *kErrorDomain = "com.ovrin.platform.trust";

bool fail(Error *error, const char *what) {
    if (error) *error = Error::make(kErrorDomain, 1, what);
    ERR_clear_error();
    return false;
}

}  // namespace

// Each step runs only while ok holds, so the first failure falls through to the shared cleanup and
// one generic error.
std::optional<Bytes> createCertificateRequest(const CertificateRequestTemplate &request, const crypto::Key &key,
                                              Error *error) {
    X509_REQ *req = X509_REQ_new();
    X509_NAME *name = X509_NAME_new();
    std::optional<Bytes> result;
    bool ok = req && name && X509_REQ_set_version(req, 0) == 1;
    for (const auto &[field, value] : request.subject) {
        if (!ok) break;
        // Location -1 appends and set 0 starts a new name component, which keeps the attributes in
        // the caller's order.
        ok = X509_NAME_add_entry_by_txt(name, field.c_str(), V_ASN1_PRINTABLESTRING,
                                        reinterpret_cast<const unsigned char *>(value.c_str()),
                                        static_cast<int>(value.size()), -1, 0) == 1;
    }
    ok = ok && X509_REQ_set_subject_name(req, name) == 1 && X509_REQ_set_pubkey(req, key.native()) == 1;
    if (ok && request.keyUsage != 0) {
        // Mask 0x20 equals 0x80 >> 2, so it sets bit 2 of the string; the extension is then marked
        // critical.
        ASN1_BIT_STRING *bits = ASN1_BIT_STRING_new();
        for (int bit = 0; bits && bit < 8; ++bit) {
            // KeyUsage bit values count down from digitalSignature (0x80) = bit 0.
            if (request.keyUsage & (0x80u >> bit)) ASN1_BIT_STRING_set_bit(bits, bit, 1);
        }
        X509_EXTENSION *ext = bits ? X509V3_EXT_i2d(NID_key_usage, 1, bits) : nullptr;
        STACK_OF(X509_EXTENSION) *exts = sk_X509_EXTENSION_new_null();
        ok = ext && exts && sk_X509_EXTENSION_push(exts, ext) > 0 && X509_REQ_add_extensions(req, exts) == 1;
        // After a successful push the stack owns ext, and the request has its own encoded copy, so
        // both go together. On failure they are freed apart; the free functions accept null.
        if (exts && ok) {
            sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
        } else {
            X509_EXTENSION_free(ext);
            sk_X509_EXTENSION_free(exts);
        }
        ASN1_BIT_STRING_free(bits);
    }
    // Signing comes last because the signature covers the subject, key and extensions set above.
    ok = ok && X509_REQ_sign(req, key.native(), EVP_sha256()) > 0;
    if (ok) {
        unsigned char *der = nullptr;
        int len = i2d_X509_REQ(req, &der);
        if (len > 0) result = Bytes(der, der + len);
        OPENSSL_free(der);
    }
    if (!result) fail(error, "the certificate request could not be made");
    X509_NAME_free(name);
    X509_REQ_free(req);
    return result;
}

std::optional<CertificateRequestSummary> readCertificateRequest(const Bytes &der) {
    // The bound keeps the length within a long, which is 32 bits wide on some platforms.
    if (der.empty() || der.size() > INT_MAX) return std::nullopt;
    const unsigned char *p = der.data();
    X509_REQ *req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
    if (!req) {
        ERR_clear_error();
        return std::nullopt;
    }
    std::optional<CertificateRequestSummary> result;
    EVP_PKEY *pub = X509_REQ_get_pubkey(req);
    // Verifying with the request's own key shows that its maker held the matching private key; it
    // says nothing about who that is.
    if (pub && X509_REQ_verify(req, pub) == 1) {
        CertificateRequestSummary summary;
        char buffer[512];
        BIO *bio = BIO_new(BIO_s_mem());
        // These flags give short names, ", " between attributes and no escaping, so a comma inside
        // a value appears as it is.
        if (bio && X509_NAME_print_ex(bio, X509_REQ_get_subject_name(req), 0, XN_FLAG_SEP_CPLUS_SPC | ASN1_STRFLGS_UTF8_CONVERT) >= 0) {
            int n = BIO_read(bio, buffer, sizeof buffer - 1);
            if (n > 0) summary.subject.assign(buffer, static_cast<size_t>(n));
        }
        BIO_free(bio);
        STACK_OF(X509_EXTENSION) *exts = X509_REQ_get_extensions(req);
        for (int i = 0; exts && i < sk_X509_EXTENSION_num(exts); ++i) {
            X509_EXTENSION *ext = sk_X509_EXTENSION_value(exts, i);
            if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_key_usage) continue;
            auto *bits = static_cast<ASN1_BIT_STRING *>(X509V3_EXT_d2i(ext));
            for (int bit = 0; bits && bit < 8; ++bit) {
                if (ASN1_BIT_STRING_get_bit(bits, bit)) summary.keyUsage |= 0x80u >> bit;
            }
            ASN1_BIT_STRING_free(bits);
        }
        sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
        summary.publicKey = crypto::Key::fromNative(pub);
        result = std::move(summary);
    }
    EVP_PKEY_free(pub);
    X509_REQ_free(req);
    ERR_clear_error();
    return result;
}

}  // namespace platform::trust
