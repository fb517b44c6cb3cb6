#pragma once
// Making certificates: a self-signed authority, or a certificate issued by
// one, with the extensions the platform's policies read. Used for device
// identities made at first start and for the test authorities.

#include <optional>
#include <string>
#include <vector>

#include "platform/trust/certificate.h"

namespace platform::trust {

inline constexpr const char *kOIDServerAuth = "1.3.6.1.5.5.7.3.1";
inline constexpr const char *kOIDClientAuth = "1.3.6.1.5.5.7.3.2";
inline constexpr const char *kOIDCodeSigning = "1.3.6.1.5.5.7.3.3";

// Key usage bits as X.509 numbers them.
enum KeyUsage : unsigned {
    kKeyUsageDigitalSignature = 0x80,
    kKeyUsageKeyEncipherment = 0x20,
    kKeyUsageKeyCertSign = 0x04,
    kKeyUsageCRLSign = 0x02,
};

struct CertificateExtension {
    std::string oid;  // dotted
    Bytes value;      // DER of the extension's value (e.g. 05 00 for NULL)
    bool critical = false;
};

struct CertificateTemplate {
    std::string commonName;
    std::vector<std::string> organizations;
    std::vector<std::string> organizationalUnits;
    std::string country;
    // The subject's key (its public half goes into the certificate).
    std::shared_ptr<const crypto::Key> subjectKey;
    Value::Date notValidBefore;
    Value::Date notValidAfter;
    bool isCertificateAuthority = false;
    std::optional<int> pathLength;  // authorities only
    unsigned keyUsage = 0;          // KeyUsage bits; none written when 0
    std::vector<std::string> extendedKeyUsage;  // OIDs
    std::vector<std::string> dnsNames;
    std::vector<std::string> ipAddresses;
    std::vector<CertificateExtension> extensions;
    Bytes serialNumber;  // random (positive, 16 bytes) when empty

    // Valid from an hour ago for the given number of days.
    void setValidity(double days);
};

// Issues the certificate, signed with SHA-256 by issuerKey. With no issuer
// the certificate is self-signed (issuerKey must then be the subject's
// private key).
CertificateRef issueCertificate(const CertificateTemplate &request, const Certificate *issuer,
                                const crypto::Key &issuerKey, Error *error = nullptr);

}  // namespace platform::trust
