#pragma once
// ASAssetMetadataUpdatePolicy: where each asset type's catalog server is,
// and when catalogs are fetched again.

#include <memory>
#include <optional>
#include <string>

#include "software/assets/as_support.h"

namespace software {

class ASAssetMetadataUpdatePolicy {
  public:
    static constexpr double kAutomaticUpdateInterval = 432000;  // 5 days
    static constexpr double kDefaultNetworkTimeout = 15;
    static constexpr double kScheduledGracePeriod = 259200;  // 3 days
    static constexpr double kOverdueGraceBase = 86400;
    static constexpr double kOverdueGraceFloor = 43200;
    static constexpr double kFailureDelay = 86400;

    static std::shared_ptr<ASAssetMetadataUpdatePolicy> policy();
    virtual ~ASAssetMetadataUpdatePolicy() = default;

    // The catalog server base of the type (none: the built-in base, with
    // neither override nor "/" normalisation).
    virtual std::optional<URL> serverURLForAssetType(const std::string *assetType) const;
    std::optional<URL> getSystemAppURL(const std::string &builtInBase) const;
    std::optional<std::string> checkPreferencesForOverride(const std::string &assetType) const;
    std::optional<std::string> _stringPreferenceValueForKey(const std::string &key) const;

    void getDelayAndGracePeriodForUpdateInterval(double *delay, double *grace, double interval) const;
    void getDelayAndGracePeriodForUpdateError(double *delay, double *grace, const Error &error) const;
    double defaultNetworkTimeout() const { return kDefaultNetworkTimeout; }
    double automaticMetadataUpdateIntervalForAssetType(const std::string &) const { return kAutomaticUpdateInterval; }
};

}  // namespace software
