#pragma once
// Embedded provisioning profiles ("embedded.mobileprovision" at the top of
// a bundle) and their installation into the profile store
// (kProvisioningProfilesFolder, code_signature.h).
//
// The embedded form is a binary property list {"Profile": Data,
// "Signature": Data}: the profile in the store's form and a detached CMS
// signature over those bytes. Profiles are the maker's: the signer must
// chain to the maker's roots (trust::kMakerRootsFolder) under the
// code-signing policy, or the profile is refused, so a bundle cannot vouch
// for its own signer.

#include <memory>
#include <optional>
#include <string>

#include "platform/codesign/code_signature.h"

namespace platform::codesign {

struct ProvisioningProfile {
    std::string uuid;
    Bytes profile;  // the store's form
};

// None (with error) when the file is no such profile, its signature does not
// verify against the maker's roots, or its "UUID" is no UUID.
std::shared_ptr<ProvisioningProfile> VordlProvisioningProfileCreateWithFile(const std::string &path,
                                                                            Error *error = nullptr);
// Writes it into the store as "<UUID>.plist" (replacing one of that UUID);
// kVordlSuccess or the reason.
VordlError VordlInstallProvisioningProfile(const ProvisioningProfile &profile);
// The embedded form of a profile, signed by the identity (tests, tools).
std::optional<Bytes> makeEmbeddedProvisioningProfile(const Value &profile, const SigningIdentity &identity);

}  // namespace platform::codesign
