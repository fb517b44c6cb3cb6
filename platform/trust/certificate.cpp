/*
 * Wraps a parsed OpenSSL X509 in a read-only shared object and answers questions about it straight
 * from that structure. DER and PEM input are parsed into a new X509 whose single reference passes
 * to the Certificate, while fromNative first adds a reference of its own; the destructor gives
 * back exactly one either way. Names pass through shared helpers that turn OpenSSL strings into
 * UTF-8. Extension lookups start from a dotted identifier. The folder loader feeds file contents
 * to the PEM reader and then, if that finds nothing, to the DER reader.
 */
#include "platform/trust/certificate.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <fstream>
#include <sstream>

#include "platform/base/format.h"

namespace platform::trust {

namespace {

// OpenSSL keeps its errors in a per-thread queue. Emptying it here keeps this failure from being
// read as the result of a later, unrelated call.
Error failure(int64_t code, const std::string &what) {
    ERR_clear_error();
    return Error::make(kErrorDomain, code, what);
}

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// The data pointer refers to memory the BIO owns, so the text is copied out before the caller's
// BIO is freed.
std::string bioText(BIO *bio) {
    char *data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// Each search resumes after the index found last, and -1 starts it at the first entry, so repeated
// fields come back in certificate order. An entry that cannot be converted to UTF-8 is left out.
std::vector<std::string> entries(X509_NAME *name, int nid) {
    std::vector<std::string> out;
    if (!name) return out;
    int i = -1;
    while ((i = X509_NAME_get_index_by_NID(name, nid, i)) >= 0) {
        ASN1_STRING *s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
        unsigned char *utf8 = nullptr;
        int n = ASN1_STRING_to_UTF8(&utf8, s);
        if (n >= 0) {
            out.emplace_back(reinterpret_cast<char *>(utf8), static_cast<size_t>(n));
            OPENSSL_free(utf8);
        }
    }
    return out;
}

// The RFC 2253 form lists the name backwards: a subject stored as C=US, O=Org, CN=a prints as
// "CN=a,O=Org,C=US".
std::string oneLine(X509_NAME *name) {
    Bio bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return {};
    return bioText(bio.get());
}

Value::Date dateOf(const ASN1_TIME *t) {
    struct tm tm {};
    // ASN1_TIME_to_tm takes a null time to mean the current time, so null has to be caught first.
    // Certificate times are UTC, which is why timegm and not mktime converts them.
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
    return Value::Date::fromUnixTime(static_cast<double>(timegm(&tm)));
}

// The flag 1 accepts only dotted numbers, so a name such as "basicConstraints" gives -1, the same
// answer as an extension that is absent.
int extensionIndex(X509 *x509, std::string_view oid) {
    ASN1_OBJECT *obj = OBJ_txt2obj(std::string(oid).c_str(), 1);
    if (!obj) {
        ERR_clear_error();
        return -1;
    }
    int i = X509_get_ext_by_OBJ(x509, obj, -1);
    ASN1_OBJECT_free(obj);
    return i;
}

}  // namespace

Certificate::~Certificate() { X509_free(x509_); }

std::shared_ptr<const Certificate> Certificate::fromNative(X509 *certificate) {
    // The added reference belongs to the new object; without it the destructor would release the
    // caller's.
    if (!certificate || X509_up_ref(certificate) != 1) return nullptr;
    return std::shared_ptr<const Certificate>(new Certificate(certificate));
}

std::shared_ptr<const Certificate> Certificate::fromDER(ByteView der, Error *error) {
    const unsigned char *p = der.data();
    // d2i_X509 moves p past what it parsed. With a 900-byte certificate and one extra byte, p
    // stops at 900 of 901 and the input is refused, so exactly one certificate must fill the whole
    // view.
    X509 *x509 = der.empty() || der.size() > LONG_MAX ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!x509 || p != der.data() + der.size()) {
        X509_free(x509);
        setError(error, failure(kErrorInvalidCertificate, "the bytes are not one DER certificate"));
        return nullptr;
    }
    return std::shared_ptr<const Certificate>(new Certificate(x509));
}

std::shared_ptr<const Certificate> Certificate::fromPEM(std::string_view pem, Error *error) {
    auto all = allFromPEM(pem);
    if (all.empty()) {
        setError(error, failure(kErrorInvalidCertificate, "the text holds no certificate"));
        return nullptr;
    }
    return all.front();
}

std::vector<CertificateRef> Certificate::allFromPEM(std::string_view pem) {
    std::vector<CertificateRef> out;
    if (pem.empty() || pem.size() > INT_MAX) return out;
    // The BIO reads the caller's text in place and takes an int length, hence the size limit
    // above.
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    // Reading ends when the reader returns null, at the end of the text or at a certificate it
    // cannot parse; those already read are kept. Even a normal end leaves a "no start line" error
    // queued, so the queue is cleared afterwards.
    while (bio) {
        X509 *x509 = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
        if (!x509) break;
        out.push_back(std::shared_ptr<const Certificate>(new Certificate(x509)));
    }
    ERR_clear_error();
    return out;
}

Bytes Certificate::der() const {
    unsigned char *out = nullptr;
    // Given a null output pointer, i2d_X509 allocates the buffer itself, and it must be released
    // with OPENSSL_free after copying.
    int n = i2d_X509(x509_, &out);
    if (n <= 0) return {};
    Bytes bytes(out, out + n);
    OPENSSL_free(out);
    return bytes;
}

std::string Certificate::pem() const {
    Bio bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || PEM_write_bio_X509(bio.get(), x509_) != 1) return {};
    return bioText(bio.get());
}

