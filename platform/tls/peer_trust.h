#pragma once
// The platform's check of a TLS peer's certificate chain, shared by TLS
// sessions and URL loading: the trust service's ssl policy (server or
// client, for the host), against the system trust anchors under the data
// root.

#include <string_view>
#include <vector>

#include "platform/trust/certificate.h"
#include "platform/value/error.h"

namespace platform::tls {

enum class TrustPurpose { ServerAuthentication, ClientAuthentication };

// 0 when the chain (leaf first) is trusted; else the trust service's error
// code (trust::kErrorUntrustedRoot, kErrorExpired, kErrorNotYetValid,
// kErrorHostNameMismatch, …), with the reason in the error. A non-empty
// host (name or IP address) must be named by the leaf.
int64_t evaluatePeerTrust(const std::vector<trust::CertificateRef> &chain, TrustPurpose purpose,
                          std::string_view hostName, Error *error = nullptr);

}  // namespace platform::tls
