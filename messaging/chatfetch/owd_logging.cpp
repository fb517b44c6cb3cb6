/*
 * Turns a load's timing marks into phase durations and submits them as a metric. The two public
 * submit methods differ in the metric number and the error they hand to the shared submit, which
 * encodes and sends on a serial queue of its own, so the calling thread does not wait. flush
 * relies on that queue's order: its empty block runs after whatever was queued before it.
 */
#include "messaging/chatfetch/owd_logging.h"

#include <cfloat>
#include <cmath>

#include "platform/analytics/telemetry.h"
#include "platform/dispatch/clock.h"
#include "platform/value/plist.h"

namespace messaging {

using platform::Value;

namespace {

struct Row {
    const char *field, *from, *to;
};

// The phases overlap: the span from connect start to connect end also appears split at the start
// of the secure connection, so adding up the rows counts that time twice.
constexpr Row kRows[] = {
    {"navigationStartToRedirectStartMillis", "_kCFNTimingDataNavigationStart", "_kCFNTimingDataRedirectStart"},
    {"redirectStartToRedirectEndMillis", "_kCFNTimingDataRedirectStart", "_kCFNTimingDataRedirectEnd"},
    {"redirectEndToFetchStartMillis", "_kCFNTimingDataRedirectEnd", "_kCFNTimingDataFetchStart"},
    {"fetchStartToDomainLookupStartMillis", "_kCFNTimingDataFetchStart", "_kCFNTimingDataDomainLookupStart"},
    {"domainLookupStartToDomainLookupEndMillis", "_kCFNTimingDataDomainLookupStart", "_kCFNTimingDataDomainLookupEnd"},
    {"domainLookupEndToConnectStartMillis", "_kCFNTimingDataDomainLookupEnd", "_kCFNTimingDataConnectStart"},
    {"connectStartToSecureConnectionStartMillis", "_kCFNTimingDataConnectStart",
     "_kCFNTimingDataSecureConnectionStart"},
    {"connectStartToConnectEndMillis", "_kCFNTimingDataConnectStart", "_kCFNTimingDataConnectEnd"},
    {"secureConnectionStartToConnectEndMillis", "_kCFNTimingDataSecureConnectionStart", "_kCFNTimingDataConnectEnd"},
    {"connectEndToRequestStartMillis", "_kCFNTimingDataConnectEnd", "_kCFNTimingDataRequestStart"},
    {"requestStartToResponseStartMillis", "_kCFNTimingDataRequestStart", "_kCFNTimingDataResponseStart"},
    {"responseStartToResponseEndMillis", "_kCFNTimingDataResponseStart", "_kCFNTimingDataResponseEnd"},
};

// A mark is usable when it is a number of at least the machine epsilon.
std::optional<double> mark(const Value &timing, const char *key) {
    const Value *v = timing.get(key);
    if (!v || !v->isNumber()) return std::nullopt;
    const double seconds = v->realValue();
    // Written as a negation so that NaN, which fails every comparison, is refused as well.
    // Infinity passes the first test and is caught by the second.
    if (!(seconds >= DBL_EPSILON) || !std::isfinite(seconds)) return std::nullopt;
    return seconds;
}

}  // namespace

IMRemoteURLOWDLogging &IMRemoteURLOWDLogging::sharedInstance() {
    static auto *instance = new IMRemoteURLOWDLogging;  // loads may end as the process does
    return *instance;
}

IMRemoteURLOWDLogging::IMRemoteURLOWDLogging()
    : queue_(platform::dispatch::Queue::createSerial("com.ovrin.IMRemoteURL.OWDLogging")) {}

Value::Dictionary IMRemoteURLOWDLogging::_populateMetricWithTiming(const Value &timing) {
    Value::Dictionary fields;
    for (const Row &row : kRows) {
        auto from = mark(timing, row.from), to = mark(timing, row.to);
        // A phase with a missing mark is left out, so an absent field stays distinct from a
        // duration of 0.
        if (!from || !to) continue;
        // The marks are in seconds: 2.5 and 2.75 give 250. The upper bound below stays under the
        // largest 64-bit value, because converting a double beyond the range is undefined.
        const double millis = (*to - *from) * 1000.0;
        // Truncated; a negative difference (or one beyond the field) is 0.
        const uint64_t value = millis > 0 && millis < 1.8e19 ? static_cast<uint64_t>(millis) : 0;
        fields[row.field] = Value(value);
    }
    return fields;
}

void IMRemoteURLOWDLogging::submitTiming(const Value &timing) { submit(OWDIMRemoteURLLoadCompleted, timing, std::nullopt); }

void IMRemoteURLOWDLogging::submitTimingWithError(const Value &timing, const std::optional<platform::Error> &error) {
    submit(OWDIMRemoteURLLoadFailed, timing, error);
}

void IMRemoteURLOWDLogging::submit(uint32_t metric, const Value &timing, const std::optional<platform::Error> &error) {
    if (!timing.isDictionary() || !shouldSubmit()) return;
    // Timing and error are captured by value, since the caller's own may be gone when the block
    // runs.
    queue_->async([metric, timing, error] {
        Value::Dictionary fields = _populateMetricWithTiming(timing);
        // Milliseconds since the reference date. A clock set before that date is raised to 0, as a
        // negative number does not fit the unsigned field.
        fields["timestamp"] =
            Value(static_cast<uint64_t>(std::max(0.0, platform::dispatch::currentDateSinceReferenceDate()) * 1000.0));
        if (metric == OWDIMRemoteURLLoadFailed && error) fields["errorCode"] = Value(error->code());
        auto encoded = platform::plist::serialize(Value(std::move(fields)), platform::plist::Format::Binary);
        if (encoded) platform::analytics::submitMetric(metric, *encoded);
    });
}

void IMRemoteURLOWDLogging::flush() {
    queue_->sync([] {});
}

}  // namespace messaging
