#pragma once
// What both sensor controllers do with a cleaned tachogram: log the beats
// the sanitizer rejected (only while the output channel logs debug), and
// send a publishable one to the health daemon as begin, one message per
// beat in order (an invalid beat is a gap in its place), commit.

#include "heartrate/algorithms/beats/tachogram_sanitizer.h"
#include "platform/proxy/connection.h"

namespace heartrate {

void logRejectedTachogramPulses(const Tachogram::SanitizedTachogram &out);

// The duration is the time from start to now, unless start lies in the
// future or the last beat comes later than that: then the last beat's time.
double tachogramDuration(const Tachogram::SanitizedTachogram &out, double start, double now);

// Sends the tachogram (with a new random identifier) through the proxy, if any.
void sendTachogram(const platform::proxy::RemoteProxy *proxy, const Tachogram::SanitizedTachogram &out, double start,
                   double now, bool forBreathe);

}  // namespace heartrate
