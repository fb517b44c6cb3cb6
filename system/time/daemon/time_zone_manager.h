#pragma once
// The time-zone manager as far as it goes yet: it keeps the zone claims and
// the availability of zone sources, but chooses no zone and never wants an
// active source, so the daemon sets no zone on its own.

#include "platform/value/value.h"
#include "system/time/daemon/source_manager.h"

namespace sys {

class TimeZoneManager : public TMSourceManager {
  public:
    TimeZoneManager(const platform::Value &state, std::shared_ptr<TMMonotonicClock> clock);

    void setSourceTimeZone(const platform::Value &claim);
    void resetTimeZone(const platform::Value &request);
    void powerOn(const platform::Value &request);
    void setMcc(int64_t mcc) { mcc_ = mcc; }
    int64_t mcc() const { return mcc_; }
    void setNetworkTimeMap(platform::Value map) { networkTimeMap_ = std::move(map); }
    const platform::Value &networkTimeMap() const { return networkTimeMap_; }

    platform::Value getSources() const override;
    bool requiresActiveSource() override { return false; }

  private:
    platform::Value networkTimeMap_ = platform::Value::dictionary();
    int64_t mcc_ = 0;
};

}  // namespace sys
