#pragma once
// The accessory test authorities the build makes (see
// platform/accauth/tools/accessory_test_authorities.cpp), for tests whose
// target calls corvel_use_test_authorities().

#include <string>

#include "platform/accauth/accauth.h"
#include "platform/trust/tests/test_authorities.h"

namespace platform::accauth::testing {

using trust::testing::authorityCertificate;
using trust::testing::authorityKey;

// The certificate's DER bytes, as an accessory sends them.
inline Bytes accessoryCertificateBytes(const std::string &name) {
    auto certificate = authorityCertificate(name);
    return certificate ? certificate->der() : Bytes{};
}

// Installs the accessory authority as the anchor under the current data root.
inline bool installAccessoryAnchor(const std::string &name = "accessory-root-ca") {
    return trust::testing::installAnchor(name, kAccessoryAnchorsFolder);
}

}  // namespace platform::accauth::testing
