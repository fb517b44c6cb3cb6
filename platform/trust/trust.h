#pragma once
// Trust evaluation (OpenSSL certificate stores): a chain of certificates,
// leaf first, judged under one or more policies against anchors: the ones
// the caller sets, or else each policy's own folder under the data root.
//
// Results are numbered as the platform's callers expect them: a chain that
// satisfies every policy is kSecTrustResultUnspecified (trusted, nobody
// chose otherwise); a chain that fails for reasons a user could override
// (unknown root, expired, wrong host, wrong use, missing marker) is
// kSecTrustResultRecoverableTrustFailure; a chain that can never hold (bad
// signature, broken chain) is kSecTrustResultFatalTrustFailure.
// Proceed, Confirm and Deny are results of user settings, which the
// platform does not keep; they are never produced.

#include <memory>
#include <vector>

#include "platform/trust/certificate.h"
#include "platform/trust/policy.h"

namespace platform::trust {

enum TrustResultType : uint32_t {
    kSecTrustResultInvalid = 0,
    kSecTrustResultProceed = 1,
    kSecTrustResultConfirm = 2,
    kSecTrustResultDeny = 3,
    kSecTrustResultUnspecified = 4,
    kSecTrustResultRecoverableTrustFailure = 5,
    kSecTrustResultFatalTrustFailure = 6,
    kSecTrustResultOtherError = 7,
};
const char *trustResultName(TrustResultType result);
// Proceed or Unspecified: the two results callers accept.
inline bool isTrusted(TrustResultType r) { return r == kSecTrustResultProceed || r == kSecTrustResultUnspecified; }

class Trust {
  public:
    // Null (with error) without certificates or policies.
    static std::shared_ptr<Trust> create(std::vector<CertificateRef> certificates, std::vector<PolicyRef> policies,
                                         Error *error = nullptr);

    // Only these anchors count (the policies' folders are then not read).
    void setAnchorCertificates(std::vector<CertificateRef> anchors);
    // Judges validity at this time instead of now.
    void setVerifyDate(Value::Date date);

    // True when the chain is trusted. The result, and on failure the reason
    // as an error of kErrorDomain, are kept for result() and failure().
    bool evaluate(Error *error = nullptr);
    TrustResultType result() const { return result_; }
    const Error &failure() const { return failure_; }

    // The chain as evaluated, leaf to anchor (the given certificates before
    // evaluation).
    const std::vector<CertificateRef> &chain() const;
    size_t certificateCount() const { return chain().size(); }
    CertificateRef certificateAtIndex(size_t index) const;
    // The leaf's public key.
    std::shared_ptr<const crypto::Key> copyPublicKey() const;

  private:
    Trust() = default;
    std::vector<CertificateRef> certificates_, anchors_, chain_;
    std::vector<PolicyRef> policies_;
    bool anchorsSet_ = false;
    std::optional<Value::Date> verifyDate_;
    TrustResultType result_ = kSecTrustResultInvalid;
    Error failure_;
};

}  // namespace platform::trust
