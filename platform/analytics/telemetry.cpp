/*
 * Stores a message as the data entry of an event dictionary, under a name built from the metric
 * identifier, and reads them back in event order. Events without such data are skipped, so the
 * result may be shorter.
 */
#include "platform/analytics/telemetry.h"

#include <string>

#include "platform/analytics/analytics.h"

namespace platform::analytics {

namespace {
// Metrics are events under identifiers no event name takes.
std::string metricIdentifier(uint32_t id) { return "\x01metric." + std::to_string(id); }
}  // namespace

void submitMetric(uint32_t metricId, const Bytes &message) {
    sendEvent(metricIdentifier(metricId), Value(Value::Dictionary{{"message", Value(message)}}));
}

std::vector<Bytes> metricMessages(uint32_t metricId, Error *error) {
    std::vector<Bytes> out;
    for (const Value &e : events(metricIdentifier(metricId), error))
        if (const Value *m = e.get("message"); m && m->asData()) out.push_back(*m->asData());
    return out;
}

}  // namespace platform::analytics
