#include "software/install/bp_code_signing_info.h"

#include <set>

#include "platform/devicefacts/device_facts.h"
#include "software/install/bp_global_configuration.h"
#include "software/install/bp_log.h"

namespace software {
namespace {

constexpr const char *kEntitlementsKey = "com.ovrin.HomeSiloManager.Entitlements";

const Value *valueOf(BPEntitlements entitlements, std::string_view key) {
    if (!entitlements) return nullptr;
    auto it = entitlements->find(key);
    return it == entitlements->end() ? nullptr : &it->second;
}

std::optional<std::string> stringAt(const Value::Dictionary &d, const char *key) {
    auto it = d.find(key);
    if (it == d.end() || !it->second.isString()) return std::nullopt;
    return *it->second.asString();
}

bool boolAt(const Value::Dictionary &d, const char *key) {
    auto it = d.find(key);
    return BPBooleanValue(it == d.end() ? nullptr : &it->second, false);
}

}  // namespace

BPCodeSigningInfo::BPCodeSigningInfo(std::optional<std::string> signerIdentity,
                                     std::optional<std::string> signerOrganization,
                                     std::optional<std::string> codeInfoIdentifier,
                                     std::optional<Value::Dictionary> entitlements, bool validatedByProfile,
                                     bool validatedByUPP, bool isAdHocSigned, bool validatedByFreeProfile)
    : validatedByProfile_(validatedByProfile),
      validatedByUPP_(validatedByUPP),
      isAdHocSigned_(isAdHocSigned),
      validatedByFreeProfile_(validatedByFreeProfile),
      signerIdentity_(std::move(signerIdentity)),
      signerOrganization_(std::move(signerOrganization)),
      codeInfoIdentifier_(std::move(codeInfoIdentifier)),
      entitlements_(std::move(entitlements)) {}

std::optional<BPCodeSigningInfo> BPCodeSigningInfo::initWithDictionaryRepresentation(const Value *object) {
    if (!object || !object->isDictionary()) {
        BP_LOG_ERROR("Dictionary parameter was nil or not a dictionary");
        return std::nullopt;
    }
    const Value::Dictionary &d = *object->asDictionary();
    std::optional<Value::Dictionary> entitlements;
    if (auto it = d.find(kEntitlementsKey); it != d.end() && it->second.isDictionary())
        entitlements = *it->second.asDictionary();
    return BPCodeSigningInfo(stringAt(d, "SignerIdentity"), stringAt(d, "SignerOrganization"),
                             stringAt(d, "CodeInfoIdentifier"), std::move(entitlements), boolAt(d, "ValidatedByProfile"),
                             boolAt(d, "ValidatedByUPP"), boolAt(d, "AdHocSigned"), boolAt(d, "ValidatedByFreeProfile"));
}

Value::Dictionary BPCodeSigningInfo::dictionaryRepresentation() const {
    Value::Dictionary d;
    if (entitlements_) d[kEntitlementsKey] = Value(*entitlements_);
    if (signerIdentity_) d["SignerIdentity"] = Value(*signerIdentity_);
    if (signerOrganization_) d["SignerOrganization"] = Value(*signerOrganization_);
    if (codeInfoIdentifier_) d["CodeInfoIdentifier"] = Value(*codeInfoIdentifier_);
    d["ValidatedByProfile"] = Value(validatedByProfile_);
    d["ValidatedByUPP"] = Value(validatedByUPP_);
    d["AdHocSigned"] = Value(isAdHocSigned_);
    d["ValidatedByFreeProfile"] = Value(validatedByFreeProfile_);
    return d;
}

bool BPGetBooleanEntitlement(BPEntitlements entitlements, std::string_view key, bool defaultValue) {
    const Value *v = valueOf(entitlements, key);
    if (!v) return false;
    if (v->isBool() || v->isNumber()) return BPBooleanValue(v, false);
    BP_LOG_DEBUG("Found non-boolean value for boolean entitlement %@: %@ ; assuming %s.", std::string(key), *v,
                 std::string(defaultValue ? "true" : "false"));
    return defaultValue;
}

bool BPHasUpgradeEnabledEntitlement(BPEntitlements e) {
    return BPGetBooleanEntitlement(e, "com.ovrin.private.bundleplace.upgrade-enabled", false);
}
bool BPHasContainerRequiredEntitlement(BPEntitlements e) {
    return BPGetBooleanEntitlement(e, "com.ovrin.private.security.container-required", true);
}
bool BPHasNoContainerEntitlement(BPEntitlements e) {
    return BPGetBooleanEntitlement(e, "com.ovrin.private.security.no-container", false);
}
bool BPHasNoSandboxEntitlement(BPEntitlements e) {
    return BPGetBooleanEntitlement(e, "com.ovrin.private.security.no-sandbox", false);
}
bool BPHasHarnessProfilesEntitlement(BPEntitlements e) { return valueOf(e, "harness-profiles") != nullptr; }
bool BPHasPlatformApplicationEntitlement(BPEntitlements e) {
    return BPGetBooleanEntitlement(e, "platform-application", false);
}
bool BPHasSystemContainerEntitlement(BPEntitlements e) {
    return BPGetBooleanEntitlement(e, "com.ovrin.security.system-container", false);
}
bool BPHasNBXServicesAllowedEntitlement(BPEntitlements e) {
    return BPGetBooleanEntitlement(e, "com.ovrin.private.bundleplace.nbx-services-enabled", false);
}
bool BPHasSystemApplicationEntitlement(BPEntitlements e) {
    return BPGetBooleanEntitlement(e, "com.ovrin.private.security.system-application", false);
}
bool BPHasBetaReportsActiveEntitlement(BPEntitlements e) { return BPGetBooleanEntitlement(e, "beta-reports-active", false); }
bool BPHasVPNEntitlement(BPEntitlements e) {
    return valueOf(e, "com.ovrin.networking.vpn.configuration") ||
           valueOf(e, "com.ovrin.networking.filtering.configuration");
}

std::optional<std::string> BPCopyApplicationIdentifierEntitlement(BPEntitlements e) {
    const Value *v = valueOf(e, "application-identifier");
    if (v && v->isString()) return *v->asString();
    return std::nullopt;
}

std::optional<Value::Array> BPCopyPreviousApplicationIdentifiersEntitlement(BPEntitlements e) {
    return BPArrayifyThing(valueOf(e, "previous-application-identifiers"), Value::Type::String);
}

std::optional<Value::Array> BPCopyKeychainAccessGroupEntitlement(BPEntitlements e) {
    const Value *v = valueOf(e, "keychain-access-groups");
    if (v && v->isArray() && BPArrayContainsOnlyClass(*v, Value::Type::String)) return *v->asArray();
    return std::nullopt;
}

std::optional<Value::Array> _BPCommonCopyGroupEntitlement(BPEntitlements e, std::string_view key) {
    const Value *v = valueOf(e, key);
    if (!v) return std::nullopt;
    std::set<std::string> groups;
    if (const auto *s = v->asString()) {
        groups.insert(*s);
    } else if (const auto *a = v->asArray()) {
        for (const Value &element : *a) {
            if (!element.isString()) {
                BP_LOG_ERROR("Entitlement %@ contains non-string values; ignoring.", std::string(key));
                return std::nullopt;
            }
            groups.insert(*element.asString());
        }
    } else {
        BP_LOG_ERROR("Entitlement %@ does not contain supported types; ignoring.", std::string(key));
        return std::nullopt;
    }
    Value::Array list;
    for (const std::string &g : groups) list.emplace_back(g);
    return list;
}

std::optional<Value::Array> BPCopyApplicationGroupEntitlement(BPEntitlements e) {
    return _BPCommonCopyGroupEntitlement(e, "com.ovrin.security.application-groups");
}
bool BPHasAnyApplicationGroupEntitlements(BPEntitlements e) { return BPCopyApplicationGroupEntitlement(e).has_value(); }

std::optional<Value::Array> BPCopySystemGroupEntitlement(BPEntitlements e) {
    auto groups = _BPCommonCopyGroupEntitlement(e, "com.ovrin.security.system-groups");
    if (groups && !groups->empty()) return groups;
    return _BPCommonCopyGroupEntitlement(e, "com.ovrin.security.system-group-containers");
}
bool BPHasAnySystemGroupEntitlements(BPEntitlements e) { return BPCopySystemGroupEntitlement(e).has_value(); }

std::optional<Value::Dictionary> BPCopyPlaceholderEntitlements(const std::string &bundle) {
    return BP_dictionaryWithContentsOfURL(bundle + "/PlaceholderEntitlements.plist", nullptr);
}

BPCapabilitiesManager &BPCapabilitiesManager::defaultManager() {
    static BPCapabilitiesManager manager;
    return manager;
}

std::optional<Value::Dictionary> BPCapabilitiesManager::checkCapabilitiesWithOptionsError(
    const Value &required, const Value::Dictionary *options, Error *error) const {
    std::vector<std::pair<const Value *, Value>> wanted;
    Value::Array names;
    if (const auto *a = required.asArray()) {
        for (const Value &name : *a) wanted.emplace_back(&name, Value(true));
    } else if (const auto *d = required.asDictionary()) {
        for (const auto &[name, value] : *d) names.emplace_back(name);
        size_t i = 0;
        for (const auto &[name, value] : *d) wanted.emplace_back(&names[i++], value);
    } else {
        platform::setError(error, BP_LOGGED_ERROR(66, nullptr, nullptr,
                                                  "UIRequiredDeviceCapabilties in Info.plist does not have an array or "
                                                  "dictionary value."));
        return std::nullopt;
    }
    bool blacklisted = false;
    if (options) {
        if (auto it = options->find("CFBundleIdentifier"); it != options->end() && it->second.isString() &&
                                                            BPGlobalConfiguration::installationBlacklist().count(*it->second.asString())) {
            blacklisted = true;
            BP_LOG_NOTICE("App %@ is blacklisted; returning failure for capabilities match.", *it->second.asString());
        }
    }
    Value::Dictionary mismatched;
    for (const auto &[name, value] : wanted) {
        if (!name->isString()) {
            platform::setError(error, BP_LOGGED_ERROR(66, nullptr, nullptr,
                                                      "UIRequiredDeviceCapabilties in Info.plist has a key that is not a string"));
            return std::nullopt;
        }
        const std::string &key = *name->asString();
        if (blacklisted) {
            mismatched[key] = Value(!(value.isBool() && value.boolValue()));
            continue;
        }
        Value answer = platform::devicefacts::copyAnswer(key);
        if (answer.isNull()) answer = Value(false);
        if (!(answer == value)) mismatched[key] = answer;
    }
    Value::Dictionary result;
    if (blacklisted) {
        result["CapabilitiesMatch"] = Value(false);
        result["MismatchedCapabilities"] = Value(std::move(mismatched));
        result["AppBlacklisted"] = Value(true);
    } else if (!mismatched.empty()) {
        result["CapabilitiesMatch"] = Value(false);
        result["MismatchedCapabilities"] = Value(std::move(mismatched));
    } else {
        result["CapabilitiesMatch"] = Value(true);
    }
    return result;
}

}  // namespace software
