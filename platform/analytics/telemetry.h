#pragma once
// Telemetry metrics: an encoded message submitted under its metric
// identifier, kept in the analytics store (analytics.h) with everything
// else, in the order submitted, and read back by identifier.

#include <cstdint>
#include <vector>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::analytics {

void submitMetric(uint32_t metricId, const Bytes &message);
// Every message submitted under the identifier so far (after flush()).
std::vector<Bytes> metricMessages(uint32_t metricId, Error *error = nullptr);

}  // namespace platform::analytics
