/*
 * Holds one reading of UTC against the RTC and converts it between nanosecond fields, seconds as
 * doubles, a dictionary and a keyed archive. The makers that take seconds or a dictionary end in
 * the nanosecond maker, after a conversion that can fail and then yields null. The archive carries
 * the integers themselves while the dictionary carries seconds, so the two forms differ in
 * precision.
 */
#include "system/time/daemon/time_value.h"

#include <cmath>

#include "platform/base/format.h"
#include "system/time/common/time_utilities.h"

namespace sys {

using platform::Value;

PLATFORM_RUNTIME_REGISTER(TMTime) {
    c.conformsTo(platform::archive::kSecureCodingProtocol);
    c.property<&TMTime::utc_s>("utc_s");
    c.property<&TMTime::utcUnc_s>("utcUnc_s");
    c.property<&TMTime::rtc_s>("rtc_s");
    c.property<&TMTime::sf>("sf");
    c.property<&TMTime::source>("source");
    c.property<&TMTime::reliability>("reliability");
}

namespace {

// Whole seconds and remainder are converted apart, because beyond 2^53 ns, about 104 days, a
// double no longer holds every nanosecond count. Division truncates toward zero and the remainder
// keeps the sign, so -1500000000 gives -1 + -0.5 = -1.5.
double seconds(int64_t ns) {
    return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

}  // namespace

// Takes the numbers unchecked; the reliability and synthesized flags keep their defaults, true and
// false.
std::shared_ptr<TMTime> TMTime::initWithUtcNsUtcUncSRtcNsSfSfUncSource(int64_t utc_ns, double utcUnc_s, int64_t rtc_ns,
                                                                       double sf, double sfUnc, std::string source) {
    auto t = std::make_shared<TMTime>();
    t->utc_ns_ = utc_ns;
    t->utcUnc_s_ = utcUnc_s;
    t->rtc_ns_ = rtc_ns;
    t->sf_ = sf;
    t->sfUnc_ = sfUnc;
    t->source_ = std::move(source);
    return t;
}

std::shared_ptr<TMTime> TMTime::timeWithUtcSUtcUncSRtcSSfSource(double utc_s, double utcUnc_s, double rtc_s, double sf,
                                                                std::string source) {
    auto utc = TMNanoTimeIntervalFromCF(utc_s);
    auto rtc = TMNanoTimeIntervalFromCF(rtc_s);
    if (!utc || !rtc) return nullptr;
    return initWithUtcNsUtcUncSRtcNsSfSfUncSource(*utc, utcUnc_s, *rtc, sf, 2e-5, std::move(source));
}

// Reads five of the seven keys dictionary() writes: the rate error and reliability of the result
// are 2e-5 and true whatever the dictionary holds. The result is null if either time has no
// nanosecond form.
std::shared_ptr<TMTime> TMTime::timeWithDictionary(const Value &d) {
    auto number = [&](const char *key, double fallback) {
        const Value *v = d.get(key);
        return v ? v->asReal().value_or(fallback) : fallback;
    };
    const Value *source = d.get("TMSource");
    return timeWithUtcSUtcUncSRtcSSfSource(number("TMCurrentTime", 0), number("TMTimeError", 0),
                                           number("TMRtcTime", 0), number("TMScaleFactor", 1.0),
                                           source ? source->stringValue() : std::string());
}

double TMTime::rtc_s() const { return seconds(rtc_ns_); }
double TMTime::utc_s() const { return seconds(utc_ns_); }

bool TMTime::setRtc_s(double s) {
    auto ns = TMNanoTimeIntervalFromCF(s);
    if (!ns) return false;
    rtc_ns_ = *ns;
    return true;
}

bool TMTime::setUtc_s(double s) {
    auto ns = TMNanoTimeIntervalFromCF(s);
    if (!ns) return false;
    utc_ns_ = *ns;
    return true;
}

Value TMTime::dictionary() const {
    return Value(Value::Dictionary{{"TMCurrentTime", Value(utc_s())},
                                   {"TMTimeError", Value(utcUnc_s_)},
                                   {"TMRtcTime", Value(rtc_s())},
                                   {"TMSource", Value(source_)},
                                   {"TMScaleFactor", Value(sf_)},
                                   {"TMScaleFactorError", Value(sfUnc_)},
                                   {"TMReliability", Value(reliability_)}});
}

std::string TMTime::description() const {
    return platform::format("%f±%f at %f from '%s'", utc_s(), utcUnc_s_, rtc_s(), source_);
}

// Leaves out source and rate, so claims of different sources can be equivalent. The tolerance
// absorbs rounding: near 8e8 s neighbouring doubles lie about 1.2e-7 s apart. A NaN uncertainty is
// equivalent to nothing, itself included.
bool TMTime::isEquivalent(const TMTime &other) const {
    return std::fabs(utc_s() - other.utc_s()) <= 1e-6 && std::fabs(utcUnc_s_ - other.utcUnc_s_) <= 1e-6 &&
           std::fabs(rtc_s() - other.rtc_s()) <= 1e-6;
}

std::shared_ptr<TMTime> TMTime::copy() const { return std::make_shared<TMTime>(*this); }

void TMTime::encodeWithCoder(platform::archive::QFKeyedArchiver &coder) const {
    coder.encodeInt64ForKey(rtc_ns_, "rtc_ns");
    coder.encodeInt64ForKey(utc_ns_, "utc_ns");
    coder.encodeDoubleForKey(utcUnc_s_, "utcUnc_s");
    coder.encodeDoubleForKey(sf_, "sf");
    coder.encodeDoubleForKey(sfUnc_, "sfUnc");
    coder.encodeStringForKey(source_, "source");
    coder.encodeBoolForKey(synthesized_, "synthesized");
    coder.encodeBoolForKey(reliability_, "reliability");
}

// Fields are overwritten before the error is looked at, so after false the object may be partly
// changed and should be dropped. The keys must match those of encodeWithCoder.
bool TMTime::initWithCoder(platform::archive::QFKeyedUnarchiver &coder) {
    rtc_ns_ = coder.decodeInt64ForKey("rtc_ns");
    utc_ns_ = coder.decodeInt64ForKey("utc_ns");
    utcUnc_s_ = coder.decodeDoubleForKey("utcUnc_s");
    sf_ = coder.decodeDoubleForKey("sf");
    sfUnc_ = coder.decodeDoubleForKey("sfUnc");
    source_ = coder.decodeStringForKey("source").value_or("");
    synthesized_ = coder.decodeBoolForKey("synthesized");
    reliability_ = coder.decodeBoolForKey("reliability");
    return !coder.error();
}

}  // namespace sys
