/*
 * Checks a chain against the ssl policy for one purpose and host and gives the outcome as a
 * number.
 */
#include "platform/tls/peer_trust.h"

#include "platform/trust/trust.h"

namespace platform::tls {

int64_t evaluatePeerTrust(const std::vector<trust::CertificateRef> &chain, TrustPurpose purpose,
                          std::string_view hostName, Error *error) {
    auto policy = trust::Policy::ssl(purpose == TrustPurpose::ServerAuthentication, std::string(hostName));
    Error why;
    auto t = trust::Trust::create(chain, {policy}, &why);
    if (!t) {
        setError(error, why);
        // Code 0 would read as trusted, so a failure without a code gets a fixed one.
        return why.code() ? why.code() : trust::kErrorInvalidArgument;
    }
    if (t->evaluate(&why)) return 0;
    setError(error, why);
    return why.code() ? why.code() : trust::kErrorFailed;
}

}  // namespace platform::tls
