#include "tests/support/test_certificates.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

#include "platform/paths/paths.h"
#include "platform/tls/peer_trust.h"

namespace corvel::testing {

struct TestAuthority::Keys {
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
    ~Keys() {
        EVP_PKEY_free(key);
        X509_free(cert);
    }
};

namespace {

EVP_PKEY *newKey() {
    EVP_PKEY *key = EVP_EC_gen("P-256");
    if (!key) throw std::runtime_error("cannot make a test key");
    return key;
}

std::string pemOfCert(X509 *x) {
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, x);
    char *data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(len));
    BIO_free(bio);
    return out;
}

std::string pemOfKey(EVP_PKEY *key) {
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(len));
    BIO_free(bio);
    return out;
}

platform::Bytes derOfCert(X509 *x) {
    int len = i2d_X509(x, nullptr);
    platform::Bytes der(static_cast<size_t>(len));
    unsigned char *p = der.data();
    i2d_X509(x, &p);
    return der;
}

void addExtension(X509 *cert, X509 *issuer, int nid, const std::string &value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) throw std::runtime_error("bad test certificate extension " + value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509 *newCert(const std::string &cn, EVP_PKEY *key, X509 *issuer,
              TestAuthority::Validity validity) {
    X509 *x = X509_new();
    X509_set_version(x, 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7f;
    BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(x), static_cast<long>(validity.notBefore.count()));
    X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(validity.notAfter.count()));
    X509_NAME *name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(cn.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(x, key);
    return x;
}

}  // namespace

TestAuthority::TestAuthority(const std::string &commonName) : keys_(std::make_unique<Keys>()) {
    keys_->key = newKey();
    keys_->cert = newCert(commonName, keys_->key, nullptr, Validity{std::chrono::hours(-1), std::chrono::hours(24 * 30)});
    addExtension(keys_->cert, keys_->cert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(keys_->cert, keys_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(keys_->cert, keys_->cert, NID_subject_key_identifier, "hash");
    X509_sign(keys_->cert, keys_->key, EVP_sha256());
    root_ = {pemOfCert(keys_->cert), pemOfKey(keys_->key), derOfCert(keys_->cert)};
}

TestAuthority::~TestAuthority() = default;

TestCertificate TestAuthority::issue(const std::string &commonName, const std::vector<std::string> &names, Usage usage,
                                     Validity validity) const {
    EVP_PKEY *key = newKey();
    X509 *x = newCert(commonName, key, keys_->cert, validity);
    addExtension(x, keys_->cert, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(x, keys_->cert, NID_key_usage, "critical,digitalSignature,keyAgreement");
    addExtension(x, keys_->cert, NID_ext_key_usage, usage == Usage::Server ? "serverAuth" : "clientAuth");
    addExtension(x, keys_->cert, NID_authority_key_identifier, "keyid:always");
    std::string alt;
    for (const std::string &n : names) {
        unsigned char buf[16];
        bool ip = inet_pton(AF_INET, n.c_str(), buf) == 1 || inet_pton(AF_INET6, n.c_str(), buf) == 1;
        if (!alt.empty()) alt += ",";
        alt += (ip ? "IP:" : "DNS:") + n;
    }
    if (!alt.empty()) addExtension(x, keys_->cert, NID_subject_alt_name, alt);
    X509_sign(x, keys_->key, EVP_sha256());
    TestCertificate out{pemOfCert(x), pemOfKey(key), derOfCert(x)};
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
}

bool TestAuthority::installAsAnchor(const std::string &fileName) const {
    std::string folder = platform::paths::resolve(platform::tls::kTrustAnchorsPath);
    if (!platform::paths::makeDirectories(folder)) return false;
    std::ofstream out(folder + "/" + fileName, std::ios::binary | std::ios::trunc);
    out << root_.certificatePEM;
    return static_cast<bool>(out);
}

}  // namespace corvel::testing