std::optional<std::string> Certificate::commonName() const {
    auto names = entries(X509_get_subject_name(x509_), NID_commonName);
    if (names.empty()) return std::nullopt;
    return names.front();
}

std::vector<std::string> Certificate::organizations() const {
    return entries(X509_get_subject_name(x509_), NID_organizationName);
}

std::vector<std::string> Certificate::organizationalUnits() const {
    return entries(X509_get_subject_name(x509_), NID_organizationalUnitName);
}

std::string Certificate::subjectSummary() const {
    if (auto cn = commonName()) return *cn;
    if (auto o = organizations(); !o.empty()) return o.front();
    if (auto ou = organizationalUnits(); !ou.empty()) return ou.front();
    return subjectName();
}

std::string Certificate::subjectName() const { return oneLine(X509_get_subject_name(x509_)); }
std::string Certificate::issuerName() const { return oneLine(X509_get_issuer_name(x509_)); }

// Compares names only and checks no signature, so true does not prove that the certificate signed
// itself.
bool Certificate::isSelfIssued() const {
    return X509_NAME_cmp(X509_get_subject_name(x509_), X509_get_issuer_name(x509_)) == 0;
}

Value::Date Certificate::notValidBefore() const { return dateOf(X509_get0_notBefore(x509_)); }
Value::Date Certificate::notValidAfter() const { return dateOf(X509_get0_notAfter(x509_)); }

// OpenSSL stores the magnitude without DER's sign padding: a serial encoded as 00 80 comes back as
// the single byte 80.
Bytes Certificate::serialNumber() const {
    const ASN1_INTEGER *serial = X509_get0_serialNumber(x509_);
    if (!serial) return {};
    const unsigned char *data = ASN1_STRING_get0_data(serial);
    return Bytes(data, data + ASN1_STRING_length(serial));
}

std::shared_ptr<const crypto::Key> Certificate::publicKey() const {
    return crypto::Key::fromNative(X509_get0_pubkey(x509_));
}

bool Certificate::isCertificateAuthority() const {
    // X509_check_ca has several nonzero answers, and each counts here: besides CA:TRUE, they cover
    // a self-signed version 1 certificate and one without basic constraints whose key usage allows
    // certificate signing.
    const bool ca = X509_check_ca(x509_) != 0;
    ERR_clear_error();
    return ca;
}

