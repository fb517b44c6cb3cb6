#pragma once
// Which keys of the daily aggregation store may enter the daily report, and
// with which options: the allow-list file's key groups switched on for this
// device, merged, answering by exact key or key prefix, and identified by
// the file's digest.

#include <memory>
#include <string>

#include "platform/value/value.h"

namespace diagnostics {

inline constexpr const char *kAllowListPath = "/Library/Application Support/Tallystore/Whitelist_Corvel.plist";
// The analytics settings, whose booleans switch key groups on or off.
inline constexpr const char *kAnalyticsSettingsDomain = "com.ovrin.da";
inline constexpr const char *kInternalTestingGroup = "InternalTesting";

class ADConfig {
  public:
    // The configuration of this device (the device fact "InternalBuild",
    // asked once per process); null when the file cannot be read or parsed.
    static std::shared_ptr<ADConfig> init();
    static std::shared_ptr<ADConfig> initWithInternalDevice(bool internalDevice);

    // The options (held by the configuration), or null when the key is not
    // to be reported.
    const platform::Value::Dictionary *configOptionsForScalarKey(const std::string &key) const;
    const platform::Value::Dictionary *configOptionsForDistributionKey(const std::string &key) const;
    // MD5 of the file's bytes, 32 lower-case hexadecimal characters.
    const std::string &configFileDigest() const { return _configFileDigest; }

  private:
    const platform::Value::Dictionary *lookUp(const platform::Value::Dictionary &keys,
                                              const platform::Value::Dictionary &prefixes,
                                              const std::string &key) const;

    platform::Value::Dictionary _scalarKeys, _scalarPrefixes, _distributionKeys, _distributionPrefixes;
    bool _isInternalDevice = false;
    std::string _configFileDigest;
};

}  // namespace diagnostics
