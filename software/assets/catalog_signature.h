#pragma once
// The two trust checks of catalogs: the signature every catalog carries
// (its signer's certificate and an RSA signature over the catalog's
// structural digest), and the verifier of the signed responses that name a
// catalog's URL (a compact JWS whose chain is pinned to the maker's root).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto/key.h"
#include "software/assets/as_support.h"

namespace software {

inline constexpr const char *kMirelleResponsePolicyName = "MirelleResponse";
inline constexpr const char *kMirelleIntermediateMarkerOID = "1.2.840.246801.100.6.2.17";
inline constexpr const char *kMirelleLeafMarkerOID = "1.2.840.246801.100.6.53";

// 0 when the catalog's signature verifies; 5, 7, 23 or 24.
int _FetchAssetVerifyAssetMapSignature(const Value &catalog);
// Stored for other readers; this daemon's choice of trust does not read it.
void _ASSetEnforceProductionSigning(bool enforce);

class MirelleResponseVerifier {
  public:
    bool determineAlg(const std::string &alg);
    bool verifyCerts(const std::vector<Bytes> &certificates, Error *error = nullptr);
    bool verifyResponse(const Bytes &payload, const Bytes &signature, Error *error = nullptr) const;

    std::shared_ptr<const platform::crypto::Key> leafPublicKey() const { return _leafPublicKey; }
    std::optional<std::string> keyAlg() const { return _keyAlgName; }
    double issuanceDate() const { return _issuanceDate; }

  private:
    std::shared_ptr<const platform::crypto::Key> _leafPublicKey;
    platform::crypto::SignatureAlgorithm _keyAlg = platform::crypto::SignatureAlgorithm::kECDSASHA256;
    std::optional<std::string> _keyAlgName;  // of the kept key
    std::string _pendingAlgName;
    platform::crypto::SignatureAlgorithm _pendingAlg = platform::crypto::SignatureAlgorithm::kECDSASHA256;
    double _issuanceDate = 0;
};

}  // namespace software
