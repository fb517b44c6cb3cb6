#pragma once
// The clock filter: a two-state Kalman filter over the RTC — the UTC
// offset at a reference RTC instant and the rate of UTC over the RTC, with
// their covariance. Each claim is graded against a short buffer of
// top-grade claims, may be discarded for contradicting better sources,
// gated on its innovation, or restart the filter; otherwise it updates the
// state. It answers the filtered time at any RTC instant and the instant
// its uncertainty will pass a bound. Confined to one queue.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/archive/keyed_archive.h"
#include "platform/runtime/runtime.h"
#include "system/time/daemon/time_provider.h"
#include "system/time/daemon/time_value.h"

namespace sys {

struct TMTimeSynthesizerStates {
    double rtc = 0;
    double utc = 0;
    double rateSf = 1;
    double utc_var = 0;
    double sf_var = 0;
    double utc_sf_cov = 0;
};

class TMTimeSynthesizer : public platform::runtime::QFObject,
                          public platform::archive::QFSecureCoding,
                          public TMTimeProvider {
  public:
    PLATFORM_RUNTIME_CLASS(TMTimeSynthesizer, platform::runtime::QFObject)

    // The daemon's filter: clock accuracy 8e-6, noise density 2.78e-16.
    static constexpr double kDaemonClockAccuracy = 8e-6;
    static constexpr double kDaemonNoiseDensity = 2.78e-16;
    static constexpr size_t kBufferLimit = 99;

    TMTimeSynthesizer();
    static std::shared_ptr<TMTimeSynthesizer> initWithClockAccuracyNoiseDensity(double accuracy, double noiseDensity);

    void update(const std::shared_ptr<TMTime> &claim);
    std::optional<TMTimeSynthesizerStates> predict(double rtc) const;
    std::shared_ptr<TMTime> timeAtRtc(double rtc) override;
    std::shared_ptr<TMTime> synthesizedTimeAtLastRTC();
    double rtcWhenBeyondUncertainty(double uncertainty) override;
    void inflateHistoricalDataBy(double seconds);
    void startWithQuality(const std::shared_ptr<TMTime> &claim, int32_t quality);
    void reset() { isRun_ = false; }
    int32_t checkTimeQuality(const std::shared_ptr<TMTime> &claim);
    double adjustUncertaintyToTime(const TMTime &claim) const;
    bool determineReliability(const TMTime &time);
    void clampClockScaleFactorWithinValidRange();
    void addTimeIntoBuffer(const std::shared_ptr<TMTime> &claim);
    void arrangeTimeBuffer();
    uint64_t getMeasNumberWithReliabilityAtLeast(int64_t level) const;
    uint64_t getMeasNumberWithTimeSourceInTimeBuffer(const std::string &source) const;
    uint64_t getMeasNumberOfSourceInTimeBufferWithTimeSpan(const std::string &source, double span) const;
    void deleteAllMeasOfSource(const std::string &source);
    int consistencyCheckAgainst(const TMTime &claim, const TMTime &buffered) const;
    int crossSourceCheckCrossSrcTimeSpan(const TMTime &claim, const std::string &source, double span) const;
    void displayTimeBuffer() const;
    void initSourceReliabilityLevel();
    // The level of a source, or empty when the filter takes no claims of it.
    std::optional<int64_t> levelOf(const std::string &source) const;

    bool isRun() const { return isRun_; }
    void setIsRun(bool v) { isRun_ = v; }

    void encodeWithCoder(platform::archive::QFKeyedArchiver &coder) const override;
    bool initWithCoder(platform::archive::QFKeyedUnarchiver &coder) override;
    std::shared_ptr<TMTimeSynthesizer> copy() const;

    // The state, for tests and diagnostics.
    int32_t quality() const { return quality_; }
    double rtc() const { return rtc_; }
    double utc() const { return utc_; }
    double rateSf() const { return rateSf_; }
    double smoothedSf() const { return smoothedSf_; }
    double utc_var() const { return utc_var_; }
    double sf_var() const { return sf_var_; }
    double utc_sf_cov() const { return utc_sf_cov_; }
    const std::vector<std::shared_ptr<TMTime>> &timeBuff() const { return timeBuff_; }
    uint32_t rejects() const { return rejects_; }
    uint32_t discards() const { return discards_; }
    bool needTimeNow() const { return needTimeNow_; }
    double clkSg() const { return clkSg_; }
    double xoAccuracy() const { return xoAccuracy_; }
    int32_t measNumber() const { return measNumber_; }
    double lastTimeRtc() const { return lastTimeRtc_; }
    // For tests that set up a state.
    void setRateSf(double v) { rateSf_ = v; }
    void setSfVar(double v) { sf_var_ = v; }
    void setUtcVar(double v) { utc_var_ = v; }
    void setXoAccuracy(double v) { xoAccuracy_ = v; }
    void setMeasNumber(int32_t v) { measNumber_ = v; }
    void setQuality(int32_t v) { quality_ = v; }

  private:
    int64_t ntpLevel() const;
    int64_t gpsLevel() const;
    int64_t levelOrWorst(const std::string &source) const;
    void logSynthesizedClock(const TMTime &claim, int32_t timeQuality, const TMTimeSynthesizerStates &pred) const;
    void writeStateRecord(int64_t type, platform::Value::Dictionary extra) const;

    int32_t quality_ = 0;
    double rtc_ = 0;
    double utc_ = 0;
    double rateSf_ = 1.0;
    double smoothedSf_ = 1.0;
    double utc_var_ = 0;
    double sf_var_ = 0;
    double utc_sf_cov_ = 0;
    std::vector<std::shared_ptr<TMTime>> timeBuff_;  // newest first
    uint32_t rejects_ = 0;
    uint32_t discards_ = 0;
    bool needTimeNow_ = false;
    double clkSg_ = 0;
    double xoAccuracy_ = 0;
    int32_t measNumber_ = 0;
    double lastTimeRtc_ = 0;
    std::map<std::string, int64_t, std::less<>> sourceReliabilityLevel_;
    // The table's names by ascending level.
    std::vector<std::pair<int64_t, std::string>> byLevel_;
    bool isRun_ = false;
};

}  // namespace sys
