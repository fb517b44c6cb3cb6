#pragma once
// Queryable metrics: a process registers a callback for a metric identifier,
// and the telemetry service runs it when it queries that metric (the
// distributed notification kQueryMetricNotification, {"metric": id}). The
// callback asks for the metric's container, which exists only while the
// identifier is enabled in the analytics store, fills its fields and submits
// it; the fields last submitted are read back by identifier.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::analytics {

inline constexpr const char *kQueryMetricNotification = "com.ovrin.analytics.queryMetric";
inline constexpr const char *kQueryMetricIdentifierKey = "metric";

class MetricContainer {
  public:
    explicit MetricContainer(uint32_t metricId) : metricId_(metricId) {}
    uint32_t metricId() const { return metricId_; }
    void setField(const std::string &name, Value value) { fields_[name] = std::move(value); }
    const Value::Dictionary &fields() const { return fields_; }
    // Keeps the fields as the metric's latest submission (written like events).
    void submit() const;

  private:
    uint32_t metricId_;
    Value::Dictionary fields_;
};

// The callback runs on a queue of the platform's, once per query of the
// identifier. 0 (with the error) when the query cannot be observed.
uint64_t registerQueryableMetricCallback(uint32_t metricId, std::function<void(uint32_t metricId)> callback,
                                         Error *error = nullptr);
void unregisterQueryableMetricCallback(uint64_t token);

// The telemetry service's side: enabling an identifier, and a query.
bool setQueryableMetricEnabled(uint32_t metricId, bool enabled, Error *error = nullptr);
bool queryMetric(uint32_t metricId, Error *error = nullptr);

// Null while the identifier is not enabled.
std::shared_ptr<MetricContainer> metricContainerForIdentifier(uint32_t metricId);

// The fields of the latest submission, after flush(); none before the first.
std::optional<Value::Dictionary> submittedMetricFields(uint32_t metricId, Error *error = nullptr);

}  // namespace platform::analytics
