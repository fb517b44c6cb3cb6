// Identifier conflicts: an identifier held by installed code of another
// kind (a data container of that kind exists) or by built-in code is not
// free for this bundle.

#include "software/install/bp_container_client.h"
#include "software/install/bp_executable_bundle.h"
#include "software/install/bp_global_configuration.h"
#include "software/install/bp_log.h"

namespace software {

namespace {

// One-entry details dictionary that puts a legacy error string beside the numeric code of a
// conflict.
Value::Dictionary legacy(const char *name) { return {{BPLegacyErrorStringKey, Value(name)}}; }

// Returns true when the container lookup for this content class reports the identifier as not
// found. A hit is reported as code 81, and a lookup that fails in some other way as code 4.
bool checkIdentifierForConflict(const std::string &identifier, uint64_t contentClass, const char *kind,
                                const std::string &own, Error *error) {
    Error e;
    if (BPContainerClient::shared()->lookup(contentClass, identifier, &e)) {
        const auto d = legacy("BundleIDConflictWithOtherIdentifier");
        platform::setError(error, BP_LOGGED_ERROR(81, nullptr, &d,
                                                  "%@ with identifier %@ is already installed, so we can't install %@ with that same identifier.",
                                                  kind, identifier, own));
        return false;
    }
    // Only the not-found answer proves the identifier free. Any other failure leaves the question
    // open, so it blocks the install and passes the lookup's error on as the cause.
    if (e.domain() == kBPContainerManagerErrorDomain && e.code() == kBPContainerManagerNotFound) return true;
    platform::setError(error, BP_LOGGED_ERROR(4, &e, nullptr, "Unable to check if %@ with bundle identifier %@ is already installed.",
                                              kind, identifier));
    return false;
}

bool hasNoConflictWithNonContainerizedSystemApp(const std::string &identifier, const std::string &own, Error *error) {
    if (!BPGlobalConfiguration::sharedInstance().builtInApplicationBundleIDs().count(identifier)) return true;
    const auto d = legacy("BundleIDConflictWithOtherIdentifier");
    platform::setError(error, BP_LOGGED_ERROR(81, nullptr, &d,
                                              "%@ with identifier %@ is already installed, so we can't install %@ with that same identifier.",
                                              "App", identifier, own));
    return false;
}

// The kind names what the set holds and appears only in the message; membership in the set alone
// decides the result.
bool hasNoConflictWithSystemAppBundleIDs(const std::set<std::string> &set, const std::string &identifier, const char *kind,
                                         const std::string &own, Error *error) {
    if (!set.count(identifier)) return true;
    const auto d = legacy("BundleIDConflictWithOtherIdentifier");
    platform::setError(error, BP_LOGGED_ERROR(81, nullptr, &d, "Identifier %@ is a %@, so we can't install %@ with that same identifier.",
                                              identifier, kind, own));
    return false;
}

}  // namespace

// Checks the bundle's own identifier against three configured sets: system apps, their services
// and their extensions. The entitlement of this bundle or of its parent decides which sets are
// skipped.
bool BPExecutableBundle::_hasNoConflictWithSystemAppsForSigningInfoError(const BPCodeSigningInfo *info, Error *error) {
    auto &config = BPGlobalConfiguration::sharedInstance();
    const std::string b = identifier().value_or("");
    const std::string own = bundleTypeDescription();
    auto servicesAndExtensions = [&] {
        return hasNoConflictWithSystemAppBundleIDs(config.systemAppPlaceholderNBXServiceBundleIDs(), b,
                                                   "System App NBX Service", own, error) &&
               hasNoConflictWithSystemAppBundleIDs(config.systemAppPlaceholderPluginBundleIDs(), b, "System App Extension",
                                                   own, error);
    };
    // A null pointer stands both for absent signing info and for signing info without
    // entitlements, so the two cases take the same path below.
    const BPEntitlements entitlements = info && info->entitlements() ? &*info->entitlements() : nullptr;
    // The exemption covers the System App set alone. An entitled system app may reuse a system
    // app's identifier, yet it must still stay clear of the service and extension sets.
    if (bundleType() == BPBundleTypeSystemApp && BPHasSystemApplicationEntitlement(entitlements)) {
        BP_LOG_NOTICE("Exempting %@ from System App bundle ID conflict check because it has the System App entitlement", b);
        return servicesAndExtensions();
    }
    if (!hasNoConflictWithSystemAppBundleIDs(config.systemAppPlaceholderBundleIDs(), b, "System App", own, error)) return false;
    // A parent that is absent or is not an executable bundle gives a null pointer here, and the
    // service and extension checks then run as usual.
    if (auto parent = std::dynamic_pointer_cast<BPExecutableBundle>(parentBundle())) {
        // The parent's signing error is dropped by passing null. Without signing info the parent
        // simply grants no exemption, and the checks below still run.
        auto parentInfo =
            parent->codeSigningInfoByValidatingResourcesPerformingOnlineAuthorizationIgnoringCachedSigningInfoCheckingTrustCacheIfApplicableError(
                false, false, false, false, nullptr);
        if (parentInfo && BPHasSystemApplicationEntitlement(parentInfo->entitlements() ? &*parentInfo->entitlements() : nullptr)) {
            BP_LOG_NOTICE("Exempting %@ from System App NBX Service & Extension bundle ID conflict checks because the parent bundle has the System App entitlement",
                          b);
            return true;
        }
    }
    return servicesAndExtensions();
}

// Lookups stop at the first conflict, so the error describes that one alone. The code identifier
// from the signature is checked beside the bundle identifier when there is one.
bool BPExecutableBundle::hasNoConflictsWithOtherInstalledEntitiesForSigningInfoError(const BPCodeSigningInfo *info,
                                                                                    Error *error) {
    const uint8_t type = bundleType();
    const std::string b = identifier().value_or("");
    const std::optional<std::string> s = info ? info->codeInfoIdentifier() : std::nullopt;
    const std::string own = bundleTypeDescription();
    auto both = [&](uint64_t cls, const char *kind) {
        return checkIdentifierForConflict(b, cls, kind, own, error) &&
               (!s || checkIdentifierForConflict(*s, cls, kind, own, error));
    };
    auto builtIn = [&] {
        return hasNoConflictWithNonContainerizedSystemApp(b, own, error) &&
               (!s || hasNoConflictWithNonContainerizedSystemApp(*s, own, error));
    };
    // A kind's first step is B alone; the removable system apps come before S.
    auto first = [&](uint64_t cls, const char *kind) {
        // For a VPN plugin with bundle identifier B and code identifier S, the order is B in class
        // 2, the system app sets, S in class 2, B then S in class 4, and last B then S among the
        // built-in apps.
        return checkIdentifierForConflict(b, cls, kind, own, error) && _hasNoConflictWithSystemAppsForSigningInfoError(info, error) &&
               (!s || checkIdentifierForConflict(*s, cls, kind, own, error));
    };
    switch (type) {
        case BPBundleTypeSystemApp:
        case BPBundleTypeInternalApp:
        case BPBundleTypeDiskImageApp:
        case BPBundleTypeUserApp:
            // App types make no lookup in class 2, which the other kinds search as "App", and they
            // skip the built-in check.
            return first(6, "VPN Plugin") && both(4, "App Extension");
        case BPBundleTypeVPNPlugin:
            return first(2, "App") && both(4, "App Extension") && builtIn();
        case BPBundleTypeAppExtension:
            return first(2, "App") && both(6, "VPN plugin") && builtIn();
        case BPBundleTypeFramework:
        case BPBundleTypeNBXService:
        case BPBundleTypeEmbeddedZidizApp:
            // These types pass without a lookup.
            return true;
        default:
            // An unlisted type is refused, so a new bundle type must be added to this switch
            // before it can pass.
            platform::setError(error, BP_LOGGED_ERROR(4, nullptr, nullptr, "Don't know how to check bundle %@ for conflicts.",
                                                      description()));
            return false;
    }
}

}  // namespace software
