#pragma once
// The time-zone manager: it keeps every source's latest zone claim (the
// cellular network as "NITZ" or "CDMA", the location service as
// "Location", a host as "MobileHostgate", others the zone rules name),
// walks the sources in the rules' "Order" and reports the first available
// one to its delegate, the daemon core, which sets the system zone. Where
// the network could confirm a zone it asks the delegate for a fresh
// network claim first. Its state is the daemon cache's "TMTimeZoneSources".

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/value.h"
#include "system/time/daemon/network_time_map.h"
#include "system/time/daemon/source_manager.h"

namespace sys {

class TMPreferences;

class TimeZoneManager : public TMSourceManager {
  public:
    // state: what getSources gave (or null).
    TimeZoneManager(const platform::Value &state, std::shared_ptr<TMMonotonicClock> clock);

    void setSourceTimeZone(const platform::Value &claim);
    void resetTimeZone(const platform::Value &request);
    void powerOn(const platform::Value &request);
    void setMcc(int64_t mcc) { mcc_ = mcc; }
    int64_t mcc() const { return mcc_; }
    const std::shared_ptr<TMNetworkTimeMap> &networkTimeMap() const { return networkTimeMap_; }
    void setNetworkTimeMap(std::shared_ptr<TMNetworkTimeMap> map);
    const std::shared_ptr<TMPreferences> &prefs() const { return prefs_; }
    void setPrefs(std::shared_ptr<TMPreferences> prefs) { prefs_ = std::move(prefs); }

    platform::Value getSources() const override;
    bool requiresActiveSource() override { return true; }

    bool shouldFetchSource(const std::string &source) const;
    void setShouldFetchForSource(bool fetch, const std::string &source);
    bool shouldFetchSourceDueToTimeZone(const std::string &source, const platform::Value &candidate) const;
    void fetch(const std::string &source);

    // The candidate claims; null when there is none.
    platform::Value sourceIfAvailable(const std::string &name);
    platform::Value computedSourceIfAvailable();
    platform::Value hostgateSourceIfAvailable() const;
    platform::Value mostRecentNetworkSource();
    static platform::Value combinedSourceFromLocationAndNetwork(const platform::Value &location,
                                                                const platform::Value &network);

    static bool isValidSource(const platform::Value &claim);
    static bool isValidNetworkSource(const platform::Value &claim);
    static bool isNetworkTimeZone(const platform::Value &claim);
    static bool isLocationTimeZone(const platform::Value &claim);
    static bool isTimeZoneUsedIn(const platform::Value &claim, const platform::Value &candidate);

    const std::vector<std::string> &sortedRuleKeys();

  private:
    bool networkMatches(const std::string &zone, const platform::Value &network) const;

    platform::Value shouldFetch_ = platform::Value::dictionary();
    platform::Value lastTimeZone_;
    std::optional<std::vector<std::string>> sortedRuleKeys_;
    std::shared_ptr<TMNetworkTimeMap> networkTimeMap_;
    std::shared_ptr<TMPreferences> prefs_;
    int64_t mcc_ = 0;
};

}  // namespace sys
