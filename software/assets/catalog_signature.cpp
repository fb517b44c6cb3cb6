/*
 * Checks a catalog in two stages: its certificate must pass a trust evaluation, which yields a
 * public key, and that key must then verify the signature over the catalog's digest. The
 * production chain is tried first, and the development anchors only where internal content or
 * internal security policies are allowed. The response verifier keeps state between calls:
 * determineAlg picks an algorithm, verifyCerts evaluates the chain and stores the leaf key with
 * that algorithm, and verifyResponse uses the stored pair. They must be called in that order.
 */
#include "software/assets/catalog_signature.h"

#include "platform/devicefacts/os_variant.h"
#include "platform/paths/paths.h"
#include "platform/trust/trust.h"
#include "software/assets/asset_identifier.h"
#include "software/assets/settings.h"

namespace software {

namespace trust = platform::trust;
namespace crypto = platform::crypto;

namespace {

// Reads the whole file and tries PEM before DER, so either encoding works. The result is null when
// the file cannot be opened or neither parser accepts its bytes.
trust::CertificateRef certificateFromFile(const std::string &devicePath) {
    const std::string path = platform::paths::resolve(devicePath);
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return nullptr;
    std::string bytes;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    std::fclose(f);
    if (auto pem = trust::Certificate::fromPEM(bytes)) return pem;
    return trust::Certificate::fromDER(std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()));
}

// Needs both a successful evaluation and a trusted result before it writes *key. A return of 0
// guarantees a non-null key, which the signature check later dereferences.
int evaluate(const std::shared_ptr<trust::Trust> &t, std::shared_ptr<const crypto::Key> *key, const char *what) {
    Error error;
    if (!t->evaluate(&error) || !trust::isTrusted(t->result())) {
        FALOG(kASLogError, "Certificate trust evaluation failed: %ld (%@: %@)", long(t->result()), what, error);
        return 24;
    }
    *key = t->copyPublicKey();
    if (!*key) {
        FALOG(kASLogError, "Could not extract public key from trust object");
        return 24;
    }
    return 0;
}

int _FetchAssetVerifyStrongSigning(const trust::CertificateRef &certificate, std::shared_ptr<const crypto::Key> *key) {
    auto deviceCA = certificateFromFile(ASSettings::current().deviceCertificateAuthorityPath);
    if (!deviceCA) {
        FALOG(kASLogError, "Could not create certificate authority certificate");
        return 5;
    }
    // The device authority joins the chain as its second certificate; no anchors are set on this
    // path, unlike the development one.
    auto t = trust::Trust::create({certificate, deviceCA}, {trust::Policy::basicX509()});
    if (!t) {
        FALOG(kASLogError, "Could not create secure trust object: %ld", long(0));
        return 24;
    }
    return evaluate(t, key, "production");
}

// Development catalogs chain to an anchor kept under the data root; a
// certificate is never its own anchor.
int _FetchAssetVerifyDevelopmentSigning(const trust::CertificateRef &certificate,
                                        std::shared_ptr<const crypto::Key> *key) {
    FALOG(kASLogNotice, "Attepting to verify Development signed metadata");
    auto anchors = trust::certificatesInFolder(platform::paths::resolve(ASSettings::current().developmentAnchorsFolder));
    // Finding no anchors ends the check with 24, so the trust is never evaluated against an empty
    // anchor list.
    if (anchors.empty()) {
        FALOG(kASLogError, "Could not set anchor cert: %ld", long(0));
        return 24;
    }
    auto t = trust::Trust::create({certificate}, {trust::Policy::basicX509()});
    if (!t) return 24;
    t->setAnchorCertificates(anchors);
    return evaluate(t, key, "development");
}

int _FetchAssetDecryptAndVerifySignature(const Value &catalog, const crypto::Key &key) {
    // The digest covers the catalog without these three entries, since a signature cannot cover
    // itself. They are removed from a copy, so the caller's catalog stays whole and its Signature
    // can still be read below.
    Value copy = catalog;
    copy.remove("Certificate");
    copy.remove("Signature");
    copy.remove("SigningKey");
    auto d = _FetchAssetHashValue(&copy);
    if (!d) {
        FALOG(kASLogError, "Could not hash asset map dictionary");
        return 23;
    }
    // Both dereferences rely on _FetchAssetVerifyAssetMapSignature having found a Signature entry
    // that holds data.
    const Bytes &signature = *catalog.get("Signature")->asData();
    if (!crypto::verifyDigest(key, crypto::SignatureAlgorithm::kRSAPKCS1SHA1, *d, signature)) {
        FALOG(kASLogError, "Could not verify signature using public key: %d", -1);
        return 24;
    }
    return 0;
}

}  // namespace

