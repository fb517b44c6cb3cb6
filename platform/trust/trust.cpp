/*
 * Judges a leaf-first list of certificates by running OpenSSL's chain verifier once for each
 * policy and keeping the worst outcome. Trust::create refuses empty lists, the setters choose
 * anchors or a time and put the result back to Invalid, and evaluate then fills the result,
 * failure and chain that the accessors read. OpenSSL checks signatures, dates and, for SSL
 * policies, purpose and host; its error codes are sorted into recoverable and fatal failures. The
 * code-signing and pinned-chain checks run only on a chain that has already passed OpenSSL.
 */
#include "platform/trust/trust.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cmath>

#include "platform/base/format.h"
#include "platform/base/numeric.h"
#include "platform/paths/paths.h"

namespace platform::trust {

namespace {

// The moment a date names, held to the years a certificate's times can
// name (1 to 9999): a time outside them is no time the verifier compares.
time_t verifyTime(Value::Date date) {
    constexpr int64_t kEarliest = -62135596800;  // 0001-01-01T00:00:00Z
    constexpr int64_t kLatest = 253402300799;    // 9999-12-31T23:59:59Z
    // The floor comes before the integer conversion so that times before 1970 also round down:
    // -0.5 becomes -1, where plain truncation would give 0.
    return static_cast<time_t>(std::clamp(truncatedInt64(std::floor(date.unixTime())), kEarliest, kLatest));
}

// The defaults mean success, so a policy that finds nothing wrong leaves its Outcome untouched,
// and evaluate can start its worst case from a fresh one.
struct Outcome {
    TrustResultType result = kSecTrustResultUnspecified;
    Error error;
};

Outcome fail(TrustResultType result, int64_t code, std::string what) {
    return {result, Error::make(kErrorDomain, code, std::move(what))};
}

// Must run while ctx is alive, since the depth is read from it. Depth 0 is the leaf and 1 its
// issuer, so the text tells which certificate failed.
Outcome fromVerifyError(int err, X509_STORE_CTX *ctx) {
    const int depth = X509_STORE_CTX_get_error_depth(ctx);
    std::string text = format("%s (certificate %d)", X509_verify_cert_error_string(err), depth);
    switch (err) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return fail(kSecTrustResultRecoverableTrustFailure, kErrorExpired, text);
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return fail(kSecTrustResultRecoverableTrustFailure, kErrorNotYetValid, text);
        // These codes all mean that the path ended without a trusted anchor, so they share one
        // error.
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_CERT_UNTRUSTED:
            return fail(kSecTrustResultRecoverableTrustFailure, kErrorUntrustedRoot, text);
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return fail(kSecTrustResultRecoverableTrustFailure, kErrorHostNameMismatch, text);
        case X509_V_ERR_INVALID_PURPOSE:
            return fail(kSecTrustResultRecoverableTrustFailure, kErrorKeyUsage, text);
        case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
        case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
            return fail(kSecTrustResultFatalTrustFailure, kErrorBadSignature, text);
        // Codes not listed, such as an exceeded path length, count as fatal. One that a user could
        // override needs its own case above.
        default:
            return fail(kSecTrustResultFatalTrustFailure, kErrorInvalidChain, text);
    }
}

// Sixteen bytes hold either family: IPv4 writes 4, IPv6 all 16. Only bare addresses parse, so
// "::1" is an address while "[::1]" is taken for a host name.
bool isIPAddress(const std::string &host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Rank of a result for choosing the worst of several policies.
int severity(TrustResultType r) {
    // The rank does not follow the enum's numbers: OtherError is 7 but ranks 2, below
    // FatalTrustFailure, which is 6 and ranks 3. Rank 0 is the test for success throughout
    // evaluate.
    switch (r) {
        case kSecTrustResultUnspecified:
        case kSecTrustResultProceed: return 0;
        case kSecTrustResultRecoverableTrustFailure: return 1;
        case kSecTrustResultOtherError: return 2;
        default: return 3;
    }
}

}  // namespace

const char *trustResultName(TrustResultType result) {
    switch (result) {
        case kSecTrustResultInvalid: return "kSecTrustResultInvalid";
        case kSecTrustResultProceed: return "kSecTrustResultProceed";
        case kSecTrustResultConfirm: return "kSecTrustResultConfirm";
        case kSecTrustResultDeny: return "kSecTrustResultDeny";
        case kSecTrustResultUnspecified: return "kSecTrustResultUnspecified";
        case kSecTrustResultRecoverableTrustFailure: return "kSecTrustResultRecoverableTrustFailure";
        case kSecTrustResultFatalTrustFailure: return "kSecTrustResultFatalTrustFailure";
        case kSecTrustResultOtherError: return "kSecTrustResultOtherError";
    }
    return "kSecTrustResultUnknown";
}

std::shared_ptr<Trust> Trust::create(std::vector<CertificateRef> certificates, std::vector<PolicyRef> policies,
                                     Error *error) {
    // Nulls go first, so a list of nothing but nulls is refused as empty. The later uses of
    // certificates_.front() rely on this, and the first certificate left becomes the leaf.
    std::erase(certificates, nullptr);
    std::erase(policies, nullptr);
    if (certificates.empty() || policies.empty()) {
        setError(error, Error::make(kErrorDomain, kErrorInvalidArgument, "a trust needs certificates and policies"));
        return nullptr;
    }
    std::shared_ptr<Trust> t(new Trust);
    t->certificates_ = std::move(certificates);
    t->policies_ = std::move(policies);
    return t;
}

void Trust::setAnchorCertificates(std::vector<CertificateRef> anchors) {
    std::erase(anchors, nullptr);
    anchors_ = std::move(anchors);
    // Set even for an empty list, which then means that nothing is trusted: evaluate reports no
    // anchors instead of turning to the policy's folder.
    anchorsSet_ = true;
    result_ = kSecTrustResultInvalid;
}

void Trust::setVerifyDate(Value::Date date) {
    verifyDate_ = date;
    result_ = kSecTrustResultInvalid;
}

// A failed evaluation leaves chain_ empty, so callers then see the given certificates again. The
// reference is to a member and its contents change with evaluate.
const std::vector<CertificateRef> &Trust::chain() const { return chain_.empty() ? certificates_ : chain_; }

CertificateRef Trust::certificateAtIndex(size_t index) const {
    const auto &c = chain();
    return index < c.size() ? c[index] : nullptr;
}

std::shared_ptr<const crypto::Key> Trust::copyPublicKey() const { return certificates_.front()->publicKey(); }

// Every policy is judged, even after one has failed, because a later one may fail worse: a
// recoverable failure followed by a fatal one gives fatal.
bool Trust::evaluate(Error *error) {
    Outcome worst;
    std::vector<CertificateRef> chosenChain;
    for (const auto &policy : policies_) {
        Outcome outcome;
        std::vector<CertificateRef> anchors = anchors_;
        if (!anchorsSet_ && !policy->defaultAnchorsFolder().empty())
            anchors = certificatesInFolder(paths::resolve(policy->defaultAnchorsFolder()));

        std::vector<CertificateRef> built;
        if (anchors.empty()) {
            outcome = fail(kSecTrustResultRecoverableTrustFailure, kErrorUntrustedRoot,
                           format("no anchors for the %s policy", policy->name()));
        } else {
            X509_STORE *store = X509_STORE_new();
            STACK_OF(X509) *untrusted = sk_X509_new_null();
            X509_STORE_CTX *ctx = X509_STORE_CTX_new();
            // Each later step runs only while this holds. A failed step falls through to the frees
            // below, which accept null.
            bool ready = store && untrusted && ctx;
            for (const auto &a : anchors) ready = ready && X509_STORE_add_cert(store, a->native()) == 1;
            ERR_clear_error();  // a duplicate anchor is no failure
            // Starts at 1 because the leaf is the certificate being verified. The others only help
            // to build the path; being supplied here does not make one an anchor.
            for (size_t i = 1; ready && i < certificates_.size(); ++i)
                ready = sk_X509_push(untrusted, certificates_[i]->native()) > 0;
            ready = ready && X509_STORE_CTX_init(ctx, store, certificates_.front()->native(), untrusted) == 1;
            if (ready) {
                X509_VERIFY_PARAM *param = X509_STORE_CTX_get0_param(ctx);
                // An anchor need not be a self-signed root.
                X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
                // Without a set date OpenSSL compares against the current time.
                if (verifyDate_) X509_VERIFY_PARAM_set_time(param, verifyTime(*verifyDate_));
                if (policy->kind() == Policy::Kind::kSSL) {
                    X509_STORE_CTX_set_purpose(ctx, policy->server() ? X509_PURPOSE_SSL_SERVER
                                                                     : X509_PURPOSE_SSL_CLIENT);
                    const std::string &host = policy->hostName();
                    if (!host.empty()) {
                        ready = isIPAddress(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                                                  : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
                    }
                }
            }
            if (!ready) {
                outcome = fail(kSecTrustResultOtherError, kErrorFailed, "the trust evaluation could not be set up");
            } else if (X509_verify_cert(ctx) != 1) {
                // The error is read here because ctx is freed below.
                outcome = fromVerifyError(X509_STORE_CTX_get_error(ctx), ctx);
            } else {
                // The stack still belongs to ctx, so it is walked before the free. It runs from
                // leaf to anchor.
                STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(ctx);
                for (int i = 0; chain && i < sk_X509_num(chain); ++i)
                    built.push_back(Certificate::fromNative(sk_X509_value(chain, i)));
            }
            X509_STORE_CTX_free(ctx);
            // Frees the stack alone: pushing took no reference, and the certificates stay with
            // certificates_.
            sk_X509_free(untrusted);
            X509_STORE_free(store);
            ERR_clear_error();
        }

        if (severity(outcome.result) == 0 && policy->kind() == Policy::Kind::kCodeSigning) {
            X509 *leaf = certificates_.front()->native();
            const uint32_t eku = X509_get_extended_key_usage(leaf);
            const uint32_t ku = X509_get_key_usage(leaf);
            // For a missing extension OpenSSL returns all bits set, so XKU_CODE_SIGN alone would
            // accept a leaf without extended key usage; the flag proves that it is there. A leaf
            // without key usage does pass the last test.
            if (!(X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) || !(eku & XKU_CODE_SIGN) ||
                !(ku & KU_DIGITAL_SIGNATURE))
                outcome = fail(kSecTrustResultRecoverableTrustFailure, kErrorKeyUsage,
                               "the signer's certificate is not for code signing");
        }
        if (severity(outcome.result) == 0 && policy->kind() == Policy::Kind::kPinnedChain) {
            // Index 0 is the leaf and 1 its direct issuer. An anchor that is itself the leaf's
            // issuer gives a chain of two, which is refused here before built[1] is read.
            if (built.size() < 3) {
                outcome = fail(kSecTrustResultRecoverableTrustFailure, kErrorMissingMarker,
                               format("%s needs a leaf, an intermediate and a root", policy->name()));
            } else if (!built[1]->hasExtension(policy->intermediateMarkerOID())) {
                outcome = fail(kSecTrustResultRecoverableTrustFailure, kErrorMissingMarker,
                               format("%s: the intermediate lacks %s", policy->name(), policy->intermediateMarkerOID()));
            } else if (!built[0]->hasExtension(policy->leafMarkerOID())) {
                outcome = fail(kSecTrustResultRecoverableTrustFailure, kErrorMissingMarker,
                               format("%s: the leaf lacks %s", policy->name(), policy->leafMarkerOID()));
            }
        }
        // Strictly greater, so among equally bad policies the first one's error is kept.
        if (severity(outcome.result) > severity(worst.result)) worst = outcome;
        if (chosenChain.empty()) chosenChain = built;
    }
    result_ = worst.result;
    failure_ = worst.error;
    // The chain comes from the first policy that built one, and is kept only if all policies
    // passed.
    chain_ = severity(result_) == 0 ? chosenChain : std::vector<CertificateRef>{};
    if (severity(result_) != 0) setError(error, failure_);
    return severity(result_) == 0;
}

}  // namespace platform::trust
