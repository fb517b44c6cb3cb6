#pragma once
// EXDPlugIn: the daemon's record of one plug-in, built from what the app
// registry reports of it. It reads its Info dictionary, entitlements and
// names from that report, refuses configurations the daemon does not serve,
// and answers match rules and host admission.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/value/value.h"
#include "software/extensions/ex_plugin_core.h"

namespace software {

inline constexpr const char *kEXDReplacePlugInEntitlement = "com.ovrin.developer.replace-plugin";
inline constexpr const char *kEXDAllowedPlugInsEntitlement = "com.ovrin.developer.addonindex.allowedplugins";
inline constexpr const char *kEXDHostEntitlementKey = "QFExtensionHostEntitlement";
inline constexpr const char *kEXDHubProtocolVersionKey = "HubProtocolVersion";
inline constexpr const char *kEXDFormExtensions = "extensions";
inline constexpr const char *kEXDFormServiceExtension = "service-extension";

// Match-rule keys.
inline constexpr const char *kEXDMatchEntitlementPrefix = "ENTITLEMENT:";
inline constexpr const char *kEXDMatchIdentifier = "QFExtensionIdentifier";
inline constexpr const char *kEXDMatchUUID = "com.ovrin.uuid";
inline constexpr const char *kEXDMatchUserElection = "QFUserElection";
inline constexpr const char *kEXDMatchContainingApp = "QFExtensionContainingApp";
inline constexpr const char *kEXDElectionKey = "election";

// The election a rule or filter compares: its low 8 bits, so a stored -1
// reads as 255 and 257 as 1.
int64_t EXDReducedElection(int64_t election);

// The integer value of a stored election, which any number may be: a real
// is truncated, and an unsigned one keeps its low bits.
int64_t EXDElectionValue(const platform::Value &election);

// Form keys of "match".
inline constexpr const char *kEXDFormOverrider = "overrider";
inline constexpr const char *kEXDFormOverriding = "overriding";

// What the app registry reports of one plug-in.
struct EXDLSData {
    std::optional<std::string> bundleURL;
    std::string plugInIdentifier;
    std::optional<platform::Value::Dictionary> plugInDictionary;
    std::optional<platform::Value::Uuid> uuid;
    double registrationDate = 0;  // seconds since 1970
    bool onSystemPartition = false;
    std::optional<std::string> localizedName, localizedShortName;
    std::optional<std::string> containingBundleURL, containingLocalizedName;
    std::optional<std::string> originalIdentifier;
    std::optional<platform::Value::Dictionary> entitlements;
    std::string signer;  // empty: not validly signed
    std::optional<std::string> dataContainerURL;
    std::optional<platform::Value::Dictionary> infoDictionary;
};

class EXDPlugIn;
class EXDNbxClient;
class EXDServer;
// One signer made both (a plug-in takes over another's annotation, and is
// marked as overriding it, only then). Executables that are not validly
// signed have their entitlements from the system's policy, which stands in
// as one signer for all of them.
bool EXDSameSigner(const EXDPlugIn &a, const EXDPlugIn &b);

class EXDPlugIn : public EXPlugInCore {
  public:
    // The stored annotation of a plug-in (the registry database's store).
    using AnnotationLookup = std::function<std::optional<Dictionary>(const EXDPlugIn &)>;

    // None without a bundle URL or with a refused configuration (logged).
    static std::shared_ptr<EXDPlugIn> createWithLSData(const EXDLSData &data);

    std::optional<Dictionary> bundleInfoDictionary() const override;
    Value infoKey(const std::string &key) const override;
    Value pluginKey(const std::string &key) const override;
    Value attribute(const std::string &key) const override;
    std::optional<std::string> dataContainerURL() const override;
    std::optional<Dictionary> infoPlist() const;

    Value valueForEntitlement(const std::string &key) const;
    bool hasEntitlement(const std::string &key) const;
    std::string annotationKey() const;
    std::optional<platform::Error> diagnose() const override;
    Dictionary prunedInfoDictionaryFor(const Dictionary &info) const;
    // Adds the tokens a host needs: "extensions" (read tokens for the
    // bundle's shared resources) and, unless it is a data plug-in,
    // "service-extension" (look-up of its service).
    void augmentForm(Dictionary &form) const;
    // Resource name to read token; a single string is one resource, "." is
    // the whole bundle, elements that are not strings are skipped.
    Dictionary issueResourceExtensions(const Value &resources) const;
    bool isStillValid() const { return true; }
    const std::string &signer() const { return signer_; }

    void setAnnotationLookup(AnnotationLookup lookup);

    // Lets the client (a host process) start the plug-in's service: an
    // instance added with the launcher for that host, with the environment
    // below and the sandbox profile of the plug-in's extension point. None
    // on success, else an error of code 4.
    std::optional<platform::Error> enableForClientEnvironment(const EXDNbxClient &client,
                                                              const std::optional<Dictionary> &environment) const;
    // The instance's environment: the host's, then the data container's
    // HOME, CFFIXED_USER_HOME and TMPDIR, then the daemon's EXTEST_SDK, then
    // the Info dictionary's "NBXService" → "EnvironmentVariables".
    Dictionary serviceEnvironment(const std::optional<Dictionary> &hostEnvironment) const;
    // The profile by extension point; granted names the consent services
    // granted to the containing app (asked only for a keyboard that
    // requests open access).
    std::string sandboxProfile(const std::function<std::set<std::string>()> &granted) const;
    // The consent services granted to the containing app (empty without one).
    std::set<std::string> allowedCNSServices(const EXDServer &server) const;
    // A conflict dictionary when the plug-in has a busy instance (the
    // process-assertion service's answer), else none.
    std::optional<Dictionary> checkBusy(const EXDServer &server) const;

    // Match rules: every entry must match; none or empty matches all.
    bool match(const Value *rules) const;
    bool matchKeyPattern(const std::string &key, const Value &pattern) const;
    bool matchValuePatterns(const std::string &value, const Value &patterns) const;
    bool matchValuePattern(const std::string &value, const std::string &pattern) const;
    bool matchDictionaryPattern(const Value &value, const Dictionary &pattern) const;

    // None when a host with these entitlements may use the plug-in, else
    // the reason. No entitlements (they could not be read) hold nothing.
    std::optional<std::string> allowForClient(const Dictionary *clientEntitlements) const;

  private:
    mutable std::mutex lock_;
    std::string signer_;
    std::optional<std::string> dataContainerURL_;
    std::optional<Dictionary> infoPlist_;
    AnnotationLookup annotationLookup_;
};

}  // namespace software