// Returns 7 for a missing or wrongly typed entry, 5 when the catalog's certificate or the device
// authority cannot be built, 23 for a failed hash and 24 for failed trust or a failed signature.
int _FetchAssetVerifyAssetMapSignature(const Value &catalog) {
    auto fail = [](int code) {
        FALOG(kASLogError, "Could not validate asset map signature");
        return code;
    };
    const Value *signature = catalog.get("Signature");
    if (!signature) return FALOG(kASLogError, "No signature in asset map"), fail(7);
    if (!signature->isData()) return FALOG(kASLogError, "Signature data is not CFData"), fail(7);
    const Value *certificate = catalog.get("Certificate");
    if (!certificate) return FALOG(kASLogError, "No certificate in asset map"), fail(7);
    if (!certificate->isData()) return FALOG(kASLogError, "Certificate data is not CFData"), fail(7);
    auto cert = trust::Certificate::fromDER(*certificate->asData());
    if (!cert) return FALOG(kASLogError, "Could not create certificate from data"), fail(5);

    std::shared_ptr<const crypto::Key> key;
    int code = _FetchAssetVerifyStrongSigning(cert, &key);
    if (code) {
        // Either answer opens the development path, whatever the production code was. If the
        // authority file cannot be opened, for example, the code is 5: without these settings 5 is
        // returned, with them the development result replaces it.
        const bool development = platform::osvariant::hasInternalContent("com.ovrin.FetchAsset") ||
                                 platform::osvariant::allowsInternalSecurityPolicies("com.ovrin.FetchAsset");
        if (!development) {
            FALOG(kASLogError, "Could not verify production asset map signing: %d", code);
            return fail(code);
        }
        if (const int dev = _FetchAssetVerifyDevelopmentSigning(cert, &key)) {
            FALOG(kASLogError, "Could not verify asset map signing: %d", dev);
            return fail(dev);
        }
    }
    // Reached only after one of the two chain checks returned 0, so key is set.
    if ((code = _FetchAssetDecryptAndVerifySignature(catalog, *key))) return fail(code);
    FALOG(kASLogNotice, "Successfully verified metadata signature...");
    return 0;
}

void _ASSetEnforceProductionSigning(bool enforce) { _ASSetPreferenceValue("EnforceProductionSigning", Value(enforce)); }

// Changes only the pending pair; the key in use keeps its own algorithm until verifyCerts accepts
// a chain. An unknown name returns false and leaves the earlier choice in place.
bool MirelleResponseVerifier::determineAlg(const std::string &alg) {
    if (alg == "ES256") _pendingAlg = crypto::SignatureAlgorithm::kECDSASHA256;
    else if (alg == "ES384") _pendingAlg = crypto::SignatureAlgorithm::kECDSASHA384;
    else return false;
    _pendingAlgName = alg;
    return true;
}

bool MirelleResponseVerifier::verifyCerts(const std::vector<Bytes> &certificates, Error *error) {
    auto policy = trust::Policy::pinnedChain(kMirelleResponsePolicyName, kMirelleIntermediateMarkerOID,
                                             kMirelleLeafMarkerOID);
    std::vector<trust::CertificateRef> chain;
    for (size_t i = 0; i < certificates.size(); ++i) {
        auto c = trust::Certificate::fromDER(certificates[i]);
        if (!c) {
            FALOG(kASLogNotice, "No cert able to be determined at index: %lu", (unsigned long)i);
            continue;
        }
        if (i == 0) _issuanceDate = c->notValidBefore().secondsSinceReference;
        chain.push_back(c);
    }
    auto t = chain.empty() ? nullptr : trust::Trust::create(chain, {policy}, error);
    if (!t) {
        FALOG(kASLogError, "Unable to create trust with provided certs");
        return false;
    }
    if (!t->evaluate(error) || !trust::isTrusted(t->result())) {
        FALOG(kASLogError, "Trust result is failure");
        return false;
    }
    // Key and algorithm are replaced together and only after the chain has passed, so a rejected
    // chain leaves the previous pair in use.
    _leafPublicKey = t->copyPublicKey();
    _keyAlg = _pendingAlg;
    _keyAlgName = _pendingAlgName;
    return _leafPublicKey != nullptr;
}

bool MirelleResponseVerifier::verifyResponse(const Bytes &payload, const Bytes &signature, Error *) const {
    if (!_leafPublicKey) return false;
    return crypto::verify(*_leafPublicKey, _keyAlg, payload, signature);
}

}  // namespace software
