#pragma once
// The code signer of a development system. On a device the maker signs the
// code the system installs; a system brought up from its own build signs it
// with a signer of its data root instead, made on first use: an authority
// certificate in the code-signing anchors (its key dropped once it has
// issued the signer, so it issues nothing else) and the signer's
// certificate and key (owner only) in kDevelopmentSignerFolder.

#include <optional>

#include "platform/codesign/code_signature.h"

namespace platform::codesign {

inline constexpr const char *kDevelopmentSignerFolder = "/var/db/codesigning";
inline constexpr const char *kDevelopmentAuthorityAnchorName = "development-codesigning-ca.pem";

// The data root's signer, made now when it has none (*made then true).
std::optional<SigningIdentity> developmentSigner(bool *made = nullptr, Error *error = nullptr);

}  // namespace platform::codesign