// Reads the subject alternative names alone; the common name is not consulted. A missing extension
// gives a null list, which the loop and the free both accept, so the result is empty.
std::vector<std::string> Certificate::dnsNames() const {
    std::vector<std::string> out;
    auto *names = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(x509_, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME *n = sk_GENERAL_NAME_value(names, i);
        if (n->type != GEN_DNS) continue;
        const ASN1_STRING *s = n->d.dNSName;
        out.emplace_back(reinterpret_cast<const char *>(ASN1_STRING_get0_data(s)),
                         static_cast<size_t>(ASN1_STRING_length(s)));
    }
    GENERAL_NAMES_free(names);
    return out;
}

std::vector<std::string> Certificate::ipAddresses() const {
    std::vector<std::string> out;
    auto *names = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(x509_, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME *n = sk_GENERAL_NAME_value(names, i);
        if (n->type != GEN_IPADD) continue;
        const ASN1_OCTET_STRING *ip = n->d.iPAddress;
        const int length = ASN1_STRING_length(ip);
        char text[INET6_ADDRSTRLEN] = {};
        if ((length == 4 || length == 16) &&
            inet_ntop(length == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(ip), text, sizeof text))
            out.emplace_back(text);
    }
    GENERAL_NAMES_free(names);
    return out;
}

bool Certificate::hasExtension(std::string_view oid) const { return extensionIndex(x509_, oid) >= 0; }

// An absent extension gives nullopt, while one that is present but empty gives empty Bytes. If the
// identifier occurs twice, the first occurrence is used.
std::optional<Bytes> Certificate::extensionValue(std::string_view oid) const {
    int i = extensionIndex(x509_, oid);
    if (i < 0) return std::nullopt;
    const ASN1_OCTET_STRING *v = X509_EXTENSION_get_data(X509_get_ext(x509_, i));
    const unsigned char *data = ASN1_STRING_get0_data(v);
    return Bytes(data, data + ASN1_STRING_length(v));
}

Bytes Certificate::fingerprint(crypto::DigestAlgorithm algorithm) const { return crypto::digest(algorithm, der()); }

bool Certificate::operator==(const Certificate &other) const { return X509_cmp(x509_, other.x509_) == 0; }

std::string Certificate::description() const {
    return format("<certificate \"%s\" issued by %s>", subjectSummary(), issuerName());
}

std::vector<CertificateRef> certificatesInFolder(const std::string &folder) {
    std::vector<std::string> names;
    if (DIR *dir = opendir(folder.c_str())) {
        while (dirent *e = readdir(dir)) {
            std::string name = e->d_name;
            auto dot = name.rfind('.');
            // The leading-dot test also drops the "." and ".." entries. Extensions are matched
            // case-sensitively, so "root.PEM" is not picked up.
            if (name[0] == '.' || dot == std::string::npos) continue;
            std::string ext = name.substr(dot);
            if (ext == ".pem" || ext == ".crt" || ext == ".cer" || ext == ".der") names.push_back(name);
        }
        closedir(dir);
    }
    // readdir promises no order, so sorting makes the result the same on each run over the same
    // files.
    std::sort(names.begin(), names.end());
    std::vector<CertificateRef> out;
    for (const auto &name : names) {
        std::ifstream in(folder + "/" + name, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string text = ss.str();
        // The limit is 4,194,304 bytes (4 MiB); a file of exactly that size is still parsed.
        if (text.size() > (1u << 22)) continue;
        // The contents decide the format, not the extension, so a .cer file may hold either. A
        // file that could not be opened yields empty text, which both readers turn down.
        auto pem = Certificate::allFromPEM(text);
        if (!pem.empty()) {
            out.insert(out.end(), pem.begin(), pem.end());
        } else if (auto der = Certificate::fromDER(Bytes(text.begin(), text.end()))) {
            out.push_back(der);
        }
    }
    return out;
}

}  // namespace platform::trust
