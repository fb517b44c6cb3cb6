#pragma once
// X.509 certificates (OpenSSL): read from DER or PEM, and the facts callers
// read from them. Namespace platform::trust.

#include <openssl/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/digest.h"
#include "platform/crypto/key.h"
#include "platform/value/error.h"

namespace platform::trust {

using crypto::ByteView;

inline constexpr const char *kErrorDomain = "com.ovrin.platform.trust";
enum ErrorCode : int64_t {
    kErrorInvalidCertificate = 1,  // bytes or text that hold no certificate
    kErrorUntrustedRoot = 2,       // the chain reaches none of the anchors
    kErrorExpired = 3,             // a certificate's validity ended before the verify date
    kErrorNotYetValid = 4,         // a certificate's validity starts after the verify date
    kErrorBadSignature = 5,        // a certificate's signature does not verify under its issuer
    kErrorHostNameMismatch = 6,    // the leaf does not name the host
    kErrorKeyUsage = 7,            // the leaf may not be used for the policy's purpose
    kErrorMissingMarker = 8,       // a pinned chain lacks a marker extension
    kErrorInvalidChain = 9,        // an issuer is no authority, or the chain breaks another rule
    kErrorNotEvaluated = 10,       // asked for an outcome before evaluating
    kErrorFailed = 11,             // the library failed
    kErrorInvalidArgument = 12,
};

class Certificate {
  public:
    static std::shared_ptr<const Certificate> fromDER(ByteView der, Error *error = nullptr);
    // The first certificate in the text.
    static std::shared_ptr<const Certificate> fromPEM(std::string_view pem, Error *error = nullptr);
    // Every certificate in the text, in order (a bundle or a chain file).
    static std::vector<std::shared_ptr<const Certificate>> allFromPEM(std::string_view pem);
    // Takes one reference of an OpenSSL certificate (the caller keeps its own).
    static std::shared_ptr<const Certificate> fromNative(X509 *certificate);

    ~Certificate();
    Certificate(const Certificate &) = delete;
    Certificate &operator=(const Certificate &) = delete;

    Bytes der() const;
    std::string pem() const;

    // The common name, else the first organisation, else the first
    // organisational unit, else the whole subject line.
    std::string subjectSummary() const;
    std::optional<std::string> commonName() const;
    std::vector<std::string> organizations() const;
    std::vector<std::string> organizationalUnits() const;
    // Whole names in the one-line RFC 2253 form.
    std::string subjectName() const;
    std::string issuerName() const;
    bool isSelfIssued() const;

    Value::Date notValidBefore() const;
    Value::Date notValidAfter() const;
    // The serial number's big-endian magnitude.
    Bytes serialNumber() const;

    std::shared_ptr<const crypto::Key> publicKey() const;
    bool isCertificateAuthority() const;
    std::vector<std::string> dnsNames() const;
    std::vector<std::string> ipAddresses() const;  // textual form
    // Extensions by dotted object identifier: present, and the content
    // octets of extnValue.
    bool hasExtension(std::string_view oid) const;
    std::optional<Bytes> extensionValue(std::string_view oid) const;

    Bytes fingerprint(crypto::DigestAlgorithm algorithm = crypto::DigestAlgorithm::kSHA256) const;
    bool operator==(const Certificate &other) const;

    X509 *native() const { return x509_; }
    std::string description() const;

  private:
    explicit Certificate(X509 *x509) : x509_(x509) {}
    X509 *x509_;
};

using CertificateRef = std::shared_ptr<const Certificate>;

// Every certificate found in a folder's *.pem, *.crt, *.cer and *.der files
// (a path on this machine), by file name; unreadable files are skipped.
std::vector<CertificateRef> certificatesInFolder(const std::string &folder);

}  // namespace platform::trust
