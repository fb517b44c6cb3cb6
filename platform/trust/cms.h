#pragma once
// CMS signed data (RFC 5652) with attached content.

#include <optional>

#include "platform/crypto/random.h"
#include "platform/trust/certificate.h"

namespace platform::trust {

// The attached content of DER signed data whose signatures verify against
// the signer certificates it carries. Only the signatures are checked: no
// trust policy is evaluated, that is the caller's to do with the signer.
// Nothing when the data does not parse or a signature fails.
std::optional<Bytes> cmsVerifiedContent(crypto::ByteView signedData);

// DER signed data over the content, attached, with the signer's certificate.
std::optional<Bytes> cmsSign(crypto::ByteView content, const Certificate &signer, const crypto::Key &key);

}  // namespace platform::trust
