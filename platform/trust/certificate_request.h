#pragma once
// PKCS #10 certificate signing requests.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/crypto/key.h"
#include "platform/value/error.h"

namespace platform::trust {

struct CertificateRequestTemplate {
    // Subject attributes in order, by short name ("CN", "C", "O", ...); each
    // value is written as a PrintableString.
    std::vector<std::pair<std::string, std::string>> subject;
    // KeyUsage bits (certificate_builder.h) asked for as a requested
    // extension; none when 0.
    unsigned keyUsage = 0;
};

// The DER request over key's public half, signed with SHA-256 by key.
std::optional<Bytes> createCertificateRequest(const CertificateRequestTemplate &request, const crypto::Key &key,
                                              Error *error = nullptr);

// The subject as "CN=a, C=US, O=b" and the public key of a DER request
// whose self-signature verifies; nothing otherwise.
struct CertificateRequestSummary {
    std::string subject;
    std::shared_ptr<const crypto::Key> publicKey;
    unsigned keyUsage = 0;
};
std::optional<CertificateRequestSummary> readCertificateRequest(const Bytes &der);

}  // namespace platform::trust
