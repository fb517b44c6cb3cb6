#pragma once
// What a code signature says about a bundle: BPCodeSigningInfo and its
// stored form, the entitlement readers, and the check of a bundle's required
// device capabilities against the device's answers.

#include <optional>
#include <string>
#include <string_view>

#include "software/install/bp_error.h"

namespace software {

class BPCodeSigningInfo {
  public:
    BPCodeSigningInfo(std::optional<std::string> signerIdentity, std::optional<std::string> signerOrganization,
                      std::optional<std::string> codeInfoIdentifier, std::optional<Value::Dictionary> entitlements,
                      bool validatedByProfile, bool validatedByUPP, bool isAdHocSigned, bool validatedByFreeProfile);
    // None when the object is not a dictionary.
    static std::optional<BPCodeSigningInfo> initWithDictionaryRepresentation(const Value *object);
    Value::Dictionary dictionaryRepresentation() const;

    bool validatedByProfile() const { return validatedByProfile_; }
    bool validatedByUPP() const { return validatedByUPP_; }
    bool isAdHocSigned() const { return isAdHocSigned_; }
    bool validatedByFreeProfile() const { return validatedByFreeProfile_; }
    const std::optional<std::string> &signerIdentity() const { return signerIdentity_; }
    const std::optional<std::string> &signerOrganization() const { return signerOrganization_; }
    const std::optional<std::string> &codeInfoIdentifier() const { return codeInfoIdentifier_; }
    const std::optional<Value::Dictionary> &entitlements() const { return entitlements_; }

  private:
    bool validatedByProfile_, validatedByUPP_, isAdHocSigned_, validatedByFreeProfile_;
    std::optional<std::string> signerIdentity_, signerOrganization_, codeInfoIdentifier_;
    std::optional<Value::Dictionary> entitlements_;
};

using BPEntitlements = const Value::Dictionary *;

bool BPGetBooleanEntitlement(BPEntitlements entitlements, std::string_view key, bool defaultValue);
bool BPHasUpgradeEnabledEntitlement(BPEntitlements entitlements);
bool BPHasContainerRequiredEntitlement(BPEntitlements entitlements);
bool BPHasNoContainerEntitlement(BPEntitlements entitlements);
bool BPHasNoSandboxEntitlement(BPEntitlements entitlements);
bool BPHasHarnessProfilesEntitlement(BPEntitlements entitlements);
bool BPHasPlatformApplicationEntitlement(BPEntitlements entitlements);
bool BPHasSystemContainerEntitlement(BPEntitlements entitlements);
bool BPHasNBXServicesAllowedEntitlement(BPEntitlements entitlements);
bool BPHasSystemApplicationEntitlement(BPEntitlements entitlements);
bool BPHasBetaReportsActiveEntitlement(BPEntitlements entitlements);
bool BPHasVPNEntitlement(BPEntitlements entitlements);
std::optional<std::string> BPCopyApplicationIdentifierEntitlement(BPEntitlements entitlements);
std::optional<Value::Array> BPCopyPreviousApplicationIdentifiersEntitlement(BPEntitlements entitlements);
std::optional<Value::Array> BPCopyKeychainAccessGroupEntitlement(BPEntitlements entitlements);
std::optional<Value::Array> BPCopyApplicationGroupEntitlement(BPEntitlements entitlements);
bool BPHasAnyApplicationGroupEntitlements(BPEntitlements entitlements);
std::optional<Value::Array> BPCopySystemGroupEntitlement(BPEntitlements entitlements);
bool BPHasAnySystemGroupEntitlements(BPEntitlements entitlements);
std::optional<Value::Array> _BPCommonCopyGroupEntitlement(BPEntitlements entitlements, std::string_view key);
// "PlaceholderEntitlements.plist" at the top of the bundle, when a dictionary.
std::optional<Value::Dictionary> BPCopyPlaceholderEntitlements(const std::string &bundle);

class BPCapabilitiesManager {
  public:
    static BPCapabilitiesManager &defaultManager();
    // {"CapabilitiesMatch", "MismatchedCapabilities"?, "AppBlacklisted"?}; none with error 66.
    std::optional<Value::Dictionary> checkCapabilitiesWithOptionsError(const Value &required, const Value::Dictionary *options,
                                                                     Error *error) const;
};

}  // namespace software
