#pragma once
// TMTime: one statement about time — at an RTC reading, UTC had a value,
// to within an uncertainty, running at a rate against the RTC. Both
// instants are kept as nanoseconds; a time in seconds that has no
// nanosecond form makes no TMTime (the makers give null).

#include <cstdint>
#include <memory>
#include <string>

#include "platform/archive/keyed_archive.h"
#include "platform/runtime/runtime.h"
#include "platform/value/value.h"

namespace sys {

class TMTime : public platform::runtime::QFObject, public platform::archive::QFSecureCoding {
  public:
    PLATFORM_RUNTIME_CLASS(TMTime, platform::runtime::QFObject)

    TMTime() = default;  // all numbers 0, no source, reliable
    static std::shared_ptr<TMTime> initWithUtcNsUtcUncSRtcNsSfSfUncSource(int64_t utc_ns, double utcUnc_s,
                                                                           int64_t rtc_ns, double sf, double sfUnc,
                                                                           std::string source);
    // sfUnc is 2e-5.
    static std::shared_ptr<TMTime> timeWithUtcSUtcUncSRtcSSfSource(double utc_s, double utcUnc_s, double rtc_s,
                                                                    double sf, std::string source);
    // "TMCurrentTime", "TMTimeError", "TMRtcTime", "TMSource" and, when
    // present, "TMScaleFactor" (else 1.0); a missing number reads as 0.
    static std::shared_ptr<TMTime> timeWithDictionary(const platform::Value &dictionary);

    // The seven keys of the dictionary form.
    platform::Value dictionary() const;
    std::string description() const override;
    bool isEquivalent(const TMTime &other) const;
    std::shared_ptr<TMTime> copy() const;

    void encodeWithCoder(platform::archive::QFKeyedArchiver &coder) const override;
    bool initWithCoder(platform::archive::QFKeyedUnarchiver &coder) override;

    bool isSynthesized() const { return synthesized_; }
    void setSynthesized(bool v) { synthesized_ = v; }
    bool reliability() const { return reliability_; }
    void setReliability(bool v) { reliability_ = v; }
    const std::string &source() const { return source_; }
    void setSource(std::string v) { source_ = std::move(v); }
    int64_t rtc_ns() const { return rtc_ns_; }
    void setRtc_ns(int64_t v) { rtc_ns_ = v; }
    int64_t utc_ns() const { return utc_ns_; }
    void setUtc_ns(int64_t v) { utc_ns_ = v; }
    double utcUnc_s() const { return utcUnc_s_; }
    void setUtcUnc_s(double v) { utcUnc_s_ = v; }
    double sf() const { return sf_; }
    void setSf(double v) { sf_ = v; }
    double sfUnc() const { return sfUnc_; }
    void setSfUnc(double v) { sfUnc_ = v; }
    double rtc_s() const;
    double utc_s() const;
    // False (nothing changed) for a value without a nanosecond form.
    bool setRtc_s(double seconds);
    bool setUtc_s(double seconds);

  private:
    bool synthesized_ = false;
    bool reliability_ = true;
    std::string source_;
    int64_t rtc_ns_ = 0;
    int64_t utc_ns_ = 0;
    double utcUnc_s_ = 0;
    double sf_ = 0;
    double sfUnc_ = 0;
};

}  // namespace sys
