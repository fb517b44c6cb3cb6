#pragma once
// The trust check of a TLS peer's certificate chain, shared by TLS sessions
// and URL loading.
//
// INTERIM: until the platform's trust service is in place this evaluates
// the chain itself with an OpenSSL certificate store over the anchors folder
// under the data root. Every caller goes through these two functions, so the
// trust service replaces this one file.

#include <string>
#include <string_view>
#include <vector>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::tls {

// Device path of the folder whose certificates (PEM or DER files) are the
// trusted roots.
inline constexpr const char *kTrustAnchorsPath = "/etc/corvel/trust/anchors";

enum class TrustPurpose { ServerAuthentication, ClientAuthentication };

enum class TrustResult {
    Trusted,
    UnknownAuthority,  // no path to a trusted root
    Expired,
    NotYetValid,
    NameMismatch,  // the leaf does not name the host
    Invalid,       // malformed, wrong purpose, bad signature and the rest
};
const char *trustResultName(TrustResult result);

// Evaluates a chain (DER, leaf first) for the purpose against the roots in
// the anchors folder. A non-empty host name (or IP address) must be named by
// the leaf. The error describes a result other than Trusted.
TrustResult evaluatePeerTrust(const std::vector<Bytes> &chain, TrustPurpose purpose,
                              std::string_view hostName, Error *error = nullptr);

// The same against the given roots alone (DER).
TrustResult evaluatePeerTrustWithAnchors(const std::vector<Bytes> &chain,
                                         const std::vector<Bytes> &anchors, TrustPurpose purpose,
                                         std::string_view hostName, Error *error = nullptr);

}  // namespace platform::tls
