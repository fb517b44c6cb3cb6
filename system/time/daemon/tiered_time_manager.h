#pragma once
// The system time manager: the latest claim of every source, ranked in
// reliability tiers by the rules ("AvailableReliability" while the source
// is available, else "UnavailableReliability"; lower is better), each
// claim's error carried to now. A more reliable tier sets the frame; a less
// reliable one replaces it only with a smaller error and a time inside it.
// NaiveTimeManager answers the last claim it was given.

#include <memory>

#include "platform/value/value.h"
#include "system/time/daemon/source_manager.h"
#include "system/time/daemon/time_provider.h"

namespace sys {

class TMTimeManager : public TMSourceManager {
  public:
    using TMSourceManager::TMSourceManager;
    virtual void setSourceTime(const platform::Value &claim) = 0;
    virtual void setTimeUnreliable(const platform::Value &ignored) = 0;
    // The best claim, or null.
    virtual platform::Value getTime() = 0;
};

class TMTieredTimeManager : public TMTimeManager, public TMTimeProvider {
  public:
    static constexpr double kMaximumUncertainty = 10;

    // state: what getSources gave before, or null.
    TMTieredTimeManager(const platform::Value &state, std::shared_ptr<TMMonotonicClock> clock);

    void setSourceTime(const platform::Value &claim) override;
    void setTimeUnreliable(const platform::Value &ignored) override;
    platform::Value getTime() override;
    platform::Value getSources() const override;
    bool requiresActiveSource() override;

    double propagatedErrorForSourceWithTime(const platform::Value &claim, double rtc) const;
    platform::Value::Dictionary sparseTiers() const;

    std::shared_ptr<TMTime> timeAtRtc(double rtc) override;
    double rtcWhenBeyondUncertainty(double uncertainty) override;

  private:
    platform::Value reliability_ = platform::Value::dictionary();
    platform::Value lastTime_;
};

class NaiveTimeManager : public TMTimeManager, public TMTimeProvider {
  public:
    NaiveTimeManager(const platform::Value &state, std::shared_ptr<TMMonotonicClock> clock);
    void setSourceTime(const platform::Value &claim) override;
    void setTimeUnreliable(const platform::Value &) override {}
    void setSourceAvailable(const platform::Value &) override {}
    void setSourceUnavailable(const platform::Value &) override {}
    platform::Value getTime() override;
    platform::Value getSources() const override { return data_; }
    bool requiresActiveSource() override { return false; }
    std::shared_ptr<TMTime> timeAtRtc(double rtc) override;
    double rtcWhenBeyondUncertainty(double uncertainty) override;

  private:
    platform::Value data_ = platform::Value::dictionary();
};

}  // namespace sys
