#pragma once
// Signed trust caches: code hashes a signer vouches for, which the kernel's
// code-integrity service (corvel-devregd's "OvrinCodeIntegrity") adds to
// the trust cache (kTrustCacheFile) once the signature holds and the signer
// chains to the code-signing anchors. The form is a binary property list:
//
//   { "Payload":   Data (a binary property list {"CodeHashes": [Data]}),
//     "Signature": Data (the signer's over Payload, SHA-256),
//     "Signer":    Data (its certificate, DER),
//     "Intermediates": [Data (DER)] (optional) }

#include <optional>
#include <vector>

#include "platform/codesign/code_signature.h"

namespace platform::codesign {

std::optional<Bytes> makeSignedTrustCache(const std::vector<Bytes> &codeHashes, const SigningIdentity &signer,
                                          Error *error = nullptr);

struct VerifiedTrustCache {
    std::vector<Bytes> codeHashes;
    trust::CertificateRef signer;
};
// The hashes and the signer when the form, the signature and the signer's
// chain all hold; none with the reason otherwise.
std::optional<VerifiedTrustCache> verifySignedTrustCache(crypto::ByteView bytes, Error *error = nullptr);
// Adds hashes to the trust cache (written whole, owner only); false when it
// cannot be written.
bool addToTrustCache(const std::vector<Bytes> &codeHashes, Error *error = nullptr);

}  // namespace platform::codesign
